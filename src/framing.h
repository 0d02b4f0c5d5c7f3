// framing: the zlib framing around the inflate engine, for the image data
// and for the streams inside one chunk (zTXt and iTXt texts, iCCP profiles).
// It owns the engine's port on the converter's side: the byte take that
// steps from one IDAT chunk to the next by itself (next_compressed_byte),
// the window and its sink (flush_window), which adds every byte to the
// Adler-32 sums and hands it on to the rows (image data) or to the owner's
// work file (a chunk's stream).
//
// Entry points, in call order per stream: zstream_to_file (a chunk's stream
// only: where its bytes go), zstream_begin (header, window),
// inflate_whole_stream (the engine), zstream_end (window back, trailer
// checked); then kept_bytes, stream_whole and stream_source_status tell the
// owner how it went. release_zstream after any result.
//
// Uses gorv.h, the engine (inflate.h), chunkio, rows and rowpipe (the rows
// of the image data on a second thread, where one can be had). Reads the input
// only through the chunk operations and the byte take, writes a chunk's
// stream only to the file its owner opened, never holds more of a stream
// than the window, and prints nothing but warning 13.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gorv.h"
#include "inflate.h"

// The next stream inside a chunk goes to out, the work file of that name:
// every byte, or with up_to_zero only the bytes before its first zero byte
// (a text's value). A write that falls short is noted with the name and
// ends the stream as a failed source, status 4.
void zstream_to_file(std::FILE* out, const char* name, bool up_to_zero);
// Reads the zlib header through the byte take and allocates the window:
// 0; 9 for a header that is not zlib's deflate; 2; or the byte source's status.
int zstream_begin();
// Runs the engine over the stream; its result (inflate_ok, the engine's own
// failures, or a failed byte source as its negated status).
int inflate_whole_stream();
// Releases the window and, when the engine finished the stream, reads the
// trailer and warns (13) when it disagrees with the bytes inflated.
void zstream_end();

uint64_t kept_bytes();         // bytes of a chunk's stream written to its file
bool stream_whole();           // inflated to its end with nothing failing on the way
int stream_source_status();    // the byte source's failure in this stream, or 0

// The Adler-32 register after data: high sum << 16 | low sum, from 1.
uint32_t adler32_accumulate(uint32_t adler, const uint8_t* data, uint32_t count);

void release_zstream();
