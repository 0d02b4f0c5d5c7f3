// rowform: the form in which an output takes the image's rows, as a plain
// record a writer fills, and the pure functions that make an output row of
// a reconstructed PNG row, find a row's place among the rows written, and
// give back the image file's bytes of a row already made.
//
// A writer that takes its rows as the PNG has them (8-bit TIFF strips
// without pad bytes, RGB in the PPM) gives a plain form, whose rows the
// rows' thread writes as they stand; any other form (16-bit samples least
// significant byte first, samples below 8 bits packed without widening, an
// alpha channel made from a tRNS key, a palette's colours and alpha, a pad
// byte between strips of an odd size, RGBA without its alpha) is made a
// row at a time, from a row held whole.
//
// Entry points, in any order and from any thread: plain_row_form and
// same_row_form for the record; form_row for each row as it is written,
// formed_row_start and formed_rows_in for where rows stand, unform_row to
// take a row back into the image file's form (a later header changed the
// image), and pack_widened_row for a row of the image file's form that is
// to be formed.
//
// Uses gorv.h and transparency (the expansion). Holds no state, touches no
// file and never prints. Never reads past a row's bytes nor writes past a
// formed row and its pad byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gorv.h"
#include "transparency.h"

// How an output row is made of a PNG row.
enum row_form_kind : int32_t {
    form_none = 0,   // the rows do not go to the output
    form_as_is = 1,  // the PNG row's bytes as they stand
    form_swapped,    // 16-bit samples, least significant byte first
    form_packed,     // samples below 8 bits as the PNG packs them, the bits past the last pixel cleared
    form_expanded,   // transparency's expansion: a tRNS key's alpha channel, or a palette's colours and alpha
    form_no_alpha,   // 8 or 16-bit samples as they stand, the alpha sample of each pixel dropped
};

// The form of the rows in an output. A plain form (rows as they stand, no
// pad byte) holds nothing but its kind, so that two plain forms are the
// same whatever the image; every other field of another form counts.
struct row_form {
    int32_t kind;             // a row_form_kind
    int32_t bit_depth;        // bits per PNG sample
    uint32_t pixels;          // pixels in a row
    uint32_t png_row_bytes;   // a reconstructed PNG row
    uint32_t work_row_bytes;  // the row in the image file: a byte a sample below 8 bits
    uint32_t out_row_bytes;   // the row in the output, its pad byte aside
    uint64_t group_rows;      // rows between two pad bytes (an odd strip); 0: no pad byte
    expansion_tables tables;  // form_expanded only; zeros otherwise
};

// The plain form, every other field zero.
row_form plain_row_form();
// Whether unform_row can give the image file's row back: not where the
// form drops an alpha sample or expands a palette index (colours may
// repeat), whose rows the image data places only where no later header
// can change the image.
bool row_form_taken_back(const row_form& form);
bool is_plain_row_form(const row_form& form);
// Byte for byte, so a record must be made whole (every field set or zero).
bool same_row_form(const row_form& a, const row_form& b);

// Output row `row` (counted from the first row placed) made of the PNG row,
// with the pad byte (0) in front of it when it starts a strip after an odd
// one: the bytes written to `out`, out_row_bytes or one more.
size_t form_row(const row_form& form, uint64_t row, const uint8_t* png_row, uint8_t* out);
// Where output row `row` starts, from the first row's place.
uint64_t formed_row_start(const row_form& form, uint64_t row);
// Whole rows in the first `length` bytes of formed rows.
uint64_t formed_rows_in(const row_form& form, uint64_t length);
// The image file's bytes of an output row (its pad byte aside): samples
// below 8 bits a byte each, v x 255 / (2^depth - 1), and 16-bit samples
// most significant byte first, as the rows would have written them.
void unform_row(const row_form& form, const uint8_t* out_row, uint8_t* work_row);
// A row of samples below 8 bits widened a byte each, packed in place as the
// PNG packs them; the bits past the last pixel are 0.
void pack_widened_row(uint8_t* row, uint32_t pixels, int32_t depth);
