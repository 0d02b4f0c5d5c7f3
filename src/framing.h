// framing: the zlib framing around the inflate engine, for the image data
// and for zTXt texts. It owns the engine's port on the converter's side:
// the byte take that steps from one IDAT chunk to the next by itself
// (next_compressed_byte), the window and its sink (flush_window), which adds
// every byte to the Adler-32 sums and hands it on to the rows (image data)
// or to pass file 0 (a text).
//
// Entry points, in call order per stream: zstream_begin (header, window),
// inflate_whole_stream (the engine), zstream_end (window back, trailer
// checked); then inflated_bytes, stream_whole and stream_source_status tell
// the owner how it went. release_zstream after any result.
//
// Uses gorv.h, the engine (inflate.h), chunkio, rows and tempfile. Reads the
// input only through the chunk operations and the byte take, and prints
// nothing but warning 13.
#pragma once

#include <cstdint>

#include "gorv.h"
#include "inflate.h"

// Reads the zlib header through the byte take and allocates the window:
// 0; 9 for a header that is not zlib's deflate; 2; or the byte source's status.
int zstream_begin();
// Runs the engine over the stream; its result (inflate_ok, the engine's own
// failures, or a failed byte source as its negated status).
int inflate_whole_stream();
// Releases the window and, when the engine finished the stream, reads the
// trailer and warns (13) when it disagrees with the bytes inflated.
void zstream_end();

uint32_t inflated_bytes();     // bytes flushed since zstream_begin
bool stream_whole();           // inflated to its end with nothing failing on the way
int stream_source_status();    // the byte source's failure in this stream, or 0

// The Adler-32 register after data: high sum << 16 | low sum, from 1.
uint32_t adler32_accumulate(uint32_t adler, const uint8_t* data, uint32_t count);

void release_zstream();
