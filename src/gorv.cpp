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
    std::exit(status == 0 ? 1 : status);
}

void assert_failure(const char* module, int line)
{
    std::fprintf(stderr, "ASSERTION FAILURE: Line %d of file \"%s\".\n", line, module);
    std::fflush(stderr);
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

// TODO(reader): the decoders. Until then each chunk is passed over.
int decode_ihdr() { return skip_chunk(); }
int decode_gama() { return skip_chunk(); }
int decode_plte() { return skip_chunk(); }
int decode_trns() { return skip_chunk(); }
int decode_chrm() { return skip_chunk(); }
int decode_phys() { return skip_chunk(); }
int decode_offs() { return skip_chunk(); }
int decode_scal() { return skip_chunk(); }

int check_image_info(const image_info* image)
{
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

// The names are sized from the argument, so no length can overflow them.
int main(int argc, char** argv)
{
    image_info* image = new (std::nothrow) image_info;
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

    std::FILE* input = std::fopen(input_name, "rb");
    if (input == nullptr) fail(status_read_failure);
    int status = read_png(input, image);
    std::fclose(input);
    if (status != status_ok) fail(status);

    std::FILE* output = std::fopen(output_name, "wb");
    if (output == nullptr) fail(status_write_failure);
    status = write_output(output, image);
    std::fclose(output);
    if (status != status_ok) fail(status);
    return 0;
}

#endif
