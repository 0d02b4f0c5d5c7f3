// rows: scanline reconstruction. Inflated image data arrive here a window at
// a time; each row is un-filtered against the row above it in its pass,
// samples below 8 bits are widened to a byte each, and every finished row
// goes to the pass file of its Adam7 pass (slot 0 for a plain image, which
// may stand in the output itself: tempfile's placement, the rows then made
// in the output's form by rowform where it is not theirs).
//
// Entry points, in call order: start_rows (per run of image data, before the
// engine), start_formed_rows (once the pass files are made), scanline_bytes (from the window sink, any number of times),
// finish_rows (after the engine, whatever its result: the rows still held
// go to their pass files; 0, or the status of rows_status),
// rows_status (0; 4 once a row could not be written, 3 once the row above a
// wide row could not be read back),
// rows_complete (whether every row of the image was written), release_rows
// (after any result). Each takes the image record, which must not change
// while the rows run; the rows keep no hold of it. The Adam7 geometry and
// the row sizes are shared with the image assembly and the TIFF writer.
//
// Uses gorv.h, filters (unfilter_row), rowform (form_row) and tempfile (the
// pass files and their streams). Never reads beyond the row it reconstructs
// or the row above, never holds more than two blocks of rows (a row longer
// than a segment is never held whole) and a block of formed rows, never
// leaves a row the stream left unfinished in a pass file, and never prints but warning 22: a row that cannot be written or
// read back stops the rows and becomes rows_status.
#pragma once

#include <cstdint>

#include "gorv.h"

// Adam7, passes numbered from 0.
extern const uint32_t pass_start_row[7];
extern const uint32_t pass_start_column[7];
extern const uint32_t pass_row_step[7];
extern const uint32_t pass_column_step[7];

// The sample layouts the rows can describe: 1, 2 and 4 bits with one
// channel, 8 and 16 bits with one to four.
bool usable_layout(const image_info* image);
// Bytes of a row of n pixels, in 64 bits so that callers can refuse rows
// whose count does not fit the 32-bit row arithmetic.
uint64_t row_bytes_of(const image_info* image, uint64_t pixels);
// Pixels in a row of the pass that starts at start_column and steps by
// column_step; 0 when the image is too narrow for it.
uint32_t pass_pixels(const image_info* image, uint32_t start_column, uint32_t column_step);
uint32_t pass_row_bytes(const image_info* image, uint32_t start_column, uint32_t column_step);

// Rows longer than a segment are reconstructed a segment at a time, the row
// above read back from its pass file; the image assembly and the TIFF writer
// take such rows a segment at a time as well. Memory then stays the same at
// any width, and the bytes written are the same as with rows held whole.
constexpr uint32_t row_segment_default = uint32_t(1) << 18;
// The columns a row of pixel_bytes per pixel is taken in: the whole width
// when the row fits a segment, else runs of a multiple of 8 columns (at
// least 8) that fit one, so that every run starts at a pixel of each Adam7
// pass and samples below 8 bits pack into whole bytes.
uint32_t segment_columns(uint32_t width, uint32_t pixel_bytes);

// Allocates the two blocks of rows for the image: 0, or 2.
int start_rows(const image_info* image);
// Once slot 0 is placed (tempfile), after start_rows: rows placed in a form
// other than the plain one are made in it as they leave (its block of
// formed rows): 0, or 2.
int start_formed_rows(const image_info* image);
// Whether the image's rows (and the merge's image rows) are held whole,
// never built a segment at a time: a writer forms only such rows.
bool rows_held_whole(const image_info* image);
void scanline_bytes(const image_info* image, const uint8_t* data, uint32_t count);
int finish_rows(const image_info* image);
int rows_status();
bool rows_complete(const image_info* image);
void release_rows();

// ---------------------------------------------------------------------------
// For tests and the fuzz target.

// The least segment the tests may set: more than the largest pixel.
constexpr uint32_t row_segment_least = 16;
// Lowered so that narrow images take the segmented paths; set between
// conversions.
void set_row_segment_bytes(uint32_t bytes);
