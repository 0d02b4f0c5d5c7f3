/*
 * Assembles PNG files in memory, from single number fields up to whole images. Every chunk passes
 * through png_builder::chunk, which frames the data with length and CRC and appends it to the
 * shared member file; raw appends bytes without a frame. Chunks land in the order of the calls,
 * and nothing checks that this order or the field values make a valid PNG. simple_png shows the
 * full path: rows are filtered, compressed, then wrapped in chunks.
 */
#include "png_builder.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

bytes be16(uint32_t value)
{
    return {uint8_t(value >> 8), uint8_t(value)};
}

bytes be32(uint32_t value)
{
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

bytes text_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

uint32_t png_crc(const std::string& type, const bytes& data)
{
    // The CRC covers the type letters and the data but not the length field.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), uInt(type.size()));
    // An empty vector may hand out a null pointer, for which crc32 returns its start value and so
    // would lose the CRC of the type letters. IEND takes this path.
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    return uint32_t(crc);
}

bytes zlib_compress(const bytes& data, int level, int window_bits)
{
    // Zeroed allocator fields make zlib use its own default allocation.
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound covers the worst case, so one deflate call with Z_FINISH can take all input and
    // end the stream.
    bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bytes zlib_stored(const bytes& data)
{
    // The two bytes read as one big-endian number must be a multiple of 31: 0x7801 is 30721, or 31
    // * 991.
    bytes out = {0x78, 0x01};  // CMF: deflate, 32K window; FLG: check bits, no dictionary
    size_t at = 0;
    // Runs at least once, so empty data still gets its final, empty block.
    do {
        // LEN has 16 bits, so 70000 bytes are split into blocks of 65535 and 4465.
        size_t n = std::min<size_t>(65535, data.size() - at);
        bool final = at + n == data.size();
        out.push_back(final ? 1 : 0);  // BFINAL, BTYPE 00
        out.push_back(uint8_t(n));     // LEN
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(~n));    // NLEN
        out.push_back(uint8_t(~n >> 8));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
        at += n;
    } while (at < data.size());
    // The checksum is taken over the uncompressed data and, unlike LEN, stored high byte first.
    uint32_t adler = uint32_t(adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size())));
    bytes trailer = be32(adler);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

static uint8_t paeth(int a, int b, int c)
{
    // Plain int, as the estimate can run from -255 to 510. For a = 10, b = 20, c = 15 it is 15 and
    // c wins. The order of the tests settles ties: a before b before c.
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    if (pb <= pc) return uint8_t(b);
    return uint8_t(c);
}

bytes filter_rows(const std::vector<bytes>& rows, int filter, int bytes_per_pixel)
{
    bytes out;
    bytes previous;
    for (const bytes& row : rows) {
        // The first row is predicted from zeros, and so is a later row whose length differs from
        // the one before it.
        if (previous.size() != row.size()) previous.assign(row.size(), 0);
        out.push_back(uint8_t(filter));
        for (size_t i = 0; i < row.size(); i++) {
            // Neighbours are the unfiltered bytes, since a decoder has already restored them when
            // it needs them. Left of the first pixel they count as 0.
            int a = i >= size_t(bytes_per_pixel) ? row[i - bytes_per_pixel] : 0;
            int b = previous[i];
            int c = i >= size_t(bytes_per_pixel) ? previous[i - bytes_per_pixel] : 0;
            int predictor = 0;
            switch (filter) {
            case 1: predictor = a; break;
            case 2: predictor = b; break;
            case 3: predictor = (a + b) / 2; break;
            case 4: predictor = paeth(a, b, c); break;
            default: break;
            }
            // The difference wraps modulo 256: 5 minus a predictor of 10 is stored as 251. A
            // filter outside 1 to 4 leaves the bytes unchanged.
            out.push_back(uint8_t(row[i] - predictor));
        }
        previous = row;
    }
    return out;
}

png_builder::png_builder() : file{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A} {}

png_builder& png_builder::chunk(const std::string& type, const bytes& data, uint32_t crc_delta)
{
    // Counts the data alone, without type letters and CRC.
    bytes length = be32(uint32_t(data.size()));
    file.insert(file.end(), length.begin(), length.end());
    file.insert(file.end(), type.begin(), type.end());
    file.insert(file.end(), data.begin(), data.end());
    bytes crc = be32(png_crc(type, data) + crc_delta);
    file.insert(file.end(), crc.begin(), crc.end());
    return *this;
}

bytes ihdr_data(uint32_t width, uint32_t height, int bit_depth, int colour_type, int interlace)
{
    return concat({be32(width),                   // width
                   be32(height),                  // height
                   {uint8_t(bit_depth)},          // bit depth
                   {uint8_t(colour_type)},        // colour type
                   {0},                           // compression method
                   {0},                           // filter method
                   {uint8_t(interlace)}});        // interlace method
}

png_builder& png_builder::ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                               int interlace)
{
    return chunk("IHDR", ihdr_data(width, height, bit_depth, colour_type, interlace));
}

png_builder& png_builder::idat(const bytes& zlib_stream, size_t piece)
{
    size_t at = 0;
    // An empty stream still yields one empty IDAT. Ten bytes with piece 4 give chunks of 4, 4 and
    // 2; piece must be at least 1 for the loop to advance.
    do {
        size_t n = std::min(piece, zlib_stream.size() - at);
        chunk("IDAT", bytes(zlib_stream.begin() + long(at), zlib_stream.begin() + long(at + n)));
        at += n;
    } while (at < zlib_stream.size());
    return *this;
}

png_builder& png_builder::iend()
{
    return chunk("IEND", {});
}

png_builder& png_builder::raw(const bytes& data)
{
    file.insert(file.end(), data.begin(), data.end());
    return *this;
}

bytes simple_png(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                 const std::vector<bytes>& rows, int filter)
{
    // Indexed by colour type, which must lie in 0 to 6; PNG does not define 1 and 5.
    static const int channels_of_type[7] = {1, 0, 3, 1, 2, 0, 4};
    int channels = channels_of_type[colour_type];
    // Below depth 8 the division gives 0, and the filter distance is then one byte. RGB at depth
    // 16 gives 2 * 3 = 6.
    int bytes_per_pixel = std::max(1, bit_depth / 8 * channels);
    bytes data = filter_rows(rows, filter, bytes_per_pixel);
    return png_builder().ihdr(width, height, bit_depth, colour_type).idat(zlib_compress(data)).iend().file;
}
