// transparency: what the TIFF holds for each kind of PNG, and the expansion
// of a tRNS chunk into an alpha channel, as pure functions of their
// arguments.
//
// A PNG whose tRNS makes something transparent is written with an alpha
// channel: a palette image as red, green, blue and alpha of 8 bits each
// (the colour map applied, the entry's alpha as the fourth sample); a grey
// image with a key as grey and alpha, depths below 8 scaled to 8 bits; an
// RGB image with a key as RGBA at its own depth. Alpha is 0 where a sample
// (all three, for RGB) equals the key at the PNG's own depth, full
// elsewhere; a key beyond the depth's largest sample keeps only the
// depth's low bits, as libpng's expansion takes it. Every other image keeps the PNG's own samples.
//
// Entry points: written_form_of, the one place the TIFF's channels, depth,
// photometric interpretation and alpha are decided; for a form that
// expands, start_expansion once per image (its tables, from the record,
// into a plain record the caller owns), then expand_pixels for each run of
// pixels, in any order and from any thread.
//
// Uses gorv.h only. Holds no state, touches no file and never prints. Never
// reads past a run's last packed byte nor writes past its last expanded
// pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gorv.h"

// How the PNG's samples become the TIFF's.
enum expansion_kind : int32_t {
    expand_none = 0,      // the PNG's own samples
    expand_palette = 1,   // an index becomes red, green, blue and alpha, 8 bits each
    expand_grey_key = 2,  // grey and alpha, 8 bits (scaled up from 1, 2 or 4) or 16
    expand_rgb_key = 3,   // red, green, blue and alpha at 8 or 16 bits
};

// The samples of a TIFF pixel.
struct written_form {
    int32_t channels;     // samples per pixel, 1 to 4
    int32_t bit_depth;    // bits per sample: 1, 2, 4, 8 or 16
    int32_t photometric;  // 1 grey with 0 black, 2 RGB, 3 palette indexes with a colour map
    int32_t alpha;        // 1 when the last sample is unassociated alpha
    int32_t expansion;    // an expansion_kind
};

written_form written_form_of(const image_info* image);

// Bytes of one TIFF row of `pixels` pixels in the form, the last byte
// padded out below 8 bits; 64 bits, as a row may pass 4 GiB.
uint64_t written_row_bytes(const written_form& form, uint64_t pixels);

// What expand_pixels needs of the record, about 1 KiB.
struct expansion_tables {
    int32_t expansion;     // the form's expansion, never expand_none
    int32_t source_depth;  // bits per sample of the PNG's rows
    uint16_t key[3];       // the key: grey, or red, green and blue
    uint8_t rgba[256][4];  // red, green, blue and alpha of each index
};

// The tables of an image whose form expands.
void start_expansion(const image_info* image, const written_form& form, expansion_tables* tables);

// Expands the first `pixels` pixels of a run of PNG row data, `packed`
// (samples below 8 bits packed, the first pixel in the top bits of the
// first byte; 16-bit samples most significant byte first), into `out` in
// the TIFF's form: bytes for 8-bit samples, 16-bit samples least
// significant byte first. Returns the bytes written, written_row_bytes of
// the pixels.
size_t expand_pixels(const expansion_tables* tables, const uint8_t* packed, uint32_t pixels, uint8_t* out);
