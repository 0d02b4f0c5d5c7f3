// gorv: driver, diagnostics, chunk walk and chunk decoders. See gorv.h for
// the contract.
#include "gorv.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crc32.h"
#include "tempfile.h"
#include "zchunks.h"

#ifdef GORV_OUTPUT_PPM
#include "ppm.h"
#else
#include "tiff.h"
#endif

#define check(condition) GORV_CHECK("gorv", condition)

// ---------------------------------------------------------------------------
// Diagnostics

static const char* const message_table[24] = {
    "Assertion failure or internal error",
    "Usage: gorv filename[.png]",
    "Could not allocate memory",
    "Failure reading input file",
    "Failure writing output file",
    "Input PNG file is incorrect format",
    "Input image failed consistency check",
    "Incompatible byte order",
    "No image data found",
    "Input PNG has invalid compression header",
    "Incomplete IDAT on input",
    "Decompression failure",
    "Input PNG file failed CRC check",
    "Uncompressed image data failed sum check",
    "Invalid (but recoverable) PNG file",
    "Extra bytes in PNG file ignored",
    "Palette appears in grayscale image",
    "Gamma value appears after palette",
    "Transparency chunk appears before palette",
    "No palette found for palette-based image",
    "More than one palette present",
    "More than one transparency chunk present",
    "Unknown prediction filter in input PNG",
    "Unknown value in PNG chunk",
};

void report_warning(int status)
{
    check(status >= 0 && status <= 23);
    std::fprintf(stderr, "WARNING: %s.\n", message_table[status]);
    std::fflush(stderr);
}

void fail(int status)
{
    const char* text = (status >= 0 && status <= 23) ? message_table[status] : message_table[0];
    std::fprintf(stderr, "ERROR: %s.\n", text);
    std::fflush(stderr);
#ifdef GORV_FUZZ
    fuzz_conversion_end(status);
#endif
    std::exit(status == 0 ? 1 : status);
}

void assert_failure(const char* module, int line)
{
    std::fprintf(stderr, "ASSERTION FAILURE: Line %d of file \"%s\".\n", line, module);
    std::fflush(stderr);
#ifdef GORV_FUZZ
    // Input must never reach a broken check: the fuzzer has to stop here.
    std::abort();
#endif
    std::exit(2);
}

// ---------------------------------------------------------------------------
// Reader state

std::FILE* input_stream;
image_info* png_image;
uint8_t* chunk_buffer;
uint32_t chunk_type;
uint32_t chunk_remaining;
uint32_t chunk_crc;
int32_t buffer_count;
uint8_t* buffer_cursor;
bool first_chunk_seen;
bool image_data_seen;

static const uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

static uint32_t load_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

static bool is_ascii_letter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---------------------------------------------------------------------------
// Chunk operations

int read_chunk_header()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    if (std::fread(chunk_buffer, 1, 8, input_stream) != 8) return status_read_failure;
    chunk_remaining = load_be32(chunk_buffer);
    chunk_type = load_be32(chunk_buffer + 4);
    buffer_count = 0;
    if (chunk_remaining > 2147483647u) report_warning(warning_recoverable);
    for (int i = 4; i < 8; i++)
        if (!is_ascii_letter(chunk_buffer[i])) return status_bad_format;
    chunk_crc = crc32_accumulate(0xFFFFFFFFu, chunk_buffer + 4, 4);
    return status_ok;
}

uint32_t read_chunk_data(uint32_t wanted)
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    uint32_t n = wanted < chunk_buffer_size ? wanted : chunk_buffer_size;
    uint32_t got = uint32_t(std::fread(chunk_buffer, 1, n, input_stream));
    buffer_count = int32_t(got);
    check(got <= chunk_remaining);
    chunk_remaining -= got;
    chunk_crc = crc32_accumulate(chunk_crc, chunk_buffer, got);
    return got;
}

int check_chunk_crc()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    if (std::fread(chunk_buffer, 1, 4, input_stream) != 4) return status_read_failure;
    if (load_be32(chunk_buffer) != ~chunk_crc) report_warning(warning_crc);
    return status_ok;
}

int skip_chunk()
{
    while (chunk_remaining > 0 && read_chunk_data(chunk_remaining) > 0) {
    }
    return status_ok;
}

// ---------------------------------------------------------------------------
// The chunk walk

static int walk_chunks()
{
    first_chunk_seen = false;
    image_data_seen = false;
    for (;;) {
        int status = read_chunk_header();
        if (status != status_ok) return status;
        status = dispatch_chunk();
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
        status = check_image_info(png_image);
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
    input_stream = input;
    png_image = image;
    chunk_type = chunk_remaining = chunk_crc = 0;
    buffer_count = 0;
    buffer_cursor = nullptr;
    first_chunk_seen = image_data_seen = false;
    clear_zchunks_state();
    clear_pass_files();

    chunk_buffer = static_cast<uint8_t*>(std::malloc(chunk_buffer_size));
    if (chunk_buffer == nullptr) return status_no_memory;
    int status = find_signature() ? walk_chunks() : status_bad_format;
    std::free(chunk_buffer);
    chunk_buffer = nullptr;
    buffer_cursor = nullptr;
    return status;
}

// ---------------------------------------------------------------------------
// Chunk dispatch and decoders

// Known chunks go to their decoder; of the others only those marked safe to
// copy (lower-case last letter) travel on, and sBIT with them.
int dispatch_chunk()
{
    check(png_image != nullptr);
    switch (chunk_type) {
    case chunk_tag("IHDR"): return decode_ihdr();
    case chunk_tag("gAMA"): return decode_gama();
    case chunk_tag("IDAT"): return start_image_data();
    case chunk_tag("PLTE"): return png_image->is_palette ? decode_plte() : skip_chunk();
    case chunk_tag("tRNS"): return decode_trns();
    case chunk_tag("cHRM"): return decode_chrm();
    case chunk_tag("pHYs"): return decode_phys();
    case chunk_tag("oFFs"): return decode_offs();
    case chunk_tag("sCAL"): return decode_scal();
    case chunk_tag("tEXt"):
    case chunk_tag("zTXt"): return store_text_chunk();
    case chunk_tag("tIME"):
    case chunk_tag("hIST"):
    case chunk_tag("bKGD"): return skip_chunk();
    case chunk_tag("IEND"): return status_ok;
    case chunk_tag("sBIT"): return store_extra_chunk();
    default: return (chunk_type & 0x20) ? store_extra_chunk() : skip_chunk();
    }
}

// Every decoder starts right after read_chunk_header and takes only the bytes
// it needs; whatever it leaves is skipped by the walk with warning 15.
static void check_decoder_state()
{
    check(input_stream != nullptr && chunk_buffer != nullptr && png_image != nullptr);
}

int decode_ihdr()
{
    check_decoder_state();
    if (chunk_remaining < 13) return status_bad_format;
    if (read_chunk_data(13) < 13) return status_read_failure;
    const uint8_t* data = chunk_buffer;
    image_info* image = png_image;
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

int decode_gama()
{
    check_decoder_state();
    if (png_image->palette_count != 0) report_warning(warning_gamma_after_palette);
    if (chunk_remaining < 4) return status_bad_format;
    if (read_chunk_data(4) < 4) return status_read_failure;
    png_image->gamma = double(load_be32(chunk_buffer)) / 100000.0;
    return status_ok;
}

// Called only for a palette-based image; the first palette is the one kept.
int decode_plte()
{
    check_decoder_state();
    image_info* image = png_image;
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

int decode_trns()
{
    check_decoder_state();
    image_info* image = png_image;
    if (image->has_transparency) report_warning(warning_second_trns);
    image->has_transparency = 1;

    if (image->is_palette) {
        if (image->palette_count == 0) report_warning(warning_trns_before_palette);
        // One alpha byte per palette entry at most: bytes beyond the 256th are
        // left unread, so the walk skips them with warning 15.
        uint32_t wanted = chunk_remaining < 256 ? chunk_remaining : 256;
        uint32_t count = read_chunk_data(wanted);
        std::memcpy(image->palette_alpha, chunk_buffer, count);
        for (int32_t i = int32_t(count); i < image->palette_count; i++) image->palette_alpha[i] = 255;
        return status_ok;
    }
    // One 16-bit sample value per colour channel, or one for grey.
    uint32_t needed = image->is_color ? 6 : 2;
    if (chunk_remaining < needed) return status_bad_format;
    // A short read means the file ends inside the chunk; the stale bytes
    // behind the count are never taken as values.
    if (read_chunk_data(needed) < needed) return status_read_failure;
    for (uint32_t i = 0; i < needed / 2; i++)
        image->transparent_value[i] = uint16_t((chunk_buffer[2 * i] << 8) | chunk_buffer[2 * i + 1]);
    return status_ok;
}

int decode_chrm()
{
    check_decoder_state();
    if (chunk_remaining < 32) return status_bad_format;
    if (read_chunk_data(32) < 32) return status_read_failure;
    for (int i = 0; i < 8; i++) png_image->chromaticity[i] = load_be32(chunk_buffer + 4 * i);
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

int decode_phys()
{
    check_decoder_state();
    image_info* image = png_image;
    return decode_pair_with_unit(&image->x_pixels_per_unit, &image->y_pixels_per_unit, &image->pixel_unit);
}

int decode_offs()
{
    check_decoder_state();
    image_info* image = png_image;
    return decode_pair_with_unit(&image->x_offset, &image->y_offset, &image->offset_unit);
}

// A unit byte, then the width and the height as decimal texts separated by a
// zero byte. Both texts are read only within the bytes read: a text that has
// no zero byte after it ends at the terminator put behind the data, and a
// height that is missing converts to 0.
int decode_scal()
{
    check_decoder_state();
    image_info* image = png_image;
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

int check_image_info(const image_info* image)
{
    check(image != nullptr);
    if (image->width == 0 || image->height == 0) return status_inconsistent;
    if (image->channels < 1 || image->channels > 4) return status_inconsistent;
    if (image->is_palette && (image->palette_count < 1 || image->palette_count > 256)) return status_inconsistent;
    if (image->data_file == nullptr) return status_inconsistent;
    return status_ok;
}

// ---------------------------------------------------------------------------
// The driver

#ifndef GORV_NO_MAIN

#ifdef GORV_OUTPUT_PPM
static const char output_extension[] = ".ppm";
static int write_output(std::FILE* output, image_info* image) { return ppm_write(output, image); }
#else
static const char output_extension[] = ".tif";
static int write_output(std::FILE* output, image_info* image) { return tiff_write(output, image); }
#endif

// The one record of the run, kept until the program ends: the strings it
// references live as long.
static image_info* conversion_record;

static char input_buffer[stream_buffer_size];  // stdio buffer of the input

// The names are sized from the argument, so no length can overflow them.
int main(int argc, char** argv)
{
    conversion_record = new (std::nothrow) image_info;
    image_info* image = conversion_record;
    if (image == nullptr) fail(status_no_memory);
    if (argc < 2) fail(status_usage);

    const char* argument = argv[1];
    size_t length = std::strlen(argument);
    char* input_name = static_cast<char*>(std::malloc(length + 5));
    char* output_name = static_cast<char*>(std::malloc(length + 5));
    if (input_name == nullptr || output_name == nullptr) fail(status_no_memory);
    std::memcpy(input_name, argument, length + 1);
    std::memcpy(output_name, argument, length + 1);

    char* last_dot = std::strrchr(output_name, '.');
    if (last_dot != nullptr)
        *last_dot = '\0';
    else
        std::strcat(input_name, ".png");
    std::strcat(output_name, output_extension);

    std::FILE* input = open_stream(input_name, "rb");
    std::free(input_name);
    if (input == nullptr) fail(status_read_failure);
    std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    int status = read_png(input, image);
    std::fclose(input);
    if (status != status_ok) fail(status);

    std::FILE* output = open_stream(output_name, "wb");
    std::free(output_name);
    if (output == nullptr) fail(status_write_failure);
    status = write_output(output, image);
    // A close that fails has lost buffered bytes: the file on disk is cut short.
    if (std::fclose(output) != 0 && status == status_ok) status = status_write_failure;
    if (status != status_ok) fail(status);
    return 0;
}

#endif
