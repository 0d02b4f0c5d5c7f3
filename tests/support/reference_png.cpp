#include "reference_png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

// Where libpng reads the file from, and where its error message lands.
struct memory_source {
    const bytes* data;     // the whole PNG file
    size_t position;       // next byte to hand to libpng
    std::string message;   // libpng's error text, if it gave up
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length)
{
    auto* source = static_cast<memory_source*>(png_get_io_ptr(png));
    if (length > source->data->size() - source->position) png_error(png, "file ends early");
    std::memcpy(out, source->data->data() + source->position, length);
    source->position += length;
}

void record_error(png_structp png, png_const_charp message)
{
    auto* source = static_cast<memory_source*>(png_get_error_ptr(png));
    source->message = message;
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

}  // namespace

static bool decode(const bytes& png, reference_image& image, std::string* error, bool expand_transparency)
{
    memory_source source{&png, 0, {}};
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, record_error, ignore_warning);
    if (reader == nullptr) return false;
    png_infop info = png_create_info_struct(reader);
    // Declared before setjmp so that longjmp leaves them in a defined state.
    std::vector<png_bytep> row_pointers;
    bytes unpacked;
    if (info == nullptr || setjmp(png_jmpbuf(reader))) {
        if (error != nullptr) *error = source.message;
        png_destroy_read_struct(&reader, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_read_fn(reader, &source, read_from_memory);
    // Samples as stored, unless the transparency is expanded: no palette
    // expansion, no stripping, no gamma. Out-of-place chunks are errors.
    png_set_benign_errors(reader, 0);
    png_read_info(reader, info);
    image.width = png_get_image_width(reader, info);
    image.height = png_get_image_height(reader, info);
    image.bit_depth = png_get_bit_depth(reader, info);
    image.colour_type = png_get_color_type(reader, info);
    image.interlace = png_get_interlace_type(reader, info) == PNG_INTERLACE_ADAM7 ? 1 : 0;
    image.channels = png_get_channels(reader, info);

    const bool expanding = expand_transparency && png_get_valid(reader, info, PNG_INFO_tRNS);
    if (expanding) {
        if (image.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(reader);
        if (image.colour_type == PNG_COLOR_TYPE_GRAY && image.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(reader);
        png_set_tRNS_to_alpha(reader);
    } else if (image.bit_depth < 8) {
        // 1-, 2- and 4-bit samples one per byte, still unscaled; 16-bit
        // samples stay most significant byte first, libpng's native order.
        png_set_packing(reader);
    }
    png_set_interlace_handling(reader);
    png_read_update_info(reader, info);
    if (expanding) {
        image.bit_depth = png_get_bit_depth(reader, info);
        image.colour_type = png_get_color_type(reader, info);
        image.channels = png_get_channels(reader, info);
    }
    size_t row_bytes = png_get_rowbytes(reader, info);
    unpacked.assign(row_bytes * image.height, 0);
    row_pointers.resize(image.height);
    for (uint32_t y = 0; y < image.height; y++) row_pointers[y] = unpacked.data() + y * row_bytes;
    png_read_image(reader, row_pointers.data());
    png_read_end(reader, nullptr);
    png_destroy_read_struct(&reader, &info, nullptr);

    if (!expanding && image.bit_depth < 8) {
        int maximum = (1 << image.bit_depth) - 1;
        for (uint8_t& sample : unpacked) sample = uint8_t(sample * 255 / maximum);
    }
    image.samples = std::move(unpacked);
    return true;
}

bool reference_decode(const bytes& png, reference_image& image, std::string* error)
{
    return decode(png, image, error, false);
}

bool reference_decode_expanded(const bytes& png, reference_image& image, std::string* error)
{
    return decode(png, image, error, true);
}
