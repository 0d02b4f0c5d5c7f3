// Exif blocks built in code: a TIFF header in either byte order, the first
// directory, and the Exif, GPS and Interoperability directories, each
// followed by its values that do not fit their entries. The pointers that
// link the directories are made by the builder; where each directory
// landed is kept, so that a test can damage the block at a known place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "png_builder.h"

struct exif_builder {
    // The directories, in the order they are laid out.
    enum directory : int { main = 0, photo = 1, interop = 2, gps = 3 };

    struct entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        bytes value;  // in the block's byte order
    };

    bool big_endian = false;
    std::vector<entry> directories[4];
    // Filled by build(): each directory's offset from the header (0 for
    // one not written), and each entry's, in the order given.
    uint32_t directory_at[4] = {};
    std::vector<uint32_t> entry_at[4];

    explicit exif_builder(bool big) : big_endian(big) {}

    // Values in the block's byte order.
    bytes u16(std::initializer_list<uint32_t> values) const;
    bytes u32(std::initializer_list<uint32_t> values) const;
    bytes rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> values) const;

    // An entry of the directory; ascii adds the terminator to the text.
    exif_builder& add(directory where, uint16_t tag, uint16_t type, uint32_t count, const bytes& value);
    exif_builder& ascii(directory where, uint16_t tag, const std::string& text);
    exif_builder& shorts(directory where, uint16_t tag, std::initializer_list<uint32_t> values);
    exif_builder& rational(directory where, uint16_t tag, uint32_t numerator, uint32_t denominator);
    exif_builder& undefined(directory where, uint16_t tag, const std::string& value);

    // The block: header, then every non-empty directory and its values
    // (the Exif directory also written when the Interoperability one is).
    // Entries go out in the order given, which need not be tag order.
    bytes build();
};

// A camera's block: Orientation 6, Make, Model, DateTime, a resolution,
// the block's own image size (which must not travel), an Exif directory
// with exposure, ISO, UserComment, a signed rational, a pixel width, a
// MakerNote and an
// Interoperability directory, and a GPS directory.
exif_builder camera_exif(bool big_endian);
// Stores bytes in the big-endian number a 32-bit field holds at `at`
// (block order given).
void poke32(bytes& block, size_t at, uint32_t value, bool big_endian);
void poke16(bytes& block, size_t at, uint32_t value, bool big_endian);
