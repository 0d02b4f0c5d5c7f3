// framing: the zlib framing around the inflate engine, for the image data
// and for the streams inside one chunk (zTXt and iTXt texts, iCCP profiles):
// the stream's header, its Adler-32 sum and trailer, and the byte take that
// feeds the engine from the input, inside one chunk or, for the image data,
// stepping from one IDAT chunk to the next by itself.
//
// Whoever runs a stream builds its port (inflate.h) with a sink and the
// sink's status, and passes it here; the framing fills in the source and the
// window. Entry points, in call order per stream: zstream_begin (where the
// stream starts; header read, window allocated), zstream_inflate (the
// engine), zstream_fail (only where the owner, once the engine has
// returned, ends the stream for its sink), zstream_end (window back, trailer
// checked); then stream_whole and stream_source_status tell the owner how it
// went. While the engine runs, the sink adds every byte it takes to the sum
// with zstream_sum, on whichever thread takes it, and may ask zstream_pieces.
// release_zstream after any result.
//
// Uses gorv.h, the engine (inflate.h), the parallel decode (parinflate),
// crc32, platform (positioned reads of the input) and chunkio. Reads the
// input only through the chunk operations and the byte take, and, for the
// parallel decode, by position from a run it has checked; never holds more
// of a stream than the window (the parallel decode: its budget, and the
// run's table of chunks), and prints nothing but warning 13. A sink that
// has failed ends the stream at the next refill, before anything more of
// the input is read.
#pragma once

#include <cstdint>

#include "gorv.h"
#include "inflate.h"

// How far a stream's bytes reach.
enum stream_reach : int {
    reach_chunk,     // a stream inside one chunk must end there
    reach_idat_run,  // the image data go on into each IDAT chunk that follows
};

// The stream's first bytes are the count bytes at first, in the chunk
// buffer (none for the image data, whose first take loads the first piece of
// the IDAT chunk at hand). The port's sink and sink_status are set. Reads the
// zlib header through the byte take and allocates the window into the port:
// 0; 9 for a header that is not zlib's deflate; 2; or the byte source's status.
int zstream_begin(inflate_port* port, uint8_t* first, uint32_t count, stream_reach reach);
// Runs the engine over the stream; its result (inflate_ok, the engine's own
// failures, or a failed byte source as its negated status).
int zstream_inflate(inflate_port* port);
// Ends the stream as a failed source would, with the status of the owner's
// sink: its trailer is not read. Returns the status negated, as the engine
// gives a failed source.
int zstream_fail(int status);
// Releases the window and, when the engine finished the stream, reads the
// trailer and warns (13) when it disagrees with the bytes inflated.
void zstream_end(inflate_port* port);

// The image data decoded in parallel, where the input is a regular file
// whose run of IDAT chunks from here on is sound. In call order, right
// after zstream_begin of the image data (the header read from the first
// piece of the chunk at hand, nothing more taken):
//
// zstream_parallel_ready scans the run ahead by position, without moving
// the stream or counting into the progress: every IDAT chunk up to the
// first chunk of another type (or the file's end), each within the file,
// of a length the walk takes without a warning and with a CRC that
// matches. True when the run is so and holds at least least_bytes of the
// stream; false leaves nothing behind.
//
// zstream_inflate_parallel decodes the stream from those chunks' data,
// read by position, through parinflate_stream (window_size the port's);
// the windows go to take on the calling thread, exactly as the engine's
// sink would see them. Returns parinflate's result: that of the engine on
// the same bytes, a stream that wants more than the run ending with a
// source status of 10. Nothing of the byte take moves.
//
// After inflate_ok, zstream_resume_after_parallel puts the byte take where
// the engine would have left it: the reader in the piece holding the final
// block's last byte, the port's cursor right behind it, the stream marked
// inflated; zstream_end then reads the trailer as usual. Its result is
// inflate_ok, or a read failure as the engine gives a failed source. After
// any other result (or rows that failed) the owner runs zstream_inflate
// over the stream from its start instead, passing over the output already
// taken, which leaves the byte take, the statuses and every message as the
// sequential decode makes them.
bool zstream_parallel_ready(const inflate_port* port, uint64_t least_bytes);
struct parinflate_options;
struct parinflate_sink;
int zstream_inflate_parallel(const inflate_port* port, const parinflate_options& options,
                             const parinflate_sink& take);
int zstream_resume_after_parallel(inflate_port* port);

// Adds bytes the sink has taken to the stream's sum.
void zstream_sum(const uint8_t* data, uint32_t count);
// Pieces of input the byte take has loaded in this stream so far.
uint64_t zstream_pieces();

bool stream_whole();           // inflated to its end with nothing failing on the way
int stream_source_status();    // the byte source's failure in this stream, or 0

void release_zstream();

// ---------------------------------------------------------------------------
// For tests.

// The sum as a pure function: the Adler-32 register after data, high sum
// << 16 | low sum, from 1.
uint32_t adler32_accumulate(uint32_t adler, const uint8_t* data, uint32_t count);
// True where the build and the processor have the wide sums (AVX2, x86-64);
// adler32_accumulate takes them there.
bool adler32_wide_supported();
// adler32_accumulate with the wide sums or without; wide only where supported.
uint32_t adler32_accumulate_with(bool wide, uint32_t adler, const uint8_t* data, uint32_t count);
