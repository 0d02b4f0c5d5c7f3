// tiff: the TIFF writer. See tiff.h for the contract.
//
// File layout, in the order the bytes are written: the 8-byte header; the
// out-of-line values of the structure tags (BitsPerSample, ColorMap); the
// strip byte counts and offsets; the strips; the out-of-line values of the
// descriptive tags; the extra chunks; the directory. Every out-of-line
// value, every strip and the directory start at an even offset.
#include "tiff.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tempfile.h"

#define check(condition) GORV_CHECK("tiff", condition)

// Writer state, one set per TIFF file.
static std::FILE* tiff_output;                       // the TIFF file being written
static image_info* tiff_image;                       // the record being written
static uint8_t* work_buffer;                         // header, values, copied data
static uint16_t order_mark;                          // 0x4949 once the probe passed
static uint32_t running_offset;                      // file offset of the next byte
static int32_t entry_count;                          // entries held, 0 to 40
static tiff_entry tiff_directory[tiff_max_entries];  // entries, sorted by tag

// Tags of the entries this writer adds.
enum : uint16_t {
    tag_image_width = 256,
    tag_image_length = 257,
    tag_bits_per_sample = 258,
    tag_compression = 259,
    tag_photometric = 262,
    tag_image_description = 270,
    tag_model = 272,
    tag_strip_offsets = 273,
    tag_samples_per_pixel = 277,
    tag_rows_per_strip = 278,
    tag_strip_byte_counts = 279,
    tag_x_resolution = 282,
    tag_y_resolution = 283,
    tag_planar_configuration = 284,
    tag_x_position = 286,
    tag_y_position = 287,
    tag_resolution_unit = 296,
    tag_transfer_function = 301,
    tag_software = 305,
    tag_date_time = 306,
    tag_artist = 315,
    tag_white_point = 318,
    tag_primary_chromaticities = 319,
    tag_color_map = 320,
    tag_extra_samples = 338,
    tag_copyright = 33432,
    tag_icc_profile = 34675,
    tag_extra_chunks = 34865,
};

// The text slots of the record, Author to Title, and the tag each becomes.
static const uint16_t text_tags[5] = {tag_artist, tag_copyright, tag_software, tag_model,
                                      tag_image_description};

// Bytes per value of the TIFF field types 1 to 12.
static const uint8_t type_sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// Numbers go into the file in host order, which the probe has found to be
// the file's little-endian order; memcpy keeps unaligned stores defined.
static void put16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }
static void put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// ---------------------------------------------------------------------------
// File and directory

uint16_t host_byte_order()
{
    const uint32_t probe = 0x01020304;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    // A big-endian host would need "MM" files, which this writer never makes.
    check(first != 1);
    if (first != 4) return status_byte_order;

    // Two self-checks, so that a host with an odd memory model is refused
    // before a single byte is written in the wrong order.
    uint32_t back;
    std::memcpy(&back, &probe, 4);
    if (back != 0x01020304) return status_byte_order;
    const uint8_t little_endian[4] = {4, 3, 2, 1};
    uint32_t assembled;
    std::memcpy(&assembled, little_endian, 4);
    if (assembled != 0x01020304) return status_byte_order;

    const uint16_t mark = tiff_order_intel;
    check(mark == tiff_order_intel || mark == tiff_order_motorola);
    return mark;
}

int start_tiff_file(std::FILE* output, image_info* image)
{
    check(output != nullptr && image != nullptr);
    // A buffer left behind by an earlier failed run of this process.
    release_tiff_writer();
    work_buffer = static_cast<uint8_t*>(std::malloc(tiff_work_buffer_size));
    if (work_buffer == nullptr) return status_no_memory;
    tiff_output = output;
    tiff_image = image;

    const uint16_t mark = host_byte_order();
    if (mark == status_byte_order) return status_byte_order;
    order_mark = mark;

    // Header: order mark, 42, and the directory offset patched at the end.
    put16(work_buffer + 0, order_mark);
    put16(work_buffer + 2, 42);
    put32(work_buffer + 4, 0);
    if (std::fwrite(work_buffer, 1, 8, tiff_output) != 8) return status_write_failure;

    running_offset = 8;
    entry_count = 0;
    std::memset(tiff_directory, 0, sizeof tiff_directory);
    return status_ok;
}

int insert_entry_slot(uint16_t tag)
{
    check(entry_count >= 0 && entry_count < tiff_max_entries);
    // An equal tag goes after the one present, so insertion order breaks ties.
    int slot = 0;
    while (slot < entry_count && tiff_directory[slot].tag <= tag) slot++;
    std::memmove(&tiff_directory[slot + 1], &tiff_directory[slot],
                 size_t(entry_count - slot) * sizeof(tiff_entry));
    entry_count++;
    tiff_directory[slot] = tiff_entry{};
    tiff_directory[slot].tag = tag;
    return slot;
}

int add_entry(uint16_t tag, int type, uint32_t count, const void* value)
{
    check(entry_count >= 0 && entry_count < tiff_max_entries);
    check(type >= 1 && type <= 12);
    check(value != nullptr);
    check(tiff_output != nullptr);
    const uint64_t size = uint64_t(count) * type_sizes[type];
    check(size <= 0xFFFFFFFFu);

    tiff_entry& entry = tiff_directory[insert_entry_slot(tag)];
    entry.type = uint16_t(type);
    entry.count = count;
    if (size <= 4) {
        std::memcpy(entry.value, value, size_t(size));
        return status_ok;
    }
    // Written at once so that nothing but the directory is held; a short
    // write shows up in the position check of write_directory.
    pad_output(2);
    put32(entry.value, running_offset);
    std::fwrite(value, 1, size_t(size), tiff_output);
    running_offset += uint32_t(size);
    return status_ok;
}

void pad_output(int n)
{
    check(n >= 1 && n <= 16);
    check(tiff_output != nullptr);
    while (running_offset % uint32_t(n) != 0) {
        std::fputc(0, tiff_output);
        running_offset++;
    }
}

int write_directory()
{
    check(work_buffer != nullptr && tiff_output != nullptr);
    check(entry_count >= 0 && entry_count <= tiff_max_entries);
    pad_output(2);

    // Every write since the header advanced running_offset by what it asked
    // for; a stream that disagrees lost bytes somewhere.
    const long position = std::ftell(tiff_output);
    int status = (position < 0 || uint64_t(position) != running_offset) ? status_write_failure
                                                                         : status_ok;

    put16(work_buffer, uint16_t(entry_count));
    std::fwrite(work_buffer, 1, 2, tiff_output);
    std::fwrite(tiff_directory, sizeof(tiff_entry), size_t(entry_count), tiff_output);
    put32(work_buffer, 0);  // no next directory
    std::fwrite(work_buffer, 1, 4, tiff_output);

    put32(work_buffer, running_offset);
    if (std::fseek(tiff_output, 4, SEEK_SET) != 0) status = status_write_failure;
    std::fwrite(work_buffer, 1, 4, tiff_output);
    // The last bytes sit in the stream's buffer; a flush that fails here
    // would otherwise leave a truncated file behind a success.
    if (std::fflush(tiff_output) != 0) status = status_write_failure;
    return status;
}

// ---------------------------------------------------------------------------
// Structure tags and strips

static void add_short(uint16_t tag, uint16_t value)
{
    put16(work_buffer, value);
    add_entry(tag, tiff_short, 1, work_buffer);
}

static void add_long(uint16_t tag, uint32_t value)
{
    put32(work_buffer, value);
    add_entry(tag, tiff_long, 1, work_buffer);
}

static void add_rational(uint16_t tag, uint32_t numerator, uint32_t denominator)
{
    put32(work_buffer + 0, numerator);
    put32(work_buffer + 4, denominator);
    add_entry(tag, tiff_rational, 1, work_buffer);
}

static bool valid_bit_depth(int32_t depth)
{
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
}

// Room for a table of size bytes: the work buffer when it fits, else a block
// of its own (returned in own, for the caller to release), or null.
static uint8_t* table_space(uint32_t size, uint8_t** own)
{
    *own = nullptr;
    if (size <= tiff_work_buffer_size) return work_buffer;
    *own = static_cast<uint8_t*>(std::malloc(size));
    return *own;
}

int write_structure_tags()
{
    check(work_buffer != nullptr && tiff_image != nullptr);
    const image_info* image = tiff_image;
    check(image->channels >= 1 && image->channels <= 4);
    check(valid_bit_depth(image->bit_depth));

    add_long(tag_image_width, image->width);
    add_long(tag_image_length, image->height);
    add_short(tag_photometric, image->is_palette ? 3 : image->is_color ? 2 : 1);
    add_short(tag_compression, 1);
    add_short(tag_planar_configuration, 1);
    for (int32_t c = 0; c < image->channels; c++)
        put16(work_buffer + 2 * c, uint16_t(image->bit_depth));
    add_entry(tag_bits_per_sample, tiff_short, uint32_t(image->channels), work_buffer);
    add_short(tag_samples_per_pixel, uint16_t(image->channels));

    if (image->is_palette) {
        check(image->palette_count >= 0 && image->palette_count <= 256);
        // Three blocks of n values, red then green then blue. A 16-bit
        // palette image needs 3 x 65536 of them, more than the work buffer.
        const uint32_t n = 1u << image->bit_depth;
        const uint32_t size = 6 * n;
        uint8_t* own = nullptr;
        uint8_t* map = table_space(size, &own);
        if (map == nullptr) return status_no_memory;
        std::memset(map, 0, size);
        // A palette longer than the indexes can reach gives its first n.
        const uint32_t used = uint32_t(image->palette_count) < n ? uint32_t(image->palette_count) : n;
        for (uint32_t j = 0; j < used; j++) {
            put16(map + 2 * j, uint16_t(image->palette[j][0] * 257));
            put16(map + 2 * (n + j), uint16_t(image->palette[j][1] * 257));
            put16(map + 2 * (2 * n + j), uint16_t(image->palette[j][2] * 257));
        }
        add_entry(tag_color_map, tiff_short, 3 * n, map);
        std::free(own);
    }
    if (image->has_alpha) add_short(tag_extra_samples, 2);  // unassociated alpha
    return status_ok;
}

// Bytes of one packed TIFF row; 64 bits, so that rows too long for a TIFF
// are seen as such instead of wrapping.
static uint64_t packed_row_bytes(const image_info* image)
{
    if (image->bit_depth >= 8)
        return uint64_t(image->width) * uint32_t(image->channels) * uint32_t(image->bit_depth / 8);
    return (uint64_t(image->width) * uint32_t(image->bit_depth) + 7) / 8;
}

// The next total bytes of the image work file into the output, as the
// strips of 8-bit rows; bytes past the file's end are 0xFF, which is what
// fills the rows that the file does not hold. Blocks larger than the
// streams' buffers skip a copy through them.
static int copy_strip_bytes(std::FILE* data, uint64_t total)
{
    constexpr size_t block_size = size_t(1) << 18;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(block_size));
    if (block == nullptr) return status_no_memory;
    int status = status_ok;
    for (uint64_t left = total; left > 0 && status == status_ok;) {
        const size_t n = left < block_size ? size_t(left) : block_size;
        read_work_bytes(data, block, n);
        if (std::fwrite(block, 1, n, tiff_output) != n) status = status_write_failure;
        running_offset += uint32_t(n);
        left -= n;
    }
    std::free(block);
    return status;
}

// Packs one row of work-file samples (one byte each) in place into TIFF
// bits, the first pixel in the most significant bits. Returns the bytes made.
// Byte k is stored after its samples, k x per_byte onwards, have been read,
// so the packing never overwrites a sample it still needs.
template <int depth>
static uint32_t pack_low_depth_row(uint8_t* row, uint32_t width)
{
    constexpr uint32_t per_byte = 8 / depth;
    constexpr uint8_t top_bits = uint8_t(0xFF00u >> depth);  // a sample's value
    const uint32_t whole = width / per_byte;
    for (uint32_t k = 0; k < whole; k++) {
        const uint8_t* samples = row + k * per_byte;
        uint8_t packed;
        if constexpr (depth == 1) {
            // The top bit of each of eight bytes, gathered by one multiply:
            // the partial products of the wanted bits meet in the top byte,
            // the others fall below it without a carry.
            uint64_t x;
            std::memcpy(&x, samples, 8);
            x = (x >> 7) & 0x0101010101010101u;
            if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
            packed = uint8_t((x * 0x8040201008040201u) >> 56);
        } else if constexpr (depth == 2) {
            uint32_t x;
            std::memcpy(&x, samples, 4);
            x = (x >> 6) & 0x03030303u;
            if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
            packed = uint8_t((uint64_t(x) * 0x40100401u) >> 24);
        } else {
            packed = uint8_t((samples[0] & 0xF0) | (samples[1] >> 4));
        }
        row[k] = packed;
    }
    const uint32_t left = width - whole * per_byte;
    if (left == 0) return whole;
    // The last byte's bits beyond the last pixel stay 0.
    const uint8_t* samples = row + whole * per_byte;
    uint8_t packed = 0;
    for (uint32_t j = 0; j < left; j++) packed |= uint8_t((samples[j] & top_bits) >> (j * depth));
    row[whole] = packed;
    return whole + 1;
}

int write_strips()
{
    check(work_buffer != nullptr && tiff_image != nullptr && tiff_output != nullptr);
    const image_info* image = tiff_image;
    check(valid_bit_depth(image->bit_depth));
    check(image->bit_depth >= 8 || image->channels == 1);
    check(image->channels >= 1 && image->channels <= 4);
    check(image->width != 0 && image->height != 0);

    const uint64_t row_bytes = packed_row_bytes(image);
    if (row_bytes > 0xFFFFFFFFu) return status_write_failure;  // no TIFF holds such a row
    const uint32_t R = uint32_t(row_bytes);

    // Strips of about 8192 bytes, unless their count would not fit the
    // work buffer as one LONG array: then r doubles until it does.
    uint64_t r = R > 4096 ? 1 : 8192 / R;
    check(r != 0);
    uint64_t B, N;
    do {
        B = R * r;
        N = (uint64_t(image->height) + r - 1) / r;
        r *= 2;
    } while (4 * N > tiff_work_buffer_size);
    r /= 2;
    const uint64_t P = B + (B & 1);  // one strip's start to the next

    // Where the strips will end: a classic TIFF addresses 32 bits only.
    uint64_t strips_start = running_offset + (running_offset & 1);
    if (N >= 2) {
        strips_start += 4 * N;  // the byte counts
        strips_start += 4 * N;  // the offsets, both even-sized
    }
    const uint64_t last_strip = N == 1 ? uint64_t(R) * image->height : B;
    if (strips_start + (N - 1) * P + last_strip > 0xFFFFFFFFu) return status_write_failure;

    add_long(tag_rows_per_strip, uint32_t(r));
    for (uint64_t i = 0; i < N; i++) put32(work_buffer + 4 * i, uint32_t(last_strip));
    add_entry(tag_strip_byte_counts, tiff_long, uint32_t(N), work_buffer);
    pad_output(2);
    // With two or more strips the offsets array itself comes first.
    const uint64_t S = running_offset + (N >= 2 ? 4 * N : 0);
    for (uint64_t i = 0; i < N; i++) put32(work_buffer + 4 * i, uint32_t(S + i * P));
    add_entry(tag_strip_offsets, tiff_long, uint32_t(N), work_buffer);

    check(image->data_file != nullptr);
    std::FILE* data;
    int status = open_work_file(image->data_file, &data);
    if (status != status_ok) return status;
    // A single strip holds the image's rows; with more, every strip is read
    // as r whole rows.
    const uint64_t rows_read = N == 1 ? uint64_t(image->height) : N * r;
    const uint32_t sample_bytes = image->bit_depth == 16 ? 2 : 1;
    const uint64_t source_bytes = uint64_t(image->width) * uint32_t(image->channels) * sample_bytes;
    status = check_filler(data, rows_read * source_bytes);
    if (status != status_ok) {
        close_work_file(data);
        return status;
    }

    // 8-bit rows go out as they stand; where no pad byte falls between
    // strips, the strips are one run of the work file's bytes, which moves
    // in large blocks past both streams' buffers.
    if (image->bit_depth == 8 && (N == 1 || (B & 1) == 0)) {
        pad_output(2);
        status = copy_strip_bytes(data, rows_read * R);
        close_work_file(data);
        return status;
    }

    // One buffer holds a row of the work file, which is never shorter than
    // the packed row: the packing and the byte swap work in place.
    uint8_t* row = static_cast<uint8_t*>(std::malloc(size_t(source_bytes)));
    if (row == nullptr) {
        close_work_file(data);
        return status_no_memory;
    }

    for (uint64_t strip = 0; strip < N; strip++) {
        pad_output(2);
        // A single strip holds the image's rows; with more, every strip
        // holds r rows and those past the last image row are filler rows.
        for (uint64_t k = 0; k < r && k < image->height; k++) {
            read_work_bytes(data, row, size_t(source_bytes));
            uint32_t built;
            if (image->bit_depth == 8) {
                built = uint32_t(source_bytes);
            } else if (image->bit_depth == 16) {
                // High byte first in the work file, host order in the TIFF.
                for (uint64_t i = 0; i < source_bytes; i += 2) {
                    uint16_t sample;
                    std::memcpy(&sample, row + i, 2);
                    sample = uint16_t(sample << 8 | sample >> 8);
                    std::memcpy(row + i, &sample, 2);
                }
                built = uint32_t(source_bytes);
            } else {
                built = image->bit_depth == 1   ? pack_low_depth_row<1>(row, image->width)
                        : image->bit_depth == 2 ? pack_low_depth_row<2>(row, image->width)
                                                : pack_low_depth_row<4>(row, image->width);
            }
            check(built == R);
            if (std::fwrite(row, 1, R, tiff_output) != R) {
                close_work_file(data);
                std::free(row);
                return status_write_failure;
            }
            running_offset += R;
        }
    }
    close_work_file(data);
    std::free(row);
    return status_ok;
}

// ---------------------------------------------------------------------------
// Descriptive tags and extra chunks

// An entry whose value is the first count values of a work file: read into
// the entry when they fit, else copied in blocks through the work buffer,
// so that no value is held whole whatever its length. The file is first
// made sure to hold the value (3 when it cannot be read or is shorter), so
// no entry claims bytes the file lacks; 4 when the value would take the
// file beyond the reach of its 32-bit offsets.
static int add_file_entry(uint16_t tag, int type, uint64_t count, const char* name)
{
    check(type >= 1 && type <= 12);
    check(name != nullptr && work_buffer != nullptr && tiff_output != nullptr);
    const uint64_t size = count * type_sizes[type];
    if (uint64_t(running_offset) + 1 + size > 0xFFFFFFFFu) return status_write_failure;

    std::FILE* file;
    const int status = open_work_file(name, &file);
    if (status != status_ok) return status;
    const long held = work_file_size(file);
    if (held < 0 || uint64_t(held) < size) {
        close_work_file(file);
        return status_read_failure;
    }
    if (size <= 4) {
        // A value that fits is held in the entry, as add_entry keeps it.
        read_work_bytes(file, work_buffer, size_t(size));
        close_work_file(file);
        return add_entry(tag, type, uint32_t(count), work_buffer);
    }
    tiff_entry& entry = tiff_directory[insert_entry_slot(tag)];
    entry.type = uint16_t(type);
    entry.count = uint32_t(count);
    pad_output(2);
    put32(entry.value, running_offset);
    // A short write shows up in the position check of write_directory.
    for (uint64_t left = size; left > 0;) {
        const size_t n = left < tiff_work_buffer_size ? size_t(left) : tiff_work_buffer_size;
        read_work_bytes(file, work_buffer, n);
        std::fwrite(work_buffer, 1, n, tiff_output);
        running_offset += uint32_t(n);
        left -= n;
    }
    close_work_file(file);
    return status_ok;
}

// The oFFs position in micrometres, or false when it has none that a
// RATIONAL can carry: negative offsets (PNG stores them signed), an unknown
// unit, a product beyond 32 bits or a density that divides to 0.
static bool position_in_micrometres(const image_info* image, uint32_t* x, uint32_t* y)
{
    if (int32_t(image->x_offset) < 0 || int32_t(image->y_offset) < 0) return false;
    if (image->offset_unit == 1) {
        *x = image->x_offset;
        *y = image->y_offset;
        return true;
    }
    if (image->offset_unit != 0) return false;

    if (image->pixel_unit != 1) {
        // No density in metres: pixels at 72 per inch, 3175/9 um each.
        const uint64_t wide_x = uint64_t(image->x_offset) * 3175 / 9;
        const uint64_t wide_y = uint64_t(image->y_offset) * 3175 / 9;
        if (wide_x > 0xFFFFFFFFu || wide_y > 0xFFFFFFFFu) return false;
        *x = uint32_t(wide_x);
        *y = uint32_t(wide_y);
        return true;
    }

    // The scale g keeps (1000000 / g) x offset within 32 bits: the larger
    // offset is below 2001 g once halved to 2000 or less.
    uint32_t m = image->x_offset > image->y_offset ? image->x_offset : image->y_offset;
    uint32_t g = 1;
    while (m > 2000) {
        g *= 2;
        m /= 2;
    }
    const uint32_t x_density = image->x_pixels_per_unit / g;
    const uint32_t y_density = image->y_pixels_per_unit / g;
    if (x_density == 0 || y_density == 0) return false;
    *x = (1000000 / g) * image->x_offset / x_density;
    *y = (1000000 / g) * image->y_offset / y_density;
    return true;
}

int write_descriptive_tags()
{
    check(work_buffer != nullptr && tiff_image != nullptr);
    const image_info* image = tiff_image;

    // The ResolutionUnit once one is written; 0 while none is.
    int unit = 0;
    if (image->x_pixels_per_unit != 0) {
        // Only a density per metre has an absolute unit; an unknown unit
        // byte is read like 0, as an aspect ratio.
        unit = image->pixel_unit == 1 ? 3 : 1;
        add_short(tag_resolution_unit, uint16_t(unit));
        add_rational(tag_x_resolution, image->x_pixels_per_unit, 100);
        add_rational(tag_y_resolution, image->y_pixels_per_unit, 100);
    }

    uint32_t x_micrometres, y_micrometres;
    if (image->x_offset != 0 && unit != 1 &&
        position_in_micrometres(image, &x_micrometres, &y_micrometres)) {
        if (unit == 0) {
            unit = 3;
            add_short(tag_resolution_unit, uint16_t(unit));
        }
        add_rational(tag_x_position, x_micrometres, 10000);
        add_rational(tag_y_position, y_micrometres, 10000);
    }

    if (image->chromaticity[0] != 0) {
        for (int i = 0; i < 8; i++) {
            put32(work_buffer + 8 * i, image->chromaticity[i]);
            put32(work_buffer + 8 * i + 4, 100000);
        }
        add_entry(tag_white_point, tiff_rational, 2, work_buffer);
        add_entry(tag_primary_chromaticities, tiff_rational, 6, work_buffer + 16);
    }

    for (int i = 0; i < 5; i++) {
        if (image->text_file[i] == nullptr) continue;
        // The file holds the text and its terminator.
        const int status = add_file_entry(text_tags[i], tiff_ascii, image->text_length[i], image->text_file[i]);
        if (status != status_ok) return status;
    }
    if (image->date_time[0] != '\0') {
        check(std::strlen(image->date_time) == 19);
        add_entry(tag_date_time, tiff_ascii, 20, image->date_time);
    }

    if (image->gamma != 0.0) {
        check(valid_bit_depth(image->bit_depth));
        // One value per sample value; 16-bit images need 65536 of them,
        // more than the work buffer holds.
        const uint32_t n = 1u << image->bit_depth;
        const uint32_t size = 2 * n;
        uint8_t* own = nullptr;
        uint8_t* table = table_space(size, &own);
        if (table == nullptr) return status_no_memory;
        const double exponent = 1.0 / image->gamma;
        put16(table, 0);
        for (uint32_t i = 1; i < n; i++) {
            double value = std::floor(65535.0 * std::pow(double(i) / double(n - 1), exponent) + 0.5);
            // A power of at most 1 keeps it in range; NaN is turned away too.
            if (!(value <= 65535.0)) value = 65535.0;
            if (value < 0.0) value = 0.0;
            put16(table + 2 * i, uint16_t(value));
        }
        add_entry(tag_transfer_function, tiff_short, n, table);
        std::free(own);
    }

    if (image->profile_file != nullptr)
        return add_file_entry(tag_icc_profile, tiff_undefined, image->profile_length, image->profile_file);
    return status_ok;
}

int write_extra_chunks()
{
    check(work_buffer != nullptr && tiff_image != nullptr && tiff_output != nullptr);
    image_info* image = tiff_image;
    check(image->extra_file != nullptr);
    // Stored chunks are 12 bytes at least, so the value never fits the entry.
    check(image->extra_length > 4);

    std::FILE* extra;
    const int status = open_work_file(image->extra_file, &extra);
    if (status != status_ok) return status;

    tiff_entry& entry = tiff_directory[insert_entry_slot(tag_extra_chunks)];
    entry.type = tiff_undefined;
    entry.count = image->extra_length;
    pad_output(2);
    put32(entry.value, running_offset);

    while (image->extra_length != 0) {
        const uint32_t wanted = image->extra_length < tiff_work_buffer_size ? image->extra_length
                                                                           : tiff_work_buffer_size;
        const size_t got = std::fread(work_buffer, 1, wanted, extra);
        // A file shorter than its count would leave the tag claiming bytes
        // it does not have.
        if (got == 0) {
            close_work_file(extra);
            return status_read_failure;
        }
        std::fwrite(work_buffer, 1, got, tiff_output);
        image->extra_length -= uint32_t(got);
        running_offset += uint32_t(got);
    }
    close_work_file(extra);
    return status_ok;
}

// ---------------------------------------------------------------------------
// The whole file

int tiff_write(std::FILE* output, image_info* image)
{
    check(output != nullptr && image != nullptr && image->data_file != nullptr);

    int status = start_tiff_file(output, image);
    if (status != status_ok) return status;
    status = write_structure_tags();
    if (status != status_ok) return status;
    status = write_strips();
    if (status != status_ok) return status;
    remove_work_file(image->data_file);

    status = write_descriptive_tags();
    if (status != status_ok) return status;
    for (const char* name : image->text_file)
        if (name != nullptr) remove_work_file(name);
    if (image->profile_file != nullptr) remove_work_file(image->profile_file);
    if (image->extra_length != 0) {
        check(image->extra_file != nullptr);
        status = write_extra_chunks();
        if (status != status_ok) return status;
        remove_work_file(image->extra_file);
    }

    status = write_directory();
    release_tiff_writer();
    return status;
}

void release_tiff_writer()
{
    std::free(work_buffer);
    work_buffer = nullptr;
    tiff_output = nullptr;
    tiff_image = nullptr;
}
