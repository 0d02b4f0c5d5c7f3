// The header and ancillary chunk decoders, each run on one chunk the way the
// chunk walk runs it: statuses, warnings, the record fields they fill, and
// the bytes they leave for the walk to skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "reader_harness.h"

namespace {

// Feeds hand-built chunk bytes to one decoder at a time, then compares the status, the warning
// lines, the count of unread bytes and the record fields with a table row. A case starts from an
// empty image_info or one from record_of_type, and run_chunk_handler carries record and bytes
// through the reader. The decoders take just the record, so their input comes from reader state
// shared between calls. That is why the one test with two chunks in a single stream calls the
// reader itself: start, header, decode, CRC, header, decode, release. The last test needs no
// reader and checks a finished record.
constexpr size_t header_size = 8;  // length and type letters before the data

// A record as the header of this colour type leaves it, with the palette
// entries, transparency flag and the like set on top by each case.
image_info record_of_type(int colour_type)
{
    // Starts zeroed, so no palette has been counted and no transparency noted. Decoders that warn
    // about order or duplicates depend on those zeros.
    image_info image{};
    image.is_palette = colour_type & 1;
    image.is_color = (colour_type >> 1) & 1;
    image.has_alpha = (colour_type >> 2) & 1;
    // The palette bit overrides the colour bit here, since a palette image stores one index per
    // pixel. Type 6 gives 3 + 1 = 4 channels, type 3 gives 1 + 0 = 1, and type 5 gives 1 + 1 = 2.
    image.channels = (image.is_color && !image.is_palette ? 3 : 1) + image.has_alpha;
    image.bit_depth = 8;
    return image;
}

// Builds 13 bytes: two four-byte numbers and five single bytes. The int arguments are cut to eight
// bits, so a case must stay within 0 to 255 to test the value it names. The defaults of 0 are
// values the decoder accepts, which lets a row spoil one method at a time.
bytes ihdr_data(uint32_t width, uint32_t height, int bit_depth, int colour_type, int compression = 0,
                int filter = 0, int interlace = 0)
{
    return concat({be32(width),                 // width
                   be32(height),                // height
                   {uint8_t(bit_depth)},        // bit depth
                   {uint8_t(colour_type)},      // colour type
                   {uint8_t(compression)},      // compression method
                   {uint8_t(filter)},           // filter method
                   {uint8_t(interlace)}});      // interlace method
}

// ---------------------------------------------------------------------------
// IHDR

struct ihdr_case {
    const char* name;
    bytes data;
    int status;
    // The full list of codes expected, in order. An empty list asserts that nothing at all was
    // written to standard error.
    std::vector<int> warnings;
    // Fields checked when the status is 0.
    int channels = 0, is_color = 0, is_palette = 0, has_alpha = 0, bit_depth = 0, interlace = 0;
};

// Three outcomes are kept apart: accepted, accepted with warning 14, and refused with status 5. A
// warning does not rule out a refusal: type 5 at 4 bits brings both, as its two channels would
// hold samples smaller than a byte.
TEST(DecodeIhdr, ColourTypesDepthsAndRefusals)
{
    // The trailing numbers are channels, is_color, is_palette, has_alpha, bit_depth and interlace,
    // in that order. Type 8 + 2 is binary 1010, whose low bits 010 mean colour alone, hence 3
    // channels and no warning.
    const ihdr_case cases[] = {
        {"grey 1-bit", ihdr_data(3, 2, 1, 0), 0, {}, 1, 0, 0, 0, 1, 0},
        {"truecolour 8-bit", ihdr_data(3, 2, 8, 2), 0, {}, 3, 1, 0, 0, 8, 0},
        {"palette 4-bit", ihdr_data(3, 2, 4, 3), 0, {}, 1, 1, 1, 0, 4, 0},
        {"grey with alpha 16-bit", ihdr_data(3, 2, 16, 4), 0, {}, 2, 0, 0, 1, 16, 0},
        {"truecolour with alpha, Adam7", ihdr_data(3, 2, 8, 6, 0, 0, 1), 0, {}, 4, 1, 0, 1, 8, 1},
        {"palette 16-bit is deeper than palettes go", ihdr_data(3, 2, 16, 3), 0, {14}, 1, 1, 1, 0, 16, 0},
        {"type 7: palette and alpha bits", ihdr_data(3, 2, 8, 7), 0, {14}, 2, 1, 1, 1, 8, 0},
        {"type 5: palette and alpha bits", ihdr_data(3, 2, 8, 5), 0, {14}, 2, 0, 1, 1, 8, 0},
        {"only the low three bits of the type count", ihdr_data(3, 2, 8, 8 + 2), 0, {}, 3, 1, 0, 0, 8, 0},
        {"zero width is left to the final check", ihdr_data(0, 2, 8, 0), 0, {}, 1, 0, 0, 0, 8, 0},
        {"14 bytes: the 14th is left to the walk", concat({ihdr_data(3, 2, 8, 0), {0}}), 0, {}, 1, 0, 0, 0, 8, 0},
        {"truecolour 4-bit", ihdr_data(3, 2, 4, 2), 5, {}},
        {"grey with alpha 2-bit", ihdr_data(3, 2, 2, 4), 5, {}},
        {"truecolour with alpha 1-bit", ihdr_data(3, 2, 1, 6), 5, {}},
        {"type 5 below 8 bits has two channels of sub-byte samples", ihdr_data(3, 2, 4, 5), 5, {14}},
        {"type 7 below 8 bits has two channels of sub-byte samples", ihdr_data(3, 2, 2, 7), 5, {14}},
        {"type 10 below 8 bits has three channels", ihdr_data(3, 2, 1, 10), 5, {}},
        {"bit depth 3", ihdr_data(3, 2, 3, 0), 5, {}},
        {"bit depth 0", ihdr_data(3, 2, 0, 0), 5, {}},
        {"bit depth 32", ihdr_data(3, 2, 32, 2), 5, {}},
        {"compression method 1", ihdr_data(3, 2, 8, 0, 1), 5, {}},
        {"filter method 1", ihdr_data(3, 2, 8, 0, 0, 1), 5, {}},
        {"interlace method 2", ihdr_data(3, 2, 8, 0, 0, 0, 2), 5, {}},
    };
    for (const ihdr_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image{};
        chunk_outcome r = run_chunk_handler(decode_ihdr, image, "IHDR", c.data);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
        // The 13 bytes count as taken even when the header is refused, so the 14-byte row leaves
        // 1. Each row holds at least 13 bytes; with fewer, this unsigned subtraction would wrap.
        EXPECT_EQ(r.remaining, c.data.size() - 13);
        // Width and height are taken before any field is examined.
        EXPECT_EQ(image.width, uint32_t(c.data[3]));
        // Each row has height 2, and its width of 3 or 0 fits in the lowest of the four big-endian
        // bytes, which is data[3]. A row with a width above 255 would need the comparison of the
        // width changed.
        EXPECT_EQ(image.height, 2u);
        // A refused row lists no fields, so its zeros are placeholders and must not be compared.
        if (c.status != 0) continue;
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(image.is_color, c.is_color);
        EXPECT_EQ(image.is_palette, c.is_palette);
        EXPECT_EQ(image.has_alpha, c.has_alpha);
        EXPECT_EQ(image.bit_depth, c.bit_depth);
        EXPECT_EQ(image.interlace, c.interlace);
    }
}

// PNG's largest dimension is 2^31 - 1; a larger one is a damaged header.
TEST(DecodeIhdr, DimensionsUpToTheLimitOfPng)
{
    // The first row sits on the limit in both dimensions. The next two put one dimension over it
    // while the other is 1, so a check that covered just one of them would be caught.
    struct {
        uint32_t width, height;
        int status;
    } cases[] = {
        {0x7FFFFFFFu, 0x7FFFFFFFu, 0},
        {0x80000000u, 1, 5},
        {1, 0x80000001u, 5},
        {0xFEDCBA98u, 0xFFFFFFFFu, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        image_info image{};
        chunk_outcome r = run_chunk_handler(decode_ihdr, image, "IHDR", ihdr_data(c.width, c.height, 8, 0));
        EXPECT_EQ(r.status, c.status);
        // Comparing 0x7FFFFFFF shows that the high byte survives too, which the small widths of
        // the previous test cannot.
        if (c.status == 0) {
            EXPECT_EQ(image.width, c.width);
        }
    }
}

// ---------------------------------------------------------------------------
// Chunks too short for their fields, and files that end inside them. Each
// decoder refuses a short length before reading and reports a short read.

struct short_case {
    const char* name;
    // The decoders share this signature, which lets one loop run them. The chunk's length and
    // bytes are not arguments but come from the reader.
    int (*decoder)(image_info*);
    const char* type;
    // Decides how many bytes decode_trns takes: 2 for types 0 and 4, 6 for types 2 and 6. For most
    // other rows it just fills the record.
    int colour_type;
    bytes fields;        // exactly the data bytes the decoder takes
    uint32_t left_of_5;  // bytes left to the walk when 5 more follow
};

// Runs each decoder three times: with too short a length, with a file cut inside the data, and
// with five bytes too many. Palette tRNS, sCAL and tIME have no row because they accept short data
// with status 0, as their own tests show.
TEST(Decoders, ShortChunkIsFormatErrorAndCutFileIsReadError)
{
    const short_case cases[] = {
        {"IHDR", decode_ihdr, "IHDR", 0, ihdr_data(1, 1, 8, 0), 5},
        {"gAMA", decode_gama, "gAMA", 0, be32(100000), 5},
        {"PLTE", decode_plte, "PLTE", 3, {1, 2, 3}, 2},
        {"tRNS of a grey image", decode_trns, "tRNS", 0, {0, 1}, 5},
        {"tRNS of a truecolour image", decode_trns, "tRNS", 2, {0, 1, 0, 2, 0, 3}, 5},
        {"tRNS of a grey image with alpha", decode_trns, "tRNS", 4, {0, 1}, 5},
        {"tRNS of a truecolour image with alpha", decode_trns, "tRNS", 6, {0, 1, 0, 2, 0, 3}, 5},
        {"cHRM", decode_chrm, "cHRM", 0, bytes(32, 1), 5},
        {"pHYs", decode_phys, "pHYs", 0, concat({be32(1), be32(1), {1}}), 5},
        {"oFFs", decode_offs, "oFFs", 0, concat({be32(1), be32(1), {1}}), 5},
    };
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.fields.size();
        // One byte short of the fields: refused before anything is read.
        image_info image = record_of_type(c.colour_type);
        chunk_outcome r = run_chunk_handler(c.decoder, image, c.type, bytes(c.fields.begin(), c.fields.end() - 1));
        EXPECT_EQ(r.status, 5);
        // The count still equals the whole length, which proves that the refusal came before any
        // byte was consumed.
        EXPECT_EQ(r.remaining, n - 1);
        // The length promises the fields but the file ends one byte short.
        image = record_of_type(c.colour_type);
        // The last argument is the number of file bytes that exist. For gAMA, n is 4, so the file
        // holds 8 + 4 - 1 = 11 bytes while the length still says 4. The length check passes and
        // the read itself fails.
        r = run_chunk_handler(c.decoder, image, c.type, c.fields, header_size + n - 1);
        EXPECT_EQ(r.status, 3);
        // More bytes than the fields: the rest is the walk's to skip.
        image = record_of_type(c.colour_type);
        // The record is rebuilt before each run, because a palette or tRNS already in it would
        // bring warning 20 or 21 and spoil the check for silence below.
        r = run_chunk_handler(c.decoder, image, c.type, concat({c.fields, bytes(5, 0)}));
        EXPECT_EQ(r.status, 0);
        // PLTE differs from the others because it takes as many whole entries as fit: 3 + 5 = 8
        // bytes make two entries of 3, and 2 bytes stay. Decoders of fixed size leave the 5 extra
        // ones.
        EXPECT_EQ(r.remaining, c.left_of_5);
        EXPECT_TRUE(r.stderr_lines.empty());
    }
}

// ---------------------------------------------------------------------------
// gAMA

TEST(DecodeGama, ValueAndWarningAfterPalette)
{
    struct {
        const char* name;
        // Setting this count by hand is enough to make the decoder believe a palette came first;
        // decode_plte does not have to run.
        int palette_count;
        std::vector<int> warnings;
    } cases[] = {
        {"no palette read", 0, {}},
        {"after a palette: warned, still taken", 2, {17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image = record_of_type(3);
        image.palette_count = c.palette_count;
        chunk_outcome r = run_chunk_handler(decode_gama, image, "gAMA", be32(45455));  // gamma x 100000
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so the rounding of the decoder's
        // division need not match that of the literal.
        EXPECT_DOUBLE_EQ(image.gamma, 0.45455);
    }
    // The largest stored value needs all 32 bits unsigned.
    image_info image{};
    // Read as a signed number, these four bytes would be -1 and the gamma -0.00001.
    EXPECT_EQ(run_chunk_handler(decode_gama, image, "gAMA", be32(0xFFFFFFFFu)).status, 0);
    EXPECT_DOUBLE_EQ(image.gamma, 4294967295.0 / 100000.0);
}

// ---------------------------------------------------------------------------
// PLTE

TEST(DecodePlte, EntriesFromTheLength)
{
    // The bytes left are length - 3 * entries, with the entries capped at 256: 7 - 6 = 1, and 900
    // - 768 = 132.
    struct {
        const char* name;
        size_t length;
        int entries;
        uint32_t left;
    } cases[] = {
        {"two entries", 6, 2, 0},
        {"7 bytes: two entries and a byte left", 7, 2, 1},
        {"one entry", 3, 1, 0},
        {"256 entries", 768, 256, 0},
        {"900 bytes: 256 entries, the rest left", 900, 256, 132},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data(c.length);
        // Gives 1, 8, 15 and so on, modulo 256. Neighbouring bytes differ, so an entry shifted by
        // a byte or with its colours swapped fails the comparison.
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
        image_info image = record_of_type(3);
        chunk_outcome r = run_chunk_handler(decode_plte, image, "PLTE", data);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.stderr_lines.empty());
        EXPECT_EQ(r.remaining, c.left);
        EXPECT_EQ(image.palette_count, c.entries);
        // Compares the palette as one flat run of bytes, which relies on entries of three bytes
        // with no gaps: entry i starts at byte 3 * i of the data.
        EXPECT_EQ(std::memcmp(image.palette, data.data(), size_t(c.entries) * 3), 0);
        // Entries past the count must keep the zeros of the fresh record. The OR is zero just when
        // the three colours are, and for 256 entries the loop has nothing to check.
        for (int i = c.entries; i < 256; i++) {
            EXPECT_EQ(image.palette[i][0] | image.palette[i][1] | image.palette[i][2], 0) << "entry " << i;
        }
    }
}

TEST(DecodePlte, GreyPaletteTypeAndSecondPalette)
{
    // Colour type 1: palette bit without the colour bit.
    image_info image = record_of_type(1);
    // Warning 16 does not stop the decoding: the three bytes still become one entry.
    chunk_outcome r = run_chunk_handler(decode_plte, image, "PLTE", {10, 20, 30});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr_lines, warning_lines({16}));
    EXPECT_EQ(image.palette_count, 1);

    // A second palette is skipped whole; the first stays.
    image = record_of_type(3);
    // A nonzero count marks the palette as already read. The marker 99 does not occur in the new
    // data, so an overwritten entry 0 would show, and a stored second entry would put 4 into
    // palette[1][0].
    image.palette_count = 1;
    image.palette[0][0] = 99;
    r = run_chunk_handler(decode_plte, image, "PLTE", {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr_lines, warning_lines({20}));
    // The decoder itself consumes the six bytes of the palette it ignores, leaving nothing for the
    // walk.
    EXPECT_EQ(r.remaining, 0u);
    EXPECT_EQ(image.palette_count, 1);
    EXPECT_EQ(image.palette[0][0], 99);
    EXPECT_EQ(image.palette[1][0], 0);
}

// ---------------------------------------------------------------------------
// tRNS

// Every entry past the chunk's bytes is opaque, up to the 256th: also when
// the palette comes later, and when the chunk is shorter than an earlier one.
TEST(DecodeTrns, PaletteAlpha)
{
    // The palette count decides warning 18, not how much is stored: with 2 entries and 5 bytes,
    // five alpha values are kept. The array's 256 places are the one limit, so 300 bytes leave 300
    // - 256 = 44.
    struct {
        const char* name;
        int palette_count;
        size_t length;
        std::vector<int> warnings;
        uint32_t left;
        int alpha_from_data;  // entries taken from the chunk; the rest are 255
    } cases[] = {
        {"3 bytes for 5 entries: the rest opaque", 5, 3, {}, 0, 3},
        {"as many bytes as entries", 4, 4, {}, 0, 4},
        {"before the palette: stored, the rest opaque", 0, 3, {18}, 0, 3},
        {"more bytes than entries are still stored", 2, 5, {}, 0, 5},
        {"no bytes: every entry opaque", 3, 0, {}, 0, 0},
        {"300 bytes fill the 256 entries; the rest is left", 256, 300, {}, 44, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data(c.length);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i + 1);
        image_info image = record_of_type(3);
        image.palette_count = c.palette_count;
        // What an earlier, longer tRNS left.
        std::memset(image.palette_alpha, 7, sizeof image.palette_alpha);
        // The old alpha values were written straight into the array, with no earlier tRNS
        // recorded. Warning 21 for a second chunk is therefore not expected here.
        chunk_outcome r = run_chunk_handler(decode_trns, image, "tRNS", data);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
        EXPECT_EQ(r.remaining, c.left);
        EXPECT_EQ(image.has_transparency, 1);
        EXPECT_EQ(image.transparency_form, trns_palette);
        for (int i = 0; i < 256; i++) {
            // For 3 bytes this expects 1, 2, 3 and then 255 up to the end; a leftover 7 would mean
            // the tail was not reset. The cast matters at i = 255, where i + 1 is 256 and the data
            // byte wrapped to 0.
            int expected = i < c.alpha_from_data ? uint8_t(i + 1) : 255;
            EXPECT_EQ(image.palette_alpha[i], expected) << "entry " << i;
        }
    }
}

TEST(DecodeTrns, SampleValuesOfGreyAndColourImages)
{
    struct {
        const char* name;
        int colour_type;
        bytes data;
        // A grey image fills the first value; the other two are expected to keep the record's
        // zeros.
        uint16_t value[3];
    } cases[] = {
        {"grey: 0x01 0x00 is 256", 0, {0x01, 0x00}, {256, 0, 0}},
        {"grey with alpha takes the grey branch", 4, {0xFF, 0xFE}, {0xFFFE, 0, 0}},
        {"truecolour: red, green, blue", 2, {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCD}, {1, 0x0203, 0xABCD}},
        {"truecolour with alpha takes the colour branch", 6, {0, 9, 0, 8, 0, 7}, {9, 8, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record says 8 bits per sample, yet values such as 0xFFFE are expected back whole.
        // The decoder stores the 16-bit numbers as they come and does not cut them to the image's
        // depth.
        image_info image = record_of_type(c.colour_type);
        chunk_outcome r = run_chunk_handler(decode_trns, image, "tRNS", c.data);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.stderr_lines.empty());
        EXPECT_EQ(image.has_transparency, 1);
        // The colour bit alone selects the form, so types 2 and 6 expect trns_rgb and types 0 and
        // 4 expect trns_grey. The alpha bit plays no part.
        EXPECT_EQ(image.transparency_form, c.colour_type & 2 ? trns_rgb : trns_grey);
        for (int i = 0; i < 3; i++) EXPECT_EQ(image.transparent_value[i], c.value[i]) << "sample " << i;
    }
}

TEST(DecodeTrns, SecondChunkWarnsAndReplacesTheFirst)
{
    // Both runs share this record, since that is how the second learns of the first. Unlike a
    // second palette, which is ignored, a second tRNS wins: 6 replaces 5.
    image_info image = record_of_type(0);
    EXPECT_EQ(run_chunk_handler(decode_trns, image, "tRNS", {0, 5}).status, 0);
    chunk_outcome r = run_chunk_handler(decode_trns, image, "tRNS", {0, 6});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr_lines, warning_lines({21}));
    EXPECT_EQ(image.transparent_value[0], 6);
}

// ---------------------------------------------------------------------------
// cHRM, pHYs, oFFs

TEST(DecodeChrm, EightValuesAsStored)
{
    // The values differ from one another, so two exchanged places would be noticed. The last one
    // exceeds the signed 32-bit range and checks that it is neither refused nor altered.
    const uint32_t values[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 0xFFFFFFF0u};
    bytes data;
    for (uint32_t v : values) data = concat({data, be32(v)});  // white x, y; red x, y; green x, y; blue x, y
    image_info image{};
    chunk_outcome r = run_chunk_handler(decode_chrm, image, "cHRM", data);
    EXPECT_EQ(r.status, 0);
    // These stay the stored integers, unlike gamma, which its decoder divides by 100000.
    for (int i = 0; i < 8; i++) EXPECT_EQ(image.chromaticity[i], values[i]) << "value " << i;
}

TEST(DecodePhysOffs, PairAndUnit)
{
    struct {
        const char* name;
        // Selects the decoder, the chunk letters and the record fields together. The two chunks
        // have the same layout, so one table serves both.
        bool offs;
        uint32_t x, y;
        uint8_t unit;
        std::vector<int> warnings;
    } cases[] = {
        {"pHYs per metre", false, 2835, 5670, 1, {}},
        {"pHYs aspect ratio only", false, 1, 2, 0, {}},
        {"pHYs unknown unit is kept", false, 100, 100, 2, {23}},
        {"oFFs in micrometres", true, 1000, 2000, 1, {}},
        {"oFFs negative offsets stay as stored", true, 0xFFFFFFF6u, 0x80000000u, 0, {}},
        {"oFFs unknown unit is kept", true, 5, 6, 255, {23}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data = concat({be32(c.x), be32(c.y), {c.unit}});  // x, y, unit
        image_info image{};
        chunk_outcome r = run_chunk_handler(c.offs ? decode_offs : decode_phys, image, c.offs ? "oFFs" : "pHYs", data);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
        // Compared as unsigned numbers, so what counts is the bit pattern. 0xFFFFFFF6 would be -10
        // read as signed, and it must come back unchanged rather than clamped or refused.
        uint32_t x = c.offs ? image.x_offset : image.x_pixels_per_unit;
        uint32_t y = c.offs ? image.y_offset : image.y_pixels_per_unit;
        // Held in 32 bits so that unit 255 compares as 255. Units 2 and 255 bring warning 23 but
        // are still stored.
        int32_t unit = c.offs ? image.offset_unit : image.pixel_unit;
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(unit, c.unit);
        // Each fills only its own fields.
        EXPECT_EQ(c.offs ? image.x_pixels_per_unit : image.x_offset, 0u);
    }
}

// ---------------------------------------------------------------------------
// sCAL

TEST(DecodeScal, UnitAndTwoTexts)
{
    // The layout is a unit byte, the width text, a zero byte and the height text. Text that is
    // missing or not a number gives 0 without a warning; leading spaces are skipped, so "  7" is
    // 7. An empty chunk leaves unit 0, which is warned about just as unit 3 is.
    struct {
        const char* name;
        bytes data;
        int unit;
        double width, height;
        std::vector<int> warnings;
    } cases[] = {
        {"metres", concat({{1}, text_bytes("1.5"), {0}, text_bytes("2.5")}), 1, 1.5, 2.5, {}},
        {"radians, exponent form", concat({{2}, text_bytes("2e-3"), {0}, text_bytes("  7")}), 2, 0.002, 7, {}},
        {"unknown unit is kept", concat({{3}, text_bytes("1"), {0}, text_bytes("1")}), 3, 1, 1, {23}},
        {"conversion stops at the first odd character", concat({{1}, text_bytes("4.5mm"), {0}, text_bytes("x")}), 1, 4.5, 0, {}},
        {"no zero byte: the height is missing", concat({{1}, text_bytes("1.5")}), 1, 1.5, 0, {}},
        {"zero byte but no height text", concat({{1}, text_bytes("1.5"), {0}}), 1, 1.5, 0, {}},
        {"unit byte only", {1}, 1, 0, 0, {}},
        {"empty chunk", {}, 0, 0, 0, {23}},
        {"text after a second zero byte is not read", concat({{1}, text_bytes("3"), {0}, text_bytes("4"), {0}, text_bytes("5")}), 1, 3, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image{};
        chunk_outcome r = run_chunk_handler(decode_scal, image, "sCAL", c.data);
        // No malformed text is a failure here: each row, even the empty chunk, must end with
        // status 0 and its data consumed.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
        EXPECT_EQ(r.remaining, 0u);
        EXPECT_EQ(image.scale_unit, c.unit);
        EXPECT_DOUBLE_EQ(image.scale_width, c.width);
        EXPECT_DOUBLE_EQ(image.scale_height, c.height);
    }
}

// Stale bytes from an earlier, longer read must not become part of a text
// that has no zero byte of its own.
TEST(DecodeScal, TextEndsWithTheDataRead)
{
    image_info image{};
    // The first chunk fills the buffer with digits; the second, read into
    // the same buffer, has a width text and nothing after it, long enough
    // that the header read in between leaves no zero byte behind it.
    bytes digits = concat({{1}, text_bytes("9"), {0}, bytes(8000, '9')});
    // The second chunk's nine bytes cover the unit and "12345678". Byte 9 of the buffer still
    // holds a '9' from the first chunk's 8003 bytes, so without a terminator at the end of the new
    // data the width would run on as 123456789 and more.
    bytes file = concat({chunk_bytes("sCAL", digits), chunk_bytes("sCAL", concat({{1}, text_bytes("12345678")}))});
    std::FILE* stream = stream_of(file);
    ASSERT_EQ(start_chunk_reader(stream), 0);
    ASSERT_EQ(read_chunk_header(), 0);
    ASSERT_EQ(decode_scal(&image), 0);
    // The CRC has to be read between the chunks, or the next header would be taken from the four
    // CRC bytes.
    ASSERT_EQ(check_chunk_crc(), 0);
    ASSERT_EQ(read_chunk_header(), 0);
    // An expectation and not an assertion: a failed assertion would leave the test here, before
    // the reader is released and the stream closed.
    EXPECT_EQ(decode_scal(&image), 0);
    release_chunk_reader();
    std::fclose(stream);
    EXPECT_DOUBLE_EQ(image.scale_width, 12345678);
    // The first chunk's height text was 8000 nines, so 0 also shows that a chunk without a height
    // resets the old one.
    EXPECT_DOUBLE_EQ(image.scale_height, 0);
}

TEST(DecodeScal, DataOfABufferOrMore)
{
    // Unit, width text, zero byte, then a height text of spaces whose only
    // digit is the 8192nd byte: that byte gives way to the terminator.
    bytes exactly = concat({{1}, text_bytes("1.5"), {0}, bytes(8192 - 6, ' '), text_bytes("7")});
    // The parts add up to 1 + 3 + 1 + 8186 + 1. The case depends on the digit being exactly the
    // last byte that fits, so a changed text must be balanced in the number of spaces.
    ASSERT_EQ(exactly.size(), 8192u);
    image_info image{};
    chunk_outcome r = run_chunk_handler(decode_scal, image, "sCAL", exactly);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr_lines, warning_lines({14}));
    // The last byte is lost to the terminator but still counts as read; warning 14 is the sign
    // that text was cut.
    EXPECT_EQ(r.remaining, 0u);
    EXPECT_DOUBLE_EQ(image.scale_width, 1.5);
    EXPECT_DOUBLE_EQ(image.scale_height, 0);

    // Beyond the buffer: the rest is left for the walk to skip.
    bytes longer = concat({exactly, bytes(808, '5')});
    image = image_info{};
    r = run_chunk_handler(decode_scal, image, "sCAL", longer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderr_lines, warning_lines({14}));
    // One buffer is read from the chunk and no second one: 8192 + 808 = 9000 bytes, of which 808
    // stay.
    EXPECT_EQ(r.remaining, 808u);
}

// ---------------------------------------------------------------------------
// tIME

TEST(DecodeTime, DateTimeOrWarningForAFieldOutOfRange)
{
    // Year, month, day, hour, minute, second: tIME's fields in its order.
    auto stamp = [](uint32_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
        // Makes the seven data bytes, the year in two with the high one first: 2026 is 0x07 0xEA.
        // The year 10000 still fits in 16 bits, so its refusal comes from the four-digit text and
        // not from the chunk's format.
        return concat({be16(year), {month, day, hour, minute, second}});
    };
    const struct {
        const char* name;
        bytes data;
        const char* date_time;  // "" for none, which warning 23 announces
    } cases[] = {
        {"a plain date", stamp(2026, 12, 16, 13, 40, 0), "2026:12:16 13:40:00"},
        {"every field at its lowest", stamp(0, 1, 1, 0, 0, 0), "0000:01:01 00:00:00"},
        {"every field at its highest, a leap second", stamp(9999, 12, 31, 23, 59, 60), "9999:12:31 23:59:60"},
        {"month 0", stamp(2026, 0, 1, 0, 0, 0), ""},
        {"month 13", stamp(2026, 13, 1, 0, 0, 0), ""},
        {"day 0", stamp(2026, 1, 0, 0, 0, 0), ""},
        {"day 32", stamp(2026, 1, 32, 0, 0, 0), ""},
        {"hour 24", stamp(2026, 1, 1, 24, 0, 0), ""},
        {"minute 60", stamp(2026, 1, 1, 0, 60, 0), ""},
        {"second 61", stamp(2026, 1, 1, 0, 0, 61), ""},
        {"a year of five digits", stamp(10000, 1, 1, 0, 0, 0), ""},
        {"a chunk one byte short", bytes{0x07, 0xEA, 12, 16, 13, 40}, ""},
        {"an empty chunk", bytes{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image{};
        chunk_outcome r = run_chunk_handler(decode_time, image, "tIME", c.data);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.remaining, 0u);
        // The first character tells the two kinds of row apart: an empty text begins with the
        // terminating zero, and such a row must bring warning 23. A date that was accepted must
        // bring no warning.
        EXPECT_EQ(r.stderr_lines, warning_lines(*c.date_time ? std::vector<int>{} : std::vector<int>{23}));
        // Contents are compared, so this also checks the padding with zeros: year 0 and month 1
        // must read "0000:01".
        EXPECT_STREQ(image.date_time, c.date_time);
    }
    // The last tIME decides: one out of range takes away an earlier date.
    image_info image{};
    run_chunk_handler(decode_time, image, "tIME", stamp(2026, 12, 16, 13, 40, 0));
    ASSERT_STREQ(image.date_time, "2026:12:16 13:40:00");
    run_chunk_handler(decode_time, image, "tIME", stamp(2026, 12, 16, 13, 40, 61));
    EXPECT_STREQ(image.date_time, "");
    // A file that ends inside the chunk is a read failure, as for the others.
    chunk_outcome cut = run_chunk_handler(decode_time, image, "tIME", stamp(2026, 12, 16, 13, 40, 0), 8 + 4);
    // The file holds the header and 4 of the 7 data bytes. This differs from the chunk one byte
    // short in the table, whose length matches its data and which gets a warning with status 0.
    EXPECT_EQ(cut.status, 3);
    // A failed read returns before the fields are judged, so warning 23 must not appear as well.
    EXPECT_TRUE(cut.stderr_lines.empty());
}

// ---------------------------------------------------------------------------
// Dispatch

TEST(DispatchChunk, PaletteOnlyForPaletteImagesAndIendUnread)
{
    // Zero bytes left together with a palette count of 0 means the dispatcher skipped the data
    // itself. IEND is the exception, with its 4 bytes still unread.
    struct {
        const char* name;
        int colour_type;
        const char* type;
        bytes data;
        uint32_t left;
        int palette_count;
    } cases[] = {
        {"PLTE of a palette image is decoded", 3, "PLTE", {1, 2, 3}, 0, 1},
        {"PLTE of a truecolour image is skipped", 2, "PLTE", {1, 2, 3}, 0, 0},
        {"PLTE of a grey image is skipped", 0, "PLTE", {1, 2, 3, 4, 5, 6}, 0, 0},
        {"IEND data is left to the walk", 0, "IEND", {1, 2, 3, 4}, 4, 0},
        {"bKGD is skipped", 0, "bKGD", {0, 7}, 0, 0},
        {"unknown critical chunk is skipped", 0, "ABCD", {1, 2}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image = record_of_type(c.colour_type);
        // dispatch_chunk has the signature of a decoder and can stand in its place; it picks the
        // real one from the chunk's letters and the record's palette flag.
        chunk_outcome r = run_chunk_handler(dispatch_chunk, image, c.type, c.data);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.stderr_lines.empty());
        EXPECT_EQ(r.remaining, c.left);
        EXPECT_EQ(image.palette_count, c.palette_count);
    }
}

// ---------------------------------------------------------------------------
// The final check

TEST(CheckImageInfo, EveryConditionOnItsOwn)
{
    // Static, so the lambda below can use it without a capture and the pointer stored in each
    // record stays valid after the lambda returns.
    static char data_name[] = "pngdata.tmp";
    // Passes the check as it stands, so a row that changes one thing shows that this condition
    // alone is enough for status 6.
    auto sound = [] {
        image_info image = record_of_type(3);
        image.width = 1;
        image.height = 1;
        image.palette_count = 1;
        image.data_file = data_name;
        return image;
    };
    struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. The grey row has
        // to clear the palette flag as well as the count, since a count of 0 is refused while the
        // flag is set.
        void (*spoil)(image_info&);
        int status;
    } cases[] = {
        {"sound", [](image_info&) {}, 0},
        {"256 palette entries", [](image_info& i) { i.palette_count = 256; }, 0},
        {"grey image needs no palette", [](image_info& i) { i.is_palette = 0; i.palette_count = 0; }, 0},
        {"zero width", [](image_info& i) { i.width = 0; }, 6},
        {"zero height", [](image_info& i) { i.height = 0; }, 6},
        {"no channels", [](image_info& i) { i.channels = 0; }, 6},
        {"five channels", [](image_info& i) { i.channels = 5; }, 6},
        {"palette image without palette", [](image_info& i) { i.palette_count = 0; }, 6},
        {"palette count beyond 256", [](image_info& i) { i.palette_count = 257; }, 6},
        {"no image data assembled", [](image_info& i) { i.data_file = nullptr; }, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, so that no row inherits what the previous one spoiled.
        image_info image = sound();
        c.spoil(image);
        EXPECT_EQ(check_image_info(&image), c.status);
    }
}

}  // namespace
