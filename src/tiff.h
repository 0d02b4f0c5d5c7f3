// tiff: the writer of the gorv program. Writes an uncompressed baseline TIFF
// ("II", one directory at the end) from the record and "pngdata.tmp" (or
// the rows already in the output, placed at tiff_rows_offset): a classic
// TIFF (version 42, 32-bit offsets) when the file fits in 4 GiB,
// else a BigTIFF (version 43, 64-bit offsets and counts) with the same tags
// and values in the same order.
//
// Entry points: tiff_write, then release_tiff_writer after any result.
// tiff_write runs start_tiff_file (work buffer, byte-order probe), reads
// the Exif block's layout and then runs the same sequence of entries twice
// or three times: a measuring pass as classic TIFF that writes nothing and
// only advances the running offset (and, when that file would be larger
// than the classic limit, a measuring pass as BigTIFF), then the writing
// pass in the format measured. Each pass is start_pass (the header, when
// writing), the structure tags, the strips, the descriptive tags, the
// metadata blocks (XMP, IPTC and the Exif block: the first directory's
// descriptive tags the PNG's own chunks have not given, and the Exif, GPS
// and Interoperability directories, each value in this file's byte order),
// the extra chunks and write_directory. Entries are added through
// add_entry (bytes in memory) or the writer's own primitives for values
// made block by block and for the bytes of a work file; a value too long
// for its entry is written the moment the entry is added, at an even
// offset, so nothing but the directory is held. The Exif block's
// directories are written as directories of their own (their values first,
// then the directory) before the main one, which points at them. The
// directory builder is open to tests at the end of this header.
//
// On success "pngdata.tmp" (and "pngextra.tmp", and the text, profile and
// block files) are deleted once their bytes are in the file. On a failure
// the status is returned at once and every work file still on disk stays
// there; release_tiff_writer then gives back what the file held. Every number
// goes into the file little-endian, whatever the host's order; a host whose
// order is neither little- nor big-endian is refused with status 7.
//
// Uses gorv.h, tempfile, through which alone it opens, reads and deletes
// the work files, rows for the runs of columns a long row is taken in,
// rowform for the form of rows placed in the output (and their filler),
// transparency for what the file holds for each kind of PNG (the samples
// as the PNG has them, or with an alpha channel made from its tRNS), and
// exif for the layout of an Exif block, and platform for the output's
// 64-bit positions, the move of placed rows within it and its cut. Never holds more than a row (or a
// run of a longer one) or a block of the image, and prints nothing but the
// Exif reader's warning: statuses go back to the driver.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gorv.h"
#include "rowform.h"

// The image and the PNG's chunks give at most 40 entries; an Exif block's
// descriptive tags and the metadata blocks' tags add the rest.
constexpr int tiff_max_entries = 80;
constexpr uint32_t tiff_work_buffer_size = 8192;
constexpr uint16_t tiff_order_intel = 0x4949;     // "II"
constexpr uint16_t tiff_order_motorola = 0x4D4D;  // "MM", never written
constexpr uint16_t tiff_classic = 42;             // header version: 32-bit offsets
constexpr uint16_t tiff_big = 43;                 // header version: 64-bit offsets

// A file larger than this is written as BigTIFF. Classic TIFF addresses
// 2^32 bytes; only the tests lower it, to see the BigTIFF layout on small
// images.
constexpr uint64_t tiff_classic_limit = uint64_t(1) << 32;
// No file is larger: stream positions are signed 64-bit numbers.
constexpr uint64_t tiff_largest_file = (uint64_t(1) << 63) - 1;

// Field types used by the writer.
enum : int {
    tiff_byte = 1,
    tiff_ascii = 2,
    tiff_short = 3,
    tiff_long = 4,
    tiff_rational = 5,
    tiff_undefined = 7,
    tiff_long8 = 16,  // BigTIFF only
    tiff_ifd8 = 18,   // BigTIFF only: the offset of a directory
};

// What a pass does with the bytes of the file.
enum tiff_pass : int {
    tiff_measuring,  // counts them: the running offset advances, nothing is written
    tiff_writing,    // writes them
};

int tiff_write(std::FILE* output, image_info* image);
// Where the strips of the image would start in its TIFF, for the rows to
// be written there as they come or as the passes are merged, and the form
// they take there (rowform): the plain form for 8-bit rows without an
// alpha channel made from a tRNS and without pad bytes between strips;
// for rows held whole (rows_held_whole) also 16-bit samples swapped,
// samples below 8 bits packed, a grey or RGB key's alpha channel or a
// palette's colours and alpha made, and a pad byte after each strip of an
// odd size. 0 (and form_none) for rows built a segment at a time in any
// form but the plain one.
// Measured on the record as it is, so a chunk read later may move them:
// tiff_write then moves them once.
uint64_t tiff_rows_offset(const image_info* image, row_form* rows);
// Gives back the work buffer of a file that stopped part-way; safe after
// any result.
void release_tiff_writer();

// ---------------------------------------------------------------------------
// For tests and the fuzz target only: the format's limit, what the last
// file measured, and the directory builder on its own.

// Files larger than `bytes` become BigTIFF (tiff_classic_limit until it is
// set).
void set_classic_tiff_limit(uint64_t bytes);
// The size the measuring pass found for the file tiff_write last wrote.
uint64_t measured_tiff_size();
// The file offset of the next byte of the current pass: after
// write_directory, the size of the file.
uint64_t tiff_running_offset();

// The work buffer and the byte-order probe, for a file on `output`.
int start_tiff_file(std::FILE* output);
// Starts a pass with no entries, in the format of `version`; the writing
// pass writes the header (status 4 when it cannot).
int start_pass(tiff_pass pass, uint16_t version);
// The entry's value is count values of the type as the file holds them
// (little-endian numbers).
int add_entry(uint16_t tag, int type, uint64_t count, const void* value);
void pad_output(int n);
int write_directory();
