// The text store (tEXt, zTXt and iTXt with the five keywords, each into its
// slot's work file), the profile store (iCCP into "pngiccp.tmp") and the
// extra store (other chunks, byte for byte into "pngextra.tmp"), run through
// read_png on whole files.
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

// iTXt data: keyword, compression flag and method, language tag and
// translated keyword (each with its terminator), then the text as given.
bytes itxt_data(const std::string& keyword, uint8_t flag, const bytes& text, uint8_t method = 0,
                const std::string& language = "en", const std::string& translated = "Titel")
{
    return concat({text_bytes(keyword), {0}, {flag, method}, text_bytes(language), {0}, text_bytes(translated), {0},
                   text});
}

// iCCP data: the profile's name and its terminator, the compression method,
// the zlib stream.
bytes iccp_data(const bytes& zlib_stream, uint8_t method = 0, const std::string& name = "ICC profile")
{
    return concat({text_bytes(name), {0}, {method}, zlib_stream});
}

bytes compressed(const std::string& text) { return zlib_compress(text_bytes(text)); }

// A stream whose trailer disagrees with its data.
bytes wrong_trailer(bytes stream)
{
    stream.back() ^= 1;
    return stream;
}

std::string random_text(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string text(length, ' ');
    for (char& c : text) c = char('!' + random() % 90);
    return text;
}

// Bytes of every value, zero bytes among them, as a profile holds them.
bytes random_bytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    bytes data(length);
    for (uint8_t& b : data) b = uint8_t(random() % 8 == 0 ? 0 : random());
    return data;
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
    bytes itxt_comment = chunk_bytes("iTXt", itxt_data("Comment", 0, text_bytes("kept as a chunk")));
    const std::string greeting = "Gr\xC3\xBC\xC3\x9F""e";  // UTF-8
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
        {"iTXt", png_with({chunk_bytes("iTXt", itxt_data("Title", 0, text_bytes(greeting)))}), 0, {},
         {{}, {}, {}, {}, greeting}, {}},
        {"iTXt compressed", png_with({chunk_bytes("iTXt", itxt_data("Author", 1, compressed(greeting)))}), 0, {},
         {greeting, {}, {}, {}, {}}, {}},
        {"iTXt without language tag and translated keyword",
         png_with({chunk_bytes("iTXt", itxt_data("Software", 0, text_bytes("x"), 0, "", ""))}), 0, {},
         {{}, {}, "x", {}, {}}, {}},
        {"iTXt whose language tag spans pieces, compressed text behind it",
         png_with({chunk_bytes("iTXt", itxt_data("Source", 1, compressed(long_text), 0, random_text(20000, 6), "k"))}),
         0, {}, {{}, {}, {}, long_text, {}}, {}},
        {"iTXt whose translated keyword spans pieces",
         png_with({chunk_bytes("iTXt", itxt_data("Source", 0, text_bytes("t"), 0, "en", random_text(9000, 7)))}), 0,
         {}, {{}, {}, {}, "t", {}}, {}},
        {"iTXt of another keyword is stored whole", png_with({itxt_comment}), 0, {}, {}, itxt_comment},
        {"the last of tEXt, iTXt and zTXt wins",
         png_with({chunk_bytes("tEXt", text_data("Title", "plain")),
                   chunk_bytes("iTXt", itxt_data("Title", 1, compressed("international")))},
                  {chunk_bytes("zTXt", ztxt_data("Title", compressed("compressed")))}),
         0, {}, {{}, {}, {}, {}, "compressed"}, {}},
        {"a shorter iTXt after a longer zTXt leaves none of it",
         png_with({chunk_bytes("zTXt", ztxt_data("Title", compressed(long_text))),
                   chunk_bytes("iTXt", itxt_data("Title", 0, text_bytes("short")))}),
         0, {}, {{}, {}, {}, {}, "short"}, {}},
        {"iTXt with a wrong trailer", png_with({chunk_bytes("iTXt", itxt_data("Author", 1, wrong_trailer(compressed("sum"))))}),
         0, {13}, {"sum", {}, {}, {}, {}}, {}},
        {"iTXt with block type 3 keeps nothing and warns",
         png_with({chunk_bytes("iTXt", itxt_data("Author", 1, {0x78, 0x9C, 0x07, 0x00, 0, 0, 0, 1}))}), 0, {13},
         {"", {}, {}, {}, {}}, {}},
        {"iTXt compression flag 2", png_with({chunk_bytes("iTXt", itxt_data("Title", 2, compressed("t")))}), 5, {},
         {}, {}},
        {"iTXt compressed with method 1", png_with({chunk_bytes("iTXt", itxt_data("Title", 1, compressed("t"), 1))}),
         5, {}, {}, {}},
        {"iTXt uncompressed with method 1", png_with({chunk_bytes("iTXt", itxt_data("Title", 0, text_bytes("t"), 1))}),
         5, {}, {}, {}},
        {"iTXt without its compression method", png_with({chunk_bytes("iTXt", concat({text_bytes("Title"), {0, 0}}))}),
         5, {}, {}, {}},
        {"iTXt without the zero after its language tag",
         png_with({chunk_bytes("iTXt", concat({text_bytes("Title"), {0, 0, 0}, text_bytes("en")}))}), 5, {}, {}, {}},
        {"iTXt without the zero after its translated keyword",
         png_with({chunk_bytes("iTXt", concat({text_bytes("Title"), {0, 0, 0}, text_bytes("en"), {0}, text_bytes("T")}))}),
         5, {}, {}, {}},
        {"iTXt with a bad zlib header",
         png_with({chunk_bytes("iTXt", itxt_data("Title", 1, {0x78, 0x9D, 0x03, 0x00, 0, 0, 0, 1}))}), 9, {}, {}, {}},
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

// A text's TIFF value ends at its first zero byte, so its file holds the
// bytes before it, however the text is stored; a compressed text is still
// inflated to its end and checked.
TEST(TextStore, ZeroBytesInsideATextEndIt)
{
    const std::string cut("ab\0cd", 5);
    const std::string long_head = random_text(70000, 8);  // past two full windows
    const std::string long_cut = long_head + std::string(1, '\0') + random_text(5000, 9);
    const struct {
        const char* name;
        bytes chunk;
        std::string text;
        std::vector<int> warnings;
    } cases[] = {
        {"tEXt", chunk_bytes("tEXt", text_data("Title", cut)), "ab", {}},
        {"zTXt", chunk_bytes("zTXt", ztxt_data("Title", compressed(cut))), "ab", {}},
        {"zTXt, zero byte behind several windows", chunk_bytes("zTXt", ztxt_data("Title", compressed(long_cut))),
         long_head, {}},
        {"zTXt, the stream after the zero byte still checked",
         chunk_bytes("zTXt", ztxt_data("Title", wrong_trailer(compressed(cut)))), "ab", {13}},
        {"iTXt", chunk_bytes("iTXt", itxt_data("Title", 0, text_bytes(cut))), "ab", {}},
        {"iTXt compressed", chunk_bytes("iTXt", itxt_data("Title", 1, compressed(long_cut))), long_head, {}},
        {"a text that starts with a zero byte", chunk_bytes("tEXt", text_data("Title", std::string(1, '\0') + "x")), "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        read_result result = read_in_scratch(png_with({c.chunk}));
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(result.stderr_lines, warning_lines(c.warnings));
        EXPECT_TRUE(same_text(result.text[4], c.text));
    }
}

// A compressed text goes straight to its slot's work file, before the image
// data or after them: no pass file is made for it, and none is left.
TEST(TextStore, EachTextHasAFileOfItsSlot)
{
    bytes ztxt = chunk_bytes("zTXt", ztxt_data("Title", compressed("t")));
    bytes itxt = chunk_bytes("iTXt", itxt_data("Copyright", 1, compressed("c")));
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "after the image data" : "before the image data");
        read_result result = after ? read_in_scratch(png_with({}, {ztxt, itxt})) : read_in_scratch(png_with({ztxt, itxt}));
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(result.names(), (std::set<std::string>{"pngdata.tmp", "pngtext1.tmp", "pngtext4.tmp"}));
        EXPECT_EQ(result.text[1], "c");
        EXPECT_EQ(result.text[4], "t");
    }
}

// A text file left by an earlier conversion is never taken for this one's:
// only the slots this file fills are named, and a filled slot starts afresh.
TEST(TextStore, FilesOfAnEarlierRunAreNotTaken)
{
    read_result result = read_in_scratch(png_with({chunk_bytes("tEXt", text_data("Title", "new"))}),
                                         {{"pngtext0.tmp", text_bytes("old author")},
                                          {"pngtext4.tmp", text_bytes("an old and longer title")}});
    ASSERT_EQ(result.status, 0);
    EXPECT_FALSE(result.text[0].has_value());
    EXPECT_EQ(result.text[4], "new");
}

struct profile_case {
    const char* name;
    bytes png;
    int status;
    std::vector<int> warnings;
    std::optional<bytes> profile;  // the profile kept, if any
};

TEST(ProfileStore, FirstProfileKeptWhole)
{
    const bytes profile = random_bytes(588, 10);
    const bytes large = random_bytes(100000, 11);  // past a window and a chunk piece
    const bytes iccp = chunk_bytes("iCCP", iccp_data(zlib_compress(profile)));
    const bytes other = chunk_bytes("iCCP", iccp_data(zlib_compress(random_bytes(300, 12))));
    const bytes broken = chunk_bytes("iCCP", iccp_data({0x78, 0x9C, 0x07, 0x00, 0, 0, 0, 1}));  // block type 3
    const profile_case cases[] = {
        {"a profile, zero bytes and all", png_with({iccp}), 0, {}, profile},
        {"a profile longer than a window and a piece", png_with({chunk_bytes("iCCP", iccp_data(zlib_compress(large)))}),
         0, {}, large},
        {"a profile in stored blocks", png_with({chunk_bytes("iCCP", iccp_data(zlib_stored(profile)))}), 0, {}, profile},
        {"a name longer than a piece", png_with({chunk_bytes("iCCP", iccp_data(zlib_compress(profile), 0,
                                                                               random_text(9000, 13)))}),
         0, {}, profile},
        {"data after the stream are passed over",
         png_with({chunk_bytes("iCCP", concat({iccp_data(zlib_compress(profile)), bytes(9000, 7)}))}), 0, {}, profile},
        {"after a palette: warned, still kept", png_with({chunk_bytes("PLTE", {1, 2, 3}), iccp}), 0, {14}, profile},
        {"after the image data: warned, still kept", png_with({}, {iccp}), 0, {14}, profile},
        {"a second profile: warned and passed over", png_with({iccp, other}), 0, {14}, profile},
        {"a wrong trailer: warned, kept",
         png_with({chunk_bytes("iCCP", iccp_data(wrong_trailer(zlib_compress(profile))))}), 0, {13}, profile},
        {"a stream that breaks off: warned, dropped", png_with({broken}), 0, {13}, {}},
        {"a stream cut short inside its chunk: warned, dropped",
         png_with({chunk_bytes("iCCP", iccp_data([&] {
             bytes s = zlib_compress(large);
             s.resize(s.size() / 2);
             return s;
         }()))}),
         0, {13}, {}},
        {"an empty profile: warned, dropped", png_with({chunk_bytes("iCCP", iccp_data(zlib_compress({})))}), 0, {14},
         {}},
        {"a dropped first profile is still the first", png_with({broken, iccp}), 0, {13, 14}, {}},
        {"no zero after the name", png_with({chunk_bytes("iCCP", text_bytes("ICC profile"))}), 5, {}, {}},
        {"an empty chunk", png_with({chunk_bytes("iCCP", {})}), 5, {}, {}},
        {"no compression method", png_with({chunk_bytes("iCCP", concat({text_bytes("ICC profile"), {0}}))}), 5, {}, {}},
        {"compression method 1", png_with({chunk_bytes("iCCP", iccp_data(zlib_compress(profile), 1))}), 5, {}, {}},
        {"a bad zlib header", png_with({chunk_bytes("iCCP", iccp_data({0x78, 0x9D, 0x03, 0x00, 0, 0, 0, 1}))}), 9, {},
         {}},
        {"a zlib header that runs past the chunk", png_with({chunk_bytes("iCCP", iccp_data({0x78}))}), 5, {}, {}},
    };
    for (const profile_case& c : cases) {
        SCOPED_TRACE(c.name);
        read_result result = read_in_scratch(c.png);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.stderr_lines, warning_lines(c.warnings));
        EXPECT_EQ(result.profile, c.profile);
        EXPECT_EQ(result.extra_file, std::nullopt) << "an iCCP chunk is never carried as a chunk";
        // A profile that is dropped leaves no file behind a conversion that goes on.
        if (c.status == 0) {
            EXPECT_EQ(result.files.count("pngiccp.tmp"), c.profile ? 1u : 0u);
        }
    }
}

// A text or profile file that cannot take its bytes is a write failure,
// named in the error line: when a write falls short in the middle of a long
// one (the stream stops there), and when only the closing flush finds out.
// Files may hold 1000 bytes.
TEST(Stores, UnwritableTextOrProfileFileIsAWriteFailure)
{
    const std::string big(1 << 20, 'a');
    const std::string small(1500, 'b');  // above the limit, within the stream's buffer
    const struct {
        const char* name;
        bytes chunk;
        const char* file;
    } cases[] = {
        {"long tEXt", chunk_bytes("tEXt", text_data("Title", random_text(200000, 14))), "pngtext4.tmp"},
        {"short tEXt", chunk_bytes("tEXt", text_data("Author", small)), "pngtext0.tmp"},
        {"long zTXt of many pieces", chunk_bytes("zTXt", ztxt_data("Title", compressed(random_text(200000, 15)))),
         "pngtext4.tmp"},
        {"long zTXt of one piece", chunk_bytes("zTXt", ztxt_data("Title", compressed(big))), "pngtext4.tmp"},
        {"short zTXt", chunk_bytes("zTXt", ztxt_data("Software", compressed(small))), "pngtext2.tmp"},
        {"long iTXt", chunk_bytes("iTXt", itxt_data("Title", 1, compressed(big))), "pngtext4.tmp"},
        {"long iCCP", chunk_bytes("iCCP", iccp_data(compressed(big))), "pngiccp.tmp"},
        {"short iCCP", chunk_bytes("iCCP", iccp_data(compressed(small))), "pngiccp.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_directory dir;
        std::FILE* input = stream_of(png_with({c.chunk}));
        image_info record{};
        testing::internal::CaptureStderr();
        int status;
        {
            file_size_limit limit(1000);
            status = read_png(input, &record);
        }
        report_error(status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("ERROR: Failure writing output file (") + c.file + ": File too large).\n");
        std::fclose(input);
        release_reader(&record);
        forget_system_failure();
    }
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
        {"iTXt with a keyword", chunk_bytes("iTXt", itxt_data("Title", 0, text_bytes(random_text(20000, 3))))},
        {"iTXt inside its language tag", chunk_bytes("iTXt", itxt_data("Title", 0, {}, 0, random_text(20000, 3)))},
        {"iCCP with data after its stream", chunk_bytes("iCCP", concat({iccp_data(zlib_compress(random_bytes(100, 1))),
                                                                        bytes(20000, 1)}))},
        {"iCCP inside its name", chunk_bytes("iCCP", iccp_data(zlib_compress({1}), 0, random_text(20000, 3)))},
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
