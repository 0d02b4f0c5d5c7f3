// The pass-file registry: names kept per slot, truncation on re-creation,
// read-back of a slot still open for writing, and removal of exactly the
// files this run named.
#include <gtest/gtest.h>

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
    ASSERT_TRUE(std::filesystem::create_directory("pngpass2.tmp"));
    EXPECT_EQ(create_pass_file(2), 4);
    EXPECT_EQ(pass_stream(2), nullptr);

    ASSERT_EQ(create_pass_file(5), 0);
    close_pass_files();
    ASSERT_EQ(std::remove("pngpass5.tmp"), 0);
    EXPECT_EQ(reopen_pass_file(5), 3);
}

TEST(PassFilesDeathTest, SlotOutOfRangeIsAnAssertionOfTheRegistry)
{
    release_work_files();
    EXPECT_EXIT(create_pass_file(7), ::testing::ExitedWithCode(2),
                "ASSERTION FAILURE: Line [0-9]+ of file \"tempfile\"\\.");
    EXPECT_EXIT(reopen_pass_file(4), ::testing::ExitedWithCode(2),  // never named in this run
                "ASSERTION FAILURE: Line [0-9]+ of file \"tempfile\"\\.");
}
