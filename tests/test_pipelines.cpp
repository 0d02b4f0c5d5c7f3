// Outputs that are not files to replace (a pipe, a FIFO, a device, standard
// output) and standard input: the programs run for real with their standard
// streams as pipes the test feeds and drains, and every output they send must
// be the bytes the same conversion writes into a file, or nothing at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libpng_writer.h"
#include "reader_harness.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

// What one run sent and left.
struct piped_result {
    int wait_status = 0;
    bytes standard_output;                // what standard output received
    bytes fifo;                           // what the FIFO's reader received
    std::vector<std::string> error_lines;  // standard error, line by line
    std::map<std::string, bytes> files;    // every regular file left, by name
};

struct piped_run {
    std::map<std::string, bytes> files;  // written into the directory first
    std::vector<std::string> args;
    const bytes* input = nullptr;  // standard input, fed through a pipe; null: /dev/null
    size_t piece = 65536;          // bytes of each write into that pipe
    std::string input_file;        // or: standard input is this file of the directory
    bool output_to_file = false;   // standard output a regular file, not a pipe
    bool reader_gone = false;      // the pipe's reader closes it before reading
    std::string fifo;              // a FIFO made at this name, which the test drains
    uint64_t size_limit = 0;       // RLIMIT_FSIZE for the program, 0: none
};

std::vector<std::string> lines_of(const bytes& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t c : text) {
        if (c != '\n') {
            line.push_back(char(c));
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bytes read_all(int fd)
{
    bytes got;
    uint8_t block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) got.insert(got.end(), block, block + n);
    return got;
}

piped_result run_piped(program which, const piped_run& run)
{
    std::signal(SIGPIPE, SIG_IGN);  // a program that stops reading fails the test, never ends it
    std::string pattern = (fs::temp_directory_path() / "gorv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    const std::string dir = pattern;
    for (const auto& [name, content] : run.files) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    if (!run.fifo.empty() && mkfifo((dir + "/" + run.fifo).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Standard error is a pipe too, which no file-size limit cuts.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    if (run.input != nullptr && pipe(in_pipe) != 0) throw std::runtime_error("pipe");
    if (!run.output_to_file && pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int in = run.input != nullptr      ? in_pipe[0]
                       : !run.input_file.empty() ? open(run.input_file.c_str(), O_RDONLY)
                                                 : open("/dev/null", O_RDONLY);
        const int out = run.output_to_file ? open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644) : out_pipe[1];
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd > 2) close(fd);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
        if (run.size_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{run.size_limit, run.size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        const char* executable = which == program::gorv ? GORV_PROGRAM : GORVPPM_PROGRAM;
        std::vector<char*> argv{const_cast<char*>(executable)};
        for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(executable, argv.data());
        _exit(127);
    }
    std::thread feeder;
    if (run.input != nullptr) {
        close(in_pipe[0]);
        feeder = std::thread([&run, fd = in_pipe[1]] {
            for (size_t at = 0; at < run.input->size();) {
                const size_t n = std::min(run.piece, run.input->size() - at);
                const ssize_t wrote = write(fd, run.input->data() + at, n);
                if (wrote <= 0) break;  // the program stopped reading
                at += size_t(wrote);
            }
            close(fd);
        });
    }
    piped_result result;
    close(err_pipe[1]);
    bytes error_text;
    std::thread errors([&error_text, fd = err_pipe[0]] {
        error_text = read_all(fd);
        close(fd);
    });
    std::thread drain;
    std::atomic<bool> drained{false};
    if (!run.fifo.empty()) {
        drain = std::thread([&] {
            const int fd = open((dir + "/" + run.fifo).c_str(), O_RDONLY);
            if (fd >= 0) {
                result.fifo = read_all(fd);
                close(fd);
            }
            drained = true;
        });
    }
    if (!run.output_to_file) {
        close(out_pipe[1]);
        if (run.reader_gone) {
            close(out_pipe[0]);
        } else {
            result.standard_output = read_all(out_pipe[0]);
            close(out_pipe[0]);
        }
    }
    waitpid(pid, &result.wait_status, 0);
    errors.join();
    if (drain.joinable()) {
        // A program that never opened the FIFO leaves its reader waiting in
        // its open: a writer that comes and goes ends the wait, and the read
        // after it meets the end at once. Tried until the reader is done, as
        // the reader may not have reached its open yet; a writer held open
        // meanwhile would keep that end from coming.
        while (!drained) {
            const int release = open((dir + "/" + run.fifo).c_str(), O_WRONLY | O_NONBLOCK);
            if (release >= 0) close(release);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drain.join();
    }
    if (feeder.joinable()) feeder.join();
    if (run.output_to_file) result.standard_output = read_file(dir + "/.stdout");
    result.error_lines = lines_of(error_text);
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != ".stdout" && entry.is_regular_file())
            result.files[name] = read_file(entry.path().string());
    }
    fs::remove_all(dir);
    return result;
}

std::string ending(int wait_status)
{
    if (WIFEXITED(wait_status)) return "status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
    return "other";
}

// Every occurrence of `from` in the line replaced.
std::string replaced(std::string line, const std::string& from, const std::string& to)
{
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
    return line;
}

std::set<std::string> names_of(const std::map<std::string, bytes>& files)
{
    std::set<std::string> names;
    for (const auto& entry : files) names.insert(entry.first);
    return names;
}

bool any_temporary_output(const std::map<std::string, bytes>& files)
{
    for (const auto& entry : files)
        if (entry.first.rfind("pngout", 0) == 0) return true;
    return false;
}

// The PNG cut inside its image data: status 3 once its rows have begun.
bytes cut_in_image_data(const bytes& png) { return bytes(png.begin(), png.begin() + long(png.size() * 3 / 4)); }

// A palette image whose tRNS gives it an alpha channel in a TIFF: rows that
// cannot be taken back from the output, placed there only from an input
// that can be scanned ahead for a later header (a regular file).
bytes palette_with_alpha_png(uint32_t size)
{
    const bytes png = libpng_encode({size, size, 8, 3, 0, 16}, 5);
    size_t idat = 8;
    while (std::string(png.begin() + long(idat) + 4, png.begin() + long(idat) + 8) != "IDAT")
        idat += 12 + (size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3]);
    bytes alpha(16, 255);
    alpha[3] = 0;
    return concat({bytes(png.begin(), png.begin() + long(idat)), chunk_bytes("tRNS", alpha),
                   bytes(png.begin() + long(idat), png.end())});
}

struct image_case {
    const char* name;
    bytes png;
};

std::vector<image_case> images()
{
    return {
        {"plain RGB", libpng_encode({61, 37, 8, 2, 0, 0}, 1)},
        {"interlaced RGB 16-bit", libpng_encode({29, 31, 16, 2, 1, 0}, 2)},
        {"palette with alpha", palette_with_alpha_png(40)},
        {"cut in its image data", cut_in_image_data(libpng_encode({61, 37, 8, 2, 0, 0}, 3))},
    };
}

}  // namespace

// Each output that is no file to replace gets exactly the bytes the same
// conversion writes into a file, and a failing one gets nothing: standard
// output as a pipe and as a file, a FIFO, /dev/null, and standard input in
// and out. The run leaves what the conversion into a file leaves (the work
// files of a failure), never the temporary output, and says the same, with
// "-" for standard input or output.
TEST(Pipelines, EveryOutputGetsTheFileOrNothing)
{
    struct destination {
        const char* name;
        std::vector<std::string> args;  // after the input's argument
        bool from_standard_input;
        bool output_to_file;
        std::string fifo;
        std::string named;  // the output's name in the messages
    } destinations[] = {
        {"-o - into a pipe", {"-o", "-"}, false, false, "", "-"},
        {"-o - into a file", {"-o", "-"}, false, true, "", "-"},
        {"a FIFO", {"-o", "out.fifo"}, false, false, "out.fifo", "out.fifo"},
        {"/dev/null", {"-o", "/dev/null"}, false, false, "", "/dev/null"},
        {"- to standard output", {}, true, false, "", "-"},
        {"- to a file", {"-o", "out.file"}, true, false, "", "out.file"},
    };
    for (program which : {program::gorv, program::gorvppm}) {
        for (const image_case& image : images()) {
            piped_run reference_run;
            reference_run.files = {{"in.png", image.png}};
            reference_run.args = {"in.png", "-o", "out.file"};
            const piped_result reference = run_piped(which, reference_run);
            const bool converted = ending(reference.wait_status) == "status 0";
            std::map<std::string, bytes> left = reference.files;
            left.erase("out.file");
            for (const destination& d : destinations) {
                SCOPED_TRACE(std::string(image.name) + " to " + d.name +
                             (which == program::gorv ? " (gorv)" : " (gorvppm)"));
                piped_run run;
                run.files = {{"in.png", image.png}};
                run.args = {d.from_standard_input ? "-" : "in.png"};
                run.args.insert(run.args.end(), d.args.begin(), d.args.end());
                if (d.from_standard_input) run.input = &image.png;
                run.output_to_file = d.output_to_file;
                run.fifo = d.fifo;
                const piped_result r = run_piped(which, run);
                EXPECT_EQ(ending(r.wait_status), ending(reference.wait_status));
                // gorvppm's refusal lines go to standard error while standard
                // output carries the image.
                std::vector<std::string> expected_lines;
                if (d.named == "-") expected_lines = lines_of(reference.standard_output);
                for (std::string line : reference.error_lines) {
                    line = replaced(line, "out.file", d.named);
                    if (d.from_standard_input) line = replaced(line, "(in.png:", "(-:");
                    expected_lines.push_back(line);
                }
                EXPECT_EQ(r.error_lines, expected_lines);
                const bytes none;
                const auto file = r.files.find("out.file");
                const bytes* sent = !d.fifo.empty()         ? &r.fifo
                                    : d.named == "out.file" ? (file != r.files.end() ? &file->second : &none)
                                    : d.named == "-"        ? &r.standard_output
                                                            : nullptr;  // /dev/null
                if (sent != nullptr && converted) {
                    EXPECT_TRUE(*sent == reference.files.at("out.file")) << "the file's bytes, " << sent->size();
                } else if (sent != nullptr) {
                    EXPECT_TRUE(sent->empty()) << "nothing sent, " << sent->size() << " bytes";
                }
                if (d.named != "-") {
                    EXPECT_TRUE(r.standard_output == reference.standard_output);
                }
                std::map<std::string, bytes> files = r.files;
                files.erase("out.file");
                EXPECT_EQ(names_of(files), names_of(left));
                EXPECT_FALSE(any_temporary_output(r.files));
            }
        }
    }
}

// Standard input arrives in pieces of any size and from a regular file alike,
// with the 128 bytes the PNG signature may follow; a plain image's rows and
// those that only a scan of the rest of the input lets into the output come
// out the same. A truncated input on standard input fails with 3, says where
// it ended under the name "-", and sends nothing. "./-" is a file.
TEST(Pipelines, StandardInput)
{
    const bytes plain = libpng_encode({47, 39, 8, 6, 0, 0}, 7);
    const bytes palette = palette_with_alpha_png(48);
    const bytes prefixed = concat({bytes(128, 0x5A), plain});
    for (program which : {program::gorv, program::gorvppm}) {
        const std::string extension = which == program::gorv ? ".tif" : ".ppm";
        for (const bytes* png : {&plain, &palette, &prefixed}) {
            piped_run reference_run;
            reference_run.files = {{"in.png", *png}};
            reference_run.args = {"in.png"};
            const piped_result reference = run_piped(which, reference_run);
            for (size_t piece : {size_t(1), size_t(65536)}) {
                SCOPED_TRACE(std::to_string(piece) + "-byte pieces of " + std::to_string(png->size()) + extension);
                piped_run run;
                run.args = {"-"};
                run.input = png;
                run.piece = piece;
                const piped_result r = run_piped(which, run);
                EXPECT_EQ(ending(r.wait_status), ending(reference.wait_status));
                const auto written = reference.files.find("in" + extension);
                if (written != reference.files.end()) {
                    EXPECT_TRUE(r.standard_output == written->second);
                } else {
                    EXPECT_TRUE(r.standard_output.empty());
                }
                EXPECT_EQ(r.error_lines.size(),
                          reference.error_lines.size() + lines_of(reference.standard_output).size());
            }
            SCOPED_TRACE("a regular file as standard input");
            piped_run run;
            run.files = {{"in.png", *png}};
            run.args = {"-"};
            run.input_file = "in.png";
            const piped_result r = run_piped(which, run);
            EXPECT_EQ(ending(r.wait_status), ending(reference.wait_status));
            const auto written = reference.files.find("in" + extension);
            if (written != reference.files.end()) {
                EXPECT_TRUE(r.standard_output == written->second);
            }
            std::set<std::string> left = names_of(reference.files);
            left.erase("in" + extension);
            EXPECT_EQ(names_of(r.files), left);
        }
        const bytes cut = bytes(plain.begin(), plain.end() - 40);
        for (size_t piece : {size_t(1), size_t(65536)}) {
            piped_run run;
            run.args = {"-"};
            run.input = &cut;
            run.piece = piece;
            const piped_result r = run_piped(which, run);
            EXPECT_EQ(ending(r.wait_status), "status 3");
            EXPECT_EQ(r.error_lines,
                      std::vector<std::string>{"ERROR: Failure reading input file (-: the file ends inside chunk IDAT)."});
            EXPECT_TRUE(r.standard_output.empty());
            EXPECT_FALSE(any_temporary_output(r.files));
        }
        piped_run dash_file;
        dash_file.files = {{"-.png", plain}};
        dash_file.args = {"./-"};
        const piped_result r = run_piped(which, dash_file);
        EXPECT_EQ(ending(r.wait_status), "status 0");
        EXPECT_EQ(names_of(r.files), (std::set<std::string>{"-.png", "-" + extension}));
        EXPECT_TRUE(r.standard_output.empty());
    }
}

// A FIFO at the output's name is opened before the conversion and waits
// for its reader; an interrupt still ends that wait, and leaves nothing.
TEST(Pipelines, InterruptWhileAFifoWaitsForItsReader)
{
    std::string pattern = (fs::temp_directory_path() / "gorv-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    {
        const bytes png = libpng_encode({20, 20, 8, 2, 0, 0}, 8);
        std::ofstream out(dir + "/in.png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    ASSERT_EQ(mkfifo((dir + "/out.fifo").c_str(), 0600), 0);
    for (program which : {program::gorv, program::gorvppm}) {
        const pid_t pid = start_program(which, dir, {"-o", "out.fifo", "in.png"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGTERM);
        int wait_status = 0;
        bool ended = false;
        for (int k = 0; k < 1000 && !ended; k++) {
            ended = waitpid(pid, &wait_status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
        }
        EXPECT_TRUE(ended) << "the interrupt ended the wait";
        EXPECT_EQ(ending(wait_status), "signal " + std::to_string(SIGTERM));
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{".stderr", ".stdout", "in.png", "out.fifo"}));
    }
    fs::remove_all(dir);
}

// A write that fails on the way names the output as the user gave it and
// the system's reason; a reader that goes away ends the run as SIGPIPE
// does, with its temporary output deleted first.
TEST(Pipelines, FailedSends)
{
    const bytes png = libpng_encode({300, 200, 8, 2, 0, 0}, 4);
    for (program which : {program::gorv, program::gorvppm}) {
        SCOPED_TRACE(which == program::gorv ? "gorv" : "gorvppm");
        piped_run full;
        full.files = {{"in.png", png}};
        full.args = {"-o", "/dev/full", "in.png"};
        piped_result r = run_piped(which, full);
        EXPECT_EQ(ending(r.wait_status), "status 4");
        EXPECT_EQ(r.error_lines,
                  std::vector<std::string>{"ERROR: Failure writing output file (/dev/full: No space left on device)."});
        EXPECT_EQ(names_of(r.files), std::set<std::string>{"in.png"});

        piped_run gone;
        gone.files = {{"in.png", png}};
        gone.args = {"-o", "-", "in.png"};
        gone.reader_gone = true;
        r = run_piped(which, gone);
        EXPECT_EQ(ending(r.wait_status), "signal " + std::to_string(SIGPIPE));
        EXPECT_EQ(names_of(r.files), std::set<std::string>{"in.png"});
    }
}

// An output cut short by a file-size limit at any point of its writing, the
// header, the rows placed in it, the directory and the last flush at its
// close among them, fails with 4 and the reason under the output's name,
// and nothing appears under that name or is sent; only the input is left.
TEST(Pipelines, OutputCutAtAnyPoint)
{
    const bytes png = libpng_encode({40, 30, 8, 2, 0, 0}, 6);
    for (program which : {program::gorv, program::gorvppm}) {
        piped_run reference_run;
        reference_run.files = {{"in.png", png}};
        reference_run.args = {"in.png", "-o", "out.file"};
        const uint64_t size = run_piped(which, reference_run).files.at("out.file").size();
        std::set<uint64_t> limits = {1, 2, 7, 8, 9, size - 2, size - 1};
        for (uint64_t limit = 16; limit < size; limit += size / 37) limits.insert(limit);
        for (bool standard_output : {false, true}) {
            for (uint64_t limit : limits) {
                SCOPED_TRACE(std::to_string(limit) + " of " + std::to_string(size) +
                             (standard_output ? " bytes, to standard output" : " bytes") +
                             (which == program::gorv ? " (gorv)" : " (gorvppm)"));
                piped_run run;
                run.files = {{"in.png", png}};
                run.args = {"in.png", "-o", standard_output ? "-" : "out.file"};
                run.size_limit = limit;
                const piped_result r = run_piped(which, run);
                EXPECT_EQ(ending(r.wait_status), "status 4");
                EXPECT_EQ(r.error_lines, std::vector<std::string>{"ERROR: Failure writing output file (" +
                                                                  std::string(standard_output ? "-" : "out.file") +
                                                                  ": File too large)."});
                EXPECT_EQ(names_of(r.files), std::set<std::string>{"in.png"});
                EXPECT_TRUE(r.standard_output.empty());
            }
        }
    }
}

// The TIFF that went down a pipe is read back from the pipe's bytes by
// libtiff's tiffinfo and by tifffile, with the image's samples.
TEST(Pipelines, PipedTiffReadsBack)
{
    const uint32_t width = 23, height = 17;
    std::vector<bytes> rows(height, bytes(width * 3));
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width * 3; x++) rows[y][x] = uint8_t(x * 7 + y * 13);
    const bytes png = simple_png(width, height, 8, 2, rows, 1);
    piped_run run;
    run.args = {"-"};
    run.input = &png;
    const piped_result r = run_piped(program::gorv, run);
    ASSERT_EQ(ending(r.wait_status), "status 0");
    std::string pattern = (fs::temp_directory_path() / "gorv-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string tiff = pattern + "/piped.tif", raw = pattern + "/piped.raw";
    {
        std::ofstream out(tiff, std::ios::binary);
        out.write(reinterpret_cast<const char*>(r.standard_output.data()), std::streamsize(r.standard_output.size()));
    }
    EXPECT_EQ(std::system(("tiffinfo -D '" + tiff + "' > '" + pattern + "/info' 2>&1").c_str()), 0);
    const std::string info(reinterpret_cast<const char*>(read_file(pattern + "/info").data()),
                           read_file(pattern + "/info").size());
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_EQ(info.find("arning"), std::string::npos) << info;
    const std::string command = "/usr/bin/python3 '" GORV_SOURCE_DIR "/tests/support/read_tiff.py' '" + tiff +
                                "' '" + raw + "' > '" + pattern + "/report'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> report = lines_of(read_file(pattern + "/report"));
    EXPECT_NE(std::find(report.begin(), report.end(), "image 17 23 3"), report.end());
    for (const std::string& line : report) EXPECT_NE(line.rfind("complaint", 0), 0u) << line;
    bytes expected;
    for (const bytes& row : rows) expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_TRUE(read_file(raw) == expected);
    fs::remove_all(pattern);
}
