// Test fixtures built in code: PNG files chunk by chunk (with right or
// deliberately wrong CRCs), zlib streams from the system zlib, and the
// filtered rows of raw image data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Big-endian fields, the way PNG stores every number.
bytes be16(uint32_t value);
bytes be32(uint32_t value);
bytes text_bytes(const std::string& text);  // the characters, no terminator
bytes concat(std::initializer_list<bytes> parts);

// The PNG CRC of type letters and data, computed with the system zlib.
uint32_t png_crc(const std::string& type, const bytes& data);

// The 13 data bytes of an IHDR chunk (compression and filter method 0).
bytes ihdr_data(uint32_t width, uint32_t height, int bit_depth, int colour_type, int interlace = 0);

// A zlib stream of data from the system zlib; window_bits 8 to 15.
bytes zlib_compress(const bytes& data, int level = 6, int window_bits = 15);
// A zlib stream holding data in stored blocks only.
bytes zlib_stored(const bytes& data);

// Raw image data of rows that all use one filter type (0 to 4): each row is
// the filter byte followed by the row filtered against the previous row.
// rows: unfiltered row bytes; bytes_per_pixel: the filter distance.
bytes filter_rows(const std::vector<bytes>& rows, int filter, int bytes_per_pixel);

struct png_builder {
    bytes file;

    png_builder();  // starts with the PNG signature

    // A chunk: 4-byte length, type letters, data, CRC. crc_delta is added to
    // the right CRC, so any non-zero value makes it wrong.
    png_builder& chunk(const std::string& type, const bytes& data, uint32_t crc_delta = 0);
    png_builder& ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                      int interlace = 0);
    // The zlib stream split into IDAT chunks of at most piece bytes each.
    png_builder& idat(const bytes& zlib_stream, size_t piece = 0x7FFFFFFF);
    png_builder& iend();
    png_builder& raw(const bytes& data);  // bytes appended as they are
};

// A whole well-formed PNG: IHDR, one IDAT with the rows filtered by `filter`
// and compressed by zlib, IEND. rows are the unfiltered rows of the image
// (for an interlaced image, the caller passes the already-interlaced data
// through png_builder instead).
bytes simple_png(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                 const std::vector<bytes>& rows, int filter = 0);
