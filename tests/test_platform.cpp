// The platform layer's promises that the converter leans on: the progress
// share exact at any 64-bit size without 128-bit products, the byte search
// that stands in for memmem, the rules of names, and files made, opened,
// renamed, cut and copied in a held directory, never through a link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform.h"
#include "progress.h"
#include "scratch_directory.h"

namespace {

// Sizes where a product of the share would overflow 64 bits, and small ones
// where rounding shows.
const uint64_t sizes[] = {1,        2,           99,          100,         101,          199,
                          4096,     1000003,     1ull << 32,  (1ull << 32) + 7,
                          1ull << 57, (1ull << 63) + 12345, UINT64_MAX / 100 + 1, UINT64_MAX - 1, UINT64_MAX};

TEST(Platform, ProgressShareIsExactAtAnySize)
{
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        // bytes_for_percent is the first byte count of its share: one byte
        // fewer shows less.
        EXPECT_EQ(bytes_for_percent(size, 0), 0u);
        EXPECT_EQ(bytes_for_percent(size, 100), size);
        for (unsigned p = 1; p <= 100; p++) {
            const uint64_t first = bytes_for_percent(size, p);
            ASSERT_GE(first, bytes_for_percent(size, p - 1));
            EXPECT_GE(percent_read(first, size), p);
            if (first > 0) {
                EXPECT_LT(percent_read(first - 1, size), p);
            }
        }
        EXPECT_EQ(percent_read(size, size), 100u);
        EXPECT_EQ(percent_read(UINT64_MAX, size), 100u);
#if defined(__SIZEOF_INT128__)
        // Against the products in 128 bits, where the compiler has them.
        std::mt19937_64 random(size);
        for (int k = 0; k < 2000; k++) {
            const uint64_t done = random() % size;
            const unsigned expected = unsigned(static_cast<unsigned __int128>(done) * 100 / size);
            ASSERT_EQ(percent_read(done, size), expected) << done;
        }
        for (unsigned p = 0; p <= 100; p++)
            ASSERT_EQ(bytes_for_percent(size, p), uint64_t((static_cast<unsigned __int128>(size) * p + 99) / 100));
#endif
    }
}

TEST(Platform, FindBytesAgreesWithStdSearch)
{
    std::mt19937 random(7);
    for (int round = 0; round < 3000; round++) {
        // A small alphabet, so that partial matches and repeats abound.
        std::vector<uint8_t> haystack(random() % 64), needle(random() % 6);
        for (uint8_t& b : haystack) b = uint8_t('A' + random() % 3);
        for (uint8_t& b : needle) b = uint8_t('A' + random() % 3);
        const auto expected = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
        const uint8_t* found = find_bytes(haystack.data(), haystack.size(), needle.data(), needle.size());
        if (expected == haystack.end() && !needle.empty())
            ASSERT_EQ(found, nullptr) << round;
        else
            ASSERT_EQ(found, haystack.data() + (expected - haystack.begin())) << round;
    }
    const uint8_t text[] = "xxIHDRIHD";
    EXPECT_EQ(find_bytes(text, 9, reinterpret_cast<const uint8_t*>("IHDR"), 4), text + 2);
    EXPECT_EQ(find_bytes(text + 6, 3, reinterpret_cast<const uint8_t*>("IHDR"), 4), nullptr);
}

// The rules of names, for each system: what separates a directory from the
// file's own name, and what names start at a root.
TEST(Platform, NamesRule)
{
    struct name_case {
        const char* name;
        const char* after_last_separator;  // the file's own name
        bool absolute;
    };
#if defined(_WIN32)
    const name_case cases[] = {
        {"photo", "photo", false},          {"dir/photo", "photo", false},
        {"my.dir\\photo", "photo", false},  {"C:\\dir.x\\photo", "photo", true},
        {"C:photo", "photo", true},         {"\\\\server\\share\\p.png", "p.png", true},
        {"/root/p", "p", true},             {"dir\\", "", false},
    };
#else
    const name_case cases[] = {
        {"photo", "photo", false},         {"dir/photo", "photo", false},
        {"my.dir\\photo", "my.dir\\photo", false}, {"C:\\dir.x\\photo", "C:\\dir.x\\photo", false},
        {"C:photo", "C:photo", false},     {"/root/p", "p", true},
        {"//two", "two", true},            {"dir/", "", false},
    };
#endif
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* separator = last_name_separator(c.name);
        EXPECT_STREQ(separator != nullptr ? separator + 1 : c.name, c.after_last_separator);
        if (separator != nullptr) {
            EXPECT_TRUE(is_name_separator(c.name, size_t(separator - c.name)));
        }
        EXPECT_EQ(is_absolute_name(c.name), c.absolute);
    }
}

std::string read_whole(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Platform, FilesInAHeldDirectory)
{
    scratch_directory scratch;
    ASSERT_EQ(mkdir("held", 0700), 0);
    const int directory = hold_directory("held");
    ASSERT_GE(directory, 0);

    // Made exclusively: a second making of the name, or a link standing
    // there (even a dangling one), is refused and nothing is followed.
    const int made = make_file(directory, "a.tmp", 0600);
    ASSERT_GE(made, 0);
    errno = 0;
    EXPECT_EQ(make_file(directory, "a.tmp", 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(symlink("target.tmp", "held/link.tmp"), 0);
    EXPECT_EQ(make_file(directory, "link.tmp", 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(open_file(directory, "link.tmp", access_read), -1);
    EXPECT_FALSE(std::ifstream("held/target.tmp").good());

    // Positioned writes and reads leave the descriptor's own offset alone;
    // the cut and the size agree.
    ASSERT_EQ(write_some(made, "head", 4), 4);
    ASSERT_EQ(write_at(made, "tail", 4, 10), 4);
    EXPECT_EQ(file_offset(made), 4);
    char got[4];
    ASSERT_EQ(read_at(made, got, 4, 10), 4);
    EXPECT_EQ(std::string(got, 4), "tail");
    EXPECT_EQ(read_at(made, got, 4, 14), 0);
    file_facts facts;
    ASSERT_TRUE(facts_of_file(made, &facts));
    EXPECT_EQ(facts.kind, file_regular);
    EXPECT_EQ(facts.size, 14u);
    ASSERT_TRUE(cut_file(made, 6));
    ASSERT_TRUE(facts_of_file(made, &facts));
    EXPECT_EQ(facts.size, 6u);

    // Another descriptor of the same file has its identity; the name's
    // facts are the file's, and a directory is one.
    const int again = open_file(directory, "a.tmp", access_read_write);
    ASSERT_GE(again, 0);
    file_facts other, named;
    ASSERT_TRUE(facts_of_file(again, &other));
    EXPECT_TRUE(same_file(facts.identity, other.identity));
    ASSERT_TRUE(facts_of_name("held/a.tmp", &named));
    EXPECT_TRUE(same_file(facts.identity, named.identity));
    ASSERT_TRUE(facts_of_name("held", &named));
    EXPECT_EQ(named.kind, file_directory);
    EXPECT_FALSE(same_file(facts.identity, named.identity));
    errno = 0;
    EXPECT_FALSE(facts_of_name("held/none", &named));
    EXPECT_EQ(errno, ENOENT);

    // The system's copy, where it has one, moves both offsets past what it
    // copied and copies the bytes themselves.
    const int copy = make_file(directory, "copy.tmp", 0600);
    ASSERT_GE(copy, 0);
    uint64_t from_offset = 2, to_offset = 1;
    const uint64_t copied = system_copy(made, &from_offset, copy, &to_offset, 100);
    EXPECT_LE(copied, 4u);
    EXPECT_EQ(from_offset, 2 + copied);
    EXPECT_EQ(to_offset, 1 + copied);
    if (copied > 0) {
        EXPECT_EQ(read_whole("held/copy.tmp"), std::string(1, '\0') + std::string("ad\0\0", 4).substr(0, copied));
    }

    // A rename replaces the file standing at the new name (and the link
    // itself, never its target); deleting a link leaves its target.
    close_file(copy);
    EXPECT_TRUE(rename_file(directory, "a.tmp", "copy.tmp"));
    EXPECT_EQ(read_whole("held/copy.tmp").substr(0, 4), "head");
    EXPECT_TRUE(rename_file(directory, "copy.tmp", "link.tmp"));
    char target[link_target_room];
    EXPECT_FALSE(symbolic_link_target("held/link.tmp", target, sizeof target));
    ASSERT_EQ(symlink("link.tmp", "held/second.tmp"), 0);
    ASSERT_TRUE(symbolic_link_target("held/second.tmp", target, sizeof target));
    EXPECT_STREQ(target, "link.tmp");
    EXPECT_TRUE(delete_file(directory, "second.tmp"));
    EXPECT_EQ(read_whole("held/link.tmp").substr(0, 4), "head");
    errno = 0;
    EXPECT_FALSE(delete_file(directory, "second.tmp"));
    EXPECT_EQ(errno, ENOENT);

    close_file(made);
    close_file(again);
    release_directory(directory);
}

}  // namespace
