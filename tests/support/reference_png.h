// An independent decoder for checking the converter's image work file: the
// system libpng decodes a PNG held in memory, and the samples come back in
// the converter's row layout, so a test compares the two byte for byte.
//
// Layout of `samples`: rows top to bottom, pixels left to right, the PNG
// channel order; one byte per sample for depths 1 to 8, with 1-, 2- and 4-bit
// samples (palette indexes too) widened to v * 255 / (2^depth - 1); two bytes,
// most significant first, for 16-bit samples. Palette images stay indexes.
//
// Decoded with the transparency expanded instead, a PNG with a tRNS chunk
// comes back as libpng expands it to an alpha channel
// (png_set_tRNS_to_alpha): a palette image as red, green, blue and alpha of
// 8 bits each (png_set_palette_to_rgb), grey below 8 bits scaled to 8
// (png_set_expand_gray_1_2_4_to_8) with alpha, grey and RGB of 8 and 16
// bits with alpha of their depth; bit_depth, colour_type and channels are
// then those of the expanded samples.
#pragma once

#include <cstdint>
#include <string>

#include "png_builder.h"

struct reference_image {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;      // samples per pixel, 1 to 4 (1 for palette)
    int bit_depth = 0;     // as in the header: 1, 2, 4, 8 or 16
    int colour_type = 0;   // as in the header
    int interlace = 0;     // 0 none, 1 Adam7
    bytes samples;         // the whole image in the layout above
};

// Decodes png with libpng. Returns false, with libpng's message in *error when
// given, if libpng refuses the file.
bool reference_decode(const bytes& png, reference_image& image, std::string* error = nullptr);
bool reference_decode_expanded(const bytes& png, reference_image& image, std::string* error = nullptr);
