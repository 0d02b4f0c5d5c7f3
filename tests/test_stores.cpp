// The text store (tEXt and zTXt with the five keywords, into the record) and
// the extra store (other chunks, byte for byte into "pngextra.tmp"), run
// through read_png on whole files.
#include <gtest/gtest.h>

#include <random>

#include "file_size_limit.h"
#include "work_files.h"

namespace {

const bytes signature = png_builder().file;

// A 1 x 1 grey image: the part of every fixture that is not under test.
bytes ihdr()
{
    return chunk_bytes("IHDR", ihdr_data(1, 1, 8, 0));  // 8-bit grey
}
bytes idat() { return chunk_bytes("IDAT", zlib_compress({0, 0x80})); }  // filter type, one sample
bytes iend() { return chunk_bytes("IEND", {}); }

// A PNG file: IHDR, the chunks before the image data, IDAT, the chunks after
// it, IEND.
bytes png_with(std::initializer_list<bytes> before, std::initializer_list<bytes> after = {})
{
    bytes file = concat({signature, ihdr()});
    for (const bytes& c : before) file.insert(file.end(), c.begin(), c.end());
    bytes image = idat();
    file.insert(file.end(), image.begin(), image.end());
    for (const bytes& c : after) file.insert(file.end(), c.begin(), c.end());
    bytes end = iend();
    file.insert(file.end(), end.begin(), end.end());
    return file;
}

bytes text_data(const std::string& keyword, const std::string& text)
{
    return concat({text_bytes(keyword), {0},   // keyword and its terminator
                   text_bytes(text)});         // the text, unterminated
}

bytes ztxt_data(const std::string& keyword, const bytes& zlib_stream, uint8_t method = 0)
{
    return concat({text_bytes(keyword), {0},   // keyword and its terminator
                   {method},                   // compression method
                   zlib_stream});              // the compressed text
}

bytes compressed(const std::string& text) { return zlib_compress(text_bytes(text)); }

std::string random_text(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string text(length, ' ');
    for (char& c : text) c = char('!' + random() % 90);
    return text;
}


struct text_case {
    const char* name;
    bytes png;
    int status;
    std::vector<int> warnings;
    std::optional<std::string> texts[5];  // Author, Copyright, Software, Source, Title
    bytes extra;        // expected "pngextra.tmp", empty for none
};

// Equal texts, or a short account of the difference instead of two long
// strings.
testing::AssertionResult same_text(const std::optional<std::string>& got, const std::optional<std::string>& want)
{
    if (got == want) return testing::AssertionSuccess();
    if (!got || !want) return testing::AssertionFailure() << (got ? "a text where none belongs" : "no text");
    size_t at = 0;
    while (at < got->size() && at < want->size() && (*got)[at] == (*want)[at]) at++;
    return testing::AssertionFailure() << "lengths " << got->size() << " and " << want->size()
                                       << ", first difference at " << at;
}

}  // namespace

TEST(TextStore, KeywordsAndTexts)
{
    std::string long_text = random_text(20000, 1);
    std::string huge_text = random_text(150000, 5);
    bytes lower_title = chunk_bytes("tEXt", text_data("title", "x"));
    bytes titles = chunk_bytes("tEXt", text_data("Titles", "x"));
    bytes long_unknown = chunk_bytes("tEXt", text_data("Comment", long_text));
    const text_case cases[] = {
        {"tEXt Title", png_with({chunk_bytes("tEXt", text_data("Title", "abc"))}), 0, {},
         {{}, {}, {}, {}, "abc"}, {}},
        {"the last text with a keyword wins",
         png_with({chunk_bytes("tEXt", text_data("Title", "abc"))}, {chunk_bytes("tEXt", text_data("Title", "de"))}),
         0, {}, {{}, {}, {}, {}, "de"}, {}},
        {"every keyword to its slot",
         png_with({chunk_bytes("tEXt", text_data("Author", "a")), chunk_bytes("tEXt", text_data("Copyright", "c")),
                   chunk_bytes("tEXt", text_data("Software", "sw")), chunk_bytes("tEXt", text_data("Source", "so"))}),
         0, {}, {"a", "c", "sw", "so", {}}, {}},
        {"keywords match whole and case-sensitive", png_with({lower_title, titles}), 0, {}, {},
         concat({lower_title, titles})},
        {"a keyword alone gives an empty text", png_with({chunk_bytes("tEXt", text_data("Author", ""))}), 0, {},
         {"", {}, {}, {}, {}}, {}},
        {"a text longer than a piece", png_with({chunk_bytes("tEXt", text_data("Source", long_text))}), 0, {},
         {{}, {}, {}, long_text, {}}, {}},
        {"a text of many pieces", png_with({chunk_bytes("tEXt", text_data("Source", huge_text))}), 0, {},
         {{}, {}, {}, huge_text, {}}, {}},
        {"an unknown keyword longer than a piece is stored whole", png_with({long_unknown}), 0, {}, {}, long_unknown},
        {"zTXt", png_with({chunk_bytes("zTXt", ztxt_data("Author", compressed("written by hand")))}), 0, {},
         {"written by hand", {}, {}, {}, {}}, {}},
        {"zTXt in stored blocks", png_with({chunk_bytes("zTXt", ztxt_data("Copyright", zlib_stored(text_bytes("c"))))}),
         0, {}, {{}, "c", {}, {}, {}}, {}},
        {"zTXt of nothing", png_with({chunk_bytes("zTXt", ztxt_data("Title", compressed("")))}), 0, {},
         {{}, {}, {}, {}, ""}, {}},
        {"zTXt longer than a piece, both ways",
         png_with({chunk_bytes("zTXt", ztxt_data("Software", compressed(long_text)))}), 0, {},
         {{}, {}, long_text, {}, {}}, {}},
        {"zTXt data after the stream are passed over under the CRC",
         png_with({chunk_bytes("zTXt", concat({ztxt_data("Author", compressed("kept")), bytes(9000, 7)}))}), 0, {},
         {"kept", {}, {}, {}, {}}, {}},
        {"zTXt with a wrong trailer", png_with({chunk_bytes("zTXt", ztxt_data("Author", [] {
                                                               bytes s = compressed("sum");
                                                               s.back() ^= 1;
                                                               return s;
                                                           }()))}),
         0, {13}, {"sum", {}, {}, {}, {}}, {}},
        {"zTXt that breaks off inside its chunk keeps the windows already full",
         png_with({chunk_bytes("zTXt", ztxt_data("Author", [&] {
             // Stored blocks behind a header asking for a 256-byte window
             // (CINFO 0; FLG 0x1D makes 0x081D a multiple of 31), cut 20 bytes
             // short: one full window has gone out before the break.
             bytes s = zlib_stored(text_bytes(long_text.substr(0, 300)));
             s[0] = 0x08;
             s[1] = 0x1D;
             s.resize(s.size() - 20);
             return s;
         }()))}),
         0, {13}, {long_text.substr(0, 256), {}, {}, {}, {}}, {}},
        {"zTXt with block type 3 keeps nothing and warns",
         png_with({chunk_bytes("zTXt", ztxt_data("Author", {0x78, 0x9C, 0x07, 0x00, 0, 0, 0, 1}))}), 0, {13},
         {"", {}, {}, {}, {}}, {}},
        {"zTXt compression method 1", png_with({chunk_bytes("zTXt", ztxt_data("Title", compressed("t"), 1))}), 5, {},
         {}, {}},
        {"zTXt without a method byte", png_with({chunk_bytes("zTXt", text_data("Title", ""))}), 5, {}, {}, {}},
        {"zTXt with a bad zlib header",
         png_with({chunk_bytes("zTXt", ztxt_data("Title", {0x78, 0x9D, 0x03, 0x00, 0, 0, 0, 1}))}), 9, {}, {}, {}},
        {"zTXt whose header runs past the chunk", png_with({chunk_bytes("zTXt", ztxt_data("Title", {0x78}))}), 5, {},
         {}, {}},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        read_result result = read_in_scratch(c.png);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.stderr_lines, warning_lines(c.warnings));
        for (int slot = 0; slot < 5; slot++) EXPECT_TRUE(same_text(result.text[slot], c.texts[slot])) << "slot " << slot;
        EXPECT_EQ(result.file("pngextra.tmp"), c.extra);
        if (c.status == 0) {
            EXPECT_EQ(result.image.extra_length, c.extra.size());
            EXPECT_EQ(result.extra_file.has_value(), !c.extra.empty());
        }
    }
}

TEST(TextStore, ZeroBytesInsideATextEndTheString)
{
    read_result result = read_in_scratch(png_with({chunk_bytes("tEXt", text_data("Title", std::string("ab\0cd", 5)))}));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.text[4], "ab");
}

// pngpass0.tmp holds a zTXt text on its way to the record: the image data's
// assembly removes it when the text came first, and it stays when it came
// after.
TEST(TextStore, PassFileOfAZtxtText)
{
    bytes ztxt = chunk_bytes("zTXt", ztxt_data("Title", compressed("t")));
    read_result before = read_in_scratch(png_with({ztxt}));
    ASSERT_EQ(before.status, 0);
    EXPECT_EQ(before.names(), std::set<std::string>{"pngdata.tmp"});
    read_result after = read_in_scratch(png_with({}, {ztxt}));
    ASSERT_EQ(after.status, 0);
    EXPECT_EQ(after.names(), (std::set<std::string>{"pngdata.tmp", "pngpass0.tmp"}));
    EXPECT_EQ(after.text[4], "t");
}

TEST(ExtraStore, ChunksTravelByteForByteWithAFreshCrc)
{
    std::string big = random_text(20000, 2);
    bytes empty_chunk = chunk_bytes("abCd", {});
    bytes big_chunk = chunk_bytes("vpAg", text_bytes(big));
    bytes sbit = chunk_bytes("sBIT", {5});
    bytes critical_unknown = chunk_bytes("ABCD", {1, 2});  // not safe to copy: skipped
    read_result result =
        read_in_scratch(png_with({empty_chunk, chunk_bytes("vpAg", text_bytes(big), 1), critical_unknown}, {sbit}));
    ASSERT_EQ(result.status, 0);
    // The wrong CRC of the input is reported, and the stored copy has the right one.
    EXPECT_EQ(result.stderr_lines, warning_lines({12}));
    bytes expected = concat({empty_chunk, big_chunk, sbit});
    EXPECT_EQ(result.file("pngextra.tmp"), expected);
    EXPECT_EQ(result.image.extra_length, expected.size());
    EXPECT_EQ(result.extra_file, "pngextra.tmp");
}

// A file left by a conversion that failed is never appended to: the writers
// take extra_length bytes from the start.
TEST(ExtraStore, FirstChunkOfARunStartsTheFileAfresh)
{
    bytes chunk = chunk_bytes("tiNy", {9});
    read_result result = read_in_scratch(png_with({chunk}), {{"pngextra.tmp", bytes(50, 0xEE)}});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.file("pngextra.tmp"), chunk);
}

// Each store's copy loop stops at the end of the file with status 3.
TEST(Stores, FileEndingInsideAStoredChunk)
{
    const std::pair<const char*, bytes> chunks[] = {
        {"extra chunk", chunk_bytes("abCd", bytes(20000, 1))},
        {"tEXt with a keyword", chunk_bytes("tEXt", text_data("Title", random_text(20000, 3)))},
        {"tEXt without one", chunk_bytes("tEXt", text_data("Note", random_text(20000, 4)))},
        {"zTXt with data after its stream", chunk_bytes("zTXt", concat({ztxt_data("Title", compressed("t")),
                                                                        bytes(20000, 1)}))},
    };
    for (const auto& [name, chunk] : chunks) {
        SCOPED_TRACE(name);
        bytes file = concat({signature, ihdr(), bytes(chunk.begin(), chunk.begin() + 12000)});
        read_result result = read_in_scratch(file);
        EXPECT_EQ(result.status, 3);
        EXPECT_TRUE(result.stderr_lines.empty());
    }
}

// Bytes that never reach the disk are a write failure, also when only the
// closing flush finds out: files may hold 8 bytes, and the stored chunk
// takes 13 (nothing else is written before it).
TEST(ExtraStore, UnwritableFileIsAWriteFailure)
{
    scratch_directory dir;
    std::FILE* input = stream_of(png_with({chunk_bytes("tiNy", {9})}));
    image_info record{};
    int status;
    {
        file_size_limit limit(8);
        status = read_png(input, &record);
    }
    std::fclose(input);
    EXPECT_EQ(status, 4);
    testing::internal::CaptureStderr();
    report_error(status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Failure writing output file (pngextra.tmp: File too large).\n");
    release_reader(&record);
    forget_system_failure();
}
