// reader: the PNG reader's top. See reader.h for the contract.
#include "reader.h"

#include <cstdlib>
#include <cstring>

#include "chunkio.h"
#include "framing.h"
#include "imagedata.h"
#include "pipeline.h"
#include "rows.h"
#include "stores.h"
#include "tempfile.h"

#define check(condition) GORV_CHECK("gorv", condition)

// Walk state, one set per conversion.
static bool first_chunk_seen;  // the first chunk has been handled
static bool image_data_seen;   // an IDAT chunk has been handled
static bool palette_seen;      // a PLTE chunk has been handled, whatever the colour type
static bool profile_seen;      // an iCCP chunk has been handled

static void clear_walk_state()
{
    first_chunk_seen = image_data_seen = palette_seen = profile_seen = false;
}

// The state every module of the reading side keeps for one conversion.
static void release_modules()
{
    release_chunk_reader();
    release_image_stream();
    release_zstream();
    release_rows();
    release_work_files();
}

static const uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// ---------------------------------------------------------------------------
// The chunk walk

static int walk_chunks(image_info* image)
{
    clear_walk_state();
    for (;;) {
        int status = read_chunk_header();
        if (status != status_ok) return status;
        status = dispatch_chunk(image);
        if (status != status_ok) return status;
        if (!first_chunk_seen && chunk_type != chunk_tag("IHDR")) report_warning(warning_recoverable);
        first_chunk_seen = true;
        if (chunk_remaining != 0) {
            report_warning(warning_extra_bytes);
            skip_chunk();
        }
        status = check_chunk_crc();
        if (status != status_ok) return status;
        if (chunk_type != chunk_tag("IEND")) continue;

        if (!image_data_seen) return status_no_image_data;
        status = check_image_info(image);
        if (status != status_ok) return status;
        if (std::fgetc(input_stream) != EOF) report_warning(warning_extra_bytes);
        return status_ok;
    }
}

// A signature at offset 0, or behind a 128-byte prefix whose contents are not
// examined.
static bool find_signature()
{
    if (std::fread(chunk_buffer, 1, 8, input_stream) != 8) return false;
    if (std::memcmp(chunk_buffer, png_signature, 8) == 0) return true;
    if (std::fread(chunk_buffer, 1, 128, input_stream) != 128) return false;
    return std::memcmp(chunk_buffer + 120, png_signature, 8) == 0;
}

int read_png(std::FILE* input, image_info* image)
{
    check(input != nullptr && image != nullptr);
    std::memset(image, 0, sizeof *image);
    // Whatever an earlier conversion of this process left is given back
    // first; the record's strings belong to that conversion's record.
    release_modules();
    clear_walk_state();
    int status = start_chunk_reader(input);
    if (status == status_ok) status = find_signature() ? walk_chunks(image) : status_bad_format;
    // The chunk buffer is the reader's own; the work files stay for the writer.
    release_chunk_reader();
    return status;
}

void release_reader(image_info* image)
{
    check(image != nullptr);
    for (char*& name : image->text_file) {
        std::free(name);
        name = nullptr;
    }
    for (char*& name : image->block_file) {
        std::free(name);
        name = nullptr;
    }
    std::free(image->profile_file);
    std::free(image->data_file);
    std::free(image->extra_file);
    image->profile_file = image->data_file = image->extra_file = nullptr;
    release_modules();
    // A decoder run on its own (as tests do) starts from a clean walk too.
    clear_walk_state();
}

// ---------------------------------------------------------------------------
// Chunk dispatch and decoders

// Known chunks go to their decoder; of the others only those marked safe to
// copy (lower-case last letter) travel on, and sBIT with them.
int dispatch_chunk(image_info* image)
{
    check(image != nullptr);
    switch (chunk_type) {
    case chunk_tag("IHDR"): return decode_ihdr(image);
    case chunk_tag("gAMA"): return decode_gama(image);
    case chunk_tag("IDAT"):
        image_data_seen = true;
        return start_image_data(image);
    case chunk_tag("PLTE"):
        palette_seen = true;
        return image->is_palette ? decode_plte(image) : skip_chunk();
    case chunk_tag("tRNS"): return decode_trns(image);
    case chunk_tag("cHRM"): return decode_chrm(image);
    case chunk_tag("pHYs"): return decode_phys(image);
    case chunk_tag("oFFs"): return decode_offs(image);
    case chunk_tag("sCAL"): return decode_scal(image);
    case chunk_tag("iCCP"): return decode_iccp(image);
    case chunk_tag("tEXt"):
    case chunk_tag("zTXt"):
    case chunk_tag("iTXt"): return store_text_chunk(image);
    case chunk_tag("tIME"): return decode_time(image);
    case chunk_tag("eXIf"): return store_exif_chunk(image);
    case chunk_tag("hIST"):
    case chunk_tag("bKGD"): return skip_chunk();
    case chunk_tag("IEND"): return status_ok;
    case chunk_tag("sBIT"): return store_extra_chunk(image);
    default: return (chunk_type & 0x20) ? store_extra_chunk(image) : skip_chunk();
    }
}

// Every decoder starts right after read_chunk_header and takes only the bytes
// it needs; whatever it leaves is skipped by the walk with warning 15.
static void check_decoder_state(const image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
}

int decode_ihdr(image_info* image)
{
    check_decoder_state(image);
    if (chunk_remaining < 13) return status_bad_format;
    if (read_chunk_data(13) < 13) return status_read_failure;
    const uint8_t* data = chunk_buffer;
    image->width = load_be32(data);
    image->height = load_be32(data + 4);
    // Larger dimensions are not PNG's; a file claiming them is damaged.
    if (image->width > 2147483647u || image->height > 2147483647u) return status_bad_format;
    if (data[10] != 0 || data[11] != 0) return status_bad_format;  // compression, filter method
    if (data[12] > 1) return status_bad_format;
    image->interlace = data[12];

    // Only the three low bits of the colour type carry meaning.
    uint8_t colour_type = data[9];
    image->is_color = (colour_type >> 1) & 1;
    image->is_palette = colour_type & 1;
    image->has_alpha = (colour_type >> 2) & 1;
    image->channels = (image->is_color && !image->is_palette) ? 3 : 1;
    if (image->has_alpha) image->channels += 1;
    if (image->is_palette && image->has_alpha) report_warning(warning_recoverable);

    image->bit_depth = data[8];
    switch (image->bit_depth) {
    case 1: case 2: case 4: case 8: case 16: break;
    default: return status_bad_format;
    }
    if (image->bit_depth > 8 && image->is_palette) report_warning(warning_recoverable);
    if (image->bit_depth < 8 && (colour_type == 2 || colour_type == 4 || colour_type == 6))
        return status_bad_format;
    // Rows of samples narrower than a byte are only defined for one channel;
    // the odd types 5 and 7 would otherwise get here with two.
    if (image->bit_depth < 8 && image->channels > 1) return status_bad_format;
    return status_ok;
}

int decode_gama(image_info* image)
{
    check_decoder_state(image);
    if (image->palette_count != 0) report_warning(warning_gamma_after_palette);
    if (chunk_remaining < 4) return status_bad_format;
    if (read_chunk_data(4) < 4) return status_read_failure;
    image->gamma = double(load_be32(chunk_buffer)) / 100000.0;
    return status_ok;
}

// Called only for a palette-based image; the first palette is the one kept.
int decode_plte(image_info* image)
{
    check_decoder_state(image);
    if (!image->is_color) report_warning(warning_palette_in_grey);
    if (image->palette_count != 0) {
        report_warning(warning_second_palette);
        return skip_chunk();
    }
    uint32_t entries = chunk_remaining / 3;
    if (entries > 256) entries = 256;
    image->palette_count = int32_t(entries);
    if (entries == 0) return status_bad_format;
    if (read_chunk_data(entries * 3) < entries * 3) return status_read_failure;
    std::memcpy(image->palette, chunk_buffer, entries * 3);
    return status_ok;
}

// Only a tRNS before the image data counts: rows written before it came
// could not be given its alpha. A later one is read and warned about as any
// other, and changes nothing.
int decode_trns(image_info* image)
{
    check_decoder_state(image);
    if (image->has_transparency) report_warning(warning_second_trns);
    image->has_transparency = 1;
    const bool counts = !image_data_seen;

    if (image->is_palette) {
        if (image->palette_count == 0) report_warning(warning_trns_before_palette);
        // One alpha byte per palette entry at most: bytes beyond the 256th are
        // left unread, so the walk skips them with warning 15.
        uint32_t wanted = chunk_remaining < 256 ? chunk_remaining : 256;
        uint32_t count = read_chunk_data(wanted);
        if (!counts) return status_ok;
        // Entries past the chunk's are opaque, whether the palette came
        // before or comes later, and whatever an earlier tRNS said.
        std::memcpy(image->palette_alpha, chunk_buffer, count);
        std::memset(image->palette_alpha + count, 255, 256 - count);
        image->transparency_form = trns_palette;
        return status_ok;
    }
    // One 16-bit sample value per colour channel, or one for grey.
    uint32_t needed = image->is_color ? 6 : 2;
    if (chunk_remaining < needed) return status_bad_format;
    // A short read means the file ends inside the chunk; the stale bytes
    // behind the count are never taken as values.
    if (read_chunk_data(needed) < needed) return status_read_failure;
    if (!counts) return status_ok;
    for (uint32_t i = 0; i < needed / 2; i++)
        image->transparent_value[i] = uint16_t((chunk_buffer[2 * i] << 8) | chunk_buffer[2 * i + 1]);
    image->transparency_form = image->is_color ? trns_rgb : trns_grey;
    return status_ok;
}

int decode_chrm(image_info* image)
{
    check_decoder_state(image);
    if (chunk_remaining < 32) return status_bad_format;
    if (read_chunk_data(32) < 32) return status_read_failure;
    for (int i = 0; i < 8; i++) image->chromaticity[i] = load_be32(chunk_buffer + 4 * i);
    return status_ok;
}

// pHYs and oFFs share one layout: x, y as four bytes each, then a unit byte.
static int decode_pair_with_unit(uint32_t* x, uint32_t* y, int32_t* unit)
{
    if (chunk_remaining < 9) return status_bad_format;
    if (read_chunk_data(9) < 9) return status_read_failure;
    *unit = chunk_buffer[8];
    if (*unit > 1) report_warning(warning_unknown_value);
    *x = load_be32(chunk_buffer);
    *y = load_be32(chunk_buffer + 4);
    return status_ok;
}

int decode_phys(image_info* image)
{
    check_decoder_state(image);
    return decode_pair_with_unit(&image->x_pixels_per_unit, &image->y_pixels_per_unit, &image->pixel_unit);
}

int decode_offs(image_info* image)
{
    check_decoder_state(image);
    return decode_pair_with_unit(&image->x_offset, &image->y_offset, &image->offset_unit);
}

// A unit byte, then the width and the height as decimal texts separated by a
// zero byte. Both texts are read only within the bytes read: a text that has
// no zero byte after it ends at the terminator put behind the data, and a
// height that is missing converts to 0.
int decode_scal(image_info* image)
{
    check_decoder_state(image);
    uint32_t count = read_chunk_data(chunk_remaining);
    if (count == chunk_buffer_size) {
        count = chunk_buffer_size - 1;  // the last byte gives way to the terminator
        report_warning(warning_recoverable);
    }
    char* data = reinterpret_cast<char*>(chunk_buffer);
    data[count] = '\0';
    image->scale_unit = uint8_t(data[0]);
    if (image->scale_unit != 1 && image->scale_unit != 2) report_warning(warning_unknown_value);

    uint32_t width_start = count > 0 ? 1 : 0;
    uint32_t width_end = width_start + uint32_t(std::strlen(data + width_start));
    uint32_t height_start = width_end < count ? width_end + 1 : width_end;
    image->scale_width = std::strtod(data + width_start, nullptr);
    image->scale_height = std::strtod(data + height_start, nullptr);
    return status_ok;
}

// PNG allows one iCCP chunk, before PLTE and the image data. The first is
// the one read; a later one is passed over. Both faults warn (14), and a
// first profile out of place is still taken, as a gamma after the palette
// is.
int decode_iccp(image_info* image)
{
    check_decoder_state(image);
    if (profile_seen) {
        report_warning(warning_recoverable);
        return skip_chunk();
    }
    profile_seen = true;
    if (palette_seen || image_data_seen) report_warning(warning_recoverable);
    return store_profile_chunk(image);
}

// Writes value as n decimal digits at out.
static void put_digits(char* out, uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; i--, value /= 10) out[i] = char('0' + value % 10);
}

// Year (two bytes), month, day, hour, minute and second, as DateTime's
// "YYYY:MM:DD HH:MM:SS". A field out of its range (a second of 60 is a leap
// second), or a chunk too short to hold them all, gives warning 23 and no
// date: the time is only ever carried over, so a broken one never stops a
// conversion. The last tIME decides.
int decode_time(image_info* image)
{
    check_decoder_state(image);
    image->date_time[0] = '\0';
    if (chunk_remaining < 7) {
        skip_chunk();
        // The file ended inside the chunk: the walk's CRC read reports it.
        if (chunk_remaining == 0) report_warning(warning_unknown_value);
        return status_ok;
    }
    if (read_chunk_data(7) < 7) return status_read_failure;
    const uint8_t* data = chunk_buffer;
    const uint32_t fields[6] = {uint32_t(data[0]) << 8 | data[1], data[2], data[3], data[4], data[5], data[6]};
    static const uint32_t lowest[6] = {0, 1, 1, 0, 0, 0};
    static const uint32_t highest[6] = {9999, 12, 31, 23, 59, 60};  // four digits of year at most
    for (int i = 0; i < 6; i++) {
        if (fields[i] < lowest[i] || fields[i] > highest[i]) {
            report_warning(warning_unknown_value);
            return status_ok;
        }
    }
    static_assert(sizeof image->date_time == 20, "19 characters and the terminator");
    char* out = image->date_time;
    std::memcpy(out, "0000:00:00 00:00:00", 20);
    put_digits(out, fields[0], 4);
    for (int i = 1; i < 6; i++) put_digits(out + 2 + 3 * i, fields[i], 2);
    return status_ok;
}

int check_image_info(const image_info* image)
{
    check(image != nullptr);
    if (image->width == 0 || image->height == 0) return status_inconsistent;
    if (image->channels < 1 || image->channels > 4) return status_inconsistent;
    if (image->is_palette && (image->palette_count < 1 || image->palette_count > 256)) return status_inconsistent;
    if (image->data_file == nullptr && image->rows_offset == 0) return status_inconsistent;
    return status_ok;
}
