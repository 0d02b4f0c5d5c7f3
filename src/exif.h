// exif: the reader of an Exif block (a small TIFF structure: a header, the
// first directory and its Exif, GPS and Interoperability directories). It
// finds which entries can be carried into another file and where each
// value's bytes stand in the block, and checks everything on the way:
// offsets inside the block, counts that cannot overflow, no directory read
// twice. It never copies a value: the caller reads the bytes from the block
// itself, at the places the layout names, and converts them by type.
//
// Entry point: read_exif_layout, with a source that reads the block's bytes
// at an offset (a work file for the TIFF writer, memory for the tests and
// the fuzz target). Kept from the first directory are only the descriptive
// tags (exif_descriptive_tags); its thumbnail directory and the tags that
// describe the block's own image (size, samples, strips, compression) are
// not. The three sub-directories keep every entry but the pointers between
// them, which the writer makes anew.
//
// Uses gorv.h only. Keeps no state: the layout is the caller's. Prints
// nothing but warning 23, once per block however many faults it has; what
// cannot be read safely is left out and the rest is kept.
#pragma once

#include <cstdint>

// The directories read from a block, in the order a writer places them.
enum exif_directory : int {
    exif_main = 0,     // the first directory (IFD0): its descriptive tags
    exif_interop = 1,  // Interoperability, pointed at from the Exif directory
    exif_photo = 2,    // the Exif directory (tag 34665 in IFD0)
    exif_gps = 3,      // the GPS directory (tag 34853 in IFD0)
};
constexpr int exif_directory_count = 4;

// The pointer tags that link the directories.
constexpr uint16_t exif_photo_pointer = 34665;
constexpr uint16_t exif_gps_pointer = 34853;
constexpr uint16_t exif_interop_pointer = 40965;

// Entries kept per directory; a directory claiming more keeps the first
// ones. The Exif directory of a camera holds some 40 to 70.
constexpr int exif_max_entries = 128;
// A block is at most a PNG chunk's data, and an offset in it is 32 bits.
constexpr uint64_t exif_max_block_bytes = 0x7FFFFFFFu;

// Tags of the first directory that describe the picture and travel with it.
constexpr uint16_t exif_descriptive_tags[] = {
    269,    // DocumentName
    270,    // ImageDescription
    271,    // Make
    272,    // Model
    274,    // Orientation
    282,    // XResolution
    283,    // YResolution
    285,    // PageName
    296,    // ResolutionUnit
    301,    // TransferFunction
    305,    // Software
    306,    // DateTime
    315,    // Artist
    316,    // HostComputer
    318,    // WhitePoint
    319,    // PrimaryChromaticities
    18246,  // Rating
    18249,  // RatingPercent
    33432,  // Copyright
    40091,  // XPTitle
    40092,  // XPComment
    40093,  // XPAuthor
    40094,  // XPKeywords
    40095,  // XPSubject
    50341,  // PrintImageMatching
};
constexpr int exif_descriptive_count = int(sizeof exif_descriptive_tags / sizeof exif_descriptive_tags[0]);
static_assert(exif_descriptive_count <= exif_max_entries, "every descriptive tag fits a directory");

// One entry that can be carried: its value is count values of the type,
// size bytes in all, at offset `at` of the block (inside the entry itself
// for a value of up to four bytes), in the block's byte order.
struct exif_entry {
    uint16_t tag;    // tag number
    uint16_t type;   // field type, 1 to 12
    uint32_t count;  // values of that type
    uint32_t size;   // bytes of the value, count x the type's size
    uint32_t at;     // offset of the value's first byte in the block
};

// What a block holds that can be carried.
struct exif_layout {
    bool big_endian;                                   // the block's numbers are stored "MM"
    bool present[exif_directory_count];                // the directory was read (the first: a header was)
    int32_t count[exif_directory_count];               // entries kept in each, 0 to exif_max_entries
    exif_entry entry[exif_directory_count][exif_max_entries];  // in ascending tag order, no tag twice
};

// Reads the block's bytes [offset, offset + n) into `into`; false when it
// cannot (the caller has made sure the block holds length bytes).
struct exif_source {
    void* context;                                                      // the reader's own
    uint64_t length;                                                    // bytes in the block
    bool (*read)(void* context, uint64_t offset, uint8_t* into, uint32_t n);  // its bytes
};

// Bytes of one value of field type 1 to 13, else 0.
uint32_t exif_type_size(uint32_t type);

// Fills the layout from the block: every value it names lies inside the
// block, and the sizes of the values outside their entries add up to no
// more than the block's length, so copying them never writes more than the
// block holds. A block may begin with "Exif\0\0" before its TIFF header.
// 0, or 3 when the source fails to read (the layout is then empty); a
// damaged block is no failure.
int read_exif_layout(const exif_source& source, exif_layout* layout);
