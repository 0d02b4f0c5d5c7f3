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
// Uses gorv.h, the engine's port, framing, rows and rowpipe. Reads the input
// only through the framing's byte take; never prints itself (the framing,
// the rows and the pipe print their warnings).
#pragma once

#include "gorv.h"

// 0; 9 for a header that is not zlib's deflate; 2; or the byte source's
// status (3, 5, 10).
int open_image_stream();
// The engine's result as the conversion in place would have it: inflate_ok,
// the engine's own failures, or a failed source (a row that could not be
// written among them) as its negated status. The windows are rows of the
// image.
int inflate_image_stream(const image_info* image);
void close_image_stream();
void release_image_stream();
