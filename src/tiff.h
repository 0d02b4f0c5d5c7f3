// tiff: the writer of the gorv program. Writes an uncompressed baseline TIFF
// ("II", one directory at the end) in one forward pass with one seek back to
// patch the directory offset, from the record and "pngdata.tmp".
//
// Entry point: tiff_write, which runs, in this order: start_tiff_file (work
// buffer, byte-order probe, header), write_structure_tags, write_strips,
// write_descriptive_tags, write_extra_chunks, write_directory. Entries are
// added through add_entry (or insert_entry_slot for the extra chunks); a
// value longer than four bytes is written to the file the moment its entry
// is added, at an even offset (a text or the profile copied from its work
// file in blocks), so nothing but the directory is held.
//
// On success "pngdata.tmp" (and "pngextra.tmp", and the text and profile
// files) are deleted once their bytes are in the file. On a failure the
// status is returned at once and every work file still on disk stays there;
// release_tiff_writer then gives back what the file held. Needs a little-endian host: the directory is written
// as it lies in memory.
//
// Uses gorv.h and tempfile, through which alone it opens, reads and deletes
// the work files. Never holds more than a row or a block of the image, and
// never prints: statuses go back to the driver.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gorv.h"

constexpr int tiff_max_entries = 40;
constexpr uint32_t tiff_work_buffer_size = 8192;
constexpr uint16_t tiff_order_intel = 0x4949;     // "II"
constexpr uint16_t tiff_order_motorola = 0x4D4D;  // "MM", never written

// Field types used by the writer.
enum : int {
    tiff_ascii = 2,
    tiff_short = 3,
    tiff_long = 4,
    tiff_rational = 5,
    tiff_undefined = 7,
};

// One directory entry exactly as it is written to the file.
struct tiff_entry {
    uint16_t tag;      // TIFF tag number
    uint16_t type;     // field type, 1 to 12
    uint32_t count;    // values of that type
    uint8_t value[4];  // the value itself when it fits, else its file offset
};
static_assert(sizeof(tiff_entry) == 12, "a directory entry is 12 bytes");

int tiff_write(std::FILE* output, image_info* image);
// Gives back the work buffer of a file that stopped part-way; safe after
// any result.
void release_tiff_writer();

uint16_t host_byte_order();
int start_tiff_file(std::FILE* output, image_info* image);
int insert_entry_slot(uint16_t tag);
int add_entry(uint16_t tag, int type, uint32_t count, const void* value);
void pad_output(int n);
int write_directory();

int write_structure_tags();
int write_strips();
int write_descriptive_tags();
int write_extra_chunks();
