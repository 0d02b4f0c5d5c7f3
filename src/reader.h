// reader: the PNG reader's top. read_png checks the signature (at offset 0,
// or behind a 128-byte prefix), walks the chunk stream, hands every chunk to
// dispatch_chunk (a decoder here, the image data or a chunk store, or a
// skip), checks each chunk's CRC, and at IEND lets check_image_info vouch
// for the record.
//
// Entry points, in call order: read_png (clears the record and every
// reader module's state first); release_reader, after any result, once the
// writer has done with the record. The decoders and the dispatch are open to
// tests: each starts right after read_chunk_header and takes only the bytes
// it needs; whatever it leaves is skipped by the walk with warning 15.
//
// Uses gorv.h, chunkio, tempfile, framing, pipeline, rows, imagedata and stores.
// Reads the input only through the chunk operations, never creates the
// output, and prints nothing but warnings: statuses go back to the driver.
#pragma once

#include <cstdio>

#include "gorv.h"

int read_png(std::FILE* input, image_info* image);
// Frees the record's work-file names, and what the reader's modules hold
// (open work files, buffers, the window).
void release_reader(image_info* image);

// ---------------------------------------------------------------------------
// For tests: the dispatch and the decoders, each run on one chunk.

int dispatch_chunk(image_info* image);
int decode_ihdr(image_info* image);
int decode_gama(image_info* image);
int decode_plte(image_info* image);
int decode_trns(image_info* image);
int decode_chrm(image_info* image);
int decode_phys(image_info* image);
int decode_offs(image_info* image);
int decode_scal(image_info* image);
int decode_iccp(image_info* image);
int decode_time(image_info* image);
int check_image_info(const image_info* image);
