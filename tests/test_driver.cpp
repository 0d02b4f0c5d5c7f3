// The command line, the diagnostics and the files a run leaves behind.
#include <gtest/gtest.h>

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
// would end with 5, and no file at all with 3.
TEST(Driver, InputNameDerivation)
{
    const bytes png = png_without_image_data();
    const bytes decoy = text_bytes("not a PNG file");
    const std::string long_directory = std::string(200, 'd') + "/" + std::string(200, 'e');
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, bytes> files;
        int exit_status;
    } cases[] = {
        {"no dot: .png appended", {"photo"}, {{"photo.png", png}, {"photo", decoy}}, 8},
        {"no dot and no .png file", {"photo"}, {{"photo", png}}, 3},
        {"with extension: as given", {"photo.png"}, {{"photo.png", png}, {"photo.png.png", decoy}}, 8},
        {"two dots: as given", {"photo.old.png"}, {{"photo.old.png", png}}, 8},
        {"other extension: as given", {"scan.1"}, {{"scan.1", png}, {"scan.1.png", decoy}}, 8},
        {"dot only in a directory: as given", {"old.set/img"}, {{"old.set/img", png}, {"old.set/img.png", decoy}}, 8},
        {"name of 400 characters and more", {long_directory + "/img"}, {{long_directory + "/img.png", png}}, 8},
        {"second argument ignored", {"photo.png", "other.png"}, {{"photo.png", png}, {"other.png", decoy}}, 8},
        {"input missing", {"absent.png"}, {}, 3},
    };
    for (program which : both_programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (which == program::gorv ? " (gorv)" : " (gorvppm)"));
            run_result r = run_program(which, c.files, c.args);
            EXPECT_EQ(r.exit_status, c.exit_status);
            EXPECT_EQ(r.stderr_lines, std::vector<std::string>{error_line(c.exit_status)});
            // No output file and no work file: exactly what was there before.
            std::map<std::string, bytes> expected(c.files.begin(), c.files.end());
            EXPECT_EQ(r.files, expected);
        }
    }
}

// Damaged files end with their status and message and leave nothing behind.
TEST(Driver, DamagedInputLeavesNoOutput)
{
    bytes no_iend = png_builder().ihdr(1, 1, 8, 0).file;
    bytes bad_letter = png_builder().ihdr(1, 1, 8, 0).chunk("IE2D", {}).file;
    bytes bad_signature = png_without_image_data();
    bad_signature[1] = 'Q';
    bytes bad_header = png_builder().ihdr(1, 1, 4, 2).iend().file;  // truecolour at 4 bits
    struct {
        const char* name;
        bytes file;
        int exit_status;
    } cases[] = {
        {"wrong signature", bad_signature, 5},
        {"chunk type with a digit", bad_letter, 5},
        {"cut off after IHDR", no_iend, 3},
        {"cut off inside IHDR", bytes(no_iend.begin(), no_iend.end() - 6), 3},
        {"no image data", png_without_image_data(), 8},
        {"bad header", bad_header, 5},
    };
    for (program which : both_programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            run_result r = convert(which, c.file);
            EXPECT_EQ(r.exit_status, c.exit_status);
            ASSERT_FALSE(r.stderr_lines.empty());
            EXPECT_EQ(r.stderr_lines.back(), error_line(c.exit_status));
            EXPECT_EQ(r.files.size(), 1u) << "only in.png should be left";
        }
    }
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST(Diagnostics, WarningLineForEveryCode)
{
    for (int code = 0; code < 24; code++) {
        testing::internal::CaptureStderr();
        report_warning(code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("WARNING: ") + expected_message[code] + ".\n");
    }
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
    EXPECT_EXIT(report_warning(24), testing::ExitedWithCode(2),
                "^ASSERTION FAILURE: Line [0-9]+ of file \"gorv\"\\.\n$");
    // Reading a chunk with no input open is the reader's own fault.
    EXPECT_EXIT(read_chunk_header(), testing::ExitedWithCode(2),
                "^ASSERTION FAILURE: Line [0-9]+ of file \"gorv\"\\.\n$");
}

}  // namespace
