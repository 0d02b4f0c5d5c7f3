// The command line, the diagnostics and the files a run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "reader_harness.h"
#include "run_program.h"

namespace {

const program both_programs[] = {program::gorv, program::gorvppm};

// A sound PNG header without image data: read to IEND, where it ends with
// status 8, so it shows which name was opened without needing any decoding.
bytes png_without_image_data()
{
    return png_builder().ihdr(1, 1, 8, 0).iend().file;
}

std::string error_line(int code) { return std::string("ERROR: ") + expected_message[code] + "."; }

// The text as a POSIX regular expression matching it literally.
std::string literal(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

TEST(Driver, NoArgumentPrintsUsageAndExitsOne)
{
    for (program which : both_programs) {
        run_result r = run_program(which, {}, {});
        EXPECT_EQ(r.exit_status, 1);
        ASSERT_EQ(r.stderr_lines.size(), 1u);
        EXPECT_EQ(r.stderr_lines[0], "ERROR: Usage: gorv filename[.png].");
        EXPECT_TRUE(r.files.empty());
    }
}

// Which file a run opens, seen through its status: the PNG without image
// data ends with 8 where it is found, a decoy at the other candidate name
// would end with 5, and no file at all with 3. The dot that counts is the
// last one of the file's own name, past a dot that starts it.
TEST(Driver, InputNameDerivation)
{
    const bytes png = png_without_image_data();
    const bytes decoy = text_bytes("not a PNG file");
    const std::string long_directory = std::string(200, 'd') + "/" + std::string(200, 'e');
    const std::string no_image_data = error_line(8);
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, bytes> files;
        int exit_status;
        std::string error;
    } cases[] = {
        {"no dot: .png appended", {"photo"}, {{"photo.png", png}, {"photo", decoy}}, 8, no_image_data},
        {"no dot and no .png file", {"photo"}, {{"photo", png}}, 3,
         "ERROR: Failure reading input file (photo.png: No such file or directory)."},
        {"with extension: as given", {"photo.png"}, {{"photo.png", png}, {"photo.png.png", decoy}}, 8, no_image_data},
        {"two dots: as given", {"photo.old.png"}, {{"photo.old.png", png}}, 8, no_image_data},
        {"other extension: as given", {"scan.1"}, {{"scan.1", png}, {"scan.1.png", decoy}}, 8, no_image_data},
        {"dot only in a directory: .png appended", {"old.set/img"},
         {{"old.set/img.png", png}, {"old.set/img", decoy}}, 8, no_image_data},
        {"path from the current directory: .png appended", {"./photo"}, {{"photo.png", png}, {"photo", decoy}}, 8,
         no_image_data},
        {"dot that starts the name: .png appended", {".hidden"}, {{".hidden.png", png}, {".hidden", decoy}}, 8,
         no_image_data},
        {"dot that starts the name, and an extension", {"d/.hidden.png"}, {{"d/.hidden.png", png}}, 8,
         no_image_data},
        {"name of 400 characters and more", {long_directory + "/img"}, {{long_directory + "/img.png", png}}, 8,
         no_image_data},
        {"input missing", {"absent.png"}, {}, 3,
         "ERROR: Failure reading input file (absent.png: No such file or directory)."},
        {"input is a directory", {"in.png"}, {{"in.png/keep", {}}}, 3,
         "ERROR: Failure reading input file (in.png: Is a directory)."},
    };
    for (program which : both_programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (which == program::gorv ? " (gorv)" : " (gorvppm)"));
            run_result r = run_program(which, c.files, c.args);
            EXPECT_EQ(r.exit_status, c.exit_status);
            EXPECT_EQ(r.stderr_lines, std::vector<std::string>{c.error});
            // No output file and no work file: exactly what was there before.
            std::map<std::string, bytes> expected(c.files.begin(), c.files.end());
            EXPECT_EQ(r.files, expected);
        }
    }
}

// Help and version go to standard output with status 0 and convert nothing,
// wherever they stand before a "--"; after it, and as "./--help", they are
// file names like any other argument, as is anything after the "--".
TEST(Driver, Options)
{
    const bytes png = png_without_image_data();
    for (program which : both_programs) {
        const std::string name = which == program::gorv ? "gorv" : "gorvppm";
        SCOPED_TRACE(name);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--help"}, {"-h"}, {"in.png", "--help"}, {"-h", "--version"}}) {
            run_result r = run_program(which, {{"in.png", png}}, args);
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_TRUE(r.stderr_lines.empty());
            ASSERT_GT(r.stdout_lines.size(), 12u);
            EXPECT_EQ(r.stdout_lines[0], "Usage: " + name + " [-o FILE] [-d DIR] [--threads N] [--progress] [--] filename[.png]...");
            // The statuses close the text, each with its error line's text.
            const size_t first = r.stdout_lines.size() - 11;
            for (int code = 1; code <= 11; code++) {
                char number[8];
                std::snprintf(number, sizeof number, "  %2d  ", code);
                EXPECT_EQ(r.stdout_lines[first + code - 1].rfind(number + std::string(expected_message[code]), 0), 0u)
                    << r.stdout_lines[first + code - 1];
            }
            EXPECT_EQ(r.files.size(), 1u) << "nothing converted";
        }
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--version", "in.png"}}) {
            run_result r = run_program(which, {{"in.png", png}}, args);
            EXPECT_EQ(r.exit_status, 0);
            ASSERT_EQ(r.stdout_lines.size(), 1u);
            EXPECT_TRUE(std::regex_match(r.stdout_lines[0], std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+")))
                << r.stdout_lines[0];
            EXPECT_EQ(r.files.size(), 1u) << "nothing converted";
        }
        struct {
            std::vector<std::string> args;
            std::string file_read;  // holds the PNG without image data
        } as_files[] = {
            {{"./--help"}, "--help.png"},
            {{"--", "--help"}, "--help.png"},
            {{"--", "--version"}, "--version.png"},
            {{"--", "--"}, "--.png"},  // only the first "--" ends the options
            {{"--", "-x"}, "-x.png"},
            {{"./-"}, "-.png"},  // a lone "-" is standard input, "./-" a file
        };
        for (const auto& c : as_files) {
            SCOPED_TRACE(c.args.back());
            run_result r = run_program(which, {{c.file_read, png}}, c.args);
            EXPECT_EQ(r.exit_status, 8);
            EXPECT_EQ(r.stderr_lines, std::vector<std::string>{error_line(8)});
            EXPECT_TRUE(r.stdout_lines.empty());
        }
        run_result r = run_program(which, {}, {"--"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.stderr_lines, std::vector<std::string>{error_line(1)});
    }
}

// A command line that cannot be followed ends with one error line naming
// the argument at fault, before anything is converted: an input that comes
// first is left alone too.
TEST(Driver, CommandLineErrors)
{
    const bytes png = png_builder().ihdr(2, 1, 8, 2).idat(zlib_compress({0, 1, 2, 3, 4, 5, 6})).iend().file;
    const std::map<std::string, bytes> files = {{"in.png", png}, {"b.png", png}};
    const std::string usage = "ERROR: Usage: gorv filename[.png] (";
    struct {
        std::vector<std::string> args;
        int exit_status;
        std::string error;
    } cases[] = {
        {{"-x", "in.png"}, 1, usage + "-x: unknown option)."},
        {{"in.png", "--bogus"}, 1, usage + "--bogus: unknown option)."},
        {{"--help", "-x"}, 1, usage + "-x: unknown option)."},
        {{"-hv", "in.png"}, 1, usage + "-hv: unknown option)."},  // no bundled options
        {{"--out=x.tif", "in.png"}, 1, usage + "--out=x.tif: unknown option)."},  // no abbreviations
        {{"--progress=yes", "in.png"}, 1, usage + "--progress=yes: unknown option)."},
        {{"in.png", "-o"}, 1, usage + "-o: file name missing)."},
        {{"--output=", "in.png"}, 1, usage + "--output: file name missing)."},
        {{"in.png", "--output-dir"}, 1, usage + "--output-dir: directory name missing)."},
        {{"--threads", "0", "in.png"}, 1, usage + "--threads: not a number from 1 up)."},
        {{"--threads=x2", "in.png"}, 1, usage + "--threads: not a number from 1 up)."},
        {{"--threads=-1", "in.png"}, 1, usage + "--threads: not a number from 1 up)."},
        {{"--threads=99999999999", "in.png"}, 1, usage + "--threads: not a number from 1 up)."},
        {{"--threads=", "in.png"}, 1, usage + "--threads: number missing)."},
        {{"in.png", "--threads"}, 1, usage + "--threads: number missing)."},
        {{"--threadsx", "in.png"}, 1, usage + "--threadsx: unknown option)."},
        {{"-o", "a.tif", "--output=b.tif", "in.png"}, 1, usage + "--output: given twice)."},
        {{"-d", ".", "-d.", "in.png"}, 1, usage + "-d: given twice)."},
        {{"-o", "x.tif", "in.png", "b.png"}, 1, usage + "-o: only with one input file)."},
        {{"-o", "-", "in.png", "b.png"}, 1, usage + "-o: only with one input file)."},
        {{"-", "in.png", "-"}, 1, usage + "-: given twice)."},  // standard input is read once
        {{"-d", ".", "in.png", "-"}, 1, usage + "-: no output name with -d)."},
        {{"-d", "absent", "in.png", "b.png"}, 4, "ERROR: Failure writing output file (absent: No such file or directory)."},
        {{"-d", "b.png", "in.png"}, 4, "ERROR: Failure writing output file (b.png: Not a directory)."},
    };
    for (program which : both_programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + (which == program::gorv ? " (gorv)" : " (gorvppm)"));
            run_result r = run_program(which, files, c.args);
            EXPECT_EQ(r.exit_status, c.exit_status);
            EXPECT_EQ(r.stderr_lines, std::vector<std::string>{c.error});
            EXPECT_TRUE(r.stdout_lines.empty());
            EXPECT_EQ(r.files, files) << "nothing converted, no work file made";
        }
    }
}

// -o names the output of the one input; -d puts every output into a
// directory under the name it would have had there; together, a relative -o
// name is taken inside the directory and an absolute one stands alone. The
// options may stand anywhere before a "--", and the file written is the one
// the default run writes.
TEST(Driver, OutputPlace)
{
    std::string elsewhere = (std::filesystem::temp_directory_path() / "gorv-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(elsewhere.data()), nullptr);
    const bytes png = png_builder().ihdr(2, 1, 8, 2).idat(zlib_compress({0, 1, 2, 3, 4, 5, 6})).iend().file;
    const std::map<std::string, bytes> files = {
        {"in.png", png}, {"sub/pic.png", png}, {"-o.png", png}, {"out/keep", {}}, {"sub/deep/keep", {}}};
    struct {
        std::vector<std::string> args;
        std::vector<std::string> written;  // "*" stands for the program's extension
    } cases[] = {
        {{"-o", "x.*", "in.png"}, {"x.*"}},
        {{"-ox.*", "in"}, {"x.*"}},
        {{"--output", "x.*", "in.png"}, {"x.*"}},
        {{"in.png", "--output=picture"}, {"picture"}},  // the name as given, no extension added
        {{"-o", "-x", "in.png"}, {"-x"}},               // the next argument, whatever it looks like
        {{"-o", "out/x.*", "sub/pic"}, {"out/x.*"}},
        {{"-d", "out", "in.png", "sub/pic.png"}, {"out/in.*", "out/pic.*"}},
        {{"sub/pic", "--output-dir=out/"}, {"out/pic.*"}},
        {{"-dout", "--", "-o"}, {"out/-o.*"}},
        {{"-d", "sub", "-o", "deep/x.*", "in.png"}, {"sub/deep/x.*"}},
        {{"-d", "out", "-o", elsewhere + "/x.*", "in.png"}, {}},
    };
    for (program which : both_programs) {
        const std::string extension = which == program::gorv ? "tif" : "ppm";
        const bytes expected_output = run_program(which, {{"in.png", png}}, {"in.png"}).files.at("in." + extension);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + " (" + extension + ")");
            std::vector<std::string> args = c.args;
            for (std::string& arg : args)
                if (arg.back() == '*') arg.replace(arg.size() - 1, 1, extension);
            run_result r = run_program(which, files, args);
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.stderr_lines, std::vector<std::string>{});
            std::map<std::string, bytes> expected = files;
            for (std::string name : c.written) {
                if (name.back() == '*') name.replace(name.size() - 1, 1, extension);
                expected[name] = expected_output;
            }
            EXPECT_EQ(r.files, expected);
        }
        const std::string absolute = elsewhere + "/x." + extension;
        EXPECT_EQ(read_file(absolute), expected_output);
        std::filesystem::remove(absolute);
    }
    std::filesystem::remove(elsewhere);
}

// --progress: the share of the input read, on standard error. Into a log,
// a line at each tenth; on a terminal, one line redrawn in place that a
// warning ends before its own line. Without the option nothing changes,
// on a terminal or not, and the output is the same either way.
TEST(Driver, Progress)
{
    // About 120 KB of image data in stored blocks, in IDAT chunks of 20000
    // bytes (reads of a few KB each), the third with a wrong CRC: a warning
    // halfway through.
    bytes rows;
    uint32_t seed = 1;
    for (int y = 0; y < 200; y++) {
        rows.push_back(0);
        for (int x = 0; x < 600; x++) rows.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 24));
    }
    const bytes stream = zlib_compress(rows, 0);
    png_builder builder;
    builder.ihdr(200, 200, 8, 2);
    for (size_t at = 0, k = 0; at < stream.size(); at += 20000, k++)
        builder.chunk("IDAT", bytes(stream.begin() + at, stream.begin() + std::min(at + 20000, stream.size())),
                      k == 2 ? 1 : 0);
    const bytes png = builder.iend().file;
    const std::string warning = "WARNING: " + std::string(expected_message[12]) + ".";

    run_options on_terminal;
    on_terminal.terminal_stderr = true;
    const run_result plain = run_program(program::gorv, {{"in.png", png}}, {"in.png"});
    const run_result plain_terminal = run_program(program::gorv, {{"in.png", png}}, {"in.png"}, on_terminal);
    const run_result logged = run_program(program::gorv, {{"in.png", png}}, {"--progress", "in.png"});
    const run_result drawn = run_program(program::gorv, {{"in.png", png}}, {"in.png", "--progress"}, on_terminal);
    for (const run_result* r : {&plain, &plain_terminal, &logged, &drawn}) {
        EXPECT_EQ(r->exit_status, 0);
        EXPECT_EQ(r->files, plain.files);
    }
    EXPECT_EQ(plain.stderr_text, warning + "\n");
    EXPECT_EQ(plain_terminal.stderr_text, warning + "\n");

    // The log: every tenth once, in order, and the warning where it came.
    std::vector<std::string> tenths;
    for (const std::string& line : logged.stderr_lines)
        if (line != warning) tenths.push_back(line);
    std::vector<std::string> expected_tenths;
    for (int percent = 10; percent <= 100; percent += 10)
        expected_tenths.push_back("in.png: " + std::to_string(percent) + "%");
    EXPECT_EQ(tenths, expected_tenths);
    EXPECT_EQ(logged.stderr_lines.size(), tenths.size() + 1);

    // The terminal: "\r<name>: <n>%" from 0 to 100, the number growing, the
    // warning on a line of its own, the last line ended.
    const std::string& text = drawn.stderr_text;
    const std::string warning_between = "%\n" + warning + "\n\r";
    const size_t warning_at = text.find(warning_between);
    ASSERT_NE(warning_at, std::string::npos) << text;
    std::string draws = text;
    draws.erase(warning_at + 1, warning_between.size() - 2);
    ASSERT_GE(draws.size(), 2u);
    EXPECT_EQ(draws.back(), '\n');
    draws.pop_back();
    const std::regex draw("\rin\\.png: ([0-9]+)%");
    int previous = -1, draw_count = 0;
    for (std::sregex_iterator it(draws.begin(), draws.end(), draw), end; it != end; ++it) {
        const int percent = std::stoi((*it)[1]);
        EXPECT_GT(percent, previous) << text;
        previous = percent;
        draw_count++;
    }
    EXPECT_EQ(std::regex_replace(draws, draw, ""), "") << "nothing but draws: " << text;
    EXPECT_TRUE(draws.rfind("\rin.png: 0%", 0) == 0) << text;
    EXPECT_EQ(previous, 100);
    EXPECT_GT(draw_count, 10);
}

// Several files: each converted as if it were alone, its lines prefixed
// with its argument; a failure ends only its own file, and the status is
// that of the first file that failed.
TEST(Driver, SeveralFiles)
{
    const bytes good = png_builder().ihdr(2, 1, 8, 2).idat(zlib_compress({0, 1, 2, 3, 4, 5, 6})).iend().file;
    const bytes grey = png_builder().ihdr(1, 1, 8, 0).idat(zlib_compress({0, 9})).iend().file;
    const bytes crc_wrong =
        png_builder().ihdr(2, 1, 8, 2).chunk("IDAT", zlib_compress({0, 1, 2, 3, 4, 5, 6}), 1).iend().file;
    bytes bad_signature = good;
    bad_signature[1] = 'Q';
    const std::map<std::string, bytes> files = {
        {"a.png", good}, {"b.png", bad_signature}, {"c.png", crc_wrong}, {"d.png", grey}};
    const std::vector<std::string> args = {"a", "missing", "b.png", "c.png", "d.png"};

    for (program which : both_programs) {
        const std::string ext = which == program::gorv ? ".tif" : ".ppm";
        SCOPED_TRACE(ext);
        run_result r = run_program(which, files, args);
        EXPECT_EQ(r.exit_status, 3) << "the status of the first failure";
        std::vector<std::string> errors = {
            "missing: ERROR: Failure reading input file (missing.png: No such file or directory).",
            "b.png: " + error_line(5),
            "c.png: WARNING: " + std::string(expected_message[12]) + ".",
        };
        if (which == program::gorvppm) {
            errors.push_back("d.png: " + error_line(5));
            EXPECT_EQ(r.stdout_lines, (std::vector<std::string>{"d.png: Sorry, no support for GRAY PNG -> PPM/PGM",
                                                                "d.png: Truecolor 24-Bit PNG only!"}));
        } else {
            EXPECT_TRUE(r.stdout_lines.empty());
        }
        EXPECT_EQ(r.stderr_lines, errors);

        // Every file as a run of its own would leave it.
        std::map<std::string, bytes> expected = files;
        for (const char* alone : {"a.png", "c.png", "d.png"}) {
            run_result single = run_program(which, {{alone, files.at(alone)}}, {alone});
            for (const auto& [name, content] : single.files) expected[name] = content;
        }
        EXPECT_EQ(r.files, expected);
        EXPECT_EQ(r.files.count("a" + ext), 1u);

        // All converted: 0.
        run_result fine = run_program(which, {{"a.png", good}, {"c.png", good}}, {"a.png", "c.png"});
        EXPECT_EQ(fine.exit_status, 0);
        EXPECT_TRUE(fine.stderr_lines.empty());
        EXPECT_EQ(fine.files.size(), 4u);
    }
}

// No run writes one output twice: a file whose output an earlier file of
// the run writes (by -d, through a symbolic link at the output's name or to
// its directory, a hard link, or the same argument again) is refused with
// 4, naming that earlier file, before anything of it is read; the run goes
// on with the rest and ends with the first failure's status. Outputs of one
// name in different directories are no clash.
TEST(Driver, OneRunWritesEachOutputOnce)
{
    const bytes first = png_builder().ihdr(2, 1, 8, 2).idat(zlib_compress({0, 1, 2, 3, 4, 5, 6})).iend().file;
    const bytes second = png_builder().ihdr(1, 1, 8, 2).idat(zlib_compress({0, 9, 9, 9})).iend().file;
    namespace fs = std::filesystem;
    struct {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const std::string& directory, const std::string& extension)> prepare;
        std::string refusal;     // the second file's error line, "*" the extension; empty: no clash
        std::string written;     // the output the first file writes
    } cases[] = {
        {"by -d", {"-d", "out", "a/x.png", "b/x.png", "c.png"}, nullptr,
         "b/x.png: ERROR: Failure writing output file (out/x.*: also the output of a/x.png).", "out/x.*"},
        {"a link at the output's name", {"x.png", "y.png", "c.png"},
         [](const std::string& d, const std::string& e) { fs::create_symlink("x." + e, d + "/y." + e); },
         "y.png: ERROR: Failure writing output file (y.*: also the output of x.png).", "x.*"},
        {"a link to the output's directory", {"a/x.png", "l/x.png", "c.png"},
         [](const std::string& d, const std::string&) { fs::create_directory_symlink("a", d + "/l"); },
         "l/x.png: ERROR: Failure writing output file (l/x.*: also the output of a/x.png).", "a/x.*"},
        {"a hard link", {"x.png", "y.png", "c.png"},
         [](const std::string& d, const std::string& e) {
             std::ofstream(d + "/x." + e) << "old";
             fs::create_hard_link(d + "/x." + e, d + "/y." + e);
         },
         "y.png: ERROR: Failure writing output file (y.*: also the output of x.png).", "x.*"},
        {"the same file twice", {"x.png", "./x", "c.png"}, nullptr,
         "./x: ERROR: Failure writing output file (./x.*: also the output of x.png).", "x.*"},
        {"one name in two directories", {"a/x.png", "b/x.png", "c.png"}, nullptr, "", "a/x.*"},
    };
    for (program which : both_programs) {
        const std::string extension = which == program::gorv ? "tif" : "ppm";
        const auto with_extension = [&](std::string text) {
            const size_t star = text.find('*');
            if (star != std::string::npos) text.replace(star, 1, extension);
            return text;
        };
        const bytes first_output = run_program(which, {{"in.png", first}}, {"in.png"}).files.at("in." + extension);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + extension + ")");
            run_options options;
            options.prepare = [&](const std::string& directory) {
                fs::create_directory(directory + "/out");
                if (c.prepare) c.prepare(directory, extension);
            };
            const std::map<std::string, bytes> files = {{"a/x.png", first}, {"b/x.png", second},
                                                        {"x.png", first},   {"y.png", second},
                                                        {"c.png", second}};
            run_result r = run_program(which, files, c.args, options);
            EXPECT_EQ(r.files.at(with_extension(c.written)), first_output);
            EXPECT_EQ(r.files.count(c.args[0] == "-d" ? "out/c." + extension : "c." + extension), 1u)
                << "the run goes on";
            if (c.refusal.empty()) {
                EXPECT_EQ(r.exit_status, 0);
                EXPECT_TRUE(r.stderr_lines.empty());
                EXPECT_EQ(r.files.count("b/x." + extension), 1u);
            } else {
                EXPECT_EQ(r.exit_status, 4);
                EXPECT_EQ(r.stderr_lines, std::vector<std::string>{with_extension(c.refusal)});
            }
        }
    }
}

// Damaged files end with their status and message and leave nothing behind;
// one that ends too soon says where.
TEST(Driver, DamagedInputLeavesNoOutput)
{
    bytes no_iend = png_builder().ihdr(1, 1, 8, 0).file;
    bytes bad_letter = png_builder().ihdr(1, 1, 8, 0).chunk("IE2D", {}).file;
    bytes bad_signature = png_without_image_data();
    bad_signature[1] = 'Q';
    bytes bad_header = png_builder().ihdr(1, 1, 4, 2).iend().file;  // truecolour at 4 bits
    bytes cut_in_header = no_iend;
    cut_in_header.insert(cut_in_header.end(), {0, 0, 0});
    const std::string cut = "ERROR: Failure reading input file (in.png: the file ends ";
    struct {
        const char* name;
        bytes file;
        int exit_status;
        std::string error;
    } cases[] = {
        {"wrong signature", bad_signature, 5, error_line(5)},
        {"chunk type with a digit", bad_letter, 5, error_line(5)},
        {"cut off after IHDR", no_iend, 3, cut + "before chunk IEND)."},
        {"cut off inside IHDR", bytes(no_iend.begin(), no_iend.end() - 6), 3, cut + "inside chunk IHDR)."},
        {"cut off inside IHDR's CRC", bytes(no_iend.begin(), no_iend.end() - 2), 3, cut + "inside chunk IHDR)."},
        {"cut off inside a chunk header", cut_in_header, 3, cut + "inside a chunk header)."},
        {"no image data", png_without_image_data(), 8, error_line(8)},
        {"bad header", bad_header, 5, error_line(5)},
    };
    for (program which : both_programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            run_result r = convert(which, c.file);
            EXPECT_EQ(r.exit_status, c.exit_status);
            ASSERT_FALSE(r.stderr_lines.empty());
            EXPECT_EQ(r.stderr_lines.back(), c.error);
            EXPECT_EQ(r.files.size(), 1u) << "only in.png should be left";
        }
    }
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST(Diagnostics, WarningLineForEveryCode)
{
    for (int code = 0; code <= 24; code++) {
        testing::internal::CaptureStderr();
        report_warning(code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("WARNING: ") + expected_message[code] + ".\n");
    }
}

// The error line names the first system failure of the conversion, for a
// read or write failure only; a new conversion forgets it; the prefix starts
// every line of a conversion among several.
TEST(Diagnostics, SystemFailureAndPrefix)
{
    auto error_of = [](int status) {
        testing::internal::CaptureStderr();
        report_error(status);
        return testing::internal::GetCapturedStderr();
    };
    forget_system_failure();
    EXPECT_EQ(error_of(4), "ERROR: Failure writing output file.\n");
    errno = 0;
    note_system_failure("pngdata.tmp");  // no reason: nothing kept
    EXPECT_EQ(error_of(4), "ERROR: Failure writing output file.\n");
    errno = ENOSPC;
    note_system_failure("pngdata.tmp");
    errno = EBADF;
    note_system_failure("in.tif");  // follows from the first
    EXPECT_EQ(error_of(4), "ERROR: Failure writing output file (pngdata.tmp: No space left on device).\n");
    EXPECT_EQ(error_of(3), "ERROR: Failure reading input file (pngdata.tmp: No space left on device).\n");
    EXPECT_EQ(error_of(10), "ERROR: Incomplete IDAT on input.\n") << "the PNG's content speaks for itself";

    set_message_prefix("dir.d/photo");
    EXPECT_EQ(error_of(4),
              "dir.d/photo: ERROR: Failure writing output file (pngdata.tmp: No space left on device).\n");
    testing::internal::CaptureStderr();
    report_warning(24);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dir.d/photo: WARNING: Image data end before the last row.\n");
    testing::internal::CaptureStdout();
    report_refusal("GRAY");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dir.d/photo: Sorry, no support for GRAY PNG -> PPM/PGM\ndir.d/photo: Truecolor 24-Bit PNG only!\n");
    EXPECT_EXIT(assert_failure("tempfile", 9), testing::ExitedWithCode(2),
                "^dir\\.d/photo: ASSERTION FAILURE: Line 9 of file \"tempfile\"\\.\n$");
    set_message_prefix(nullptr);

    // A reason of the converter's own: for a read, write or usage failure,
    // and only when no system failure came first.
    forget_system_failure();
    note_failure_reason("in.png", "the file ends inside chunk IDAT");
    errno = EIO;
    note_system_failure("in.png");
    EXPECT_EQ(error_of(3), "ERROR: Failure reading input file (in.png: the file ends inside chunk IDAT).\n");
    EXPECT_EQ(error_of(5), "ERROR: Input PNG file is incorrect format.\n");
    forget_system_failure();
    note_failure_reason("-x", "unknown option");
    EXPECT_EQ(error_of(1), "ERROR: Usage: gorv filename[.png] (-x: unknown option).\n");
    forget_system_failure();
    errno = EIO;
    note_system_failure("in.png");
    note_failure_reason(nullptr, "unknown option");
    EXPECT_EQ(error_of(1), "ERROR: Usage: gorv filename[.png].\n") << "the system's reason explains no usage error";

    forget_system_failure();
    EXPECT_EQ(error_of(4), "ERROR: Failure writing output file.\n");
    errno = ENOENT;
    note_system_failure(std::string(5000, 'n').c_str());  // a name of any length, copied
    EXPECT_EQ(error_of(3), "ERROR: Failure reading input file (" + std::string(5000, 'n') + ": No such file or directory).\n");
    forget_system_failure();
}

TEST(DiagnosticsDeathTest, FailPrintsTheTextAndExitsWithTheCode)
{
    struct {
        int code;
        int exit_status;
        int text;
    } cases[] = {
        {1, 1, 1},
        {3, 3, 3},
        {8, 8, 8},
        {11, 11, 11},
        {23, 23, 23},
        {0, 1, 0},    // no operation fails with 0, but it must not exit as success
        {30, 30, 0},  // outside the table: the text of entry 0
        {-1, 255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string pattern = literal(error_line(c.text));
        pattern.insert(pattern.begin(), '^');
        pattern.append("\n$");
        EXPECT_EXIT(fail(c.code), testing::ExitedWithCode(c.exit_status), pattern);
    }
}

TEST(DiagnosticsDeathTest, AssertionFailures)
{
    EXPECT_EXIT(assert_failure("zchunks", 417), testing::ExitedWithCode(2),
                "^ASSERTION FAILURE: Line 417 of file \"zchunks\"\\.\n$");
    // A warning code outside the table breaks the caller's invariant.
    EXPECT_EXIT(report_warning(25), testing::ExitedWithCode(2),
                "^ASSERTION FAILURE: Line [0-9]+ of file \"gorv\"\\.\n$");
    // Reading a chunk with no input open is the reader's own fault.
    EXPECT_EXIT(read_chunk_header(), testing::ExitedWithCode(2),
                "^ASSERTION FAILURE: Line [0-9]+ of file \"gorv\"\\.\n$");
}

}  // namespace
