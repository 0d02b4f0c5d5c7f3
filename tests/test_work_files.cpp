// Work files in a directory shared with others: links planted at their
// names, one conversion at a time per directory, and runs that are
// interrupted. The programs run for real; where a test has to catch one in
// the middle of a conversion, it feeds the input (or drains the output)
// through a FIFO, so the program waits exactly where the test wants it,
// however slow or loaded the machine.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver.h"
#include "libpng_writer.h"
#include "ppm.h"
#include "stores.h"
#include "reader_harness.h"
#include "run_program.h"
#include "tempfile.h"
#include "tiff.h"

namespace fs = std::filesystem;

namespace {

// A PNG of truecolour noise with a private chunk that travels through
// "pngextra.tmp", so that every kind of work file is made.
bytes noise_png(uint32_t size, int interlace, int bit_depth = 8)
{
    const bytes png = libpng_encode({size, size, bit_depth, 2, interlace, 0}, 11);
    const size_t after_header = 8 + 12 + 13;
    return concat({bytes(png.begin(), png.begin() + after_header), chunk_bytes("prVt", text_bytes("private")),
                   bytes(png.begin() + after_header, png.end())});
}

// Noise as a palette image whose tRNS gives it an alpha channel, with the
// private chunk of noise_png and its header repeated after the image data.
// A TIFF takes such rows as colours, which a later header could not have
// back as indexes, so they go through the pass files and "pngdata.tmp",
// never straight into the output.
bytes through_image_file_png(int interlace)
{
    const bytes png = libpng_encode({64, 64, 8, 3, interlace, 16}, 11);
    const size_t after_header = 8 + 12 + 13;
    size_t idat = 8;
    while (std::string(png.begin() + long(idat) + 4, png.begin() + long(idat) + 8) != "IDAT")
        idat += 12 + (size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3]);
    bytes alpha(16, 255);
    alpha[5] = 0;
    return concat({bytes(png.begin(), png.begin() + after_header), chunk_bytes("prVt", text_bytes("private")),
                   bytes(png.begin() + after_header, png.begin() + long(idat)), chunk_bytes("tRNS", alpha),
                   bytes(png.begin() + long(idat), png.end() - 12), chunk_bytes("IHDR", ihdr_data(64, 64, 8, 3, interlace)),
                   bytes(png.end() - 12, png.end())});
}

// What a conversion of the file alone, in a clean directory, writes.
bytes reference_output(program which, const bytes& png)
{
    run_result r = convert(which, png);
    if (r.exit_status != 0) throw std::runtime_error("reference conversion failed");
    return r.files.at(which == program::gorv ? "in.tif" : "in.ppm");
}

// Waits, a few milliseconds at a time, until the condition holds; false when
// it has not after a minute, which only a broken program takes.
bool wait_until(const std::function<bool()>& condition)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A directory of the test's own, made and removed around each test; the
// programs run in it.
struct directory_fixture : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "gorv-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const bytes& content) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    // Every name in the directory but the program's standard output and error.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name != ".stdout" && name != ".stderr") found.insert(name);
        }
        return found;
    }
    std::string error_output() const
    {
        std::ifstream in(path(".stderr"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The program's ending: "status n" or "signal n".
std::string ending(int wait_status)
{
    if (WIFEXITED(wait_status)) return "status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
    return "other";
}

int wait_for(pid_t pid)
{
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    return wait_status;
}

bool running(pid_t pid)
{
    int wait_status;
    return waitpid(pid, &wait_status, WNOHANG) == 0;
}

// The write end of a FIFO whose reader is the program: opened once the
// program has opened its end, and without SIGPIPE, so that a program which
// ends early fails the test instead of ending it.
struct fifo_writer {
    int fd = -1;
    fifo_writer(const std::string& fifo, pid_t reader)
    {
        std::signal(SIGPIPE, SIG_IGN);
        wait_until([&] {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0 || !running(reader);
        });
        if (fd >= 0) fcntl(fd, F_SETFL, 0);  // blocking from here on
    }
    ~fifo_writer() { close_it(); }
    bool write_all(const uint8_t* data, size_t size) const
    {
        while (size > 0) {
            ssize_t n = write(fd, data, size);
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    void close_it()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

}  // namespace

// Whatever stands at a work file's name is removed, never followed: a
// symbolic link (to a file or to nothing) or a hard link to a file of the
// user's. The conversion goes on as in a clean directory, the file behind
// the link keeps its bytes, and no link is left.
using WorkFileLinks = directory_fixture;
TEST_F(WorkFileLinks, AreNeverFollowed)
{
    // A palette expanded with its alpha and a header after the image data:
    // the rows go through the pass files and the image file, rather than
    // straight into the TIFF.
    const bytes plain = through_image_file_png(0), interlaced = through_image_file_png(1);
    const bytes plain_tiff = reference_output(program::gorv, plain);
    const bytes interlaced_tiff = reference_output(program::gorv, interlaced);
    const bytes precious = text_bytes("the user's own file");
    enum link_kind { symbolic, dangling, hard };
    struct {
        const char* work_file;
        link_kind kind;
        bool interlace;
    } cases[] = {
        {"pngpass0.tmp", symbolic, false}, {"pngpass0.tmp", dangling, false}, {"pngpass0.tmp", hard, false},
        {"pngextra.tmp", symbolic, false}, {"pngdata.tmp", symbolic, false},   // taken over by a rename
        {"pngdata.tmp", symbolic, true},   {"pngdata.tmp", hard, true},        // made by the merge
        {"pngpass3.tmp", symbolic, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.work_file) + (c.kind == symbolic ? " symbolic" : c.kind == dangling ? " dangling" : " hard") +
                     (c.interlace ? " interlaced" : " plain"));
        run_options options;
        options.prepare = [&](const std::string& dir) {
            const std::string at = dir + "/" + c.work_file;
            if (c.kind == symbolic) fs::create_symlink("victim", at);
            if (c.kind == dangling) fs::create_symlink("absent", at);
            if (c.kind == hard) fs::create_hard_link(dir + "/victim", at);
        };
        run_result r = run_program(program::gorv, {{"in.png", c.interlace ? interlaced : plain}, {"victim", precious}},
                                   {"in.png"}, options);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.stderr_lines.empty());
        EXPECT_TRUE(r.links.empty());
        std::set<std::string> left;
        for (const auto& [name, content] : r.files) left.insert(name);
        EXPECT_EQ(left, (std::set<std::string>{"in.png", "in.tif", "victim"}));
        EXPECT_EQ(r.files["victim"], precious);
        EXPECT_EQ(r.files["in.tif"], c.interlace ? interlaced_tiff : plain_tiff);
    }
}

// A work file deleted while the conversion still needs it: the error names
// it. Here "pngdata.tmp" goes between the reader and the writer.
using WorkFileDeleted = directory_fixture;
TEST_F(WorkFileDeleted, IsNamedInTheError)
{
    const bytes png = noise_png(8, 0);
    const std::string previous = fs::current_path().string();
    fs::current_path(dir);
    image_info record{};
    const int read_status = read_png_bytes(png, record).status;
    ASSERT_EQ(read_status, 0);
    ASSERT_EQ(std::remove("pngdata.tmp"), 0);
    std::FILE* output = std::tmpfile();
    forget_system_failure();
    const int status = tiff_write(output, &record);
    std::fclose(output);
    EXPECT_EQ(status, status_read_failure);
    testing::internal::CaptureStderr();
    report_error(status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Failure reading input file (pngdata.tmp: No such file or directory).\n");
    release_reader(&record);
    release_tiff_writer();
    forget_system_failure();
    fs::current_path(previous);
}

// A work file that the system refuses to read ends the writer with status 3
// and names the file, whichever path its bytes take (copied whole, row by
// row, in blocks, or into a tag): never an output of filler that claims
// success.
TEST_F(WorkFileDeleted, ReadFailureIsNamedInTheError)
{
    const bytes titled = png_builder()
                             .ihdr(1, 1, 8, 0)
                             .chunk("tEXt", concat({text_bytes("Title"), {0}, text_bytes("a title")}))
                             .idat(zlib_compress({0, 0}))
                             .iend()
                             .file;
    struct {
        const char* name;
        bool ppm;
        bytes png;
        const char* work_file;
    } cases[] = {
        {"8-bit strips, copied whole", false, noise_png(8, 0), "pngdata.tmp"},
        {"16-bit strips, row by row", false, libpng_encode({8, 8, 16, 2, 0, 0}, 5), "pngdata.tmp"},
        {"PPM raster, copied whole", true, noise_png(8, 0), "pngdata.tmp"},
        {"PPM raster in blocks, alpha dropped", true, libpng_encode({8, 8, 8, 6, 0, 0}, 5), "pngdata.tmp"},
        {"extra chunk tag", false, noise_png(8, 0), "pngextra.tmp"},
        {"text tag", false, titled, "pngtext4.tmp"},
    };
    const std::string previous = fs::current_path().string();
    fs::current_path(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_info record{};
        keep_metadata_blocks(!c.ppm);
        ASSERT_EQ(read_png_bytes(c.png, record).status, 0);
        fail_reads_of_work_file(c.work_file);
        std::FILE* output = std::tmpfile();
        forget_system_failure();
        testing::internal::CaptureStdout();
        const int status = c.ppm ? ppm_write(output, &record) : tiff_write(output, &record);
        testing::internal::GetCapturedStdout();
        fail_reads_of_work_file(nullptr);
        std::fclose(output);
        EXPECT_EQ(status, status_read_failure);
        testing::internal::CaptureStderr();
        report_error(status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR: Failure reading input file (" + std::string(c.work_file) + ": Bad file descriptor).\n");
        EXPECT_TRUE(fs::exists(c.work_file)) << "a work file that could not be read stays";
        release_reader(&record);
        release_tiff_writer();
        forget_system_failure();
    }
    fs::current_path(previous);
}

// A second conversion in the same directory waits for the first: here the
// test holds the directory's lock, the program waits for it before making
// any work file, and then converts exactly as alone. A conversion into
// another directory does not wait, wherever it was started.
using DirectoryLock = directory_fixture;
TEST_F(DirectoryLock, ConversionsInOneDirectoryTakeTurns)
{
    const bytes png = noise_png(16, 1);
    const bytes expected = reference_output(program::gorv, png);
    put("in.png", png);
    const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    if (flock(directory, LOCK_EX) != 0) {
        close(directory);
        GTEST_SKIP() << "the file system of " << dir << " has no locks";
    }

    const pid_t pid = start_program(program::gorv, dir, {"in.png"});
    // The kernel lists a process waiting for a lock with "->" before its pid.
    const bool listed = wait_until([&] {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream fields(line);
            std::string number, arrow, kind, mode, access, waiter;
            fields >> number >> arrow >> kind >> mode >> access >> waiter;
            if (arrow == "->" && kind == "FLOCK" && waiter == std::to_string(pid)) return true;
        }
        return !running(pid);
    });
    EXPECT_TRUE(listed);
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(names(), std::set<std::string>{"in.png"}) << "no work file before the lock";

    // Elsewhere, conversions go on meanwhile, also one started in this
    // directory whose output goes to another.
    run_result elsewhere = convert(program::gorv, png);
    EXPECT_EQ(elsewhere.exit_status, 0);
    char other_pattern[] = "/tmp/gorv-other-XXXXXX";
    ASSERT_NE(mkdtemp(other_pattern), nullptr);
    const std::string other = other_pattern;
    const pid_t away = start_program(program::gorv, dir, {"-o", other + "/away.tif", "in.png"});
    EXPECT_EQ(ending(wait_for(away)), "status 0");
    EXPECT_EQ(read_file(other + "/away.tif"), expected);
    fs::remove_all(other);

    ASSERT_EQ(flock(directory, LOCK_UN), 0);
    close(directory);
    EXPECT_EQ(ending(wait_for(pid)), "status 0");
    EXPECT_EQ(names(), (std::set<std::string>{"in.png", "in.tif"}));
    EXPECT_EQ(read_file(path("in.tif")), expected);
    EXPECT_EQ(error_output(), "");
}

// SIGINT, SIGTERM and SIGHUP in the middle of reading: the program ends by
// the signal, every work file it had made and its unfinished output are
// gone, and the output it was to replace keeps its bytes. The input comes
// through a FIFO, half of it, so the program waits with all of its work
// files made.
using Interrupts = directory_fixture;
TEST_F(Interrupts, WhileReadingLeaveNoWorkFile)
{
    const bytes png = noise_png(256, 1);
    const bytes old_output = text_bytes("an earlier conversion");
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        fs::remove_all(dir);
        fs::create_directory(dir);
        put("in.tif", old_output);
        ASSERT_EQ(mkfifo(path("in.png").c_str(), 0600), 0);
        const pid_t pid = start_program(program::gorv, dir, {"in.png"});
        fifo_writer input(path("in.png"), pid);
        ASSERT_GE(input.fd, 0);
        ASSERT_TRUE(input.write_all(png.data(), png.size() / 2));
        // Pass 6 is the last work file made before the rows start.
        ASSERT_TRUE(wait_until([&] { return fs::exists(path("pngpass6.tmp")) || !running(pid); }));
        EXPECT_TRUE(fs::exists(path("pngextra.tmp")));
        EXPECT_EQ(names().size(), 11u) << "the input, the output, seven pass files, the extra file, the new output";
        kill(pid, signal_number);
        EXPECT_EQ(ending(wait_for(pid)), "signal " + std::to_string(signal_number));
        input.close_it();
        EXPECT_EQ(names(), (std::set<std::string>{"in.png", "in.tif"}));
        EXPECT_EQ(read_file(path("in.tif")), old_output);
        EXPECT_EQ(error_output(), "");
    }
}

// An interrupt while the output is sent deletes the temporary output, and
// never what stands at the output's name: a FIFO there is sent the whole
// output once it is complete, and stays. The test drains it no further than
// its first bytes, so the program waits in the middle of sending it.
TEST_F(Interrupts, WhileWritingLeaveNoWorkFile)
{
    const bytes png = noise_png(512, 0);
    for (program which : {program::gorv, program::gorvppm}) {
        const std::string output = which == program::gorv ? "in.tif" : "in.ppm";
        SCOPED_TRACE(output);
        fs::remove_all(dir);
        fs::create_directory(dir);
        put("in.png", png);
        ASSERT_EQ(mkfifo(path(output).c_str(), 0600), 0);
        const int drain = open(path(output).c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(drain, 0);
        const pid_t pid = start_program(which, dir, {"in.png"});
        // A first byte shows that the output is open and being written.
        uint8_t first;
        ASSERT_TRUE(wait_until([&] { return read(drain, &first, 1) == 1 || !running(pid); }));
        EXPECT_TRUE(fs::exists(path("pngout" + std::to_string(pid) + ".tmp")));
        kill(pid, SIGTERM);
        EXPECT_EQ(ending(wait_for(pid)), "signal " + std::to_string(SIGTERM));
        close(drain);
        EXPECT_EQ(names(), (std::set<std::string>{"in.png", output}));
        EXPECT_TRUE(fs::is_fifo(path(output)));
    }
}

// A signal that was ignored when the program started (nohup's SIGHUP) stays
// ignored: the conversion goes on to its end.
TEST_F(Interrupts, IgnoredHangupIsKeptIgnored)
{
    const bytes png = noise_png(256, 1);
    const bytes expected = reference_output(program::gorv, png);
    ASSERT_EQ(mkfifo(path("in.png").c_str(), 0600), 0);
    run_options options;
    options.ignore_hangup = true;
    const pid_t pid = start_program(program::gorv, dir, {"in.png"}, options);
    fifo_writer input(path("in.png"), pid);
    ASSERT_GE(input.fd, 0);
    ASSERT_TRUE(input.write_all(png.data(), png.size() / 2));
    ASSERT_TRUE(wait_until([&] { return fs::exists(path("pngpass6.tmp")) || !running(pid); }));
    kill(pid, SIGHUP);
    ASSERT_TRUE(input.write_all(png.data() + png.size() / 2, png.size() - png.size() / 2));
    input.close_it();
    EXPECT_EQ(ending(wait_for(pid)), "status 0");
    EXPECT_EQ(read_file(path("in.tif")), expected);
}

// The bytes of a work file go to the output by the system's copy where it
// can, in blocks where it cannot (another file system, a pipe) and for the
// part past the file's end, which is 0xFF. Either way the output holds what
// the stream had buffered, then exactly the bytes asked for, and both
// streams go on from the end of the copy.
using CopyWorkBytes = directory_fixture;
TEST_F(CopyWorkBytes, GivesTheFileThenFillerWhereverTheOutputGoes)
{
    bytes content(700000);
    for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t(i * 7 + i / 4099);
    put("data", content);
    const size_t skipped = 1000;  // read through the input's stream first
    struct {
        const char* name;
        const char* output;  // a path, or null for a pipe
        uint64_t n;          // bytes copied
    } cases[] = {
        {"same file system, all in the file", "out", content.size() - skipped},
        {"same file system, past the end", "out", content.size() + 300000},
        {"other file system, past the end", "/dev/shm", content.size() + 5},
        {"pipe, past the end", nullptr, content.size() + 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.output != nullptr && c.output[0] == '/' && !fs::is_directory(c.output)) continue;
        std::string out_path;
        if (c.output != nullptr)
            out_path = c.output[0] == '/' ? c.output + std::string("/gorv-copy-test-") + std::to_string(getpid())
                                          : path(c.output);
        int pipe_ends[2] = {-1, -1};
        std::FILE* to;
        if (c.output == nullptr) {
            ASSERT_EQ(pipe(pipe_ends), 0);
            to = fdopen(pipe_ends[1], "wb");
        } else {
            to = std::fopen(out_path.c_str(), "wb");
        }
        ASSERT_NE(to, nullptr);
        bytes received;
        std::thread drain;
        if (c.output == nullptr) {
            drain = std::thread([&] {
                uint8_t block[65536];
                ssize_t n;
                while ((n = read(pipe_ends[0], block, sizeof block)) > 0)
                    received.insert(received.end(), block, block + n);
            });
        }
        std::FILE* from = std::fopen(path("data").c_str(), "rb");
        ASSERT_NE(from, nullptr);
        uint8_t first[skipped];
        read_work_bytes(from, first, skipped);
        std::fputs("head", to);
        EXPECT_EQ(copy_work_bytes(from, to, c.n), status_ok);
        std::fputs("tail", to);
        uint8_t after = 0;
        read_work_bytes(from, &after, 1);
        std::fclose(from);
        EXPECT_EQ(std::fclose(to), 0);
        if (c.output == nullptr) {
            drain.join();
            close(pipe_ends[0]);
        } else {
            std::ifstream in(out_path, std::ios::binary);
            received.assign(std::istreambuf_iterator<char>(in), {});
            if (c.output[0] == '/') std::remove(out_path.c_str());
        }
        bytes expected = text_bytes("head");
        for (uint64_t i = 0; i < c.n; i++)
            expected.push_back(skipped + i < content.size() ? content[skipped + i] : uint8_t(0xFF));
        const bytes tail = text_bytes("tail");
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_TRUE(received == expected) << received.size() << " bytes, " << expected.size() << " expected";
        EXPECT_EQ(after, skipped + c.n < content.size() ? content[skipped + c.n] : 0xFF);
    }
}

namespace {

std::set<std::string> names_of(const run_result& r)
{
    std::set<std::string> all;
    for (const auto& entry : r.files) all.insert(entry.first);
    for (const auto& entry : r.links) all.insert(entry.first);
    return all;
}

}  // namespace

// A conversion that fails for any reason leaves a file that had the
// output's name as it was, and nothing of its own output; one that succeeds
// replaces it whole.
TEST(OutputAppearsWhole, FailuresKeepTheOldFile)
{
    const bytes plain = noise_png(64, 0);
    const bytes grey = libpng_encode({8, 8, 8, 0, 0, 0}, 3);
    const bytes truncated(plain.begin(), plain.begin() + long(plain.size() / 2));
    const bytes old_output = text_bytes("an earlier conversion");
    struct {
        const char* name;
        program which;
        bytes png;
        uint64_t file_size_limit;
        int status;
        std::set<std::string> work_files_left;
    } cases[] = {
        {"damaged input", program::gorv, truncated, 0, 3, {"pngextra.tmp"}},
        {"refused by gorvppm", program::gorvppm, grey, 0, 5, {}},
        // The rows fill the disk as they go into the output.
        {"disk fills in the TIFF", program::gorv, plain, 64 * 64 * 3, 4, {"pngextra.tmp"}},
        {"disk fills in the PPM", program::gorvppm, plain, 64 * 64 * 3, 4, {"pngextra.tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = c.which == program::gorv ? "in.tif" : "in.ppm";
        run_result r = run_program(c.which, {{"in.png", c.png}, {output, old_output}}, {"in.png"}, c.file_size_limit);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.files[output], old_output);
        std::set<std::string> expected = c.work_files_left;
        expected.insert({"in.png", output});
        EXPECT_EQ(names_of(r), expected);
    }

    // Success: the old file replaced.
    run_result r = run_program(program::gorv, {{"in.png", plain}, {"in.tif", old_output}}, {"in.png"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.files["in.tif"], reference_output(program::gorv, plain));
    EXPECT_EQ(names_of(r), (std::set<std::string>{"in.png", "in.tif"}));
}

// The output replaced gets the mode a new file gets, whatever the old one's.
TEST(OutputAppearsWhole, NewFileMode)
{
    char pattern[] = "/tmp/gorv-mode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const bytes plain = noise_png(8, 0);
    {
        std::ofstream out(dir + "/in.png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    }
    std::ofstream(dir + "/in.tif") << "old";
    chmod((dir + "/in.tif").c_str(), 0600);
    const mode_t mask = umask(027);
    const pid_t pid = start_program(program::gorv, dir, {"in.png"});
    umask(mask);
    EXPECT_EQ(ending(wait_for(pid)), "status 0");
    struct stat status;
    ASSERT_EQ(stat((dir + "/in.tif").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    fs::remove_all(dir);
}

// An output that is the input, by its name, a symbolic link or a hard link,
// is refused with status 4 before anything is made; a symbolic link to
// another file is followed, that file replaced and the link kept.
TEST(OutputAppearsWhole, InputIsNeverTheOutput)
{
    const bytes plain = noise_png(16, 0);
    const bytes expected = reference_output(program::gorv, plain);
    struct {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const std::string&)> prepare;
        std::string refused;  // the name in the error line, or empty for a conversion
    } cases[] = {
        {"the input's own name", {"same.tif"}, [](const std::string& dir) { fs::rename(dir + "/in.png", dir + "/same.tif"); },
         "same.tif"},
        {"-o the input", {"-o", "in.png", "in.png"}, {}, "in.png"},
        {"a symbolic link to the input", {"-o", "link.tif", "in.png"},
         [](const std::string& dir) { fs::create_symlink("in.png", dir + "/link.tif"); }, "link.tif"},
        {"a hard link to the input", {"-o", "hard.tif", "in.png"},
         [](const std::string& dir) { fs::create_hard_link(dir + "/in.png", dir + "/hard.tif"); }, "hard.tif"},
        {"a symbolic link to another file", {"-o", "link.tif", "in.png"},
         [](const std::string& dir) {
             fs::create_directory(dir + "/sub");
             std::ofstream(dir + "/sub/real.tif") << "old";
             fs::create_symlink("sub/real.tif", dir + "/link.tif");
         },
         ""},
        {"a dangling symbolic link", {"-o", "link.tif", "in.png"},
         [](const std::string& dir) {
             fs::create_directory(dir + "/sub");
             fs::create_symlink("sub/real.tif", dir + "/link.tif");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.prepare = c.prepare;
        run_result r = run_program(program::gorv, {{"in.png", plain}}, c.args, options);
        if (!c.refused.empty()) {
            EXPECT_EQ(r.exit_status, 4);
            EXPECT_EQ(r.stderr_lines, std::vector<std::string>{"ERROR: Failure writing output file (" + c.refused +
                                                               ": the input file itself)."});
            for (const auto& [name, content] : r.files) EXPECT_EQ(content, plain) << name;
            continue;
        }
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.files["sub/real.tif"], expected);
        EXPECT_EQ(r.links, (std::map<std::string, std::string>{{"link.tif", "sub/real.tif"}}));
        EXPECT_EQ(names_of(r), (std::set<std::string>{"in.png", "link.tif", "sub/real.tif"}));
    }
}

// Work files go beside the output, whatever the working directory: a job
// started in a directory it cannot write converts, and a conversion that
// fails leaves its work files in the output's directory.
TEST(WorkFilesBesideTheOutput, WhateverTheWorkingDirectory)
{
    const bytes plain = noise_png(16, 0);
    const bytes truncated(plain.begin(), plain.begin() + long(plain.size() / 2));
    run_result r = run_program(program::gorv, {{"in.png", truncated}, {"out/keep", {}}}, {"-d", "out", "in.png"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(names_of(r), (std::set<std::string>{"in.png", "out/keep", "out/pngextra.tmp"}));

    if (!running_as_root()) GTEST_SKIP() << "needs root to run the program as another user";
    run_options options;
    options.as_nobody = true;
    options.prepare = [](const std::string& dir) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        if (chown((dir + "/pics").c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
    };
    r = run_program(program::gorv, {{"pics/in.png", plain}}, {"pics/in.png"}, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.stderr_lines.empty());
    EXPECT_EQ(r.files["pics/in.tif"], reference_output(program::gorv, plain));
    EXPECT_EQ(names_of(r), (std::set<std::string>{"pics/in.png", "pics/in.tif"}));
}

// Where the first IDAT chunk of a PNG file starts, and its image data
// inflated, walking the chunks.
size_t first_idat(const bytes& png)
{
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8) == "IDAT") return at;
        at += 12 + length;
    }
    throw std::runtime_error("no IDAT chunk");
}

bytes inflated_image_data(const bytes& png)
{
    bytes stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8) == "IDAT")
            stream.insert(stream.end(), png.begin() + long(at) + 8, png.begin() + long(at + 8 + length));
        at += 12 + length;
    }
    bytes data(1 << 24);
    uLongf size = uLongf(data.size());
    if (uncompress(data.data(), &size, stream.data(), uLong(stream.size())) != Z_OK)
        throw std::runtime_error("uncompress");
    data.resize(size);
    return data;
}

// The chunks before the image data, then `chunk`, then the rest.
bytes before_image_data(const bytes& png, const bytes& chunk)
{
    const size_t at = first_idat(png);
    return concat({bytes(png.begin(), png.begin() + long(at)), chunk, bytes(png.begin() + long(at), png.end())});
}

// The same file whose image data stream ends, soundly, after `kept` of its
// inflated bytes: the later rows are missing.
bytes short_of_rows(const bytes& png, double kept)
{
    const bytes data = inflated_image_data(png);
    png_builder cut;
    cut.file = bytes(png.begin(), png.begin() + long(first_idat(png)));
    return cut.idat(zlib_compress(bytes(data.begin(), data.begin() + long(double(data.size()) * kept)))).iend().file;
}

bytes after_image_data(const bytes& png, const bytes& chunks)
{
    return concat({bytes(png.begin(), png.end() - 12), chunks, bytes(png.end() - 12, png.end())});
}

// The driver's conversion, which places the rows in the output, against
// the reader and the writer on their own, which go through the image file:
// the same status, lines and output, and no work file left.
struct RowsInTheOutput : directory_fixture {
    void expect_as_copied(const bytes& png, bool ppm, uint64_t classic_limit = tiff_classic_limit)
    {
        const std::string previous = fs::current_path().string();
        fs::current_path(dir);
        set_classic_tiff_limit(classic_limit);
        // Through the image file: the reader and the writer on their own.
        image_info record{};
        keep_metadata_blocks(!ppm);
        const read_outcome read = read_png_bytes(png, record);
        std::FILE* output = std::tmpfile();
        testing::internal::CaptureStderr();
        const int status = read.status != status_ok ? read.status
                           : ppm                    ? ppm_write(output, &record)
                                                    : tiff_write(output, &record);
        const std::string writer_lines = testing::internal::GetCapturedStderr();
        std::fflush(output);
        std::rewind(output);
        bytes expected;
        for (int ch; (ch = std::fgetc(output)) != EOF;) expected.push_back(uint8_t(ch));
        std::fclose(output);
        release_reader(&record);
        release_tiff_writer();

        // The driver's conversion, which places the rows.
        put("in.png", png);
        const char* name = ppm ? "out.ppm" : "out.tif";
        testing::internal::CaptureStderr();
        const int converted = convert_file("in.png", {name, nullptr}, ppm ? output_ppm : output_tiff, &record);
        const std::string lines = testing::internal::GetCapturedStderr();
        set_classic_tiff_limit(tiff_classic_limit);
        EXPECT_EQ(converted, status);
        std::vector<std::string> expected_lines = read.stderr_lines;
        for (const std::string& line : split_text_lines(writer_lines)) expected_lines.push_back(line);
        EXPECT_EQ(split_text_lines(lines), expected_lines);
        if (status == status_ok) {
            EXPECT_TRUE(read_file(path(name)) == expected) << read_file(path(name)).size() << " bytes, "
                                                            << expected.size() << " expected";
        }
        if (classic_limit != tiff_classic_limit && status == status_ok) {
            EXPECT_EQ(expected[2], 43) << "a BigTIFF";
        }
        EXPECT_EQ(names(), (std::set<std::string>{"in.png", name}));
        fs::remove(path(name));
        fs::current_path(previous);
    }
};

// The rows of a plain 8-bit image (and of a plain RGB image in a PPM) go
// straight into the output at the strips' place, as the chunks before the
// image data give it; an interlaced image's passes are merged there. The bytes are those the image file gives, when the
// rows are missing, when a chunk after the image data moves the strips
// (here a text that makes the file a BigTIFF), and when a header after the
// image data makes them rows of another kind, which the writer then takes
// from the image file.
TEST_F(RowsInTheOutput, GiveTheBytesOfTheImageFile)
{
    const bytes rgb8 = libpng_encode({40, 30, 8, 2, 0, 0}, 21);
    const bytes rgb16 = libpng_encode({40, 30, 16, 2, 0, 0}, 22);
    const size_t after_header = 8 + 12 + 13;
    const auto with_after_idat = [&](const bytes& png, const bytes& chunks) {
        return concat({bytes(png.begin(), png.end() - 12), chunks, bytes(png.end() - 12, png.end())});
    };
    const bytes long_title = chunk_bytes("tEXt", concat({text_bytes("Title"), {0}, bytes(5000, 't')}));
    const bytes short_stream = png_builder()
                                   .ihdr(50, 40, 8, 0)
                                   .idat(zlib_compress(filter_rows({bytes(50, 9), bytes(50, 200)}, 1, 1)))
                                   .iend()
                                   .file;
    // A second header after the image data: as wide, 16 bits a sample.
    const bytes deeper = with_after_idat(rgb8, chunk_bytes("IHDR", ihdr_data(40, 15, 16, 2)));
    const bytes narrower = with_after_idat(rgb8, chunk_bytes("IHDR", ihdr_data(20, 30, 8, 2)));
    struct {
        const char* name;
        bool ppm;
        bytes png;
        uint64_t classic_limit;
    } cases[] = {
        {"RGB, a text after the image data", false, with_after_idat(rgb8, long_title), tiff_classic_limit},
        {"RGB, the text makes it a BigTIFF", false, with_after_idat(rgb8, long_title), 40 * 30 * 3 + 1000},
        {"RGB with a private chunk before", false,
         concat({bytes(rgb8.begin(), rgb8.begin() + after_header), chunk_bytes("prVt", bytes(999, 1)),
                 bytes(rgb8.begin() + after_header, rgb8.end())}),
         tiff_classic_limit},
        {"grey, two rows of forty", false, short_stream, tiff_classic_limit},
        {"a later header: 16-bit", false, deeper, tiff_classic_limit},
        {"interlaced RGB, merged into the output", false, libpng_encode({40, 30, 8, 2, 1, 0}, 23), tiff_classic_limit},
        {"interlaced grey, short of rows", false,
         png_builder().ihdr(50, 40, 8, 0, 1).idat(zlib_compress(filter_rows({bytes(7, 9), bytes(7, 200)}, 1, 1))).iend().file,
         tiff_classic_limit},
        {"PPM, 8-bit", true, rgb8, tiff_classic_limit},
        {"PPM, interlaced 16-bit", true, libpng_encode({40, 30, 16, 2, 1, 0}, 24), tiff_classic_limit},
        {"PPM, 16-bit", true, rgb16, tiff_classic_limit},
        {"PPM, a later header: narrower", true, narrower, tiff_classic_limit},
        {"PPM, RGBA", true, libpng_encode({40, 30, 8, 6, 0, 0}, 25), tiff_classic_limit},
        {"PPM, interlaced 16-bit RGBA", true, libpng_encode({40, 30, 16, 6, 1, 0}, 26), tiff_classic_limit},
        {"PPM, RGBA short of rows", true, short_of_rows(libpng_encode({40, 30, 16, 6, 0, 0}, 27), 0.3),
         tiff_classic_limit},
        {"PPM, RGBA, a later header: RGB", true,
         after_image_data(libpng_encode({40, 30, 8, 6, 0, 0}, 28), chunk_bytes("IHDR", ihdr_data(40, 30, 8, 2))),
         tiff_classic_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_copied(c.png, c.ppm, c.classic_limit);
    }
}

// Every kind of rows the TIFF takes in a form of its own (16-bit samples
// swapped, samples below 8 bits packed, a tRNS key's alpha channel, a
// palette's colours and alpha, a pad byte after strips of an odd size):
// plain and interlaced, short of rows, and moved by a text after the image
// data that makes the file a BigTIFF. A header after the image data that
// changes the form sends the rows back to the image file, in its form; a
// header after a palette expanded with its alpha, whose index cannot be
// had back, keeps the rows in the image file from the start.
TEST_F(RowsInTheOutput, EveryFormOfTheStrips)
{
    const bytes grey_key = chunk_bytes("tRNS", {0, 1});
    const bytes grey16_key = chunk_bytes("tRNS", {0x12, 0x34});
    const bytes rgb_key = chunk_bytes("tRNS", {0, 10, 0, 20, 0, 30});
    const bytes palette_alpha = chunk_bytes("tRNS", {0, 128, 255, 7});
    struct {
        const char* name;
        generated_png image;
        bytes chunk;  // before the image data
    } kinds[] = {
        {"16-bit grey", {40, 30, 16, 0, 0, 0}, {}},
        {"16-bit RGBA", {40, 30, 16, 6, 0, 0}, {}},
        {"16-bit grey and alpha", {33, 20, 16, 4, 0, 0}, {}},
        {"8-bit RGB, strips of an odd size", {683, 30, 8, 2, 0, 0}, {}},
        {"8-bit palette, strips of an odd size", {2049, 12, 8, 3, 0, 200}, {}},
        {"1-bit grey", {37, 30, 1, 0, 0, 0}, {}},
        {"1-bit grey, a pad byte after every row", {32769, 5, 1, 0, 0, 0}, {}},
        {"2-bit palette", {37, 30, 2, 3, 0, 4}, {}},
        {"4-bit grey", {37, 30, 4, 0, 0, 0}, {}},
        {"2-bit grey with a key", {37, 30, 2, 0, 0, 0}, grey_key},
        {"8-bit grey with a key", {40, 30, 8, 0, 0, 0}, grey_key},
        {"16-bit grey with a key", {40, 30, 16, 0, 0, 0}, grey16_key},
        {"8-bit RGB with a key", {40, 30, 8, 2, 0, 0}, rgb_key},
        {"16-bit RGB with a key", {40, 30, 16, 2, 0, 0}, rgb_key},
        {"4-bit palette with alpha", {37, 30, 4, 3, 0, 16}, palette_alpha},
        {"8-bit palette with alpha", {40, 30, 8, 3, 0, 4}, palette_alpha},
    };
    const bytes long_title = chunk_bytes("tEXt", concat({text_bytes("Title"), {0}, bytes(5000, 't')}));
    uint32_t seed = 30;
    for (const auto& kind : kinds) {
        for (int interlace : {0, 1}) {
            generated_png image = kind.image;
            image.interlace = interlace;
            bytes png = libpng_encode(image, seed++);
            if (!kind.chunk.empty()) png = before_image_data(png, kind.chunk);
            SCOPED_TRACE(std::string(kind.name) + (interlace ? ", interlaced" : ""));
            {
                SCOPED_TRACE("whole");
                expect_as_copied(png, false);
            }
            {
                SCOPED_TRACE("short of rows");
                expect_as_copied(short_of_rows(png, 0.4), false);
            }
            {
                SCOPED_TRACE("moved by a text that makes it a BigTIFF");
                expect_as_copied(after_image_data(png, long_title), false, 3000);
            }
        }
    }

    const bytes grey16 = libpng_encode({40, 30, 16, 0, 0, 0}, 50);
    const bytes grey1 = libpng_encode({37, 30, 1, 0, 0, 0}, 51);
    const bytes grey4_key = before_image_data(libpng_encode({37, 30, 4, 0, 0, 0}, 52), grey_key);
    const bytes rgb16_key = before_image_data(libpng_encode({40, 30, 16, 2, 1, 0}, 53), rgb_key);
    const bytes odd_strips = libpng_encode({683, 30, 8, 2, 0, 0}, 54);
    const bytes palette_alpha_png = before_image_data(libpng_encode({40, 30, 8, 3, 0, 4}, 55), palette_alpha);
    const bytes other_palette = {0, 0, 7, 1, 60, 7, 2, 120, 7, 3, 180, 7};
    struct {
        const char* name;
        bytes png;
    } later_headers[] = {
        {"16-bit grey, then 8 bits", after_image_data(grey16, chunk_bytes("IHDR", ihdr_data(40, 30, 8, 0)))},
        {"16-bit grey, then the same header", after_image_data(grey16, chunk_bytes("IHDR", ihdr_data(40, 30, 16, 0)))},
        {"1-bit grey, then 2 bits", after_image_data(grey1, chunk_bytes("IHDR", ihdr_data(37, 30, 2, 0)))},
        {"1-bit grey, then wider", after_image_data(grey1, chunk_bytes("IHDR", ihdr_data(45, 30, 1, 0)))},
        {"4-bit grey with a key, then 8-bit RGB", after_image_data(grey4_key, chunk_bytes("IHDR", ihdr_data(10, 30, 8, 2)))},
        {"interlaced 16-bit RGB with a key, then taller", after_image_data(rgb16_key, chunk_bytes("IHDR", ihdr_data(40, 60, 16, 2)))},
        {"odd strips, then narrower", after_image_data(odd_strips, chunk_bytes("IHDR", ihdr_data(400, 30, 8, 2)))},
        {"palette with alpha, then another palette", after_image_data(palette_alpha_png, chunk_bytes("PLTE", other_palette))},
        {"palette with alpha, then 4 bits", after_image_data(palette_alpha_png, chunk_bytes("IHDR", ihdr_data(40, 30, 4, 3)))},
    };
    for (const auto& c : later_headers) {
        SCOPED_TRACE(c.name);
        expect_as_copied(c.png, false);
    }
}

// The rows go straight into the output unless the image file is needed:
// a palette expanded with its alpha, or RGBA in a PPM, whose rows cannot
// be taken back from the output's form, go there only when no header
// follows the image data (a later palette is skipped, so it may). A conversion that fails after the image
// data (the file ends inside a chunk) shows which way they went: the image
// file stays, the temporary output never does.
TEST_F(RowsInTheOutput, StayOutOfTheImageFileUnlessAHeaderCanFollow)
{
    const bytes palette_alpha = before_image_data(libpng_encode({40, 30, 8, 3, 0, 4}, 60),
                                                  chunk_bytes("tRNS", {0, 128, 255, 7}));
    const bytes rgba = libpng_encode({40, 30, 8, 6, 0, 0}, 61);
    const bytes grey16 = libpng_encode({40, 30, 16, 0, 1, 0}, 62);
    const bytes same_header = chunk_bytes("IHDR", ihdr_data(40, 30, 8, 6));
    const bytes palette = {0, 9, 9, 1, 9, 9, 2, 9, 9, 3, 9, 9};
    struct {
        const char* name;
        bool ppm;
        bytes png, after;  // after: chunks after the image data
        bool image_file;
    } cases[] = {
        {"palette with alpha", false, palette_alpha, {}, false},
        {"palette with alpha, a palette after it", false, palette_alpha, chunk_bytes("PLTE", palette), false},
        {"palette with alpha, a header after it", false, palette_alpha, chunk_bytes("IHDR", ihdr_data(40, 30, 8, 3)),
         true},
        {"RGBA in a PPM", true, rgba, {}, false},
        {"RGBA in a PPM, a header after it", true, rgba, same_header, true},
        {"interlaced 16-bit grey, a header after it", false, grey16, chunk_bytes("IHDR", ihdr_data(40, 30, 16, 0, 1)), false},
    };
    const bytes cut_chunk = {0, 0, 0, 50, 'h', 'I', 'S', 'T', 1, 2, 3};
    const std::string previous = fs::current_path().string();
    fs::current_path(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes whole = after_image_data(c.png, c.after);
        put("in.png", concat({bytes(whole.begin(), whole.end() - 12), cut_chunk}));
        image_info record{};
        testing::internal::CaptureStderr();
        const int status =
            convert_file("in.png", {c.ppm ? "out.ppm" : "out.tif", nullptr}, c.ppm ? output_ppm : output_tiff, &record);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, status_read_failure);
        const std::set<std::string> left =
            c.image_file ? std::set<std::string>{"in.png", "pngdata.tmp"} : std::set<std::string>{"in.png"};
        EXPECT_EQ(names(), left);
        fs::remove(path("pngdata.tmp"));
    }
    fs::current_path(previous);
}
