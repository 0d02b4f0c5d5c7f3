// stores: what the writers carry over from a PNG file besides the image.
// The text store keeps the texts of tEXt and zTXt chunks whose keyword is
// one of Author, Copyright, Software, Source and Title in the record (a zTXt
// text inflated through pass file 0); the extra store appends any other
// chunk it is given, as it stands in PNG chunk form with a fresh CRC, to
// "pngextra.tmp" and counts it in the record.
//
// Entry points, from the chunk dispatch with the chunk's header read and
// none of its data: store_text_chunk (tEXt, zTXt), store_extra_chunk (the
// chunks that travel on; the text store hands it texts of other keywords).
//
// Uses gorv.h, chunkio, crc32, framing and tempfile. Moves chunk data in
// pieces of the chunk buffer; only the finished text strings are held.
#pragma once

#include "gorv.h"

// 0, or 2, 3, 4, 5, 9, or a byte-source status.
int store_text_chunk(image_info* image);
// 0, or 2, 3 or 4.
int store_extra_chunk(image_info* image);
