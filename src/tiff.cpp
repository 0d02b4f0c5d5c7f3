// tiff: the TIFF writer. See tiff.h for the contract.
//
// File layout, in the order the bytes are written: the header (8 bytes, 16
// in a BigTIFF); the out-of-line values of the structure tags
// (BitsPerSample, ColorMap); the strip byte counts and offsets; the strips;
// the out-of-line values of the descriptive tags; the extra chunks; the
// directory. Every out-of-line value, every strip and the directory start at
// an even offset. A value is held in its entry when it fits there, in 4
// bytes in a classic TIFF and in 8 in a BigTIFF: a BigTIFF holds more values
// in its entries and places the others in the same order.
//
// The measuring pass counts every byte where the writing pass writes it:
// put_bytes and pad_output count instead of writing, the strips and the
// directory add their sizes. So the size that chooses the format comes from
// the very sequence of entries that writes the file, and a new entry is
// measured by being added.
#include "tiff.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "exif.h"
#include "platform.h"
#include "rowform.h"
#include "rows.h"
#include "tempfile.h"
#include "transparency.h"

#define check(condition) GORV_CHECK("tiff", condition)

// One directory entry of either format; write_directory lays it out at the
// widths of the file's format.
struct held_entry {
    uint16_t tag;      // TIFF tag number
    uint16_t type;     // field type
    uint64_t count;    // values of that type
    uint8_t value[8];  // the value itself when it fits, else its file offset
};

// The widest directory, a BigTIFF's of tiff_max_entries entries, or one of
// an Exif block's with the pointer to the next, is laid out in the work
// buffer and written in one call.
static_assert(8 + tiff_max_entries * 20 + 8 <= tiff_work_buffer_size, "the directory fits the work buffer");
static_assert(8 + (exif_max_entries + 1) * 20 + 8 <= tiff_work_buffer_size,
              "an Exif block's directory fits the work buffer");
// The image and the PNG's chunks give at most 40 entries, the Exif block
// its descriptive tags, and the blocks XMP, IPTC, Photoshop and the two
// pointers.
static_assert(40 + exif_descriptive_count + 5 <= tiff_max_entries, "every entry fits the directory");

// Writer state, one set per TIFF file.
static std::FILE* tiff_output;                       // the TIFF file being written
static uint8_t* work_buffer;                         // header, values, directory, copied data
static uint16_t order_mark;                          // 0x4949 once the probe passed
static bool measuring;                               // the pass counts bytes, writes none
static bool big;                                     // the pass lays out a BigTIFF
static uint64_t running_offset;                      // file offset of the next byte
static int32_t entry_count;                          // entries held, 0 to tiff_max_entries
static held_entry tiff_directory[tiff_max_entries];  // entries, sorted by tag
static uint64_t measured_size;                       // the size the measuring pass found
static uint64_t classic_limit = tiff_classic_limit;  // larger files become BigTIFF
static exif_layout* exif_plan;                       // the Exif block's layout, or null without one
static std::FILE* exif_block;                        // the block's work file, open while its values are copied
static uint64_t strips_offset;                       // where the last pass put the first strip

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
    tag_xmp = 700,
    tag_copyright = 33432,
    tag_iptc = 33723,
    tag_photoshop = 34377,
    tag_icc_profile = 34675,
    tag_extra_chunks = 34865,
};

// The text slots of the record, Author to Title, and the tag each becomes.
static const uint16_t text_tags[5] = {tag_artist, tag_copyright, tag_software, tag_model,
                                      tag_image_description};

// Bytes per value of the TIFF field types 1 to 12, 16 (LONG8) and 18
// (IFD8); 0 marks the types this writer never makes.
static const uint8_t type_sizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0, 0, 0, 8, 0, 8};

// Numbers go into the file little-endian ("II") on every host. A
// little-endian host stores them as they stand (memcpy keeps unaligned
// stores defined and compiles to one store); any other host stores them a
// byte at a time, least significant first.
template <class Number>
static void put_little_endian(uint8_t* at, Number value)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, sizeof value);
    } else {
        for (size_t i = 0; i < sizeof value; i++) at[i] = uint8_t(value >> (8 * i));
    }
}
static void put16(uint8_t* at, uint16_t value) { put_little_endian(at, value); }
static void put32(uint8_t* at, uint32_t value) { put_little_endian(at, value); }
static void put64(uint8_t* at, uint64_t value) { put_little_endian(at, value); }

// The number whose least significant byte is at[0]: the bytes of a row in
// the order the packing's multiplies expect, whatever the host.
template <class Number>
static Number load_little_endian(const uint8_t* at)
{
    Number value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, at, sizeof value);
    } else {
        for (size_t i = 0; i < sizeof value; i++) value |= Number(Number(at[i]) << (8 * i));
    }
    return value;
}

// A number of 2, 4 or 8 bytes. A file whose measure chose classic TIFF
// never has an offset or a count past 32 bits to write; the measuring pass
// may meet one, which is how it finds the file too large.
static void put_number(uint8_t* at, uint64_t value, uint32_t width)
{
    check(measuring || width == 8 || value >> (8 * width) == 0);
    if (width == 2)
        put16(at, uint16_t(value));
    else if (width == 4)
        put32(at, uint32_t(value));
    else
        put64(at, value);
}

// The room for a value inside an entry, which is also the width of an
// offset and of a count in the directory.
static uint32_t value_room() { return big ? 8 : 4; }

// Bytes of count values of the type; a classic TIFF counts in 32 bits.
static uint64_t value_bytes(int type, uint64_t count)
{
    check(type >= 1 && type <= 18 && type_sizes[type] != 0);
    check((type != tiff_long8 && type != tiff_ifd8) || big);
    const uint64_t limit = big ? tiff_largest_file : 0xFFFFFFFFu;
    check(count <= limit / type_sizes[type]);
    return count * type_sizes[type];
}

// The next n bytes of the file: written by the writing pass, counted by the
// measuring pass (which ignores `bytes`). A short write shows up in the
// position check of write_directory.
static void put_bytes(const void* bytes, uint64_t n)
{
    if (!measuring) std::fwrite(bytes, 1, size_t(n), tiff_output);
    running_offset += n;
}

// ---------------------------------------------------------------------------
// File and directory

// The file's order mark, or status 7 on a host whose numbers are neither
// little- nor big-endian in memory: the writer's stores know those two
// orders only.
static uint16_t host_byte_order()
{
    const uint32_t probe = 0x01020304;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    if (first != 4 && first != 1) return status_byte_order;
    if ((first == 4) != (std::endian::native == std::endian::little)) return status_byte_order;

    // The writer's own stores and loads, checked once on this host, so that
    // a host with an odd memory model is refused before a single byte is
    // written in the wrong order.
    uint8_t stored[8];
    put32(stored, probe);
    if (stored[0] != 4 || stored[1] != 3 || stored[2] != 2 || stored[3] != 1) return status_byte_order;
    put64(stored, 0x0102030405060708u);
    for (int i = 0; i < 8; i++)
        if (stored[i] != 8 - i) return status_byte_order;
    if (load_little_endian<uint64_t>(stored) != 0x0102030405060708u) return status_byte_order;
    put16(stored, 0x0102);
    if (stored[0] != 2 || stored[1] != 1) return status_byte_order;

    const uint16_t mark = tiff_order_intel;
    check(mark == tiff_order_intel || mark == tiff_order_motorola);
    return mark;
}

int start_tiff_file(std::FILE* output)
{
    check(output != nullptr);
    // A buffer left behind by an earlier failed run of this process.
    release_tiff_writer();
    measured_size = 0;
    work_buffer = static_cast<uint8_t*>(std::malloc(tiff_work_buffer_size));
    if (work_buffer == nullptr) return status_no_memory;
    tiff_output = output;

    const uint16_t mark = host_byte_order();
    if (mark == status_byte_order) return status_byte_order;
    order_mark = mark;
    return status_ok;
}

int start_pass(tiff_pass pass, uint16_t version)
{
    check(work_buffer != nullptr && (tiff_output != nullptr || pass == tiff_measuring));
    check(pass == tiff_measuring || pass == tiff_writing);
    check(version == tiff_classic || version == tiff_big);
    measuring = pass == tiff_measuring;
    big = version == tiff_big;
    entry_count = 0;
    std::memset(tiff_directory, 0, sizeof tiff_directory);

    // Header: order mark, version, (in a BigTIFF the offset width 8 and a
    // 0), and the directory offset, patched at the end.
    put16(work_buffer + 0, order_mark);
    put16(work_buffer + 2, version);
    uint32_t header = 8;
    if (big) {
        put16(work_buffer + 4, 8);
        put16(work_buffer + 6, 0);
        put64(work_buffer + 8, 0);
        header = 16;
    } else {
        put32(work_buffer + 4, 0);
    }
    running_offset = 0;
    if (!measuring && std::fwrite(work_buffer, 1, header, tiff_output) != header) return status_write_failure;
    running_offset = header;
    return status_ok;
}

static int insert_entry_slot(uint16_t tag)
{
    check(entry_count >= 0 && entry_count < tiff_max_entries);
    // An equal tag goes after the one present, so insertion order breaks ties.
    int slot = 0;
    while (slot < entry_count && tiff_directory[slot].tag <= tag) slot++;
    std::memmove(&tiff_directory[slot + 1], &tiff_directory[slot],
                 size_t(entry_count - slot) * sizeof(held_entry));
    entry_count++;
    tiff_directory[slot] = held_entry{};
    tiff_directory[slot].tag = tag;
    return slot;
}

// Adds the entry and places its value: returns the entry's room when the
// value fits there, else null, with the entry holding the even offset where
// the caller's next put_bytes of the value go.
static uint8_t* place_entry(uint16_t tag, int type, uint64_t count)
{
    check(work_buffer != nullptr && (measuring || tiff_output != nullptr));
    const uint64_t size = value_bytes(type, count);
    held_entry& entry = tiff_directory[insert_entry_slot(tag)];
    entry.type = uint16_t(type);
    entry.count = count;
    if (size <= value_room()) return entry.value;
    pad_output(2);
    put_number(entry.value, running_offset, value_room());
    return nullptr;
}

int add_entry(uint16_t tag, int type, uint64_t count, const void* value)
{
    check(value != nullptr);
    uint8_t* room = place_entry(tag, type, count);
    const uint64_t size = value_bytes(type, count);
    if (room != nullptr)
        std::memcpy(room, value, size_t(size));
    else
        put_bytes(value, size);
    return status_ok;
}

// An entry of count SHORT, LONG or LONG8 numbers, value(i) giving the i-th:
// made in the entry when they fit, else block by block in the work buffer,
// so a table of any length needs no memory of its own. value must not use
// the work buffer; the measuring pass makes none of the numbers that go out
// of line.
template <class Value>
static void add_made_entry(uint16_t tag, int type, uint64_t count, Value value)
{
    check(type == tiff_short || type == tiff_long || type == tiff_long8);
    const uint32_t width = type_sizes[type];
    uint8_t* room = place_entry(tag, type, count);
    if (room != nullptr) {
        for (uint64_t i = 0; i < count; i++) put_number(room + width * i, value(i), width);
        return;
    }
    if (measuring) {
        put_bytes(work_buffer, count * width);
        return;
    }
    const uint64_t per_block = tiff_work_buffer_size / width;
    for (uint64_t first = 0; first < count; first += per_block) {
        const uint64_t n = count - first < per_block ? count - first : per_block;
        for (uint64_t k = 0; k < n; k++) put_number(work_buffer + width * k, value(first + k), width);
        put_bytes(work_buffer, n * width);
    }
}

// An entry whose value is count values of a work file from its byte
// `from` on: read into the entry when they fit, else copied in blocks
// through the work buffer. The measuring pass takes the count from the
// caller and opens nothing; the writing pass first makes sure that the file
// holds the value (3 when it cannot be read or is shorter), so no entry
// claims bytes the file lacks.
static int add_file_entry(uint16_t tag, int type, uint64_t count, const char* name, uint64_t from = 0)
{
    check(name != nullptr);
    const uint64_t size = value_bytes(type, count);
    if (measuring) {
        if (place_entry(tag, type, count) == nullptr) put_bytes(work_buffer, size);
        return status_ok;
    }

    std::FILE* file;
    const int status = open_work_file(name, &file);
    if (status != status_ok) return status;
    const int64_t held = work_file_size(file);
    if (held < 0 || uint64_t(held) < from || uint64_t(held) - from < size) {
        close_work_file(file);
        return status_read_failure;
    }
    // The bytes before the value (the heads of the resources before the
    // IPTC records) are read past, a buffer at a time.
    for (uint64_t left = from; left > 0;) {
        const size_t n = left < tiff_work_buffer_size ? size_t(left) : tiff_work_buffer_size;
        read_work_bytes(file, work_buffer, n);
        left -= n;
    }
    uint8_t* room = place_entry(tag, type, count);
    if (room != nullptr) {
        read_work_bytes(file, room, size_t(size));
    } else {
        for (uint64_t left = size; left > 0;) {
            const size_t n = left < tiff_work_buffer_size ? size_t(left) : tiff_work_buffer_size;
            read_work_bytes(file, work_buffer, n);
            put_bytes(work_buffer, n);
            left -= n;
        }
    }
    return close_work_file(file);
}

void pad_output(int n)
{
    check(n >= 1 && n <= 16);
    check(measuring || tiff_output != nullptr);
    while (running_offset % uint32_t(n) != 0) {
        if (!measuring) std::fputc(0, tiff_output);
        running_offset++;
    }
}

// The entry count, the entries and a 0 for no next directory, at the
// widths of the format (2, 12 and 4 bytes, or 8, 20 and 8 in a BigTIFF), in
// the work buffer: the directory's size.
static size_t lay_out_directory(const held_entry* entries, int32_t count)
{
    const uint32_t width = value_room();
    uint8_t* at = work_buffer;
    put_number(at, uint64_t(count), big ? 8 : 2);
    at += big ? 8 : 2;
    for (int32_t i = 0; i < count; i++) {
        const held_entry& entry = entries[i];
        put16(at, entry.tag);
        put16(at + 2, entry.type);
        put_number(at + 4, entry.count, width);
        std::memcpy(at + 4 + width, entry.value, width);
        at += 4 + 2 * width;
    }
    put_number(at, 0, width);
    at += width;
    return size_t(at - work_buffer);
}

int write_directory()
{
    check(work_buffer != nullptr && (measuring || tiff_output != nullptr));
    check(entry_count >= 0 && entry_count <= tiff_max_entries);
    pad_output(2);
    const uint64_t directory_offset = running_offset;
    const uint32_t width = value_room();
    const size_t size = lay_out_directory(tiff_directory, entry_count);
    if (measuring) {
        running_offset += size;
        return status_ok;
    }

    // Every write since the header advanced running_offset by what it asked
    // for; a stream that disagrees lost bytes somewhere.
    const int64_t position = stream_position(tiff_output);
    int status = (position < 0 || uint64_t(position) != directory_offset) ? status_write_failure
                                                                           : status_ok;
    std::fwrite(work_buffer, 1, size, tiff_output);
    running_offset += size;

    // The header's directory offset: 4 bytes at 4, or 8 bytes at 8.
    put_number(work_buffer, directory_offset, width);
    if (!seek_stream(tiff_output, int64_t(width), SEEK_SET)) status = status_write_failure;
    std::fwrite(work_buffer, 1, width, tiff_output);
    // The last bytes sit in the stream's buffer; a flush that fails here
    // would otherwise leave a truncated file behind a success.
    if (std::fflush(tiff_output) != 0) status = status_write_failure;
    return status;
}

uint64_t tiff_running_offset() { return running_offset; }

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

// The ColorMap's i-th value: three blocks of n values, red then green then
// blue. A palette longer than the indexes can reach gives its first n;
// indexes past the palette map to black.
static uint16_t color_map_value(const image_info* image, uint32_t n, uint64_t i)
{
    const uint32_t colour = uint32_t(i / n);
    const uint32_t j = uint32_t(i % n);
    if (j >= uint32_t(image->palette_count)) return 0;
    return uint16_t(image->palette[j][colour] * 257);
}

static int write_structure_tags(const image_info* image, const written_form& form)
{
    check(work_buffer != nullptr && image != nullptr);
    check(form.channels >= 1 && form.channels <= 4);
    check(valid_bit_depth(form.bit_depth));

    add_long(tag_image_width, image->width);
    add_long(tag_image_length, image->height);
    add_short(tag_photometric, uint16_t(form.photometric));
    add_short(tag_compression, 1);
    add_short(tag_planar_configuration, 1);
    const uint16_t depth = uint16_t(form.bit_depth);
    add_made_entry(tag_bits_per_sample, tiff_short, uint64_t(form.channels), [depth](uint64_t) { return depth; });
    add_short(tag_samples_per_pixel, uint16_t(form.channels));

    if (form.photometric == 3) {
        check(image->palette_count >= 0 && image->palette_count <= 256);
        // A 16-bit palette image needs 3 x 65536 values, far more than the
        // work buffer holds: they are made a block at a time.
        const uint32_t n = 1u << form.bit_depth;
        add_made_entry(tag_color_map, tiff_short, 3 * uint64_t(n),
                       [image, n](uint64_t i) { return color_map_value(image, n, i); });
    }
    if (form.alpha) add_short(tag_extra_samples, 2);  // unassociated alpha
    return status_ok;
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
            uint64_t x = load_little_endian<uint64_t>(samples);
            x = (x >> 7) & 0x0101010101010101u;
            packed = uint8_t((x * 0x8040201008040201u) >> 56);
        } else if constexpr (depth == 2) {
            uint32_t x = load_little_endian<uint32_t>(samples);
            x = (x >> 6) & 0x03030303u;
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

// Where the strips go: rows per strip, the strips' sizes and the rows read
// from the image file, from one packed row's bytes and the image's height.
struct strip_layout {
    uint64_t row_bytes;       // R: one packed TIFF row, below 2^35
    uint64_t rows_per_strip;  // r
    uint64_t count;           // N: strips
    uint64_t full_bytes;      // B = R x r: a strip of r rows
    uint64_t step;            // P: one strip's start to the next, B made even
    uint64_t last_bytes;      // the last strip: B, or every row when N = 1
    uint64_t rows_read;       // rows taken from the image file, filler rows included
};

// Strips of about 8192 bytes, unless their count would not fit the work
// buffer as one LONG array: then r doubles until it does. A BigTIFF has the
// same strips; its arrays of 8-byte numbers go out a block at a time. r
// stays below 2^22 (N reaches 2048 by then), so B stays below 2^57.
static strip_layout plan_strips(uint64_t row_bytes, uint32_t height)
{
    strip_layout strips{};
    const uint64_t R = row_bytes;
    uint64_t r = R > 4096 ? 1 : 8192 / R;
    check(r != 0);
    uint64_t B, N;
    do {
        B = R * r;
        N = (uint64_t(height) + r - 1) / r;
        r *= 2;
    } while (4 * N > tiff_work_buffer_size);
    r /= 2;
    strips.row_bytes = R;
    strips.rows_per_strip = r;
    strips.count = N;
    strips.full_bytes = B;
    strips.step = B + (B & 1);
    strips.last_bytes = N == 1 ? R * height : B;
    // A single strip holds the image's rows; with more, every strip holds
    // r rows and those past the last image row are filler rows.
    strips.rows_read = N == 1 ? uint64_t(height) : N * r;
    return strips;
}

// 8-bit rows go out as they stand; where no pad byte falls between strips,
// the strips are one run of the image file's bytes (0xFF past its end fills
// the rows it lacks), which the system copies from file to file where it
// can.
static int copy_strips_whole(std::FILE* data, const strip_layout& strips)
{
    const int status = copy_work_bytes(data, tiff_output, strips.rows_read * strips.row_bytes);
    running_offset += strips.rows_read * strips.row_bytes;
    return status;
}

// Packs a run of widened samples below 8 bits in place, as pack_low_depth_row.
static uint32_t pack_low_depth(uint8_t* row, uint32_t columns, int32_t depth)
{
    return depth == 1 ? pack_low_depth_row<1>(row, columns)
           : depth == 2 ? pack_low_depth_row<2>(row, columns)
                        : pack_low_depth_row<4>(row, columns);
}

// Strips row by row: each row of the image file read and made into the
// TIFF's form (packed below 8 bits, byte-swapped at 16, or expanded with an
// alpha channel), a pad byte before each strip that starts at an odd
// offset.
static int copy_strips_by_rows(const image_info* image, const written_form& form, std::FILE* data,
                               const strip_layout& strips)
{
    // One buffer holds a row of the work file, or for a row longer than a
    // segment the part of it under a run of columns (a multiple of 8, so
    // that packed samples below 8 bits fill whole bytes in every part but
    // the last). The work file's bytes are never fewer than the packed
    // ones: the packing and the byte swap work in place. An expanded part
    // goes to a second buffer; it is never smaller than the part read, so
    // the runs are cut to fit a segment of it.
    const bool expanding = form.expansion != expand_none;
    const uint32_t sample_bytes = image->bit_depth == 16 ? 2 : 1;
    const uint32_t pixel_bytes = uint32_t(image->channels) * sample_bytes;
    const uint32_t written_pixel_bytes = uint32_t(written_row_bytes(form, 1));
    check(!expanding || written_pixel_bytes >= pixel_bytes);
    const uint32_t part_columns = segment_columns(image->width, expanding ? written_pixel_bytes : pixel_bytes);
    uint8_t* row = static_cast<uint8_t*>(std::malloc(size_t(part_columns) * pixel_bytes));
    uint8_t* expanded = expanding ? static_cast<uint8_t*>(std::malloc(size_t(part_columns) * written_pixel_bytes))
                                  : nullptr;
    if (row == nullptr || (expanding && expanded == nullptr)) {
        std::free(row);
        std::free(expanded);
        return status_no_memory;
    }
    expansion_tables tables;
    if (expanding) start_expansion(image, form, &tables);

    int status = status_ok;
    for (uint64_t strip = 0; strip < strips.count && status == status_ok; strip++) {
        pad_output(2);
        for (uint64_t k = 0; k < strips.rows_per_strip && k < image->height && status == status_ok; k++) {
            uint64_t built = 0;
            for (uint32_t x = 0; x < image->width; x += part_columns) {
                const uint32_t columns = std::min(part_columns, image->width - x);
                const size_t part = size_t(columns) * pixel_bytes;
                read_work_bytes(data, row, part);
                const uint8_t* made = row;
                size_t out;
                if (expanding) {
                    // The work file's 16-bit samples stand high byte first,
                    // as in the PNG; samples below 8 bits go back to the
                    // PNG's packing first.
                    if (image->bit_depth < 8) pack_low_depth(row, columns, image->bit_depth);
                    out = expand_pixels(&tables, row, columns, expanded);
                    made = expanded;
                } else if (image->bit_depth == 8) {
                    out = part;
                } else if (image->bit_depth == 16) {
                    // High byte first in the work file, low byte first in
                    // the TIFF: the two bytes trade places, on any host.
                    for (size_t i = 0; i < part; i += 2) {
                        uint16_t sample;
                        std::memcpy(&sample, row + i, 2);
                        sample = uint16_t(sample << 8 | sample >> 8);
                        std::memcpy(row + i, &sample, 2);
                    }
                    out = part;
                } else {
                    out = pack_low_depth(row, columns, image->bit_depth);
                }
                if (std::fwrite(made, 1, out, tiff_output) != out) {
                    status = status_write_failure;
                    break;
                }
                built += out;
            }
            if (status != status_ok) break;
            check(built == strips.row_bytes);
            running_offset += strips.row_bytes;
        }
    }
    std::free(row);
    std::free(expanded);
    return status;
}

// The form in which the rows can stand at the strips' place, written as
// they come or as the passes are merged: the plain form where the strips
// are one run of the rows as they stand (8-bit samples as the PNG has them,
// no pad byte between strips), which rows of any width take; else, for rows
// held whole, their bytes as copy_strips_by_rows makes them (16-bit samples
// swapped, samples below 8 bits packed, an alpha channel from a tRNS key)
// and a pad byte after every strip of an odd size but the last; a palette
// index becomes its colours and alpha, which the index cannot be had back
// from, so the image data places such rows only where no later header
// follows. False when the rows cannot stand there.
static bool strips_form(const image_info* image, const written_form& form, const strip_layout& strips,
                        row_form* rows)
{
    *rows = plain_row_form();
    const bool pads = strips.count > 1 && (strips.full_bytes & 1) != 0;
    if (form.expansion == expand_none && image->bit_depth == 8 && !pads) return true;
    if (!rows_held_whole(image)) return false;
    if (form.expansion != expand_none) {
        rows->kind = form_expanded;
        start_expansion(image, form, &rows->tables);
    } else {
        rows->kind = image->bit_depth == 16 ? form_swapped : image->bit_depth == 8 ? form_as_is : form_packed;
    }
    rows->bit_depth = image->bit_depth;
    rows->pixels = image->width;
    rows->png_row_bytes = uint32_t(row_bytes_of(image, image->width));
    rows->work_row_bytes = image->width * uint32_t(image->channels) * (image->bit_depth == 16 ? 2 : 1);
    rows->out_row_bytes = uint32_t(strips.row_bytes);
    rows->group_rows = pads ? strips.rows_per_strip : 0;
    return true;
}

// The rows already stand at the strips' place in the output (the writing
// pass moved them there if they were elsewhere): the stream goes past them,
// and the rows the image data lacked are filled as a short image file
// would give them: 0xFF bytes in the plain form, else 0xFF samples made
// into the strips' form.
static int write_placed_strips(const image_info* image, const written_form& form, const strip_layout& strips)
{
    row_form rows;
    check(strips_form(image, form, strips, &rows));
    check(image->rows_offset == running_offset);
    const uint64_t strip_bytes = (strips.count - 1) * strips.step + strips.last_bytes;
    if (!is_plain_row_form(rows)) {
        // The image file a short run of rows leaves, measured as its reader
        // measures it.
        const uint64_t placed = std::min(formed_rows_in(rows, image->rows_length), strips.rows_read);
        if ((strips.rows_read - placed) * rows.work_row_bytes > filler_limit) return status_incomplete_idat;
        const uint64_t end = placed == 0 ? 0 : formed_row_start(rows, placed - 1) + rows.out_row_bytes;
        if (std::fflush(tiff_output) != 0 || !seek_stream(tiff_output, int64_t(running_offset + end), SEEK_SET))
            return status_write_failure;
        if (placed < strips.rows_read) {
            uint8_t* row = static_cast<uint8_t*>(std::malloc(size_t(rows.png_row_bytes) + rows.out_row_bytes + 1));
            if (row == nullptr) return status_no_memory;
            std::memset(row, 0xFF, rows.png_row_bytes);
            uint8_t* made = row + rows.png_row_bytes;
            int status = status_ok;
            for (uint64_t k = placed; k < strips.rows_read && status == status_ok; k++) {
                const size_t n = form_row(rows, k, row, made);
                if (std::fwrite(made, 1, n, tiff_output) != n) status = status_write_failure;
            }
            std::free(row);
            if (status != status_ok) return status;
        }
        check(formed_row_start(rows, strips.rows_read - 1) + rows.out_row_bytes == strip_bytes);
        running_offset += strip_bytes;
        return status_ok;
    }
    const uint64_t expected = strips.rows_read * strips.row_bytes;
    check(expected == strip_bytes);
    if (expected > image->rows_length && expected - image->rows_length > filler_limit)
        return status_incomplete_idat;
    // Rows of a larger image an earlier header declared are written over.
    const uint64_t rows_bytes = image->rows_length < expected ? image->rows_length : expected;
    if (std::fflush(tiff_output) != 0 || !seek_stream(tiff_output, int64_t(running_offset + rows_bytes), SEEK_SET))
        return status_write_failure;
    std::memset(work_buffer, 0xFF, tiff_work_buffer_size);
    for (uint64_t left = expected - rows_bytes; left > 0;) {
        const size_t n = left < tiff_work_buffer_size ? size_t(left) : tiff_work_buffer_size;
        if (std::fwrite(work_buffer, 1, n, tiff_output) != n) return status_write_failure;
        left -= n;
    }
    running_offset += expected;
    return status_ok;
}

static int write_strips(const image_info* image, const written_form& form)
{
    check(work_buffer != nullptr && image != nullptr && (measuring || tiff_output != nullptr));
    check(valid_bit_depth(image->bit_depth));
    check(image->bit_depth >= 8 || image->channels == 1);
    check(image->channels >= 1 && image->channels <= 4);
    check(image->width != 0 && image->height != 0);

    const strip_layout strips = plan_strips(written_row_bytes(form, image->width), image->height);
    const uint64_t N = strips.count, P = strips.step;
    // N strips of P bytes take no less room than the strips: strips that
    // pass this end within the largest file.
    if (P > (tiff_largest_file - running_offset) / N) return status_write_failure;

    add_long(tag_rows_per_strip, uint32_t(strips.rows_per_strip));
    // A BigTIFF's strips and their places may pass 32 bits: LONG8 for both.
    const int number_type = big ? tiff_long8 : tiff_long;
    const uint64_t last_bytes = strips.last_bytes;
    add_made_entry(tag_strip_byte_counts, number_type, N, [last_bytes](uint64_t) { return last_bytes; });
    pad_output(2);
    // Offsets too many for their entry come first, then the strips.
    const uint64_t offsets_bytes = N * type_sizes[number_type];
    const uint64_t S = running_offset + (offsets_bytes > value_room() ? offsets_bytes : 0);
    add_made_entry(tag_strip_offsets, number_type, N, [S, P](uint64_t i) { return S + i * P; });
    pad_output(2);
    check(running_offset == S);
    strips_offset = S;
    if (measuring) {
        put_bytes(work_buffer, (N - 1) * P + last_bytes);
        return status_ok;
    }
    if (image->rows_offset != 0) return write_placed_strips(image, form, strips);

    check(image->data_file != nullptr);
    std::FILE* data;
    int status = open_work_file(image->data_file, &data);
    if (status != status_ok) return status;
    const uint32_t sample_bytes = image->bit_depth == 16 ? 2 : 1;
    const uint64_t source_bytes = uint64_t(image->width) * uint32_t(image->channels) * sample_bytes;
    status = check_filler(data, strips.rows_read * source_bytes);
    if (status == status_ok) {
        const bool one_run = form.expansion == expand_none && image->bit_depth == 8 &&
                             (N == 1 || (strips.full_bytes & 1) == 0);
        status = one_run ? copy_strips_whole(data, strips) : copy_strips_by_rows(image, form, data, strips);
    }
    const int closed = close_work_file(data);
    return status != status_ok ? status : closed;
}

// ---------------------------------------------------------------------------
// Descriptive tags and extra chunks

// A text or the profile, from its work file. A value whose count needs more
// than 32 bits has no entry in a classic TIFF: the measuring pass then only
// counts its bytes, which shows the file too large for one, and the file
// becomes a BigTIFF.
static int add_metadata_entry(uint16_t tag, int type, uint64_t count, const char* name, uint64_t from = 0)
{
    if (!big && count > 0xFFFFFFFFu) {
        check(measuring);
        running_offset += count;
        return status_ok;
    }
    return add_file_entry(tag, type, count, name, from);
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

// The TransferFunction's i-th of n values for the gamma's exponent 1 / gamma:
// 65535 (i / (n - 1))^exponent, rounded.
static uint16_t transfer_value(uint32_t i, uint32_t n, double exponent)
{
    if (i == 0) return 0;
    double value = std::floor(65535.0 * std::pow(double(i) / double(n - 1), exponent) + 0.5);
    // A power of at most 1 keeps it in range; NaN is turned away too.
    if (!(value <= 65535.0)) value = 65535.0;
    if (value < 0.0) value = 0.0;
    return uint16_t(value);
}

static int write_descriptive_tags(const image_info* image, const written_form& form)
{
    check(work_buffer != nullptr && image != nullptr);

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
        const int status = add_metadata_entry(text_tags[i], tiff_ascii, image->text_length[i], image->text_file[i]);
        if (status != status_ok) return status;
    }
    if (image->date_time[0] != '\0') {
        check(std::strlen(image->date_time) == 19);
        add_entry(tag_date_time, tiff_ascii, 20, image->date_time);
    }

    if (image->gamma != 0.0) {
        check(valid_bit_depth(form.bit_depth));
        // One value per sample value of the depth written; 16-bit images
        // need 65536 of them, which are made a block at a time.
        const uint32_t n = 1u << form.bit_depth;
        const double exponent = 1.0 / image->gamma;
        add_made_entry(tag_transfer_function, tiff_short, n,
                       [n, exponent](uint64_t i) { return transfer_value(uint32_t(i), n, exponent); });
    }

    if (image->profile_file != nullptr)
        return add_metadata_entry(tag_icc_profile, tiff_undefined, image->profile_length, image->profile_file);
    return status_ok;
}

static int write_extra_chunks(const image_info* image)
{
    check(work_buffer != nullptr && image != nullptr);
    check(image->extra_file != nullptr);
    return add_file_entry(tag_extra_chunks, tiff_undefined, image->extra_length, image->extra_file);
}

// ---------------------------------------------------------------------------
// Metadata blocks: XMP, IPTC and the Exif block's directories

enum : uint16_t {
    tag_photo_directory = 34665,    // the Exif directory
    tag_gps_directory = 34853,      // the GPS directory
    tag_interop_directory = 40965,  // the Interoperability directory, in the Exif one
};

// IPTC-NAA's type: its bytes as they stand, whatever their number.
constexpr int iptc_type = tiff_undefined;

// The block's bytes for read_exif_layout, from its work file.
static bool read_exif_file(void* context, uint64_t offset, uint8_t* into, uint32_t n)
{
    std::FILE* file = static_cast<std::FILE*>(context);
    if (offset > uint64_t(INT64_MAX) || !seek_stream(file, int64_t(offset), SEEK_SET)) return false;
    return std::fread(into, 1, n, file) == n;
}

// The layout of the record's Exif block, read once for all the passes:
// 0, 2, or 3 when the file cannot be read or holds less than the record
// says. A damaged block is warned about and gives what can be read of it.
static int read_exif_plan(const image_info* image)
{
    const char* name = image->block_file[block_exif];
    if (name == nullptr) return status_ok;
    exif_plan = static_cast<exif_layout*>(std::malloc(sizeof(exif_layout)));
    if (exif_plan == nullptr) return status_no_memory;
    std::FILE* file;
    int status = open_work_file(name, &file);
    if (status != status_ok) return status;
    const int64_t held = work_file_size(file);
    const uint64_t length = image->block_length[block_exif];
    if (held < 0 || uint64_t(held) < length) {
        close_work_file(file);
        return status_read_failure;
    }
    status = read_exif_layout(exif_source{file, length, read_exif_file}, exif_plan);
    const int closed = close_work_file(file);
    return status != status_ok ? status : closed;
}

// Bytes of the parts of a value of the type that change with the byte
// order: 2, 4 or 8, or 1 for bytes and texts.
static uint32_t swapped_width(int type)
{
    switch (type) {
    case 3: case 8: return 2;              // SHORT, SSHORT
    case 4: case 9: case 11: return 4;     // LONG, SLONG, FLOAT
    case 5: case 10: return 4;             // RATIONAL, SRATIONAL: two LONGs
    case 12: return 8;                     // DOUBLE
    default: return 1;
    }
}

// Turns n bytes of values, parts of width bytes each, from the block's byte
// order into this file's.
static void to_file_order(uint8_t* bytes, size_t n, uint32_t width)
{
    if (!exif_plan->big_endian || width == 1) return;
    for (size_t i = 0; i + width <= n; i += width) std::reverse(bytes + i, bytes + i + width);
}

// The value of a block's entry: into `room` (an entry's) when it fits
// there, else put out a block of the work buffer at a time. The measuring
// pass reads nothing.
static void put_exif_value(const exif_entry& entry, uint8_t* room)
{
    if (measuring) {
        if (room == nullptr) put_bytes(work_buffer, entry.size);
        return;
    }
    const uint32_t width = swapped_width(entry.type);
    static_assert(tiff_work_buffer_size % 8 == 0, "a block of the buffer holds whole values");
    // The file was opened by this pass and its size checked: reads come out whole.
    seek_stream(exif_block, int64_t(entry.at), SEEK_SET);
    if (room != nullptr) {
        read_work_bytes(exif_block, room, entry.size);
        to_file_order(room, entry.size, width);
        return;
    }
    for (uint32_t left = entry.size; left > 0;) {
        const uint32_t n = left < tiff_work_buffer_size ? left : tiff_work_buffer_size;
        read_work_bytes(exif_block, work_buffer, n);
        to_file_order(work_buffer, n, width);
        put_bytes(work_buffer, n);
        left -= n;
    }
}

static bool has_entry(uint16_t tag)
{
    for (int32_t i = 0; i < entry_count; i++)
        if (tiff_directory[i].tag == tag) return true;
    return false;
}

// An entry that points at a directory written before.
static void add_directory_pointer(uint16_t tag, uint64_t offset)
{
    put_number(work_buffer, offset, value_room());
    add_entry(tag, big ? tiff_ifd8 : tiff_long, 1, work_buffer);
}

// One of the block's directories, its values first and then the directory
// (with the pointer `link` at `link_offset` among its entries, when link is
// not 0): the directory's offset.
static uint64_t write_exif_directory(int directory, uint16_t link, uint64_t link_offset)
{
    held_entry entries[exif_max_entries + 1];
    int32_t count = 0;
    for (int32_t i = 0; i < exif_plan->count[directory]; i++) {
        const exif_entry& source = exif_plan->entry[directory][i];
        held_entry& entry = entries[count++];
        entry = held_entry{source.tag, source.type, source.count, {}};
        if (source.size <= value_room()) {
            put_exif_value(source, entry.value);
        } else {
            pad_output(2);
            put_number(entry.value, running_offset, value_room());
            put_exif_value(source, nullptr);
        }
    }
    if (link != 0) {
        // The block's entries are in tag order and never hold a pointer.
        int32_t slot = count++;
        for (; slot > 0 && entries[slot - 1].tag > link; slot--) entries[slot] = entries[slot - 1];
        entries[slot] = held_entry{link, uint16_t(big ? tiff_ifd8 : tiff_long), 1, {}};
        put_number(entries[slot].value, link_offset, value_room());
    }
    pad_output(2);
    const uint64_t offset = running_offset;
    put_bytes(work_buffer, lay_out_directory(entries, count));
    return offset;
}

// The Exif block's entries: the first directory's descriptive tags where
// the PNG's chunks gave none of the tag (the resolution and its unit go
// together: any of them from the PNG drops all three), then the Exif
// directory with its Interoperability directory, and the GPS directory.
static void write_exif_entries()
{
    const exif_layout& plan = *exif_plan;
    // Every entry present so far is the PNG's: the block names each tag once.
    const bool resolution_given = has_entry(tag_x_resolution) || has_entry(tag_y_resolution) ||
                                  has_entry(tag_resolution_unit);
    for (int32_t i = 0; i < plan.count[exif_main]; i++) {
        const exif_entry& entry = plan.entry[exif_main][i];
        const bool resolution =
            entry.tag == tag_x_resolution || entry.tag == tag_y_resolution || entry.tag == tag_resolution_unit;
        if (has_entry(entry.tag) || (resolution && resolution_given)) continue;
        put_exif_value(entry, place_entry(entry.tag, entry.type, entry.count));
    }

    uint64_t interop = 0;
    if (plan.count[exif_interop] > 0) interop = write_exif_directory(exif_interop, 0, 0);
    if (plan.count[exif_photo] > 0 || interop != 0) {
        const uint64_t photo = write_exif_directory(exif_photo, interop != 0 ? tag_interop_directory : 0, interop);
        add_directory_pointer(tag_photo_directory, photo);
    }
    if (plan.count[exif_gps] > 0) add_directory_pointer(tag_gps_directory, write_exif_directory(exif_gps, 0, 0));
}

static int write_metadata_blocks(const image_info* image)
{
    check(work_buffer != nullptr && image != nullptr);
    int status = status_ok;
    if (image->block_file[block_xmp] != nullptr)
        status = add_metadata_entry(tag_xmp, tiff_byte, image->block_length[block_xmp], image->block_file[block_xmp]);
    // The IPTC file holds the records, or a Photoshop resource block with
    // them inside, which goes whole to its own tag when it holds more.
    const char* iptc = image->block_file[block_iptc];
    if (status == status_ok && iptc != nullptr && image->block_length[block_iptc] != 0)
        status = add_metadata_entry(tag_iptc, iptc_type, image->block_length[block_iptc], iptc, image->iptc_offset);
    if (status == status_ok && iptc != nullptr && image->photoshop_length != 0)
        status = add_metadata_entry(tag_photoshop, tiff_undefined, image->photoshop_length, iptc);
    if (status != status_ok || exif_plan == nullptr) return status;

    if (!measuring) {
        // The layout was read from this file, which holds the block whole.
        status = open_work_file(image->block_file[block_exif], &exif_block);
        if (status != status_ok) return status;
    }
    write_exif_entries();
    if (exif_block != nullptr) status = close_work_file(exif_block);
    exif_block = nullptr;
    return status;
}

// ---------------------------------------------------------------------------
// The whole file

// One pass over the whole file. The writing pass deletes each work file
// once its bytes are in the file; the record then holds no stored chunks.
static int run_pass(image_info* image, const written_form& form, tiff_pass pass, uint16_t version)
{
    int status = start_pass(pass, version);
    if (status == status_ok) status = write_structure_tags(image, form);
    if (status == status_ok) status = write_strips(image, form);
    if (status != status_ok) return status;
    if (!measuring && image->data_file != nullptr) remove_work_file(image->data_file);

    status = write_descriptive_tags(image, form);
    if (status != status_ok) return status;
    if (!measuring) {
        for (const char* name : image->text_file)
            if (name != nullptr) remove_work_file(name);
        if (image->profile_file != nullptr) remove_work_file(image->profile_file);
    }
    status = write_metadata_blocks(image);
    if (status != status_ok) return status;
    if (!measuring)
        for (const char* name : image->block_file)
            if (name != nullptr) remove_work_file(name);
    if (image->extra_length != 0) {
        check(image->extra_file != nullptr);
        status = write_extra_chunks(image);
        if (status != status_ok) return status;
        if (!measuring) {
            remove_work_file(image->extra_file);
            image->extra_length = 0;
        }
    }
    return write_directory();
}

// The size of the file in the format of `version`, in measured_size: 0, or
// 4 when no file can be that large.
static int measure_file(image_info* image, const written_form& form, uint16_t version)
{
    const int status = run_pass(image, form, tiff_measuring, version);
    if (status != status_ok) return status;
    if (running_offset > tiff_largest_file) return status_write_failure;
    measured_size = running_offset;
    return status_ok;
}

// Rows placed elsewhere in the output than the strips' place (a chunk
// after the image data made the values before the strips longer or
// shorter, or the file a BigTIFF) move there once, within the file, before
// anything is written over them: from the end backwards when they move
// up, so that no byte is overwritten before it has moved.
static int move_placed_rows(image_info* image)
{
    const uint64_t from = image->rows_offset, to = strips_offset, length = image->rows_length;
    image->rows_offset = to;
    if (from == to || length == 0) return status_ok;
    constexpr size_t block_size = size_t(1) << 18;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(block_size));
    if (block == nullptr) return status_no_memory;
    const int descriptor = descriptor_of(tiff_output);
    int status = status_ok;
    for (uint64_t done = 0; done < length && status == status_ok;) {
        const size_t n = length - done < block_size ? size_t(length - done) : block_size;
        const uint64_t at = to > from ? length - done - n : done;
        if (read_at(descriptor, block, n, from + at) != int64_t(n) ||
            write_at(descriptor, block, n, to + at) != int64_t(n))
            status = status_write_failure;
        done += n;
    }
    std::free(block);
    return status;
}

int tiff_write(std::FILE* output, image_info* image)
{
    check(output != nullptr && image != nullptr && (image->data_file != nullptr || image->rows_offset != 0));

    int status = start_tiff_file(output);
    if (status == status_ok) status = read_exif_plan(image);
    if (status != status_ok) return status;
    // Every structure tag, the strips and the transfer function follow the
    // one form decided here.
    const written_form form = written_form_of(image);
    // A classic TIFF unless it would be larger than classic TIFF addresses.
    uint16_t version = tiff_classic;
    status = measure_file(image, form, version);
    if (status == status_ok && measured_size > classic_limit) {
        version = tiff_big;
        status = measure_file(image, form, version);
    }
    if (status != status_ok) return status;
    if (image->rows_offset != 0) {
        // A failure there is the output's, which the caller names.
        status = move_placed_rows(image);
        if (status != status_ok) return status;
    }

    status = run_pass(image, form, tiff_writing, version);
    if (status != status_ok) return status;
    // Both passes ran the same sequence: the file is as large as measured.
    check(running_offset == measured_size);
    // Rows placed beyond the file's end before they moved leave nothing behind.
    file_facts facts;
    if (image->rows_offset != 0 && facts_of_file(descriptor_of(output), &facts) && facts.kind == file_regular &&
        facts.size > measured_size && !cut_file(descriptor_of(output), measured_size))
        status = status_write_failure;
    release_tiff_writer();
    return status;
}

uint64_t tiff_rows_offset(const image_info* image, row_form* rows)
{
    check(image != nullptr && rows != nullptr);
    *rows = plain_row_form();
    rows->kind = form_none;
    if (!usable_layout(image) || image->width == 0 || image->height == 0) return 0;
    const written_form form = written_form_of(image);
    const strip_layout strips = plan_strips(written_row_bytes(form, image->width), image->height);
    if (!strips_form(image, form, strips, rows)) {
        rows->kind = form_none;
        return 0;
    }
    // The measuring passes as tiff_write will run them, on the record as it
    // stands: without the Exif block's layout, whose reader may warn (its
    // values come after the strips; a file it makes a BigTIFF moves them).
    release_tiff_writer();
    work_buffer = static_cast<uint8_t*>(std::malloc(tiff_work_buffer_size));
    const uint16_t mark = host_byte_order();
    uint64_t offset = 0;
    if (work_buffer != nullptr && mark != status_byte_order) {
        order_mark = mark;
        int status = measure_file(const_cast<image_info*>(image), form, tiff_classic);
        if (status == status_ok && measured_size > classic_limit)
            status = measure_file(const_cast<image_info*>(image), form, tiff_big);
        if (status == status_ok) offset = strips_offset;
    }
    release_tiff_writer();
    measured_size = 0;
    return offset;
}

void release_tiff_writer()
{
    std::free(work_buffer);
    work_buffer = nullptr;
    std::free(exif_plan);
    exif_plan = nullptr;
    tiff_output = nullptr;
}

void set_classic_tiff_limit(uint64_t bytes) { classic_limit = bytes; }

uint64_t measured_tiff_size() { return measured_size; }
