// imagedata: the run of IDAT chunks and the image assembly. The first IDAT
// chunk of a run makes start_image_data decode all image data in one call:
// rows and pass files are set up, the pipeline runs the stream over the IDAT
// chunks into the rows (its byte take steps from one to the next), and the
// pass files are then merged into "pngdata.tmp" (a plain image's pass file
// is simply renamed) and deleted, unless the rows of a plain image went
// straight to their place in the output (tempfile's placement) or the
// passes are merged there, which the record then gives; the walk goes on
// after the last IDAT
// chunk. A stream that ends soundly before the image's last row gets
// warning 24 (after 13, once its trailer has been checked); the missing rows
// become filler when the image is written.
//
// Entry points: start_image_data, from the chunk dispatch; it calls
// assemble_image_file, which is open to tests.
//
// Uses gorv.h, chunkio, tempfile, rowform, rows, framing and pipeline. Holds no state
// of its own; never holds more than a few rows of the image in memory (a
// segment of a row longer than a segment), and prints nothing but warnings
// 19 and 24 (and what the framing and rows print).
#pragma once

#include "gorv.h"

// Decodes the image data that start with the current IDAT chunk into
// "pngdata.tmp" and names it in the record, or into the output where the
// rows are placed: 0, or the failure's status.
int start_image_data(image_info* image);

// ---------------------------------------------------------------------------
// For tests.

// Merges (or renames) the closed pass files into the image file: 0, 2, 3 or 4.
int assemble_image_file(image_info* image);
