// pipeline: the image data's stream into the rows. It runs the stream of one
// run of IDAT chunks: its port, whose sink adds each window to the stream's
// sum and hands it to the rows, in place or, where a second thread can be
// had, through the row pipe to the rows' worker; and the rule that makes the
// two ways one. The conversion in place ends the stream at the first take
// after a window whose rows failed, so whatever the inflating thread meets
// after that window (a failure of the input, the end of the stream, a
// warning) is not what the user sees: the rows' failure is, unless the
// engine failed in the same piece of input, which the conversion in place
// would have met first too.
//
// Entry points, in call order per run of image data, with the rows started
// for the image: open_image_stream (the stream starts at the IDAT chunk at
// hand: header read, window allocated), inflate_image_stream (the engine
// over the image data), close_image_stream (window back, trailer checked);
// release_image_stream after any result.
//
// Where threads are allowed (set_image_threads) and the progress is not
// shown, the framing's parallel decode takes a long, sound run of a
// regular file: its windows go the same way, and where it cannot be the
// last word (a failure, more wanted than the run, rows that failed) the
// engine runs the stream again from its start through the byte take, the
// output already taken passed over, and the rows' failure seen by the
// refill after the window where it came, as in place.
//
// Uses gorv.h, the engine's port, parinflate's options, framing, rows,
// rowpipe, progress (whether it is shown) and platform (the workers started
// without interrupts). Reads the input only through
// the framing; never prints itself (the framing, the rows and the pipe
// print their warnings).
#pragma once

#include <cstdint>

#include "gorv.h"

// 0; 9 for a header that is not zlib's deflate; 2; or the byte source's
// status (3, 5, 10).
int open_image_stream();
// Threads that decode the image data of a regular file whose run of IDAT
// chunks is long and sound (1: the engine alone, as for every other
// input); from the command line. Nothing the user sees depends on it.
void set_image_threads(unsigned threads);
// The engine's result as the conversion in place would have it: inflate_ok,
// the engine's own failures, or a failed source (a row that could not be
// written among them) as its negated status. The windows are rows of the
// image.
int inflate_image_stream(const image_info* image);
void close_image_stream();
void release_image_stream();

// ---------------------------------------------------------------------------
// For tests and the fuzz targets: the stream bytes from which the parallel
// decode is taken, and its parts' size (64 and up), so that small inputs
// take it too; 0 gives back the programs' own.
void tune_parallel_decode(uint64_t least_bytes, uint32_t part_bytes);
// Streams of this process that the parallel decode took, and of those the
// ones whose result stood (no second run of the engine).
struct parallel_tally {
    uint64_t taken;
    uint64_t kept;
};
parallel_tally parallel_decode_tally();
