// Image data decoding through read_png: the samples in "pngdata.tmp" against
// libpng and against the images the fixtures were made from, the stream
// framing across IDAT chunks, row reconstruction, and the work files left
// after success and after each failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "file_size_limit.h"
#include "reference_png.h"
#include "rowpipe.h"
#include "rows.h"
#include "work_files.h"

namespace {

const int channels_of_type[7] = {1, 0, 3, 1, 2, 0, 4};

// Sets the row segment for one scope, and puts the default back.
struct row_segment_scope {
    explicit row_segment_scope(uint32_t bytes) { set_row_segment_bytes(bytes); }
    ~row_segment_scope() { set_row_segment_bytes(row_segment_default); }
};

// An image as PNG stores it before filtering: one value per sample, below
// 2^bit_depth.
struct raw_image {
    uint32_t width, height;
    int bit_depth, colour_type, interlace;
    std::vector<uint16_t> samples;  // rows, pixels, channels

    int channels() const { return channels_of_type[colour_type]; }
    uint16_t at(uint32_t x, uint32_t y, int c) const { return samples[(size_t(y) * width + x) * channels() + c]; }
};

raw_image random_image(uint32_t width, uint32_t height, int bit_depth, int colour_type, int interlace,
                       uint32_t seed)
{
    raw_image image{width, height, bit_depth, colour_type, interlace, {}};
    std::mt19937 random(seed);
    uint32_t limit = colour_type == 3 ? std::min(1u << bit_depth, 256u) : 1u << bit_depth;
    image.samples.resize(size_t(width) * height * image.channels());
    for (uint16_t& s : image.samples) s = uint16_t(random() % limit);
    return image;
}

// What "pngdata.tmp" must hold for the image: samples below 8 bits widened
// to a byte, 16-bit samples most significant byte first.
bytes work_file_layout(const raw_image& image)
{
    bytes out;
    for (uint16_t s : image.samples) {
        if (image.bit_depth == 16) {
            out.push_back(uint8_t(s >> 8));
            out.push_back(uint8_t(s));
        } else {
            out.push_back(uint8_t(s * 255 / ((1 << image.bit_depth) - 1)));
        }
    }
    return out;
}

struct pass_geometry {
    uint32_t row, column, row_step, column_step;
};
const pass_geometry adam7[7] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                                {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};

// The inflated image data: each row of each pass packed, then filtered. The
// filter of the n-th row of the image data is filter_of(n).
bytes filtered_image_data(const raw_image& image, const std::function<int(int)>& filter_of)
{
    int channels = image.channels();
    int bytes_per_pixel = std::max(1, image.bit_depth / 8 * channels);
    std::vector<pass_geometry> passes = image.interlace ? std::vector<pass_geometry>(adam7, adam7 + 7)
                                                        : std::vector<pass_geometry>{{0, 0, 1, 1}};
    bytes out;
    int row_number = 0;
    for (const pass_geometry& pass : passes) {
        bytes previous;
        for (uint32_t y = pass.row; y < image.height; y += pass.row_step) {
            bytes packed;
            int bits = 0;  // bits used in the last byte of packed
            for (uint32_t x = pass.column; x < image.width; x += pass.column_step) {
                for (int c = 0; c < channels; c++) {
                    uint16_t s = image.at(x, y, c);
                    if (image.bit_depth == 16) {
                        packed.push_back(uint8_t(s >> 8));
                        packed.push_back(uint8_t(s));
                    } else if (image.bit_depth == 8) {
                        packed.push_back(uint8_t(s));
                    } else {
                        if (bits == 0) packed.push_back(0);
                        packed.back() |= uint8_t(s << (8 - bits - image.bit_depth));
                        bits = (bits + image.bit_depth) % 8;
                    }
                }
            }
            if (packed.empty()) break;  // a pass without columns holds nothing
            if (previous.empty()) previous.assign(packed.size(), 0);
            // filter_rows filters its second row against its first.
            bytes both = filter_rows({previous, packed}, filter_of(row_number++), bytes_per_pixel);
            out.insert(out.end(), both.begin() + long(previous.size()) + 1, both.end());
            previous = packed;
        }
    }
    return out;
}

int cycle_filters(int row) { return row % 5; }

bytes palette_chunk_data(int entries)
{
    bytes data;
    for (int i = 0; i < entries; i++) data.insert(data.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    return data;
}

// A PNG of the image: IHDR, PLTE for palette images, the zlib stream in IDAT
// chunks of at most `piece` bytes, IEND.
bytes png_of(const raw_image& image, const bytes& zlib_stream, size_t piece = 0x7FFFFFFF)
{
    png_builder png;
    png.ihdr(image.width, image.height, image.bit_depth, image.colour_type, image.interlace);
    if (image.colour_type == 3) png.chunk("PLTE", palette_chunk_data(1 << std::min(image.bit_depth, 8)));
    return png.idat(zlib_stream, piece).iend().file;
}

// Stored blocks keep the many small fixtures cheap to make; the compressed
// paths have tests of their own.
bytes png_of(const raw_image& image)
{
    return png_of(image, zlib_stored(filtered_image_data(image, cycle_filters)));
}

struct kind {
    int colour_type;
    int bit_depth;
};
const kind every_kind[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

}  // namespace

// Decodes the image's PNG and compares "pngdata.tmp" with libpng's samples,
// which must be the image itself; nothing but "pngdata.tmp" may be left.
static void expect_decoded_like_libpng(const raw_image& image)
{
    SCOPED_TRACE(testing::Message() << "type " << image.colour_type << " depth " << image.bit_depth << " interlace "
                                    << image.interlace << " " << image.width << "x" << image.height);
    bytes png = png_of(image);
    reference_image reference;
    ASSERT_TRUE(reference_decode(png, reference));
    ASSERT_EQ(reference.samples, work_file_layout(image));  // the fixture itself is right

    read_result result = read_in_scratch(png);
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(result.stderr_lines.empty());
    EXPECT_EQ(result.file("pngdata.tmp"), reference.samples);
    EXPECT_EQ(result.names(), std::set<std::string>{"pngdata.tmp"});
}

// Every colour type, bit depth and interlace method, at sizes where the
// Adam7 passes are empty, partial or whole, with the five filters taking
// turns row by row.
TEST(ImageData, EveryKindMatchesLibpng)
{
    const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {3, 3}, {5, 4}, {7, 9}, {9, 9}};
    uint32_t seed = 1;
    for (const kind& k : every_kind)
        for (int interlace = 0; interlace <= 1; interlace++)
            for (const auto& size : sizes)
                expect_decoded_like_libpng(
                    random_image(size[0], size[1], k.bit_depth, k.colour_type, interlace, seed++));
}

// Every size from 1 x 1 to 9 x 9 for the narrowest samples (a row ends at
// every bit of a byte) and the widest pixels (8 bytes, 16-bit RGBA).
TEST(ImageData, EverySmallSizeMatchesLibpng)
{
    const kind extremes[] = {{0, 1}, {6, 16}};
    uint32_t seed = 1000;
    for (const kind& k : extremes)
        for (int interlace = 0; interlace <= 1; interlace++)
            for (uint32_t width = 1; width <= 9; width++)
                for (uint32_t height = 1; height <= 9; height++)
                    expect_decoded_like_libpng(
                        random_image(width, height, k.bit_depth, k.colour_type, interlace, seed++));
}

// Wider rows, where the filters' left neighbours and the widening's byte
// boundaries are exercised along the row, one filter for the whole image.
TEST(ImageData, EachFilterOnWideRowsMatchesLibpng)
{
    for (const kind& k : every_kind) {
        for (int filter = 0; filter <= 4; filter++) {
            for (int interlace = 0; interlace <= 1; interlace++) {
                SCOPED_TRACE(testing::Message() << "type " << k.colour_type << " depth " << k.bit_depth
                                                << " filter " << filter << " interlace " << interlace);
                raw_image image = random_image(61, 13, k.bit_depth, k.colour_type, interlace, uint32_t(filter));
                bytes png = png_of(image, zlib_compress(filtered_image_data(image, [filter](int) { return filter; })));
                reference_image reference;
                ASSERT_TRUE(reference_decode(png, reference));
                read_result result = read_in_scratch(png);
                ASSERT_EQ(result.status, 0);
                EXPECT_EQ(result.file("pngdata.tmp"), reference.samples);
                EXPECT_EQ(result.file("pngdata.tmp"), work_file_layout(image));
            }
        }
    }
}

TEST(ImageData, CorpusMatchesLibpng)
{
    if (!std::filesystem::is_directory(GORV_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << GORV_CORPUS_DIR;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GORV_CORPUS_DIR)) {
        if (entry.path().extension() != ".png") continue;
        SCOPED_TRACE(entry.path().filename().string());
        bytes png = read_file(entry.path().string());
        reference_image reference;
        ASSERT_TRUE(reference_decode(png, reference));
        read_result result = read_in_scratch(png);
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(result.file("pngdata.tmp"), reference.samples);
        EXPECT_EQ(uint32_t(result.image.channels), uint32_t(reference.channels));
        // Some of the files carry an sBIT chunk, which travels in pngextra.tmp.
        std::set<std::string> left{"pngdata.tmp"};
        if (result.image.extra_length > 0) left.insert("pngextra.tmp");
        EXPECT_EQ(result.names(), left);
        seen++;
    }
    EXPECT_GT(seen, 0);
}

namespace {

// An 80 x 40 RGB image whose random samples do not compress: its stream is
// longer than one 8192-byte piece.
raw_image stream_image()
{
    return random_image(80, 40, 8, 2, 0, 77);
}

bytes stream_of_image(const raw_image& image, int window_bits = 15)
{
    return zlib_compress(filtered_image_data(image, cycle_filters), 6, window_bits);
}

bytes with_adler(bytes stream, uint32_t delta)
{
    size_t at = stream.size() - 4;
    uint32_t adler = (uint32_t(stream[at]) << 24 | uint32_t(stream[at + 1]) << 16 | uint32_t(stream[at + 2]) << 8 |
                      stream[at + 3]) + delta;
    bytes trailer = be32(adler);
    std::copy(trailer.begin(), trailer.end(), stream.begin() + long(at));
    return stream;
}

bytes cut(const bytes& data, size_t from, size_t to)
{
    return bytes(data.begin() + long(from), data.begin() + long(std::min(to, data.size())));
}

struct stream_case {
    const char* name;
    bytes png;
    int status;
    std::vector<int> warnings;
    std::set<std::string> files;  // files left in the working directory
};

}  // namespace

// One stream however the encoder splits it, and each way the framing fails.
TEST(ImageData, StreamFramingAcrossChunks)
{
    raw_image image = stream_image();
    bytes stream = stream_of_image(image);
    ASSERT_GT(stream.size(), 8192u);
    bytes header = png_builder().ihdr(image.width, image.height, 8, 2).file;
    auto png = [&](std::initializer_list<bytes> idat_datas, bool end = true) {
        png_builder b;
        b.file = header;
        for (const bytes& d : idat_datas) b.chunk("IDAT", d);
        if (end) b.iend();
        return b.file;
    };
    auto split = [&](size_t piece) {
        png_builder b;
        b.file = header;
        return b.idat(stream, piece).iend().file;
    };
    size_t n = stream.size();
    // A 256-byte window: stored blocks (no distances to exceed it) behind a
    // header with CINFO 0; FLG 0x1D makes 0x081D a multiple of 31.
    bytes small_window = zlib_stored(filtered_image_data(image, cycle_filters));
    small_window[0] = 0x08;
    small_window[1] = 0x1D;
    // The DEFLATE data of the stream without its trailer.
    bytes no_trailer = cut(stream, 0, n - 4);
    const std::set<std::string> data_only{"pngdata.tmp"};
    const std::set<std::string> pass_only{"pngpass0.tmp"};

    const stream_case cases[] = {
        {"one IDAT longer than a piece", png({stream}), 0, {}, data_only},
        {"one-byte IDAT chunks", split(1), 0, {}, data_only},
        {"IDAT chunks of 8193 bytes", split(8193), 0, {}, data_only},
        {"empty IDAT first and between", png({{}, cut(stream, 0, 100), {}, {}, cut(stream, 100, n)}), 0, {}, data_only},
        {"trailer split across two chunks", png({cut(stream, 0, n - 2), cut(stream, n - 2, n)}), 0, {}, data_only},
        {"trailer alone in the last chunk", png({no_trailer, cut(stream, n - 4, n)}), 0, {}, data_only},
        {"window of 32768 bytes", png({stream_of_image(image, 15)}), 0, {}, data_only},
        {"window of 256 bytes", png({small_window}), 0, {}, data_only},
        {"wrong trailer", png({with_adler(stream, 1)}), 0, {13}, data_only},
        {"trailer with only its high sum wrong", png({with_adler(stream, 1u << 16)}), 0, {13}, data_only},
        {"wrong CRC on an IDAT", [&] {
             png_builder b;
             b.file = header;
             return b.chunk("IDAT", cut(stream, 0, 5000)).chunk("IDAT", cut(stream, 5000, n), 1).iend().file;
         }(), 0, {12}, data_only},
        {"stream ends before IEND", png({cut(stream, 0, n / 2)}), 10, {}, pass_only},
        {"trailer missing before IEND", png({no_trailer}), 10, {}, data_only},
        {"file ends inside IDAT", cut(png({stream}), 0, header.size() + 8 + n / 2), 3, {}, pass_only},
        {"file ends after an IDAT's CRC", png({cut(stream, 0, n / 2)}, false), 3, {}, pass_only},
        {"bad chunk type after IDAT", concat({png({cut(stream, 0, n / 2)}, false),
                                              be32(0), text_bytes("ID1T"), be32(0)}), 5, {}, pass_only},
        {"empty IDAT then IEND", png({{}}), 10, {}, {}},
        {"second stream after the image", png({stream, {}}), 10, {}, data_only},
        {"window of 65536 bytes", png({concat({{0x88, 0x1C}, cut(stream, 2, n)})}), 9, {}, {}},
        {"preset dictionary", png({concat({{0x78, 0xBB}, cut(stream, 2, n)})}), 9, {}, {}},
        {"check bits wrong", png({concat({{0x78, 0x9D}, cut(stream, 2, n)})}), 9, {}, {}},
        {"block type 3", png({{0x78, 0x9C, 0x07, 0x00}}), 11, {}, pass_only},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        read_result result = read_in_scratch(c.png);
        EXPECT_EQ(result.status, c.status);
        std::vector<std::string> expected = warning_lines(c.warnings);
        // A failed read leaves the walk's own diagnostics to the driver; only
        // the warnings printed on the way are compared.
        EXPECT_EQ(result.stderr_lines, expected);
        EXPECT_EQ(result.names(), c.files);
        if (c.status == 0) {
            EXPECT_EQ(result.file("pngdata.tmp"), work_file_layout(image));
        }
    }
}

namespace {

struct rows_case {
    const char* name;
    bytes header_chunks;          // IHDR and whatever precedes the image data
    bytes inflated;               // the image data before compression
    int status;
    std::vector<int> warnings;
    bytes data;                   // expected "pngdata.tmp"
};

bytes ihdr_chunk(uint32_t width, uint32_t height, int bit_depth, int colour_type, int interlace = 0)
{
    return chunk_bytes("IHDR", ihdr_data(width, height, bit_depth, colour_type, interlace));
}

}  // namespace

// How rows are taken from the stream: filter types out of range, rows short
// of or beyond the height, passes that run dry, and a palette image that has
// no palette.
TEST(ImageData, RowsAsTheStreamHoldsThem)
{
    const uint8_t ff = 0xFF;
    const rows_case cases[] = {
        {"filter type 5 is taken as none, and the next row builds on it",
         ihdr_chunk(3, 3, 8, 0),
         {0, 1, 2, 3,  /**/ 5, 10, 20, 30,  /**/ 2, 1, 1, 1},
         0, {22}, {1, 2, 3, 10, 20, 30, 11, 21, 31}},
        {"Paeth: pb equal to pc, both below pa, takes b",
         ihdr_chunk(2, 2, 8, 0),
         {0, 1, 3, /**/ 4, 255, 10},  // second pixel: a 0, b 3, c 1
         0, {}, {1, 3, 0, 13}},
        {"Paeth: pa equal to pc, both below pb, takes a",
         ihdr_chunk(2, 2, 8, 0),
         {0, 1, 0, /**/ 4, 2, 10},  // second pixel: a 3, b 0, c 1
         0, {}, {1, 0, 3, 13}},
        {"filter type 255 on two rows warns for each",
         ihdr_chunk(1, 2, 8, 0),
         {255, 4, /**/ 255, 6},
         0, {22, 22}, {4, 6}},
        {"a stream that ends inside a row writes the complete rows only",
         ihdr_chunk(2, 3, 8, 0),
         {0, 1, 2, /**/ 1, 3, 1, /**/ 0, 5},
         0, {24}, {1, 2, 3, 4}},
        {"rows beyond the height are kept",
         ihdr_chunk(2, 2, 8, 0),
         {0, 1, 2, /**/ 0, 3, 4, /**/ 2, 1, 1},
         0, {}, {1, 2, 3, 4, 4, 5}},
        {"pixels of passes that ran dry are 0xFF",
         ihdr_chunk(3, 3, 8, 0, 1),
         {0, 7, /* pass 3, 1 pixel */ 0, 9},
         0, {24}, {7, ff, 9, ff, ff, ff, ff, ff, ff}},
        {"16-bit grey and alpha keep the most significant byte first",
         ihdr_chunk(1, 1, 16, 4),
         {0, 0x12, 0x34, 0xAB, 0xCD},
         0, {}, {0x12, 0x34, 0xAB, 0xCD}},
        {"a palette image without PLTE is read as grey indexes",
         ihdr_chunk(3, 1, 2, 3),
         {0, 0x1B},  // indexes 0, 1, 2 and a padding index 3
         0, {19}, {0, 85, 170}},
        {"image data before any IHDR", {}, {0, 0}, 5, {}, {}},
        {"a width of 0", ihdr_chunk(0, 1, 8, 0), {0}, 6, {}, {}},
        {"a height of 0", ihdr_chunk(1, 0, 8, 0), {0, 0}, 6, {}, {}},
        {"a row of more than 4 GiB", ihdr_chunk(0x7FFFFFFF, 1, 16, 6), {0}, 2, {}, {}},
    };
    for (const rows_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes png = concat({png_builder().file, c.header_chunks,
                            chunk_bytes("IDAT", zlib_stored(c.inflated)), chunk_bytes("IEND", {})});
        read_result result = read_in_scratch(png);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.stderr_lines, warning_lines(c.warnings));
        EXPECT_EQ(result.file("pngdata.tmp"), c.data);
        if (c.status != 0) {
            // Refused before anything was made.
            EXPECT_TRUE(result.files.empty());
        } else {
            EXPECT_EQ(result.names(), std::set<std::string>{"pngdata.tmp"});
        }
    }
}

TEST(ImageData, PaletteWithoutPlteBecomesGrey)
{
    bytes png = concat({png_builder().file, ihdr_chunk(3, 1, 2, 3), chunk_bytes("IDAT", zlib_stored({0, 0x1B})),
                        chunk_bytes("IEND", {})});
    read_result result = read_in_scratch(png);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.image.is_palette, 0);
    EXPECT_EQ(result.image.is_color, 0);
    EXPECT_EQ(result.image.channels, 1);
}

// The record after a plain file: the image's own fields and the work file's
// name, nothing else.
TEST(ImageData, RecordNamesTheWorkFile)
{
    raw_image image = random_image(4, 3, 8, 6, 1, 5);
    read_result result = read_in_scratch(png_of(image));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.data_file, "pngdata.tmp");
    EXPECT_FALSE(result.extra_file.has_value());
    EXPECT_EQ(result.image.extra_length, 0u);
    for (const auto& text : result.text) EXPECT_FALSE(text.has_value());
    EXPECT_EQ(result.image.channels, 4);
    EXPECT_EQ(result.image.bit_depth, 8);
    EXPECT_EQ(result.image.interlace, 1);
}

// Renames fail while this is set, as on a file system that has none; every
// rename of this test program comes here.
static bool renames_refused = false;

extern "C" int rename(const char* from, const char* to) noexcept
{
    if (renames_refused) {
        errno = EPERM;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

// A plain image's pass file becomes the image file by a rename; where the
// system refuses the rename, the pass file is copied into the image file
// instead, and the files left are the same: a small image, one of several
// copy blocks, one of rows below 8 bits, and one whose rows run out.
TEST(ImageData, PassFileCopiedWhereTheRenameIsRefused)
{
    const raw_image small = random_image(5, 3, 8, 2, 0, 3), large = random_image(700, 300, 8, 6, 0, 4),
                    packed = random_image(301, 40, 2, 0, 0, 5);
    const bytes short_stream = filtered_image_data(large, cycle_filters);
    const bytes pngs[] = {png_of(small), png_of(large), png_of(packed),
                          png_of(large, zlib_compress(bytes(short_stream.begin(), short_stream.begin() + 70000)))};
    for (const bytes& png : pngs) {
        const read_result renamed = read_in_scratch(png);
        ASSERT_EQ(renamed.status, status_ok);
        renames_refused = true;
        const read_result copied = read_in_scratch(png);
        renames_refused = false;
        EXPECT_EQ(copied.status, status_ok);
        EXPECT_EQ(copied.stderr_lines, renamed.stderr_lines);
        EXPECT_EQ(copied.names(), std::set<std::string>{"pngdata.tmp"});
        EXPECT_TRUE(copied.file("pngdata.tmp") == renamed.file("pngdata.tmp"));
    }
}

// The error line that a conversion ending with the status would print.
std::string error_line_of(int status)
{
    testing::internal::CaptureStderr();
    report_error(status);
    return testing::internal::GetCapturedStderr();
}

// A work file that cannot be written never passes for a short image: the
// writers would fill the missing rows with 0xFF and report success. Each case
// limits the size of files so that one work file alone outgrows it, as on a
// disk that fills while that file is written; the error names the file.
TEST(ImageData, UnwritableWorkFilesAreWriteFailures)
{
    struct work_file_case {
        const char* file;            // the work file that cannot be written
        uint32_t size;               // width and height
        int bit_depth;
        int interlace;
        uint64_t limit;              // bytes a file may hold: more than every other work file
    } cases[] = {
        {"pngdata.tmp", 100, 8, 1, 6000},  // the merged rows come up short (pass 6 holds 5000 bytes)
        {"pngdata.tmp", 4, 8, 1, 12},      // small enough that only the close fails (pass 6 holds 8)
        {"pngpass6.tmp", 4, 8, 1, 4},      // rows still buffered when the passes end
        {"pngpass0.tmp", 4, 1, 0, 8},      // widened rows still buffered (16 bytes)
    };
    for (const work_file_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " " << c.size << " depth " << c.bit_depth
                                        << " interlace " << c.interlace);
        bytes png = png_of(random_image(c.size, c.size, c.bit_depth, 0, c.interlace, 5));
        scratch_directory dir;
        std::FILE* input = stream_of(png);
        image_info record{};
        int status;
        {
            file_size_limit limit(c.limit);
            status = read_png(input, &record);
        }
        std::fclose(input);
        EXPECT_EQ(status, status_write_failure);
        EXPECT_EQ(error_line_of(status),
                  std::string("ERROR: Failure writing output file (") + c.file + ": File too large).\n");
        // What a failed run keeps to the end of a program is released here.
        release_reader(&record);
        forget_system_failure();
    }
}

// A row that cannot be written ends the image data soon with status 4: no
// further message, and most of the input unread (the inflating thread runs
// ahead of the rows by at most the rows' ring of windows, half a MiB of
// rows). Files may not grow past 4096 bytes, so pngpass0.tmp fails; both
// images hold far more rows than a block or the pass file's buffer, which
// is where the failure shows. Rows built a segment at a time fail the same
// way.
TEST(ImageData, UnwritableRowEndsTheImageData)
{
    struct {
        const char* name;
        raw_image image;
    } cases[] = {
        {"8-bit rows", random_image(2000, 2000, 8, 0, 0, 9)},
        {"widened 1-bit rows", random_image(4000, 4000, 1, 0, 0, 9)},
    };
    for (const auto& c : cases)
    for (uint32_t segment : {row_segment_default, 64u}) {
        SCOPED_TRACE(testing::Message() << c.name << ", segment " << segment);
        row_segment_scope scope(segment);
        bytes png = png_of(c.image);
        scratch_directory dir;
        image_info record{};
        std::FILE* input = stream_of(png);
        testing::internal::CaptureStderr();
        int status;
        {
            file_size_limit limit(4096);
            status = read_png(input, &record);
        }
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, status_write_failure);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(error_line_of(status), "ERROR: Failure writing output file (pngpass0.tmp: File too large).\n");
        EXPECT_LT(std::ftell(input), long(png.size() / 2));
        std::fclose(input);
        release_reader(&record);
        forget_system_failure();
    }
}

// The rows on their second thread against the rows in place: the same
// status, the same lines in the same order and the same files left, where a
// warning of the inflating thread (a chunk's CRC) falls between warnings of
// the rows (unknown filters), where the image data end or break off, and
// where a row that cannot be written comes before a fault further on in the
// input, which the conversion in place never reaches.
TEST(ImageData, RowsOnTheirOwnThreadMatchRowsInPlace)
{
    // 1500 x 1500 grey, every 97th row with the unknown filter 7, in a
    // stored stream cut into IDAT chunks of 20000 bytes, about 13 rows each.
    const uint32_t size = 1500, row = size + 1;
    bytes data = filtered_image_data(random_image(size, size, 8, 0, 0, 5), [](int) { return 0; });
    for (size_t r = 0; r < size; r += 97) data[r * row] = 7;
    const bytes stream = zlib_stored(data);
    // A stored block's NLEN that disagrees with its LEN: the engine fails
    // there, late in the stream or soon after the first block of rows.
    bytes broken_late = stream, broken_early = stream;
    broken_late[2 + 26 * (65535 + 5) + 3] ^= 0xFF;
    broken_early[2 + 6 * (65535 + 5) + 3] ^= 0xFF;
    const size_t piece = 20000, none = SIZE_MAX;

    // Files may not grow past 4096 bytes in the cases with a failed row:
    // the first block of rows, some 170 of them in 13 chunks, cannot be
    // written. The faults after it lie within the half MiB of rows by which
    // the inflating thread may run ahead, so that it meets them first.
    struct png_case {
        const char* name;
        const bytes* stream;
        size_t wrong_crc_at;  // IDAT chunk with a wrong CRC
        size_t text_at;       // a tEXt chunk before this IDAT chunk
        size_t end_at;        // IDAT chunks written
        bool failed_row;      // files may not grow past 4096 bytes
        int status;
    } cases[] = {
        {"warnings of both threads", &stream, 60, none, none, false, status_ok},
        {"image data that break off", &stream, 30, none, 80, false, status_incomplete_idat},
        {"a chunk among the image data", &stream, 30, 56, none, false, status_incomplete_idat},
        {"a broken block", &broken_late, 30, none, none, false, status_decompression},
        {"a failed row before a wrong CRC", &stream, 22, none, none, true, status_write_failure},
        {"a failed row before a broken block", &broken_early, none, none, none, true, status_write_failure},
        {"a failed row before a chunk among them", &stream, none, 22, none, true, status_write_failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes& z = *c.stream;
        png_builder png;
        png.ihdr(size, size, 8, 0);
        for (size_t k = 0; k < c.end_at && k * piece < z.size(); k++) {
            if (k == c.text_at) png.chunk("tEXt", text_bytes("Title x"));
            const bytes one(z.begin() + long(k * piece), z.begin() + long(std::min(z.size(), (k + 1) * piece)));
            png.chunk("IDAT", one, k == c.wrong_crc_at ? 1 : 0);
        }
        png.iend();
        read_result in_place, piped;
        for (bool pipe : {false, true}) {
            read_result& result = pipe ? piped : in_place;
            scratch_directory dir;
            std::FILE* input = stream_of(png.file);  // made before the limit holds
            allow_row_pipe(pipe);
            testing::internal::CaptureStderr();
            {
                std::optional<file_size_limit> limit;
                if (c.failed_row) limit.emplace(4096);
                result.status = read_png(input, &result.image);
                release_reader(&result.image);
            }
            result.stderr_lines = split_text_lines(testing::internal::GetCapturedStderr());
            allow_row_pipe(true);
            std::fclose(input);
            forget_system_failure();
            for (const auto& entry : std::filesystem::directory_iterator("."))
                result.files[entry.path().filename().string()] = read_file(entry.path().string());
        }
        EXPECT_EQ(in_place.status, c.status);
        EXPECT_EQ(piped.status, in_place.status);
        EXPECT_EQ(piped.stderr_lines, in_place.stderr_lines);
        EXPECT_EQ(piped.names(), in_place.names());
        for (const std::string& name : in_place.names())
            EXPECT_TRUE(piped.file(name) == in_place.file(name)) << name;
        // The cases mean what they say: the CRC warning lies between
        // warnings of the rows, or is never reached after a failed row.
        const auto& lines = in_place.stderr_lines;
        const auto crc = std::find(lines.begin(), lines.end(), warning_lines({12})[0]);
        if (c.failed_row) {
            EXPECT_TRUE(crc == lines.end());
        } else if (c.wrong_crc_at < c.end_at) {
            ASSERT_TRUE(crc != lines.end());
            EXPECT_GT(crc - lines.begin(), 1);
            EXPECT_GT(lines.end() - crc, 2);
        }
    }
}

namespace {

// A take that fails on its first window, held inside it until the test
// lets it go (or two seconds pass, should the ring be smaller than the
// windows the test gives it).
std::atomic<bool> take_released;
std::atomic<int> held_take_state;

void held_failing_take(const uint8_t*, uint32_t)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!take_released && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held_take_state = status_write_failure;
}

int held_take_status() { return held_take_state; }

}  // namespace

// The pipe names the input piece of the first window whose take failed,
// also when the inflating thread has run slots ahead of the worker, every
// one of which then meets the failed take: the pipeline compares that piece
// with the one where the engine stopped, and a later one would let a broken
// block further on replace the failed row's status.
TEST(ImageData, RowPipeNamesTheFirstFailedPiece)
{
    take_released = false;
    held_take_state = status_ok;
    ASSERT_EQ(start_row_pipe(64, held_failing_take, held_take_status), status_ok);
    const bytes window(64, 0);
    // One window from each of pieces 3 to 14: three slots of four.
    for (uint64_t piece = 3; piece < 15; piece++) pipe_window(window.data(), 64, piece);
    take_released = true;
    stop_row_pipe();
    EXPECT_EQ(held_take_status(), status_write_failure);
    EXPECT_EQ(failed_piece(), 3u);
    release_row_pipe();
}

namespace {

// Random image data: random filter types (now and then one out of range)
// and random bytes, so that the padding bits of rows below 8 bits are
// random too, and the row above counts for every byte.
bytes random_image_data(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    bytes data(size);
    for (uint8_t& byte : data) byte = uint8_t(random());
    return data;
}

}  // namespace

// Rows longer than a segment are built a segment at a time, with the row
// above read back from its pass file: the files, lines and status must be
// those of rows held whole, for every layout, for rows that end at every
// place in a segment, for padding bits, streams that end inside a row
// (whose segments already went out), rows beyond the image, and a pass
// file cut short under the rows.
TEST(ImageData, RowsInSegmentsMatchRowsHeldWhole)
{
    struct image_case {
        std::string name;
        bytes png;
    };
    std::vector<image_case> cases;
    uint32_t seed = 7;
    for (const kind& k : every_kind) {
        for (int interlace = 0; interlace <= 1; interlace++) {
            for (uint32_t width : {3u, 17u, 61u, 200u}) {
                const std::string name = "type " + std::to_string(k.colour_type) + " depth " +
                                         std::to_string(k.bit_depth) + " interlace " + std::to_string(interlace) +
                                         " width " + std::to_string(width);
                raw_image image = random_image(width, 11, k.bit_depth, k.colour_type, interlace, seed++);
                const bytes data = filtered_image_data(image, cycle_filters);
                cases.push_back({name, png_of(image, zlib_compress(data))});
                // The same header over random bytes: as long, shorter by
                // part of a row, and longer by rows beyond the image.
                for (size_t size : {data.size(), data.size() * 2 / 3, data.size() + 3 * width + 5}) {
                    png_builder png;
                    png.ihdr(width, 11, k.bit_depth, k.colour_type, interlace);
                    if (k.colour_type == 3) png.chunk("PLTE", palette_chunk_data(1 << std::min(k.bit_depth, 8)));
                    png.idat(zlib_compress(random_image_data(size, seed++)), 0x7FFFFFFF).iend();
                    cases.push_back({name + " random " + std::to_string(size), png.file});
                }
            }
        }
    }
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result whole = read_in_scratch(c.png);
        for (uint32_t segment : {row_segment_least, 24u, 61u}) {
            SCOPED_TRACE(testing::Message() << "segment " << segment);
            row_segment_scope scope(segment);
            const read_result in_segments = read_in_scratch(c.png);
            EXPECT_EQ(in_segments.status, whole.status);
            EXPECT_EQ(in_segments.stderr_lines, whole.stderr_lines);
            ASSERT_EQ(in_segments.names(), whole.names());
            for (const std::string& name : whole.names())
                EXPECT_TRUE(in_segments.file(name) == whole.file(name)) << name;
        }
    }
}
