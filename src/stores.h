// stores: what the writers carry over from a PNG file besides the image.
// The text store keeps the texts of tEXt, zTXt and iTXt chunks whose keyword
// is one of Author, Copyright, Software, Source and Title: each text, up to
// its first zero byte (a compressed one inflated on the way), goes with a
// terminator behind it to the work file of its slot ("pngtext0.tmp" to
// "pngtext4.tmp"), which the record names with its length. The profile
// store inflates the ICC profile of an iCCP chunk into "pngiccp.tmp" the
// same way. The block store keeps the metadata blocks, each in its work
// file: an XMP packet of any text chunk ("pngxmp.tmp"), an eXIf chunk
// ("pngexif.tmp"), and the raw profiles that one toolchain writes as hex in
// text chunks ("Raw profile type exif", "iptc", "xmp", "icc", "icm", or
// "APP1", an Exif block or an XMP packet by its marker), decoded through
// "pnghex.tmp" into the block's file ("pngiptc.tmp" for IPTC, where a
// Photoshop resource block is walked for its IPTC records, and
// "pngiccraw.tmp" for ICC, apart from an iCCP's). A block that cannot be
// read is warned about (23, or 13 for a stream that breaks off) and left
// out; it never ends a conversion. The extra store appends any other chunk
// it is given, as it stands in PNG chunk form with a fresh CRC, to
// "pngextra.tmp" and counts it in the record; an APP1 profile of neither
// kind goes there as a tEXt chunk of its keyword and text.
//
// Entry points: keep_metadata_blocks, from the driver before reading; from
// the chunk dispatch with the chunk's header read and none of its data:
// store_text_chunk (tEXt, zTXt, iTXt; it hands the block keywords to the
// block store), store_profile_chunk (iCCP), store_exif_chunk (eXIf),
// store_extra_chunk (the chunks that travel on; the text store hands it
// texts of other keywords).
//
// Uses gorv.h, chunkio, crc32, framing and tempfile, and creates its files
// only through tempfile. Moves chunk data in pieces of the chunk buffer and
// inflated bytes a window at a time, through a sink of its own on the
// stream's port: no text or profile is held whole in memory, whatever its
// length.
#pragma once

#include "gorv.h"

// 0, or 2, 3, 4, 5 or 9.
int store_text_chunk(image_info* image);
// The first iCCP chunk of a file (the dispatch passes over later ones):
// 0, or 2, 3, 4, 5 or 9.
int store_profile_chunk(image_info* image);
// 0, or 2, 3 or 4.
int store_extra_chunk(image_info* image);
// An eXIf chunk: the first one's data go to "pngexif.tmp" as they stand
// (a later one is passed over with warning 14). 0, or 2, 3 or 4.
int store_exif_chunk(image_info* image);
// Whether the metadata blocks (XMP, Exif, IPTC, the raw profiles) are read
// into their work files, as the TIFF writer wants (the start), or their
// chunks go to the extra store like any other.
void keep_metadata_blocks(bool keep);
