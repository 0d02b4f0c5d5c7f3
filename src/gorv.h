// gorv.h: the ground floor every module stands on. The status codes, the
// image description record that travels from the reader to the writer, the
// diagnostics, the internal-check macro and the chunk type letters.
//
// Entry points (defined in diagnostics.cpp): the driver starts each
// conversion's messages with set_message_prefix and forget_system_failure;
// while a conversion goes on, report_warning, report_refusal, and
// note_system_failure right where a system call on a file fails (or
// note_failure_reason, where the reason is the converter's own); at its end
// the driver prints its error with report_error, or ends the program with
// fail; assert_failure from GORV_CHECK when an invariant of the converter's
// own breaks, never for a fault of the input. message_text gives the table's
// texts to the driver's help. copy_of copies a name into memory of its own,
// for the record's work file names and the diagnostics' failure alike.
//
// Uses only the C++ standard library. The diagnostics keep the message
// prefix and the first system failure of the conversion; nothing here throws.
#pragma once

#include <cstdint>

// Status codes: 0 is success, 1 to 11 end the conversion with that exit
// status, 12 to 24 are only ever printed as warnings.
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
    warning_missing_rows = 24,
};

// The metadata blocks carried as their bytes, by the record's slot.
enum : int {
    block_xmp = 0,   // an XMP packet
    block_exif = 1,  // an Exif block (a TIFF structure)
    block_iptc = 2,  // IPTC-NAA records
    block_kinds = 3,
};

// How the tRNS chunk that counts was read: by the colour type of the header
// in force then, as a palette's alphas, a grey key or an RGB key. Only a
// tRNS before the image data counts.
enum : int32_t {
    trns_none = 0,
    trns_palette = 1,
    trns_grey = 2,
    trns_rgb = 3,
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
    int32_t transparency_form;      // trns_none, or how the tRNS before the image data was read
    int32_t interlace;              // 0 none, 1 Adam7
    int32_t is_palette;             // colour type bit 0
    int32_t palette_count;          // PLTE entries read, 0 to 256
    uint8_t palette[256][3];        // red, green, blue per entry
    uint16_t transparent_value[3];  // tRNS sample values (grey uses the first)
    uint8_t palette_alpha[256];     // tRNS alpha per palette entry, 255 past the tRNS's entries
    char* text_file[5];             // work file of each text (Author to Title) once kept, or null
    uint64_t text_length[5];        // bytes in it: the text up to its first zero byte, and a zero byte
    char* profile_file;             // "pngiccp.tmp", or a raw profile text's "pngiccraw.tmp", once kept; or null
    uint64_t profile_length;        // bytes of the inflated profile in it
    int32_t profile_from_text;      // 1: the profile came from a raw profile text, which an iCCP replaces
    char* block_file[block_kinds];  // work file of each metadata block once kept, or null
    uint64_t block_length[block_kinds];    // bytes of the block in it
    int32_t block_from_chunk[block_kinds];  // 1: its own chunk (an XMP text, eXIf) gave it, no raw profile text
    uint64_t iptc_offset;           // where the IPTC records start in their file: past a resource block's heads, or 0
    uint64_t photoshop_length;      // bytes of the Photoshop resource block in the IPTC file, when it holds more than them; or 0
    char date_time[20];             // tIME as "YYYY:MM:DD HH:MM:SS", or empty
    char* data_file;                // "pngdata.tmp" once the image is assembled there, or null
    uint64_t rows_offset;           // where the rows stand in the output itself, or 0: in "pngdata.tmp"
    uint64_t rows_length;           // bytes of rows written there
    uint32_t extra_length;          // bytes in "pngextra.tmp"
    char* extra_file;               // "pngextra.tmp" once a chunk is stored
};

// Every line below starts with the prefix, when one is set: "<prefix>: ".
// Several files on one command line tell their lines apart by it.
void set_message_prefix(const char* prefix);
// A conversion starts: the system failure kept for the last one is dropped.
void forget_system_failure();
// A system call on the file has just failed: keeps the file's name and the
// system's reason (errno) for the error line. Only the first failure of a
// conversion is kept, since the later ones follow from it; nothing is kept
// when errno gives no reason.
void note_system_failure(const char* file);
// The same with a reason of the converter's own (under 64 characters), for
// a failure no system call explains: "the file ends inside chunk IDAT". The
// file may be null. The error line of a usage error shows it too.
void note_failure_reason(const char* file, const char* reason);
// The same, the reason followed by a name of any length (a copy is kept):
// "(out/x.tif: also the output of a/x.png)".
void note_failure_reason_naming(const char* file, const char* reason, const char* name);

// Prints "WARNING: <text>." for a code of 0 to 24; the caller goes on.
void report_warning(int status);
// A warning about to be printed first passes the gate, when one is set,
// which may wait and may drop it (false): the rows' second thread prints
// its warnings of earlier rows first this way, and drops a warning that a
// conversion stopped by a failed row would never have reached.
void set_warning_gate(bool (*gate)());
// Prints "ERROR: <text>." for a conversion that ended with the status. For a
// read or write failure (3, 4) with a failure kept, and for a usage error (1)
// with a reason of the converter's own, the line names it:
// "ERROR: <text> (<file>: <reason>).".
void report_error(int status);
// report_error, then ends the program with the status (1 for 0).
[[noreturn]] void fail(int status);
// Prints which check of which module broke and ends the program with 2.
[[noreturn]] void assert_failure(const char* module, int line);
// gorvppm's two lines on standard output that refuse an image of the kind
// ("GRAY", "PALETTE").
void report_refusal(const char* kind);
// From now on the refusal lines go to standard error instead (on), or to
// standard output again: standard output is the output's destination.
void send_refusals_to_error_stream(bool on);
// The text of a status or warning code, 0 to 24.
const char* message_text(int status);

// A copy of the text in memory of its own, for std::free; null without memory.
char* copy_of(const char* text);

// A broken internal precondition, never a fault of the input.
#define GORV_CHECK(module, condition)                      \
    do {                                                   \
        if (!(condition)) assert_failure(module, __LINE__); \
    } while (0)

// Chunk type letters as one big-endian number.
constexpr uint32_t chunk_tag(const char (&name)[5])
{
    return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
           (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
}
