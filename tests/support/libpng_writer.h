// PNG files written by the system libpng from pseudo-random samples, so that
// tests get interlaced images and every colour type and depth from an
// encoder that is not ours. Kept apart from gorv.h, whose reader state has a
// name that libpng's header also uses.
#pragma once

#include <cstdint>

#include "png_builder.h"

struct generated_png {
    uint32_t width;
    uint32_t height;
    int bit_depth;      // 1, 2, 4, 8 or 16, as the colour type allows
    int colour_type;    // 0, 2, 3, 4 or 6
    int interlace;      // 0 none, 1 Adam7
    int palette_count;  // PLTE entries for colour type 3, 1 to 2^bit_depth
};

// The palette entry j that libpng_encode writes.
void generated_palette_entry(int j, uint8_t rgb[3]);

// IHDR, PLTE for palette images, IDAT and IEND; samples (palette indexes
// within the palette) drawn from seed. Throws if libpng refuses.
bytes libpng_encode(const generated_png& image, uint32_t seed);
