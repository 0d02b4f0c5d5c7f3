// The chunk walk: the signature, chunk headers, lengths and CRCs, data left
// by a handler, the end of the stream, and the CRC-32 itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "crc32.h"
#include "reader_harness.h"

namespace {

const bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bytes grey_ihdr()
{
    return chunk_bytes("IHDR", ihdr_data(2, 2, 8, 0));  // 8-bit grey
}

bytes iend() { return chunk_bytes("IEND", {}); }

// A chunk header whose length field says `length`, without data or CRC.
bytes header_only(uint32_t length, const std::string& type)
{
    return concat({be32(length), text_bytes(type)});
}

struct walk_case {
    const char* name;
    bytes file;
    int status;
    std::vector<int> warnings;
};

// Files without image data end at IEND with status 8 whatever the image
// decoding does, so they show every step of the walk before it.
TEST(ReadPng, WalkStatusesAndWarnings)
{
    const bytes ihdr = grey_ihdr();
    const bytes ihdr_14 = chunk_bytes("IHDR", concat({bytes(ihdr.begin() + 8, ihdr.end() - 4), {0}}));
    // The same 14 data bytes under the CRC of only the first 13.
    bytes ihdr_14_crc_of_13 = ihdr_14;
    std::copy(ihdr.end() - 4, ihdr.end(), ihdr_14_crc_of_13.end() - 4);
    bytes prefix(128, 0x89);

    const walk_case cases[] = {
        {"empty file", {}, 5, {}},
        {"seven bytes of the signature", bytes(signature.begin(), signature.end() - 1), 5, {}},
        {"one signature byte wrong", concat({{0x89, 'P', 'N', 'g', 13, 10, 26, 10}, ihdr, iend()}), 5, {}},
        {"no image data", concat({signature, ihdr, iend()}), 8, {}},
        {"signature behind a 128-byte prefix", concat({prefix, signature, ihdr, iend()}), 8, {}},
        {"signature behind a 127-byte prefix", concat({bytes(127, 0), signature, ihdr, iend()}), 5, {}},
        {"prefix of 128 bytes without a signature", concat({prefix, prefix, ihdr, iend()}), 5, {}},
        {"bad CRC: warned, chunk used", concat({signature, chunk_bytes("IHDR", bytes(ihdr.begin() + 8, ihdr.end() - 4), 1), iend()}), 8, {12}},
        {"IHDR of 14 bytes: 14th skipped, CRC over all 14", concat({signature, ihdr_14, iend()}), 8, {15}},
        {"IHDR of 14 bytes under the CRC of 13", concat({signature, ihdr_14_crc_of_13, iend()}), 8, {15, 12}},
        {"IEND with 4 data bytes", concat({signature, ihdr, chunk_bytes("IEND", {1, 2, 3, 4})}), 8, {15}},
        {"IEND with 4 data bytes under a wrong CRC", concat({signature, ihdr, chunk_bytes("IEND", {1, 2, 3, 4}, 1)}), 8, {15, 12}},
        {"first chunk not IHDR", concat({signature, chunk_bytes("gAMA", be32(45455)), ihdr, iend()}), 8, {14}},
        {"unknown critical chunk is passed over", concat({signature, ihdr, chunk_bytes("ABCD", {1, 2, 3}), iend()}), 8, {}},
        {"type with a digit", concat({signature, ihdr, chunk_bytes("IE1D", {}), iend()}), 5, {}},
        {"type with a space", concat({signature, ihdr, chunk_bytes("IEN ", {}), iend()}), 5, {}},
        {"type with a byte beyond ASCII", concat({signature, ihdr, header_only(0, "IEN\xC4")}), 5, {}},
        {"first chunk type not letters", concat({signature, header_only(13, "1HDR")}), 5, {}},
        {"cut inside a chunk header", concat({signature, ihdr, {0, 0, 0}}), 3, {}},
        // A skip that meets the end leaves data unread, which the walk reports
        // before the missing CRC ends it.
        {"cut inside skipped chunk data", concat({signature, ihdr, header_only(10, "bKGD"), {1, 2, 3}}), 3, {15}},
        {"cut inside IHDR data", concat({signature, bytes(ihdr.begin(), ihdr.begin() + 15)}), 3, {}},
        {"cut before a CRC", concat({signature, bytes(ihdr.begin(), ihdr.end() - 4)}), 3, {}},
        {"cut inside a CRC", concat({signature, bytes(ihdr.begin(), ihdr.end() - 1)}), 3, {}},
        {"no IEND", concat({signature, ihdr}), 3, {}},
        {"length above 2^31 - 1 runs into the end", concat({signature, ihdr, header_only(0x80000000u, "ABCD"), bytes(100, 0)}), 3, {14, 15}},
        {"length of all ones runs into the end", concat({signature, ihdr, header_only(0xFFFFFFFFu, "zzzZ"), bytes(100, 0)}), 3, {14, 15}},
        {"a decoder's status is passed up", concat({signature, chunk_bytes("IHDR", bytes(12, 0)), iend()}), 5, {}},
        {"a decoder's warnings come in chunk order", concat({signature, ihdr, chunk_bytes("pHYs", concat({be32(1), be32(1), {7}})), chunk_bytes("oFFs", concat({be32(1), be32(1), {9}}), 1), iend()}), 8, {23, 23, 12}},
    };
    scratch_directory scratch;
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image;
        read_outcome r = read_png_bytes(c.file, image);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
        EXPECT_EQ(chunk_buffer, nullptr);
    }
}

// The record starts cleared, and the walk fills it chunk by chunk: fields of
// chunks that aren't there stay 0.
TEST(ReadPng, RecordIsClearedThenFilled)
{
    scratch_directory scratch;
    image_info image;
    std::memset(&image, 0xA5, sizeof image);
    bytes file = concat({signature,
                         // 16-bit truecolour with alpha, Adam7
                         chunk_bytes("IHDR", ihdr_data(300, 200, 16, 6, 1)),
                         chunk_bytes("gAMA", be32(50000)),
                         iend()});
    read_outcome r = read_png_bytes(file, image);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(image.width, 300u);
    EXPECT_EQ(image.height, 200u);
    EXPECT_EQ(image.bit_depth, 16);
    EXPECT_EQ(image.channels, 4);
    EXPECT_EQ(image.is_color, 1);
    EXPECT_EQ(image.has_alpha, 1);
    EXPECT_EQ(image.interlace, 1);
    EXPECT_DOUBLE_EQ(image.gamma, 0.5);

    // Zero the fields just checked; everything else must be zero already.
    image.width = image.height = 0;
    image.bit_depth = image.channels = image.is_color = image.has_alpha = image.interlace = 0;
    image.gamma = 0;
    image_info zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&image, &zero, sizeof image), 0);
}

// A second IHDR is decoded again; a failing decoder keeps the fields it set.
TEST(ReadPng, LaterChunksOverwriteAndFailuresKeepFields)
{
    scratch_directory scratch;
    auto ihdr = [](uint32_t width, int compression) {
        return chunk_bytes("IHDR", concat({be32(width),            // width
                                           be32(1),                // height
                                           {8},                    // bit depth
                                           {2},                    // colour type: truecolour
                                           {uint8_t(compression)}, // compression method
                                           {0},                    // filter method
                                           {0}}));                 // interlace method
    };
    image_info image;
    read_outcome r = read_png_bytes(concat({signature, ihdr(5, 0), ihdr(9, 0), iend()}), image);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(image.width, 9u);

    r = read_png_bytes(concat({signature, ihdr(5, 0), ihdr(7, 1), iend()}), image);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(image.width, 7u);
    EXPECT_EQ(image.channels, 3);  // from the first IHDR
}

// Long chunks go through the 8192-byte buffer in pieces, each counted into
// the CRC once.
TEST(ReadPng, LongChunksAreSkippedInPiecesUnderTheirCrc)
{
    scratch_directory scratch;
    bytes big(3 * 8192 + 17);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31 + 7);
    struct {
        const char* name;
        bytes chunk;
        std::vector<int> warnings;
    } cases[] = {
        {"skipped chunk", chunk_bytes("hIST", big), {}},
        {"skipped chunk, wrong CRC", chunk_bytes("hIST", big, 0x100), {12}},
        {"decoder leaves most of it", chunk_bytes("gAMA", big), {15}},
        {"decoder leaves most of it, wrong CRC", chunk_bytes("gAMA", big, 0x100), {15, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image;
        read_outcome r = read_png_bytes(concat({signature, grey_ihdr(), c.chunk, iend()}), image);
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
    }
}

TEST(Crc32, MatchesZlibAcrossPieces)
{
    // The table may be built by hand before the first CRC.
    build_crc_table(crc_table);
    bytes data(70000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 2654435761u) >> 13);
    // Lengths around the eight-byte steps, from aligned and unaligned starts.
    for (size_t start : {size_t(0), size_t(3)})
    for (size_t length : {size_t(0), size_t(1), size_t(4), size_t(7), size_t(8), size_t(9),
                          size_t(17), size_t(63), size_t(64), size_t(65), size_t(80), size_t(127),
                          size_t(255), size_t(8192), size_t(69990)}) {
        SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
        const uint8_t* at = data.data() + start;
        uint32_t expected = uint32_t(crc32(0, at, uInt(length)));
        EXPECT_EQ(~crc32_accumulate(0xFFFFFFFFu, at, uint32_t(length)), expected);
        // Split anywhere, the running register carries on.
        size_t half = length / 3;
        uint32_t crc = crc32_accumulate(0xFFFFFFFFu, at, uint32_t(half));
        crc = crc32_accumulate(crc, at + half, uint32_t(length - half));
        EXPECT_EQ(~crc, expected);
    }
    EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

}  // namespace
