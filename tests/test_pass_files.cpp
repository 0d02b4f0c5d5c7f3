// The pass-file registry: names kept per slot, truncation on re-creation,
// read-back of a slot still open for writing, and removal of exactly the
// files this run named; work files made afresh and private, and never
// reopened through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "reader_harness.h"
#include "run_program.h"
#include "tempfile.h"

namespace {

// Every regular file in the working directory, by name.
std::map<std::string, bytes> files_here()
{
    std::map<std::string, bytes> found;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.is_regular_file()) found[entry.path().filename().string()] = read_file(entry.path().string());
    return found;
}

// Each test starts and ends with empty slots, as a conversion does.
struct PassFiles : ::testing::Test {
    scratch_directory dir;
    void SetUp() override { release_work_files(); }
    void TearDown() override { release_work_files(); }
};

// The error line that a conversion ending with the status would print.
std::string error_line_of(int status)
{
    testing::internal::CaptureStderr();
    report_error(status);
    return testing::internal::GetCapturedStderr();
}

void put(int slot, const std::string& text)
{
    ASSERT_NE(pass_stream(slot), nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), pass_stream(slot)), text.size());
}

}  // namespace

TEST_F(PassFiles, SecondCreationTruncatesAndKeepsTheName)
{
    ASSERT_EQ(create_pass_file(3), 0);
    const char* name = pass_name(3);
    EXPECT_STREQ(name, "pngpass3.tmp");
    put(3, "first run of rows");
    close_pass_files();
    EXPECT_EQ(pass_stream(3), nullptr);
    EXPECT_EQ(files_here().at("pngpass3.tmp").size(), 17u);

    ASSERT_EQ(create_pass_file(3), 0);
    EXPECT_EQ(pass_name(3), name);
    close_pass_files();
    EXPECT_TRUE(files_here().at("pngpass3.tmp").empty());
}

TEST_F(PassFiles, ReopenOfAWritingSlotReadsBackEveryByte)
{
    ASSERT_EQ(create_pass_file(0), 0);
    std::string text(10000, 'x');
    text.back() = 'y';
    put(0, text);
    ASSERT_EQ(reopen_pass_file(0), 0);
    std::string back(12000, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), pass_stream(0)));
    EXPECT_EQ(back, text);
}

TEST_F(PassFiles, RemoveDeletesOnlyTheNamedSlots)
{
    {
        std::FILE* other = std::fopen("pngpass1.tmp", "wb");  // left by someone else: not ours to delete
        ASSERT_NE(other, nullptr);
        std::fclose(other);
    }
    ASSERT_EQ(create_pass_file(0), 0);
    put(0, "rows");
    remove_pass_files();
    EXPECT_EQ(pass_stream(0), nullptr);
    auto files = files_here();
    EXPECT_EQ(files.count("pngpass0.tmp"), 0u);
    EXPECT_EQ(files.count("pngpass1.tmp"), 1u);
    // The kept name makes the file again.
    ASSERT_EQ(create_pass_file(0), 0);
    close_pass_files();
    EXPECT_EQ(files_here().count("pngpass0.tmp"), 1u);
}

TEST_F(PassFiles, FilesThatCannotBeOpenedGiveTheirStatus)
{
    // A directory in the way of slot 2 cannot be opened as a file.
    forget_system_failure();
    ASSERT_TRUE(std::filesystem::create_directory("pngpass2.tmp"));
    EXPECT_EQ(create_pass_file(2), 4);
    EXPECT_EQ(pass_stream(2), nullptr);
    EXPECT_EQ(error_line_of(4), "ERROR: Failure writing output file (pngpass2.tmp: Is a directory).\n");

    forget_system_failure();
    ASSERT_EQ(create_pass_file(5), 0);
    close_pass_files();
    ASSERT_EQ(std::remove("pngpass5.tmp"), 0);
    EXPECT_EQ(reopen_pass_file(5), 3);
    EXPECT_EQ(error_line_of(3), "ERROR: Failure reading input file (pngpass5.tmp: No such file or directory).\n");
    forget_system_failure();
}

// Whatever stood at the name goes, and the new file is readable and
// writable by its owner alone, whatever the old one allowed.
TEST_F(PassFiles, WorkFilesAreMadeAfreshAndPrivate)
{
    struct stat before;
    for (const char* name : {"pngpass0.tmp", "pngextra.tmp"}) {
        std::FILE* stale = std::fopen(name, "wb");
        ASSERT_NE(stale, nullptr);
        std::fputs("stale", stale);
        std::fclose(stale);
        ASSERT_EQ(chmod(name, 0444), 0);
    }
    ASSERT_EQ(stat("pngpass0.tmp", &before), 0);
    // A second name keeps the old file alive, so that its inode is not reused.
    ASSERT_EQ(link("pngpass0.tmp", "stale.keep"), 0);

    ASSERT_EQ(create_pass_file(0), 0);
    std::FILE* extra = create_work_file("pngextra.tmp");
    ASSERT_NE(extra, nullptr);
    for (const char* name : {"pngpass0.tmp", "pngextra.tmp"}) {
        struct stat made;
        ASSERT_EQ(stat(name, &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(made.st_size, 0) << name;
    }
    struct stat made;
    ASSERT_EQ(stat("pngpass0.tmp", &made), 0);
    EXPECT_NE(made.st_ino, before.st_ino) << "a new file, not the old one truncated";
    EXPECT_EQ(read_file("stale.keep"), text_bytes("stale"));
    std::fclose(extra);

    // The rename of slot 0 keeps the mode.
    close_pass_files();
    ASSERT_TRUE(pass_file_becomes(0, "pngdata.tmp"));
    ASSERT_EQ(stat("pngdata.tmp", &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
}

// A work file replaced by a link after it was made is not opened again
// through it, for appending or for reading.
TEST_F(PassFiles, WorkFilesAreNotReopenedThroughALink)
{
    forget_system_failure();
    std::FILE* extra = create_work_file("pngextra.tmp");
    ASSERT_NE(extra, nullptr);
    std::fclose(extra);
    ASSERT_EQ(create_pass_file(4), 0);
    for (const char* name : {"pngextra.tmp", "pngpass4.tmp"}) {
        ASSERT_EQ(std::remove(name), 0);
        std::filesystem::create_symlink("victim", name);
    }
    {
        std::FILE* victim = std::fopen("victim", "wb");
        ASSERT_NE(victim, nullptr);
        std::fputs("kept", victim);
        std::fclose(victim);
    }
    EXPECT_EQ(append_work_file("pngextra.tmp"), nullptr);
    std::FILE* stream = nullptr;
    EXPECT_EQ(open_work_file("pngextra.tmp", &stream), 3);
    EXPECT_EQ(reopen_pass_file(4), 3);
    EXPECT_EQ(error_line_of(4),
              "ERROR: Failure writing output file (pngextra.tmp: Too many levels of symbolic links).\n");
    EXPECT_EQ(read_file("victim"), text_bytes("kept"));
    forget_system_failure();
}

TEST(PassFilesDeathTest, SlotOutOfRangeIsAnAssertionOfTheRegistry)
{
    release_work_files();
    EXPECT_EXIT(create_pass_file(7), ::testing::ExitedWithCode(2),
                "ASSERTION FAILURE: Line [0-9]+ of file \"tempfile\"\\.");
    EXPECT_EXIT(reopen_pass_file(4), ::testing::ExitedWithCode(2),  // never named in this run
                "ASSERTION FAILURE: Line [0-9]+ of file \"tempfile\"\\.");
}
