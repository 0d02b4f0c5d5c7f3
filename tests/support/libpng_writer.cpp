// PNG files written by libpng. See libpng_writer.h.
#include "libpng_writer.h"

#include <png.h>

#include <csetjmp>
#include <stdexcept>
#include <vector>

// The casts wrap modulo 256: entry 10 is 119, 170, 110. Since 37 is odd, the red values of entries
// 0 to 255 all differ, so no two entries share a colour.
void generated_palette_entry(int j, uint8_t rgb[3])
{
    rgb[0] = uint8_t(j * 37 + 5);
    rgb[1] = uint8_t(200 - j * 3);
    rgb[2] = uint8_t(j * 11);
}

static void write_to_vector(png_structp png, png_bytep data, png_size_t n)
{
    // The pointer given to png_set_write_fn comes back here; libpng delivers the file in pieces,
    // appended in order.
    bytes* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

bytes libpng_encode(const generated_png& g, uint32_t seed)
{
    const int channels = g.colour_type == 2 ? 3 : g.colour_type == 4 ? 2 : g.colour_type == 6 ? 4 : 1;
    // Palette samples stay below palette_count, which must not be 0 because it is the divisor
    // below. Other types use the full range, 65536 levels at depth 16.
    const uint32_t levels = g.colour_type == 3 ? uint32_t(g.palette_count) : 1u << g.bit_depth;
    uint32_t state = seed * 2654435761u + 99;
    std::vector<bytes> rows(g.height);
    for (bytes& row : rows) {
        const size_t bits = size_t(g.width) * channels * g.bit_depth;
        // Rounds up to whole bytes: five 2-bit samples need 10 bits, so 2 bytes. The zeros matter
        // because packed samples are ORed in.
        row.assign((bits + 7) / 8, 0);
        for (size_t s = 0; s < size_t(g.width) * channels; s++) {
            state = state * 1664525u + 1013904223u;
            // The low bits of such a generator repeat quickly, so they are shifted out.
            const uint32_t v = (state >> 8) % levels;
            if (g.bit_depth == 16) {
                row[2 * s] = uint8_t(v >> 8);
                row[2 * s + 1] = uint8_t(v);
            } else {
                // Packed the way PNG rows are: the first sample in the top bits.
                const size_t bit = s * size_t(g.bit_depth);
                // At depth 2, sample 1 starts at bit 2 and is shifted left by 8 - 2 - 2 = 4. At
                // depth 8 the shift is 0.
                row[bit / 8] |= uint8_t(v << (8 - g.bit_depth - int(bit % 8)));
            }
        }
    }

    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (png == nullptr || info == nullptr) throw std::runtime_error("libpng: no write structures");
    // With no error handler installed, libpng reports a failure in the calls below by jumping back
    // here, where it becomes an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the test image");
    }
    png_set_write_fn(png, &out, write_to_vector, nullptr);
    png_set_IHDR(png, info, g.width, g.height, g.bit_depth, g.colour_type,
                 g.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    if (g.colour_type == 3) {
        for (int j = 0; j < g.palette_count; j++) {
            uint8_t rgb[3];
            generated_palette_entry(j, rgb);
            palette[j] = png_color{rgb[0], rgb[1], rgb[2]};
        }
        // Has to come before png_write_info, which writes the palette out.
        png_set_PLTE(png, info, palette, g.palette_count);
    }
    png_write_info(png, info);
    png_set_interlace_handling(png);
    std::vector<png_bytep> pointers;
    for (bytes& row : rows) pointers.push_back(row.data());
    // Takes full, uninterlaced rows; for Adam7 libpng picks each pass's pixels from them itself.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}
