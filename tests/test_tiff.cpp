// The TIFF writer, called in-process on work files made by the test: the
// directory builder, byte-exact small files, the layout of every value and
// strip, the entries made from the record, and what real readers see.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rows.h"
#include "run_program.h"
#include "tiff.h"
#include "writer_support.h"

namespace {

bytes le16(uint32_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }
bytes le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}
bytes le64(uint64_t value) { return concat({le32(uint32_t(value)), le32(uint32_t(value >> 32))}); }

// One directory entry as the file holds it: 12 bytes in a classic TIFF, 20
// in a BigTIFF (its count and value room 8 bytes each).
bytes entry_bytes(uint16_t version, uint16_t tag, uint16_t type, uint64_t count, const bytes& value)
{
    bytes field = value;
    field.resize(version == tiff_big ? 8 : 4, 0);
    const bytes count_bytes = version == tiff_big ? le64(count) : le32(uint32_t(count));
    return concat({le16(tag), le16(type), count_bytes, field});
}
bytes entry_bytes(uint16_t tag, uint16_t type, uint32_t count, const bytes& value)
{
    return entry_bytes(tiff_classic, tag, type, count, value);
}

// While it lives, files larger than `bytes` are written as BigTIFF: 0
// makes every file one.
struct classic_limit {
    explicit classic_limit(uint64_t bytes) { set_classic_tiff_limit(bytes); }
    ~classic_limit() { set_classic_tiff_limit(tiff_classic_limit); }
};

struct tiff_result {
    int status;
    bytes file;
};

// Writes the decoded rows as "pngdata.tmp" and converts them to "out.tif"
// under the classic limit in force.
tiff_result write_tiff_file(image_info& image, const bytes& rows)
{
    write_bytes("pngdata.tmp", rows);
    std::FILE* out = std::fopen("out.tif", "wb");
    const int status = tiff_write(out, &image);
    std::fclose(out);
    return {status, read_file("out.tif")};
}

// The same as a classic TIFF, unless `version` asks for a BigTIFF.
tiff_result write_tiff(image_info& image, const bytes& rows, uint16_t version = tiff_classic)
{
    classic_limit limit(version == tiff_big ? 0 : tiff_classic_limit);
    return write_tiff_file(image, rows);
}

// Decoded rows of pseudo-random samples that the reader could have made:
// scaled values below 8 bits, palette indexes within the palette.
bytes sample_rows(const image_info& image, uint32_t rows, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const uint32_t levels = image.bit_depth == 16 ? 65536 : 1u << image.bit_depth;
    bytes out;
    for (uint64_t i = 0; i < uint64_t(image.width) * rows; i++) {
        for (int c = 0; c < image.channels; c++) {
            uint32_t value = next() % levels;
            if (image.is_palette && c == 0) value = next() % std::min<uint32_t>(levels, uint32_t(image.palette_count));
            if (image.bit_depth == 16) {
                out.push_back(uint8_t(value >> 8));
                out.push_back(uint8_t(value));
            } else {
                out.push_back(uint8_t(value * 255 / (levels - 1)));
            }
        }
    }
    return out;
}

void set_palette(image_info* image, int count)
{
    image->palette_count = count;
    for (int j = 0; j < count; j++) {
        image->palette[j][0] = uint8_t(j * 7 + 1);
        image->palette[j][1] = uint8_t(255 - j * 3);
        image->palette[j][2] = uint8_t(j * 50 + 9);
    }
}

// The record of an image whose tRNS before the image data gave palette
// entries 0 and 1 alphas of 0 and 99, or a key.
image_info with_trns(image_info image, std::vector<uint16_t> key = {})
{
    std::memset(image.palette_alpha, 255, sizeof image.palette_alpha);
    image.has_transparency = 1;
    if (image.is_palette) {
        image.transparency_form = trns_palette;
        image.palette_alpha[0] = 0;
        image.palette_alpha[1] = 99;
    } else {
        image.transparency_form = image.is_color ? trns_rgb : trns_grey;
        for (size_t i = 0; i < key.size(); i++) image.transparent_value[i] = key[i];
    }
    return image;
}

// What read_tiff.py reports for the decoded rows of such an image, written
// out sample by sample: a palette's colour and alpha of each index, grey or
// RGB samples with an alpha of the depth, 0 where the pixel is the key.
bytes expanded_pixels(const image_info& image, const bytes& rows)
{
    bytes out;
    if (image.is_palette) {
        for (uint8_t widened : rows) {
            const uint32_t index = widened * ((1u << image.bit_depth) - 1) / 255;
            for (int c = 0; c < 3; c++) out.push_back(image.palette[index][c]);
            out.push_back(image.palette_alpha[index]);
        }
        return out;
    }
    const size_t sample_bytes = image.bit_depth == 16 ? 2 : 1;
    const size_t pixel = sample_bytes * size_t(image.channels);
    for (size_t at = 0; at + pixel <= rows.size(); at += pixel) {
        bool clear = true;
        for (int c = 0; c < image.channels; c++) {
            uint32_t value = rows[at + c * sample_bytes];
            if (sample_bytes == 2) value = value << 8 | rows[at + c * sample_bytes + 1];
            if (image.bit_depth < 8) value = value * ((1u << image.bit_depth) - 1) / 255;
            clear = clear && value == image.transparent_value[c];
        }
        out.insert(out.end(), rows.begin() + long(at), rows.begin() + long(at + pixel));
        out.insert(out.end(), sample_bytes, clear ? 0 : 0xFF);
    }
    return out;
}

// ---------------------------------------------------------------------------
// A reader of our own for the directory, to check byte positions.

const uint32_t type_size[17] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0, 0, 0, 8};

using numbers = std::vector<uint64_t>;

struct parsed_entry {
    uint32_t tag;
    uint32_t type;
    uint64_t count;
    uint64_t size;      // count x type size
    uint64_t value_at;  // file position of the value: inside the entry or out of line
    bool out_of_line;
};

struct parsed_tiff {
    uint32_t version = 0;    // 42 or 43
    uint64_t directory = 0;
    std::vector<parsed_entry> entries;

    const parsed_entry* find(uint32_t tag) const
    {
        for (const parsed_entry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
    // Bytes of the header and of the directory.
    uint64_t header_size() const { return version == tiff_big ? 16 : 8; }
    uint64_t directory_size() const
    {
        return version == tiff_big ? 8 + 20 * entries.size() + 8 : 2 + 12 * entries.size() + 4;
    }
};

parsed_tiff parse_tiff(const bytes& file)
{
    parsed_tiff tiff;
    tiff.version = le16_at(file, 2);
    const bool big = tiff.version == tiff_big;
    const uint32_t room = big ? 8 : 4;
    tiff.directory = big ? le64_at(file, 8) : le32_at(file, 4);
    const uint64_t n = big ? le64_at(file, tiff.directory) : le16_at(file, tiff.directory);
    for (uint64_t i = 0; i < n; i++) {
        const size_t at = tiff.directory + (big ? 8 + 20 * i : 2 + 12 * i);
        parsed_entry e;
        e.tag = le16_at(file, at);
        e.type = le16_at(file, at + 2);
        e.count = big ? le64_at(file, at + 4) : le32_at(file, at + 4);
        e.size = e.count * type_size[e.type < 17 ? e.type : 0];
        e.out_of_line = e.size > room;
        const size_t value = at + 4 + room;
        e.value_at = !e.out_of_line ? value : big ? le64_at(file, value) : le32_at(file, value);
        tiff.entries.push_back(e);
    }
    return tiff;
}

// SHORT, LONG, RATIONAL and LONG8 values as numbers (a RATIONAL as two).
numbers numbers_of(const bytes& file, const parsed_entry* e)
{
    numbers out;
    if (e == nullptr) return out;
    const uint32_t width = e->type == 3 ? 2 : e->type == 16 ? 8 : 4;
    for (uint64_t i = 0; i < e->size / width; i++) {
        const size_t at = e->value_at + width * i;
        out.push_back(width == 2 ? le16_at(file, at) : width == 8 ? le64_at(file, at) : le32_at(file, at));
    }
    return out;
}

bytes value_of(const bytes& file, const parsed_entry* e)
{
    if (e == nullptr) return {};
    return bytes(file.begin() + long(e->value_at), file.begin() + long(e->value_at + e->size));
}

// Files waiting for the real readers, which are quicker on many at once,
// with the pixels each must show.
struct reader_batch {
    std::vector<std::string> names;  // for failure messages
    std::vector<std::string> paths;  // copies of the files in the scratch directory
    std::vector<bytes> pixels;       // what read_tiff.py must report

    void add(const std::string& name, const bytes& file, const bytes& expected_pixels)
    {
        paths.push_back("batch" + std::to_string(paths.size()) + ".tif");
        write_bytes(paths.back(), file);
        names.push_back(name);
        pixels.push_back(expected_pixels);
    }

    std::vector<tiff_reading> check() const
    {
        const std::vector<tiff_reading> readings = read_with_real_readers(paths);
        for (size_t i = 0; i < paths.size(); i++) {
            SCOPED_TRACE(names[i]);
            EXPECT_TRUE(readings[i].accepted) << readings[i].complaints;
            EXPECT_EQ(readings[i].pixels, pixels[i]);
        }
        return readings;
    }
};

class Tiff : public ::testing::Test {
protected:
    scratch_directory directory;
};

// ---------------------------------------------------------------------------
// The directory builder

// The same entries in both formats: a value is held in its entry when it
// fits there, in 4 bytes or in 8 in a BigTIFF, else written at once at the
// next even offset. The measuring pass counts the file's bytes exactly and
// writes none.
TEST_F(Tiff, DirectoryKeepsTagOrderAndPlacesEachValue)
{
    const uint32_t five = 5;
    const uint16_t two_shorts[2] = {7, 9};
    const uint16_t three_shorts[3] = {1, 2, 3};
    const uint32_t first = 1, second = 2;
    const uint64_t two_long8[2] = {0x1122334455667788u, 9};
    auto add_entries = [&](uint16_t version) {
        add_entry(262, tiff_long, 1, &five);           // 4 bytes: held
        add_entry(259, tiff_short, 2, two_shorts);     // 4 bytes: held
        add_entry(284, tiff_ascii, 5, "abcd");         // 5 bytes: held in a BigTIFF only
        add_entry(258, tiff_short, 3, three_shorts);   // 6 bytes: held in a BigTIFF only
        add_entry(256, tiff_ascii, 3, "ab");           // two letters and the zero: held
        add_entry(300, tiff_long, 1, &first);          // equal tags keep their order
        add_entry(300, tiff_long, 1, &second);
        add_entry(277, tiff_undefined, 1, "\x7f");     // one byte, zeros after it
        add_entry(305, tiff_ascii, 9, "abcdefgh");     // 9 bytes: out of line in both
        if (version == tiff_big) add_entry(273, tiff_long8, 2, two_long8);
    };

    struct format_case {
        uint16_t version;
        bytes expected;
    };
    const format_case cases[] = {
        {tiff_classic, concat({
             {0x49, 0x49}, le16(42), le32(30),           // header, directory at 30
             text_bytes("abcd"), {0},                    // 284's value at 8
             {0},                                        // pad byte at 13
             le16(1), le16(2), le16(3),                  // 258's value at 14
             text_bytes("abcdefgh"), {0},                // 305's value at 20
             {0},                                        // pad byte at 29
             le16(9),                                    // directory: 9 entries
             entry_bytes(256, 2, 3, text_bytes("ab")),
             entry_bytes(258, 3, 3, le32(14)),
             entry_bytes(259, 3, 2, concat({le16(7), le16(9)})),
             entry_bytes(262, 4, 1, le32(5)),
             entry_bytes(277, 7, 1, {0x7f}),
             entry_bytes(284, 2, 5, le32(8)),
             entry_bytes(300, 4, 1, le32(1)),
             entry_bytes(300, 4, 1, le32(2)),
             entry_bytes(305, 2, 9, le32(20)),
             le32(0),                                    // no next directory
         })},
        {tiff_big, concat({
             {0x49, 0x49}, le16(43), le16(8), le16(0),   // header: offsets of 8 bytes
             le64(42),                                   // directory at 42
             text_bytes("abcdefgh"), {0},                // 305's value at 16
             {0},                                        // pad byte at 25
             le64(0x1122334455667788u), le64(9),         // 273's value at 26
             le64(10),                                   // directory: 10 entries
             entry_bytes(tiff_big, 256, 2, 3, text_bytes("ab")),
             entry_bytes(tiff_big, 258, 3, 3, concat({le16(1), le16(2), le16(3)})),
             entry_bytes(tiff_big, 259, 3, 2, concat({le16(7), le16(9)})),
             entry_bytes(tiff_big, 262, 4, 1, le32(5)),
             entry_bytes(tiff_big, 273, 16, 2, le64(26)),
             entry_bytes(tiff_big, 277, 7, 1, {0x7f}),
             entry_bytes(tiff_big, 284, 2, 5, concat({text_bytes("abcd"), {0}})),
             entry_bytes(tiff_big, 300, 4, 1, le32(1)),
             entry_bytes(tiff_big, 300, 4, 1, le32(2)),
             entry_bytes(tiff_big, 305, 2, 9, le64(16)),
             le64(0),                                    // no next directory
         })},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.version);
        std::FILE* out = std::fopen("dir.tif", "wb");
        ASSERT_EQ(start_tiff_file(out), 0);
        ASSERT_EQ(start_pass(tiff_measuring, c.version), 0);
        add_entries(c.version);
        ASSERT_EQ(write_directory(), 0);
        EXPECT_EQ(tiff_running_offset(), c.expected.size());
        EXPECT_EQ(std::ftell(out), 0);

        ASSERT_EQ(start_pass(tiff_writing, c.version), 0);
        add_entries(c.version);
        ASSERT_EQ(write_directory(), 0);
        EXPECT_EQ(tiff_running_offset(), c.expected.size());
        release_tiff_writer();
        std::fclose(out);
        EXPECT_EQ(read_file("dir.tif"), c.expected);
    }
}

TEST_F(Tiff, BrokenPreconditionsStopTheProgram)
{
    const std::string message = "ASSERTION FAILURE: Line [0-9]+ of file \"tiff\"";
    std::FILE* out = std::fopen("fault.tif", "wb");
    ASSERT_EQ(start_tiff_file(out), 0);
    ASSERT_EQ(start_pass(tiff_writing, tiff_classic), 0);
    const uint64_t value = 1;

    EXPECT_EXIT(add_entry(256, 0, 1, &value), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(add_entry(256, 13, 1, &value), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(add_entry(256, 17, 1, &value), ::testing::ExitedWithCode(2), message);
    // 8-byte numbers are BigTIFF's alone.
    EXPECT_EXIT(add_entry(256, tiff_long8, 1, &value), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(add_entry(256, tiff_long, 1, nullptr), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(pad_output(17), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(
        {
            for (int i = 0; i <= tiff_max_entries; i++) add_entry(uint16_t(256 + i), tiff_long, 1, &value);
        },
        ::testing::ExitedWithCode(2), message);
    std::fclose(out);

    // Samples below 8 bits come one to a pixel: two are an internal fault.
    image_info two_channels = make_record(4, 1, 2, 0);
    two_channels.channels = 2;
    EXPECT_EXIT(write_tiff(two_channels, bytes(8, 0)), ::testing::ExitedWithCode(2), message);
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(Tiff, SmallImagesByteForByte)
{
    struct small_case {
        const char* name;
        image_info image;
        bytes rows;
        bytes expected;
    };
    std::vector<small_case> cases;

    {
        // 2 x 2 grey: every value fits its entry, the strip follows the header.
        image_info image = make_record(2, 2, 8, 0);
        cases.push_back({"grey 2x2", image, {1, 2, 3, 4},
                         concat({
                             {0x49, 0x49}, le16(42), le32(12),  // header, directory at 12
                             {1, 2, 3, 4},                      // the strip at 8
                             le16(10),                          // 10 entries
                             entry_bytes(256, 4, 1, le32(2)),   // ImageWidth
                             entry_bytes(257, 4, 1, le32(2)),   // ImageLength
                             entry_bytes(258, 3, 1, le16(8)),   // BitsPerSample
                             entry_bytes(259, 3, 1, le16(1)),   // Compression: none
                             entry_bytes(262, 3, 1, le16(1)),   // grey, 0 is black
                             entry_bytes(273, 4, 1, le32(8)),   // StripOffsets
                             entry_bytes(277, 3, 1, le16(1)),   // SamplesPerPixel
                             entry_bytes(278, 4, 1, le32(4096)),// RowsPerStrip: 8192 / 2
                             entry_bytes(279, 4, 1, le32(4)),   // StripByteCounts: 2 rows
                             entry_bytes(284, 3, 1, le16(1)),   // PlanarConfiguration: chunky
                             le32(0),                           // no next directory
                         })});
    }
    {
        // 1 x 1 RGB with two texts: BitsPerSample out of line, an odd strip,
        // a pad byte, then the long text; the short one stays in its entry.
        image_info image = make_record(1, 1, 8, 2);
        set_text(&image, 0, "ab");
        set_text(&image, 4, "Hello");
        cases.push_back({"rgb 1x1 with texts", image, {10, 20, 30},
                         concat({
                             {0x49, 0x49}, le16(42), le32(24),     // header, directory at 24
                             le16(8), le16(8), le16(8),            // BitsPerSample at 8
                             {10, 20, 30},                         // the strip at 14
                             {0},                                  // pad byte at 17
                             text_bytes("Hello"), {0},             // ImageDescription at 18
                             le16(12),                             // 12 entries
                             entry_bytes(256, 4, 1, le32(1)),      // ImageWidth
                             entry_bytes(257, 4, 1, le32(1)),      // ImageLength
                             entry_bytes(258, 3, 3, le32(8)),      // BitsPerSample 8,8,8
                             entry_bytes(259, 3, 1, le16(1)),      // Compression
                             entry_bytes(262, 3, 1, le16(2)),      // RGB
                             entry_bytes(270, 2, 6, le32(18)),     // ImageDescription
                             entry_bytes(273, 4, 1, le32(14)),     // StripOffsets
                             entry_bytes(277, 3, 1, le16(3)),      // SamplesPerPixel
                             entry_bytes(278, 4, 1, le32(2730)),   // RowsPerStrip: 8192 / 3
                             entry_bytes(279, 4, 1, le32(3)),      // StripByteCounts
                             entry_bytes(284, 3, 1, le16(1)),      // PlanarConfiguration
                             entry_bytes(315, 2, 3, text_bytes("ab")),  // Artist, held
                             le32(0),                              // no next directory
                         })});
    }
    {
        // 1-bit grey 3 x 2: one byte per row, the samples' top bits first,
        // the three bits of pixels 0 to 2 in bits 7 to 5, the rest 0.
        image_info image = make_record(3, 2, 1, 0);
        cases.push_back({"1-bit 3x2", image, {255, 0, 255, 0, 255, 255},
                         concat({
                             {0x49, 0x49}, le16(42), le32(10),  // header, directory at 10
                             {0xA0, 0x60},                      // rows 101 and 011
                             le16(10),                          // 10 entries
                             entry_bytes(256, 4, 1, le32(3)),
                             entry_bytes(257, 4, 1, le32(2)),
                             entry_bytes(258, 3, 1, le16(1)),
                             entry_bytes(259, 3, 1, le16(1)),
                             entry_bytes(262, 3, 1, le16(1)),
                             entry_bytes(273, 4, 1, le32(8)),
                             entry_bytes(277, 3, 1, le16(1)),
                             entry_bytes(278, 4, 1, le32(8192)),  // R = 1
                             entry_bytes(279, 4, 1, le32(2)),
                             entry_bytes(284, 3, 1, le16(1)),
                             le32(0),
                         })});
    }
    {
        // 16-bit grey 2 x 1: each sample's bytes swap into host order.
        image_info image = make_record(2, 1, 16, 0);
        cases.push_back({"16-bit 2x1", image, {0x12, 0x34, 0xAB, 0xCD},
                         concat({
                             {0x49, 0x49}, le16(42), le32(12),
                             {0x34, 0x12, 0xCD, 0xAB},           // the strip at 8
                             le16(10),
                             entry_bytes(256, 4, 1, le32(2)),
                             entry_bytes(257, 4, 1, le32(1)),
                             entry_bytes(258, 3, 1, le16(16)),
                             entry_bytes(259, 3, 1, le16(1)),
                             entry_bytes(262, 3, 1, le16(1)),
                             entry_bytes(273, 4, 1, le32(8)),
                             entry_bytes(277, 3, 1, le16(1)),
                             entry_bytes(278, 4, 1, le32(2048)),  // R = 4
                             entry_bytes(279, 4, 1, le32(4)),
                             entry_bytes(284, 3, 1, le16(1)),
                             le32(0),
                         })});
    }

    reader_batch batch;
    for (small_case& c : cases) {
        SCOPED_TRACE(c.name);
        tiff_result r = write_tiff(c.image, c.rows);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.file, c.expected);
        batch.add(c.name, r.file, c.rows);
    }
    batch.check();
}

// Every out-of-line value, every strip and the directory: where each starts
// and in which order, with nothing between them but single zero bytes, in a
// classic TIFF and in a BigTIFF of the same image. The BigTIFF holds the
// same entries with the same values (the strips' places aside), numbers of
// strips and their places as LONG8, and the same strips.
TEST_F(Tiff, LayoutOfValuesStripsAndDirectory)
{
    const bytes extra = concat({be32(3), text_bytes("teSt"), {1, 2, 3}, be32(png_crc("teSt", {1, 2, 3}))});

    struct layout_case {
        const char* name;
        image_info image;
        uint64_t row_bytes;  // R, one packed row
        uint32_t rows_per_strip;
        uint32_t strips;
        std::vector<uint32_t> order;      // tags by file offset; 0 stands for the strips
        std::vector<uint32_t> big_order;  // the same in the BigTIFF
        std::vector<std::string> texts{};  // Author to Title, their files made before each write
    };
    std::vector<layout_case> cases;
    {
        image_info image = make_record(5, 4, 8, 6);
        image.x_pixels_per_unit = 2835;
        image.y_pixels_per_unit = 2835;
        image.pixel_unit = 1;
        image.x_offset = 7;
        image.y_offset = 3;
        image.offset_unit = 1;
        const uint32_t chromaticity[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
        std::copy(chromaticity, chromaticity + 8, image.chromaticity);
        image.gamma = 0.45455;
        set_extra_file(&image, uint32_t(extra.size()));
        cases.push_back({"rgba with every entry", image, 20, 409, 1,
                         {258, 0, 282, 283, 286, 287, 318, 319, 33432, 305, 272, 270, 301, 34865},
                         {0, 318, 319, 33432, 272, 270, 301, 34865},
                         {"ab", "(c) nobody, ever",
                          "a tool.",  // 8 bytes: out of line, held in a BigTIFF
                          "a camera", "A title that is long enough"}});
    }
    {
        image_info image = make_record(7, 3, 4, 3);
        set_palette(&image, 5);
        image.gamma = 1.0;
        set_extra_file(&image, uint32_t(extra.size()));
        cases.push_back({"4-bit palette", image, 4, 8192 / 4, 1, {320, 0, 301, 34865}, {320, 0, 301, 34865}});
    }
    {
        // 3 x 65536 ColorMap and 65536 TransferFunction values, far more
        // than the work buffer holds.
        image_info image = make_record(3, 2, 16, 3);
        set_palette(&image, 11);
        image.gamma = 0.8;
        cases.push_back({"16-bit palette", image, 6, 1365, 1, {320, 0, 301}, {320, 0, 301}});
    }
    {
        // 4 TransferFunction values: out of line, held in a BigTIFF.
        image_info image = make_record(9, 5, 2, 0);
        image.gamma = 2.2;
        cases.push_back({"2-bit grey", image, 3, 2730, 1, {0, 301}, {0}});
    }
    cases.push_back({"640x480 rgb", make_record(640, 480, 8, 2), 1920, 4, 120, {258, 279, 273, 0}, {279, 273, 0}});
    cases.push_back({"640x481 rgb, filler rows", make_record(640, 481, 8, 2), 1920, 4, 121, {258, 279, 273, 0},
                     {279, 273, 0}});
    cases.push_back({"4097x3 grey, odd strips", make_record(4097, 3, 8, 0), 4097, 1, 3, {279, 273, 0}, {279, 273, 0}});
    // 1100 strips: 8800 bytes of LONG8 places, more than the work buffer.
    cases.push_back({"4098x1100 grey, many strips", make_record(4098, 1100, 8, 0), 4098, 1, 1100, {279, 273, 0},
                     {279, 273, 0}});
    cases.push_back({"16-bit grey-alpha 3x3", make_record(3, 3, 16, 4), 12, 682, 1, {}, {}});
    cases.push_back({"1-bit grey 70x9", make_record(70, 9, 1, 0), 9, 910, 1, {}, {}});
    {
        // RGBA of 8 bits, no ColorMap; 256 TransferFunction values.
        image_info image = make_record(7, 3, 4, 3);
        set_palette(&image, 5);
        image.gamma = 1.0;
        cases.push_back({"4-bit palette with a tRNS", with_trns(image), 28, 292, 1, {258, 0, 301}, {0, 301}});
    }
    cases.push_back({"16-bit RGB with a key", with_trns(make_record(5, 4, 16, 2), {0, 65535, 7}), 40, 204, 1,
                     {258, 0}, {0}});
    cases.push_back({"2-bit grey with a key, many strips", with_trns(make_record(3001, 7, 2, 0), {3}), 6002, 1, 7,
                     {279, 273, 0}, {279, 273, 0}});

    reader_batch batch;
    std::vector<bytes> written[2];  // each case's classic file and BigTIFF
    for (layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes rows = sample_rows(c.image, c.image.height, 7);
        for (uint16_t version : {tiff_classic, tiff_big}) {
            SCOPED_TRACE(version);
            write_bytes("pngextra.tmp", extra);
            image_info image = c.image;
            for (size_t slot = 0; slot < c.texts.size(); slot++) set_text(&image, int(slot), c.texts[slot]);
            tiff_result r = write_tiff(image, rows, version);
            ASSERT_EQ(r.status, 0);
            const bytes& file = r.file;
            const bool big = version == tiff_big;
            EXPECT_EQ(measured_tiff_size(), file.size());
            const bytes header = big ? bytes{0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x00}
                                     : bytes{0x49, 0x49, 0x2A, 0x00};
            ASSERT_EQ(bytes(file.begin(), file.begin() + long(header.size())), header);
            parsed_tiff tiff = parse_tiff(file);

            // Entries in ascending tag order.
            for (size_t i = 1; i < tiff.entries.size(); i++)
                EXPECT_LT(tiff.entries[i - 1].tag, tiff.entries[i].tag);

            const numbers offsets = numbers_of(file, tiff.find(273));
            const numbers counts = numbers_of(file, tiff.find(279));
            EXPECT_EQ(tiff.find(273)->type, big ? 16u : 4u);
            EXPECT_EQ(tiff.find(279)->type, big ? 16u : 4u);
            EXPECT_EQ(numbers_of(file, tiff.find(278)), numbers{c.rows_per_strip});
            ASSERT_EQ(offsets.size(), c.strips);
            ASSERT_EQ(counts.size(), c.strips);

            // Regions (start, size, tag) in file order.
            std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> regions;
            for (const parsed_entry& e : tiff.entries)
                if (e.out_of_line) regions.emplace_back(e.value_at, e.size, e.tag);
            for (uint32_t i = 0; i < c.strips; i++) {
                // Every strip has the size of a full one, filler rows included.
                EXPECT_EQ(counts[i], c.row_bytes * (c.strips == 1 ? c.image.height : c.rows_per_strip));
                regions.emplace_back(offsets[i], counts[i], 0);
            }
            std::sort(regions.begin(), regions.end());
            std::vector<uint32_t> order;
            uint64_t end = tiff.header_size();
            for (auto [start, size, tag] : regions) {
                if (order.empty() || order.back() != tag || tag != 0) order.push_back(tag);
                EXPECT_EQ(start, end + (end & 1)) << "tag " << tag;
                if (end & 1) {
                    EXPECT_EQ(file[end], 0) << "pad byte before tag " << tag;
                }
                end = start + size;
            }
            const std::vector<uint32_t>& expected_order = big ? c.big_order : c.order;
            if (!expected_order.empty()) {
                EXPECT_EQ(order, expected_order);
            }
            EXPECT_EQ(tiff.directory, end + (end & 1));
            EXPECT_EQ(file.size(), tiff.directory + tiff.directory_size());
            EXPECT_EQ(big ? le64_at(file, file.size() - 8) : le32_at(file, file.size() - 4), 0u);

            // Filler rows of the last strip are 0xFF bytes.
            if (c.strips > 1) {
                const uint32_t filler_rows = c.rows_per_strip * c.strips - c.image.height;
                const size_t filler_start = offsets.back() + size_t(c.row_bytes) * (c.rows_per_strip - filler_rows);
                EXPECT_EQ(bytes(file.begin() + long(filler_start), file.begin() + long(offsets.back() + counts.back())),
                          bytes(size_t(c.row_bytes) * filler_rows, 0xFF));
            }

            EXPECT_FALSE(file_exists("pngdata.tmp"));
            if (image.extra_file != nullptr) {
                EXPECT_FALSE(file_exists("pngextra.tmp"));
                EXPECT_EQ(image.extra_length, 0u);
            }
            const bool expands = c.image.transparency_form != trns_none;
            batch.add(std::string(c.name) + (big ? ", BigTIFF" : ""), file,
                      expands ? expanded_pixels(c.image, rows) : displayed_pixels(c.image, rows));
            written[big].push_back(file);
        }
    }

    // Entry by entry, the BigTIFF says what the classic file says; the
    // strips hold the same bytes.
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const bytes& classic_file = written[0][i];
        const bytes& big_file = written[1][i];
        const parsed_tiff classic = parse_tiff(classic_file);
        const parsed_tiff big = parse_tiff(big_file);
        ASSERT_EQ(big.entries.size(), classic.entries.size());
        for (size_t k = 0; k < classic.entries.size(); k++) {
            const parsed_entry& a = classic.entries[k];
            const parsed_entry& b = big.entries[k];
            SCOPED_TRACE(a.tag);
            EXPECT_EQ(b.tag, a.tag);
            EXPECT_EQ(b.type, a.tag == 273 || a.tag == 279 ? 16u : a.type);
            EXPECT_EQ(b.count, a.count);
            if (a.tag == 273) continue;
            if (a.type == 2 || a.type == 7)
                EXPECT_EQ(value_of(big_file, &b), value_of(classic_file, &a));
            else
                EXPECT_EQ(numbers_of(big_file, &b), numbers_of(classic_file, &a));
        }
        const numbers classic_offsets = numbers_of(classic_file, classic.find(273));
        const numbers big_offsets = numbers_of(big_file, big.find(273));
        const uint64_t strip = numbers_of(classic_file, classic.find(279))[0];
        for (size_t k = 0; k < classic_offsets.size(); k++) {
            ASSERT_EQ(bytes(big_file.begin() + long(big_offsets[k]), big_file.begin() + long(big_offsets[k] + strip)),
                      bytes(classic_file.begin() + long(classic_offsets[k]),
                            classic_file.begin() + long(classic_offsets[k] + strip)))
                << "strip " << k;
        }
    }

    // The readers see the same image and entries in both.
    const std::vector<tiff_reading> readings = batch.check();
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const tiff_reading& classic = readings[2 * i];
        const tiff_reading& big = readings[2 * i + 1];
        EXPECT_EQ(classic.version, 42u);
        EXPECT_EQ(big.version, 43u);
        EXPECT_EQ(classic.width, cases[i].image.width);
        EXPECT_EQ(classic.height, cases[i].image.height);
        EXPECT_EQ(big.width, cases[i].image.width);
        EXPECT_EQ(big.height, cases[i].image.height);
        const tiff_tag* chunks = find_tag(classic, 34865);
        if (cases[i].image.extra_file != nullptr) {
            ASSERT_NE(chunks, nullptr);
            EXPECT_EQ(chunks->type, 7);
            EXPECT_EQ(chunks->data, extra);
        } else {
            EXPECT_EQ(chunks, nullptr);
        }
        ASSERT_EQ(big.tags.size(), classic.tags.size());
        for (size_t k = 0; k < classic.tags.size(); k++) {
            const tiff_tag& a = classic.tags[k];
            const tiff_tag& b = big.tags[k];
            SCOPED_TRACE(a.code);
            EXPECT_EQ(b.code, a.code);
            EXPECT_EQ(b.count, a.count);
            EXPECT_EQ(b.type, a.code == 273 || a.code == 279 ? 16 : a.type);
            if (a.code != 273) {
                EXPECT_EQ(b.numbers, a.numbers);
                EXPECT_EQ(b.data, a.data);
            }
        }
    }
}

// Each colour type and depth that a PNG can have (and the palette kinds the
// reader lets through with a warning: 16-bit indexes, and colour type 7, a
// palette index with an alpha sample), read back by real readers from a
// classic TIFF and from a BigTIFF.
TEST_F(Tiff, RealReadersSeeTheDecodedPixels)
{
    struct kind {
        int colour_type;
        int bit_depth;
    };
    const kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
                          {3, 1}, {3, 2}, {3, 4}, {3, 8}, {3, 16}, {4, 8}, {4, 16},
                          {6, 8}, {6, 16}, {7, 8}};
    reader_batch batch;
    std::vector<int> channels;
    std::vector<uint16_t> versions;
    for (const kind& k : kinds) {
        for (uint32_t width : {1u, 13u}) {
            for (uint16_t version : {tiff_classic, tiff_big}) {
                const std::string name = "colour type " + std::to_string(k.colour_type) + ", depth " +
                                         std::to_string(k.bit_depth) + ", width " + std::to_string(width) +
                                         ", version " + std::to_string(version);
                image_info image = make_record(width, 5, k.bit_depth, k.colour_type);
                if (image.is_palette) set_palette(&image, k.bit_depth == 1 ? 2 : 11);
                const bytes rows = sample_rows(image, image.height, uint32_t(width * 31 + k.bit_depth));
                tiff_result r = write_tiff(image, rows, version);
                ASSERT_EQ(r.status, 0) << name;
                batch.add(name, r.file, displayed_pixels(image, rows));
                channels.push_back(image.channels);
                versions.push_back(version);
            }
        }
    }
    const std::vector<tiff_reading> readings = batch.check();
    for (size_t i = 0; i < readings.size(); i++) {
        EXPECT_EQ(readings[i].samples, uint32_t(channels[i])) << batch.names[i];
        EXPECT_EQ(readings[i].version, versions[i]) << batch.names[i];
    }
}

// The work file may hold fewer or more rows than the image: the TIFF always
// has `height` rows, the missing ones read as 0xFF bytes.
TEST_F(Tiff, RowsMissingFromTheWorkFileReadAsOnes)
{
    struct rows_case {
        const char* name;
        int colour_type;
        int bit_depth;
        uint32_t width;
        uint32_t rows_held;
        uint32_t partial_bytes;  // bytes of one more, incomplete row
        bool trns = false;       // a tRNS (for grey, the key 3) gives the image alpha
    };
    // With alpha, the rows missing are samples of all ones, expanded as any
    // other: index 15, past the palette, is opaque black; 2-bit grey 3 is
    // the key.
    const rows_case cases[] = {
        {"8-bit rgb, 2 of 6 rows", 2, 8, 4, 2, 0},
        {"16-bit grey, half a row", 0, 16, 3, 0, 3},
        {"2-bit grey, 1 of 6 rows", 0, 2, 5, 1, 0},
        {"1-bit grey, no rows", 0, 1, 9, 0, 0},
        {"8-bit grey, 9 rows for 6", 0, 8, 3, 9, 0},
        {"4-bit palette with a tRNS, 2 of 6 rows", 3, 4, 5, 2, 0, true},
        {"2-bit grey with a key, 1 of 6 rows", 0, 2, 5, 1, 0, true},
    };
    reader_batch batch;
    for (const rows_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image = make_record(c.width, 6, c.bit_depth, c.colour_type);
        if (c.colour_type == 3) set_palette(&image, 5);
        if (c.trns) image = with_trns(image, {3});
        bytes held = sample_rows(image, c.rows_held, 3);
        for (uint32_t i = 0; i < c.partial_bytes; i++) held.push_back(uint8_t(0x12 + i));
        tiff_result r = write_tiff(image, held);
        ASSERT_EQ(r.status, 0);

        const size_t row = c.width * image.channels * (c.bit_depth == 16 ? 2 : 1);
        bytes expected = held;
        expected.resize(row * 6, 0xFF);
        batch.add(c.name, r.file, c.trns ? expanded_pixels(image, expected) : expected);
    }
    batch.check();
}

// A row longer than a segment is read, packed or swapped and written a part
// at a time: the file must be the one written from whole rows, where a part
// ends inside a packed byte's run of samples or not, where strips are kept
// apart by a pad byte, and where the work file ends inside a row.
TEST_F(Tiff, RowsInPartsMatchRowsWhole)
{
    struct parts_case {
        int colour_type;
        int bit_depth;
        uint32_t width;
        uint32_t height;
        bool trns = false;  // expanded with an alpha channel
    };
    const parts_case cases[] = {
        {0, 1, 61, 5}, {0, 1, 300, 3}, {0, 2, 37, 4}, {0, 4, 45, 4}, {3, 1, 90, 2},
        {3, 4, 19, 3}, {0, 8, 4097, 2}, {2, 8, 1399, 2}, {0, 16, 29, 3}, {6, 16, 13, 4},
        {3, 2, 37, 3, true}, {3, 8, 41, 2, true}, {0, 1, 61, 2, true}, {0, 16, 13, 3, true}, {2, 8, 29, 3, true},
    };
    for (const parts_case& c : cases) {
        for (uint32_t rows_held : {c.height, c.height - 1}) {
            SCOPED_TRACE(testing::Message() << "type " << c.colour_type << " depth " << c.bit_depth << " width "
                                            << c.width << " rows held " << rows_held);
            image_info image = make_record(c.width, c.height, c.bit_depth, c.colour_type);
            if (c.colour_type == 3) set_palette(&image, 1 << c.bit_depth);
            if (c.trns) image = with_trns(image, {1, 1, 1});
            bytes rows = sample_rows(image, rows_held, c.width);
            // A row the work file holds only the start of.
            if (rows_held < c.height) rows.insert(rows.end(), {0x00, 0xFF, 0x00});
            const tiff_result whole = write_tiff(image, rows);
            ASSERT_EQ(whole.status, 0);
            for (uint32_t segment : {row_segment_least, 44u, 100u}) {
                set_row_segment_bytes(segment);
                const tiff_result in_parts = write_tiff(image, rows);
                set_row_segment_bytes(row_segment_default);
                EXPECT_EQ(in_parts.status, 0);
                EXPECT_TRUE(in_parts.file == whole.file) << "segment " << segment;
            }
        }
    }
}

// A 1-bit image 8 pixels wide (one byte a row) with so many rows that 8192
// rows per strip would need more than 2048 strip offsets: r doubles.
TEST_F(Tiff, TallImageDoublesRowsPerStrip)
{
    const uint32_t height = 2048u * 8192u + 1;
    image_info image = make_record(8, height, 1, 0);
    const bytes rows = {0, 255, 0, 255, 0, 255, 0, 255};  // one row, 01010101
    tiff_result r = write_tiff(image, rows);
    ASSERT_EQ(r.status, 0);
    parsed_tiff tiff = parse_tiff(r.file);
    EXPECT_EQ(numbers_of(r.file, tiff.find(278)), numbers{16384});
    const numbers offsets = numbers_of(r.file, tiff.find(273));
    const numbers counts = numbers_of(r.file, tiff.find(279));
    ASSERT_EQ(offsets.size(), 1025u);
    EXPECT_EQ(counts, numbers(1025, 16384));
    EXPECT_EQ(r.file[offsets[0]], 0x55);
    EXPECT_EQ(r.file[offsets[0] + 1], 0xFF);
    EXPECT_EQ(offsets.back() + counts.back(), tiff.directory);
}

// ---------------------------------------------------------------------------
// Entries made from the record

TEST_F(Tiff, ResolutionAndPositionEntries)
{
    // Expected numbers per tag (a RATIONAL as numerator, denominator).
    using entries = std::map<uint32_t, numbers>;
    struct position_case {
        const char* name;
        uint32_t x_density, y_density;
        int pixel_unit;
        uint32_t x_offset, y_offset;
        int offset_unit;
        entries expected;
    };
    const position_case cases[] = {
        {"500 per metre", 500, 500, 1, 0, 0, 0,
         {{282, {500, 100}}, {283, {500, 100}}, {296, {3}}}},
        {"aspect ratio only, offsets ignored", 3, 2, 0, 5, 5, 0,
         {{282, {3, 100}}, {283, {2, 100}}, {296, {1}}}},
        {"pixels at 72 per inch", 0, 0, 0, 9, 18, 0,
         {{286, {3175, 10000}}, {287, {6350, 10000}}, {296, {3}}}},
        {"pixels at a million per metre", 1000000, 1000000, 1, 100, 50, 0,
         {{282, {1000000, 100}}, {283, {1000000, 100}}, {286, {100, 10000}}, {287, {50, 10000}},
          {296, {3}}}},
        // m = 5000 halves to 1250, g = 4: (250000 x 5000) / 750 and (250000 x 3000) / 1000.
        {"large pixel offsets scaled by g", 3000, 4000, 1, 5000, 3000, 0,
         {{282, {3000, 100}}, {283, {4000, 100}}, {286, {1666666, 10000}}, {287, {750000, 10000}},
          {296, {3}}}},
        {"micrometres", 2835, 2835, 1, 250, 8, 1,
         {{282, {2835, 100}}, {283, {2835, 100}}, {286, {250, 10000}}, {287, {8, 10000}}, {296, {3}}}},
        {"micrometres without pHYs", 0, 0, 0, 250, 8, 1,
         {{286, {250, 10000}}, {287, {8, 10000}}, {296, {3}}}},
        {"x offset 0", 0, 0, 0, 0, 7, 0, {}},
        {"negative x offset", 0, 0, 0, 0xFFFFFFF6u, 4, 0, {}},
        {"negative y offset", 0, 0, 0, 4, 0x80000000u, 1, {}},
        {"density below g", 3, 3, 1, 5000, 1, 0, {{282, {3, 100}}, {283, {3, 100}}, {296, {3}}}},
        {"x density 0 per metre", 0, 100, 1, 10, 10, 0, {}},
        {"y density 0 per metre", 100, 0, 1, 10, 10, 0, {{282, {100, 100}}, {283, {0, 100}}, {296, {3}}}},
        {"72 per inch one past 32 bits", 0, 0, 0, 12174711, 1, 0, {}},
        {"72 per inch y past 32 bits", 0, 0, 0, 1, 12174711, 0, {}},
        {"72 per inch just within 32 bits", 0, 0, 0, 12174710, 1, 0,
         {{286, {4294967138u, 10000}}, {287, {352, 10000}}, {296, {3}}}},
        {"unknown offset unit", 0, 0, 0, 10, 10, 2, {}},
        {"unknown density unit", 300, 300, 2, 10, 10, 0, {{282, {300, 100}}, {283, {300, 100}}, {296, {1}}}},
    };
    for (const position_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image = make_record(1, 1, 8, 0);
        image.x_pixels_per_unit = c.x_density;
        image.y_pixels_per_unit = c.y_density;
        image.pixel_unit = c.pixel_unit;
        image.x_offset = c.x_offset;
        image.y_offset = c.y_offset;
        image.offset_unit = c.offset_unit;
        tiff_result r = write_tiff(image, {0});
        ASSERT_EQ(r.status, 0);
        parsed_tiff tiff = parse_tiff(r.file);
        entries seen;
        for (uint32_t tag : {282, 283, 286, 287, 296})
            if (tiff.find(tag) != nullptr) seen[tag] = numbers_of(r.file, tiff.find(tag));
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(Tiff, ChromaticitiesAndTexts)
{
    image_info image = make_record(1, 1, 8, 0);
    const uint32_t chromaticity[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    std::copy(chromaticity, chromaticity + 8, image.chromaticity);
    // A text's work file holds it up to its first zero byte, and a
    // terminator: the writer copies the file.
    set_text(&image, 0, "Jo");
    set_text(&image, 1, "Free");
    set_text(&image, 2, "");
    set_text(&image, 3, "abc");
    set_text(&image, 4, "Title");
    tiff_result r = write_tiff(image, {0});
    ASSERT_EQ(r.status, 0);
    parsed_tiff tiff = parse_tiff(r.file);
    EXPECT_EQ(numbers_of(r.file, tiff.find(318)), (numbers{31270, 100000, 32900, 100000}));
    EXPECT_EQ(numbers_of(r.file, tiff.find(319)),
              (numbers{64000, 100000, 33000, 100000, 30000, 100000, 60000, 100000,
                                     15000, 100000, 6000, 100000}));
    const std::map<uint32_t, std::string> texts = {
        {315, std::string("Jo", 3)}, {33432, std::string("Free", 5)}, {305, std::string("", 1)},
        {272, std::string("abc", 4)}, {270, std::string("Title", 6)}};
    for (const auto& [tag, text] : texts) {
        const parsed_entry* e = tiff.find(tag);
        ASSERT_NE(e, nullptr) << tag;
        EXPECT_EQ(e->type, 2u);
        EXPECT_EQ(value_of(r.file, e), text_bytes(text)) << tag;
    }

    // No ancillary data: nothing but the structure entries.
    image_info plain = make_record(1, 1, 8, 0);
    tiff_result bare = write_tiff(plain, {0});
    ASSERT_EQ(bare.status, 0);
    EXPECT_EQ(parse_tiff(bare.file).entries.size(), 10u);
}

TEST_F(Tiff, TransferFunctionFromGamma)
{
    struct gamma_case {
        int bit_depth;
        double gamma;
    };
    const gamma_case cases[] = {{8, 1.0}, {8, 0.45455}, {4, 2.2}, {1, 0.45455}, {16, 0.45455}, {16, 1.0}};
    for (const gamma_case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.bit_depth) + ", gamma " + std::to_string(c.gamma));
        image_info image = make_record(1, 1, c.bit_depth, 0);
        image.gamma = c.gamma;
        tiff_result r = write_tiff(image, sample_rows(image, 1, 1));
        ASSERT_EQ(r.status, 0);
        parsed_tiff tiff = parse_tiff(r.file);
        const numbers table = numbers_of(r.file, tiff.find(301));
        const uint32_t n = 1u << c.bit_depth;
        ASSERT_EQ(table.size(), n);
        EXPECT_EQ(table.front(), 0u);
        EXPECT_EQ(table.back(), 65535u);
        for (uint32_t i = 1; i < n; i++) {
            const double expected = std::floor(65535.0 * std::pow(double(i) / (n - 1), 1.0 / c.gamma) + 0.5);
            ASSERT_EQ(table[i], uint32_t(expected)) << "entry " << i;
            if (c.gamma == 1.0) {
                ASSERT_EQ(table[i], i * (65535 / (n - 1))) << "entry " << i;
            }
            if (c.gamma < 1.0 && i < n - 1) {
                ASSERT_LT(table[i], i * (65535 / (n - 1))) << "entry " << i;
            }
        }
    }
}

TEST_F(Tiff, ColorMapFromPalette)
{
    struct map_case {
        const char* name;
        int bit_depth;
        int palette_count;
    };
    const map_case cases[] = {
        {"2-bit, 3 entries", 2, 3},
        {"1-bit, 5 entries: the first 2", 1, 5},
        {"8-bit, 256 entries", 8, 256},
        {"16-bit, 11 entries", 16, 11},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image = make_record(2, 2, c.bit_depth, 3);
        set_palette(&image, c.palette_count);
        tiff_result r = write_tiff(image, sample_rows(image, 2, 5));
        ASSERT_EQ(r.status, 0);
        parsed_tiff tiff = parse_tiff(r.file);
        EXPECT_EQ(numbers_of(r.file, tiff.find(262)), numbers{3});
        const uint32_t n = 1u << c.bit_depth;
        numbers expected(3 * n, 0);
        for (uint32_t j = 0; j < n && j < uint32_t(c.palette_count); j++)
            for (uint32_t colour = 0; colour < 3; colour++)
                expected[colour * n + j] = image.palette[j][colour] * 257u;
        EXPECT_EQ(numbers_of(r.file, tiff.find(320)), expected);
    }
}

// ---------------------------------------------------------------------------
// Work files and failures

TEST_F(Tiff, WorkFilesAndFailureStatuses)
{
    const bytes extra = concat({be32(0), text_bytes("abCd"), be32(png_crc("abCd", {}))});
    struct failure_case {
        const char* name;
        bool data_present;
        bytes extra_content;   // written as "pngextra.tmp" unless empty
        uint32_t extra_length; // what the record claims
        int status;
        bool data_left;
        bool extra_left;
    };
    const failure_case cases[] = {
        {"success", true, extra, 12, 0, false, false},
        {"no pngdata.tmp", false, extra, 12, 3, false, true},
        {"pngextra.tmp missing", true, {}, 12, 3, false, false},
        {"pngextra.tmp shorter than its count", true, extra, 20, 3, false, true},
    };
    for (uint16_t version : {tiff_classic, tiff_big}) {
        classic_limit limit(version == tiff_big ? 0 : tiff_classic_limit);
        for (const failure_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
            std::remove("pngdata.tmp");
            std::remove("pngextra.tmp");
            if (!c.extra_content.empty()) write_bytes("pngextra.tmp", c.extra_content);
            image_info image = make_record(2, 1, 8, 0);
            set_extra_file(&image, c.extra_length);
            int status;
            if (c.data_present) {
                status = write_tiff_file(image, {1, 2}).status;
            } else {
                std::FILE* out = std::fopen("out.tif", "wb");
                status = tiff_write(out, &image);
                std::fclose(out);
            }
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(file_exists("pngdata.tmp"), c.data_left);
            EXPECT_EQ(file_exists("pngextra.tmp"), c.extra_left);
            // The header is written once the format is known.
            const bytes file = read_file("out.tif");
            ASSERT_GE(file.size(), 4u);
            EXPECT_EQ(le16_at(file, 2), version);
        }
    }
}

// The format follows the measured size: a file of exactly the limit stays
// a classic TIFF, byte for byte; one byte over, it becomes a BigTIFF.
TEST_F(Tiff, ClassicUpToTheLimit)
{
    image_info image = make_record(13, 9, 16, 2);
    image.gamma = 0.5;
    const bytes rows = sample_rows(image, 9, 3);
    image_info first = image;
    const tiff_result classic = write_tiff(first, rows);
    ASSERT_EQ(classic.status, 0);
    EXPECT_EQ(measured_tiff_size(), classic.file.size());

    for (const uint64_t bytes_allowed : {uint64_t(classic.file.size()), uint64_t(classic.file.size() - 1)}) {
        SCOPED_TRACE(bytes_allowed);
        classic_limit limit(bytes_allowed);
        image_info again = image;
        const tiff_result r = write_tiff_file(again, rows);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(measured_tiff_size(), r.file.size());
        if (bytes_allowed == classic.file.size()) {
            EXPECT_EQ(r.file, classic.file);
        } else {
            EXPECT_EQ(le16_at(r.file, 2), tiff_big);
        }
    }
}

TEST_F(Tiff, OutputThatCannotBeWrittenIsReported)
{
    // 2^31 - 1 rows of 2^31 - 1 pixels of 16-bit RGBA, 2^65 bytes: more
    // than any file holds, found before a byte is written.
    image_info beyond = make_record(0x7FFFFFFF, 0x7FFFFFFF, 16, 6);
    tiff_result r = write_tiff(beyond, {0});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(r.file.empty());

    // A row of 2^32 bytes, which no classic TIFF addresses, goes into a
    // BigTIFF; this work file lacks more than 1 GiB of it, which ends the
    // run after the header and the structure values, before any strip.
    image_info wide = make_record(1u << 30, 1, 8, 6);
    r = write_tiff(wide, {0});
    EXPECT_EQ(r.status, 10);
    ASSERT_GE(r.file.size(), 16u);
    EXPECT_EQ(le16_at(r.file, 2), tiff_big);
    EXPECT_LT(r.file.size(), 100u);

    // A device that takes no bytes: a large image fails on a row, which
    // leaves the image work file; a small one fails when its last bytes are
    // flushed, after the work file is gone.
    struct full_case {
        uint32_t width, height;
        bool data_left;
    };
    for (const full_case& c : {full_case{640, 480, true}, full_case{2, 2, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        image_info image = make_record(c.width, c.height, 8, 2);
        write_bytes("pngdata.tmp", sample_rows(image, c.height, 1));
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(tiff_write(full, &image), 4);
        std::fclose(full);
        EXPECT_EQ(file_exists("pngdata.tmp"), c.data_left);
    }
}

}  // namespace
