// zchunks: the zlib framing around the inflate engine, scanline
// reconstruction with the Adam7 passes, the image data pipeline that leaves
// the decoded image in "pngdata.tmp", and the stores of text chunks (into the
// record) and of extra chunks (into "pngextra.tmp").
//
// Entry points, in call order: clear_zchunks_state (by read_png), then from
// the chunk dispatch start_image_data for the first IDAT of a run,
// store_text_chunk for tEXt/zTXt and store_extra_chunk for chunks that
// travel on. A stream is always zstream_begin, inflate_stream, zstream_end;
// the engine pulls bytes through next_compressed_byte and pushes windows to
// flush_window, which feeds scanline_bytes (image data) or pass file 0 (text).
//
// Never reads the input except through the chunk operations and the byte
// take, never holds more than a few rows of the image in memory, and never
// prints anything but warnings: statuses go back to the caller.
#pragma once

#include <cstdint>

#include "gorv.h"

// Framing state, one instance per run.
extern uint8_t* window;           // the engine's output window, or null
extern uint32_t window_size;      // 1 << (CINFO + 8), 256 to 32768
extern uint32_t inflated_count;   // bytes flushed since zstream_begin
extern uint16_t adler_s1;         // Adler-32 low sum, below 65521
extern uint16_t adler_s2;         // Adler-32 high sum, below 65521

// Row state of the scanline reconstruction.
extern uint8_t* current_row;             // row being reconstructed
extern uint8_t* previous_row;            // previous row of the same pass
extern uint32_t row_position;            // next byte index in current_row
extern uint32_t row_byte_count;          // bytes in a row of the current pass
extern int32_t filter_type;              // filter of this row; 255: awaiting it
extern int32_t filter_bytes_per_pixel;   // distance to the pixel on the left
extern int32_t pass_number;              // Adam7 pass, 0 to 6
extern uint32_t image_row;               // image row of the row being built

void clear_zchunks_state();

int zstream_begin();
// The next compressed byte (0 to 255) once buffer_count has run below 0, or
// the negated status (-3, -5, -10) when the input cannot deliver one.
int next_compressed_byte();
void flush_window(uint32_t count);
void zstream_end();

// Reconstructs rows from inflated image data and writes each finished row to
// the pass file of its pass; called by flush_window with every window.
void scanline_bytes(const uint8_t* data, uint32_t count);
uint32_t pass_row_bytes(const image_info* image, uint32_t start_column, uint32_t column_step);

int start_image_data();
int assemble_image_file();

int store_text_chunk();
int store_extra_chunk();
