// gorv: the conversion driver, the diagnostics, the image description record,
// the PNG chunk walk and the decoders of the header and ancillary chunks.
//
// Entry points, in call order: main derives the two file names and calls
// read_png, which clears the record and the reader state, finds the
// signature, hands every chunk to dispatch_chunk (a decoder here, the image
// data or a chunk store in zchunks, or a skip) and checks each CRC; at IEND
// check_image_info vouches for the record. Then main calls the writer of the
// build. Every module reads the input only through the chunk operations
// declared here, so that each data byte is counted once against
// chunk_remaining and once into chunk_crc.
//
// Never reads a chunk's CRC bytes as data or data beyond a chunk's length,
// never holds more than the 8192-byte chunk buffer of input, and never
// creates the output before the input has been read whole. Diagnostics go to
// standard error only through report_warning, fail and assert_failure; status
// codes travel up unchanged to the driver; nothing here throws.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

// Status codes: 0 is success, 1 to 11 end the conversion with that exit
// status, 12 to 23 are only ever printed as warnings.
enum : int {
    status_ok = 0,
    status_usage = 1,
    status_no_memory = 2,
    status_read_failure = 3,
    status_write_failure = 4,
    status_bad_format = 5,
    status_inconsistent = 6,
    status_byte_order = 7,
    status_no_image_data = 8,
    status_bad_zlib_header = 9,
    status_incomplete_idat = 10,
    status_decompression = 11,
    warning_crc = 12,
    warning_adler = 13,
    warning_recoverable = 14,
    warning_extra_bytes = 15,
    warning_palette_in_grey = 16,
    warning_gamma_after_palette = 17,
    warning_trns_before_palette = 18,
    warning_no_palette = 19,
    warning_second_palette = 20,
    warning_second_trns = 21,
    warning_unknown_filter = 22,
    warning_unknown_value = 23,
};

// The one description of the image, filled by the reader, read by the writer.
struct image_info {
    uint32_t width;                 // pixels per row, IHDR bytes 0-3
    uint32_t height;                // rows, IHDR bytes 4-7
    uint32_t x_offset;              // oFFs x position as stored (signed in PNG)
    uint32_t y_offset;              // oFFs y position as stored
    uint32_t x_pixels_per_unit;     // pHYs x density; 0 means no pHYs
    uint32_t y_pixels_per_unit;     // pHYs y density
    double scale_width;             // sCAL pixel width in scale_unit
    double scale_height;            // sCAL pixel height in scale_unit
    double gamma;                   // gAMA / 100000; 0.0 means no gAMA
    uint32_t chromaticity[8];       // cHRM as stored: white, red, green, blue (x, y)
    int32_t pixel_unit;             // pHYs unit: 0 unknown, 1 metre
    int32_t offset_unit;            // oFFs unit: 0 pixel, 1 micrometre
    int32_t scale_unit;             // sCAL unit: 1 metre, 2 radian
    int32_t channels;               // samples per pixel, 1 to 4
    int32_t bit_depth;              // bits per sample: 1, 2, 4, 8 or 16
    int32_t is_color;               // colour type bit 1
    int32_t has_alpha;              // colour type bit 2
    int32_t has_transparency;       // a tRNS chunk has been read
    int32_t interlace;              // 0 none, 1 Adam7
    int32_t is_palette;             // colour type bit 0
    int32_t palette_count;          // PLTE entries read, 0 to 256
    uint8_t palette[256][3];        // red, green, blue per entry
    uint16_t transparent_value[3];  // tRNS sample values (grey uses the first)
    uint8_t palette_alpha[256];     // tRNS alpha per palette entry
    char* text[5];                  // Author, Copyright, Software, Source, Title
    char* data_file;                // "pngdata.tmp" once the image is assembled
    uint32_t extra_length;          // bytes in "pngextra.tmp"
    char* extra_file;               // "pngextra.tmp" once a chunk is stored
};

void report_warning(int status);
#ifdef GORV_FUZZ
// The fuzz target's own: takes a failed conversion back to the target, so
// that the next input follows instead of the end of the process.
[[noreturn]] void fuzz_conversion_end(int status);
#endif
[[noreturn]] void fail(int status);
[[noreturn]] void assert_failure(const char* module, int line);

// A broken internal precondition, never a fault of the input.
#define GORV_CHECK(module, condition)                      \
    do {                                                   \
        if (!(condition)) assert_failure(module, __LINE__); \
    } while (0)

// A damaged file can declare a far larger image than it holds. The rows it
// lacks are filled with 0xFF, but a run never writes more filler than this:
// a few hundred bytes must not fill a disk.
constexpr uint64_t filler_limit = uint64_t(1) << 30;

// fopen for the converter's own files. The program has one thread, so the
// lock that every stdio call would take on the stream is pure cost: rows
// of a narrow image are a call each.
inline std::FILE* open_stream(const char* name, const char* mode)
{
    std::FILE* stream = std::fopen(name, mode);
#if defined(__GLIBC__)
    if (stream != nullptr) __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
    return stream;
}

// The size of a work file just opened for reading, or -1 when it cannot be
// told. Leaves the file at its start.
inline long work_file_size(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

// status_incomplete_idat when a work file just opened for reading holds so
// little of the `expected` bytes to be read from it that more than
// filler_limit of them would be filler.
inline int check_filler(std::FILE* file, uint64_t expected)
{
    long size = work_file_size(file);
    if (size < 0) return status_read_failure;
    if (expected > uint64_t(size) && expected - uint64_t(size) > filler_limit) return status_incomplete_idat;
    return status_ok;
}

// Chunk type letters as one big-endian number.
constexpr uint32_t chunk_tag(const char (&name)[5])
{
    return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
           (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
}

constexpr uint32_t chunk_buffer_size = 8192;

// The stdio buffer of the input, the output and the large work files: reads
// and writes in blocks this size keep the system calls few and memory small.
// Each is a static array of its module: the C library takes the size of a
// buffer only together with the buffer.
constexpr size_t stream_buffer_size = size_t(1) << 17;

// Reader state, one set per run, cleared by read_png.
extern std::FILE* input_stream;   // the open PNG file
extern image_info* png_image;     // the record being filled
extern uint8_t* chunk_buffer;     // 8192-byte scratch for every read of the input
extern uint32_t chunk_type;       // current chunk's type letters, big-endian
extern uint32_t chunk_remaining;  // data bytes of the current chunk not yet taken
extern uint32_t chunk_crc;        // running, uninverted CRC register of the chunk
extern int32_t buffer_count;      // bytes held at buffer_cursor (-1: exhausted)
extern uint8_t* buffer_cursor;    // next unread compressed byte in chunk_buffer
extern bool first_chunk_seen;     // the first chunk has been handled
extern bool image_data_seen;      // an IDAT chunk has been handled

int read_png(std::FILE* input, image_info* image);
int read_chunk_header();
uint32_t read_chunk_data(uint32_t wanted);
int check_chunk_crc();
int skip_chunk();

int dispatch_chunk();
int decode_ihdr();
int decode_gama();
int decode_plte();
int decode_trns();
int decode_chrm();
int decode_phys();
int decode_offs();
int decode_scal();
int check_image_info(const image_info* image);
