// transparency: the TIFF's form of each PNG and the tRNS expansion. See
// transparency.h for the contract.
#include "transparency.h"

#include <cstring>

#define check(condition) GORV_CHECK("transparency", condition)

static bool valid_depth(int32_t depth)
{
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
}

// The largest sample value of the depth.
static uint32_t largest_sample(int32_t depth) { return (uint32_t(1) << depth) - 1; }

// Whether an index the rows can hold names a palette entry below full
// alpha. Entries past the palette have no colour and count as opaque black,
// so a tRNS longer than the palette changes nothing there.
static bool palette_has_transparency(const image_info* image)
{
    const uint32_t indexes = image->bit_depth >= 8 ? 256 : uint32_t(1) << image->bit_depth;
    const uint32_t entries = uint32_t(image->palette_count) < indexes ? uint32_t(image->palette_count) : indexes;
    for (uint32_t j = 0; j < entries; j++)
        if (image->palette_alpha[j] != 255) return true;
    return false;
}

// The key as the samples of the depth see it: a key beyond the depth's
// largest value keeps only the depth's low bits, as libpng's expansion
// takes it, so a 1-bit image keyed 255 (one common writer's key for white)
// is transparent where it is white.
static uint16_t key_of_depth(uint16_t key, int32_t depth) { return uint16_t(key & largest_sample(depth)); }

written_form written_form_of(const image_info* image)
{
    check(image != nullptr && valid_depth(image->bit_depth));
    check(image->channels >= 1 && image->channels <= 4);
    written_form form{image->channels, image->bit_depth, image->is_palette ? 3 : image->is_color ? 2 : 1,
                      image->has_alpha, expand_none};
    // An image with alpha samples of its own keeps them; a tRNS read for
    // another colour type than the header's (a second header changed it, or
    // a palette image without a palette became grey) says nothing of it.
    if (image->has_alpha) return form;
    const int32_t trns = image->transparency_form;
    if (image->is_palette) {
        if (trns == trns_palette && palette_has_transparency(image)) form = {4, 8, 2, 1, expand_palette};
    } else if (!image->is_color) {
        if (trns == trns_grey)
            form = {2, image->bit_depth < 8 ? 8 : image->bit_depth, 1, 1, expand_grey_key};
    } else if (trns == trns_rgb) {
        form = {4, image->bit_depth, 2, 1, expand_rgb_key};
    }
    return form;
}

uint64_t written_row_bytes(const written_form& form, uint64_t pixels)
{
    check(valid_depth(form.bit_depth) && form.channels >= 1 && form.channels <= 4);
    return (pixels * uint32_t(form.channels) * uint32_t(form.bit_depth) + 7) / 8;
}

void start_expansion(const image_info* image, const written_form& form, expansion_tables* tables)
{
    check(image != nullptr && tables != nullptr && form.expansion != expand_none);
    check(valid_depth(image->bit_depth));
    check(image->palette_count >= 0 && image->palette_count <= 256);
    std::memset(tables, 0, sizeof *tables);
    tables->expansion = form.expansion;
    tables->source_depth = image->bit_depth;
    for (int i = 0; i < 3; i++) tables->key[i] = key_of_depth(image->transparent_value[i], image->bit_depth);
    if (form.expansion != expand_palette) return;
    for (int32_t j = 0; j < 256; j++) {
        // An index past the palette is black, as in the colour map of a
        // palette TIFF, and opaque.
        const bool entry = j < image->palette_count;
        for (int c = 0; c < 3; c++) tables->rgba[j][c] = entry ? image->palette[j][c] : 0;
        tables->rgba[j][3] = entry ? image->palette_alpha[j] : 255;
    }
}

// The i-th sample of a row packed at depth 1, 2 or 4.
static inline uint32_t packed_sample(const uint8_t* packed, uint32_t i, uint32_t depth)
{
    const uint32_t bit = i * depth;
    return (packed[bit / 8] >> (8 - depth - bit % 8)) & largest_sample(int32_t(depth));
}

static inline uint32_t load_be16(const uint8_t* at) { return uint32_t(at[0]) << 8 | at[1]; }

static inline void store_le16(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

static size_t expand_palette_run(const expansion_tables* t, const uint8_t* packed, uint32_t pixels, uint8_t* out)
{
    const uint32_t depth = uint32_t(t->source_depth);
    if (depth == 8) {
        for (uint32_t i = 0; i < pixels; i++) std::memcpy(out + 4 * size_t(i), t->rgba[packed[i]], 4);
    } else if (depth == 16) {
        // 16-bit indexes past 255 lie past every palette.
        static const uint8_t opaque_black[4] = {0, 0, 0, 255};
        for (uint32_t i = 0; i < pixels; i++) {
            const uint32_t index = load_be16(packed + 2 * size_t(i));
            std::memcpy(out + 4 * size_t(i), index < 256 ? t->rgba[index] : opaque_black, 4);
        }
    } else {
        for (uint32_t i = 0; i < pixels; i++) std::memcpy(out + 4 * size_t(i), t->rgba[packed_sample(packed, i, depth)], 4);
    }
    return 4 * size_t(pixels);
}

static size_t expand_grey_run(const expansion_tables* t, const uint8_t* packed, uint32_t pixels, uint8_t* out)
{
    const uint32_t depth = uint32_t(t->source_depth);
    const uint32_t key = t->key[0];
    if (depth == 16) {
        for (uint32_t i = 0; i < pixels; i++) {
            const uint32_t grey = load_be16(packed + 2 * size_t(i));
            store_le16(out + 4 * size_t(i), grey);
            store_le16(out + 4 * size_t(i) + 2, grey == key ? 0 : 0xFFFF);
        }
        return 4 * size_t(pixels);
    }
    if (depth == 8) {
        for (uint32_t i = 0; i < pixels; i++) {
            out[2 * size_t(i)] = packed[i];
            out[2 * size_t(i) + 1] = packed[i] == key ? 0 : 255;
        }
        return 2 * size_t(pixels);
    }
    // v x 255 / (2^depth - 1), which 255, 85 and 17 make exact.
    const uint32_t scale = 255 / largest_sample(int32_t(depth));
    for (uint32_t i = 0; i < pixels; i++) {
        const uint32_t grey = packed_sample(packed, i, depth);
        out[2 * size_t(i)] = uint8_t(grey * scale);
        out[2 * size_t(i) + 1] = grey == key ? 0 : 255;
    }
    return 2 * size_t(pixels);
}

static size_t expand_rgb_run(const expansion_tables* t, const uint8_t* packed, uint32_t pixels, uint8_t* out)
{
    const uint32_t red = t->key[0], green = t->key[1], blue = t->key[2];
    if (t->source_depth == 8) {
        for (uint32_t i = 0; i < pixels; i++) {
            const uint8_t* in = packed + 3 * size_t(i);
            uint8_t* to = out + 4 * size_t(i);
            to[0] = in[0];
            to[1] = in[1];
            to[2] = in[2];
            to[3] = in[0] == red && in[1] == green && in[2] == blue ? 0 : 255;
        }
        return 4 * size_t(pixels);
    }
    for (uint32_t i = 0; i < pixels; i++) {
        const uint8_t* in = packed + 6 * size_t(i);
        uint8_t* to = out + 8 * size_t(i);
        const uint32_t r = load_be16(in), g = load_be16(in + 2), b = load_be16(in + 4);
        store_le16(to, r);
        store_le16(to + 2, g);
        store_le16(to + 4, b);
        store_le16(to + 6, r == red && g == green && b == blue ? 0 : 0xFFFF);
    }
    return 8 * size_t(pixels);
}

size_t expand_pixels(const expansion_tables* tables, const uint8_t* packed, uint32_t pixels, uint8_t* out)
{
    check(tables != nullptr && packed != nullptr && out != nullptr);
    switch (tables->expansion) {
    case expand_palette:
        check(valid_depth(tables->source_depth));
        return expand_palette_run(tables, packed, pixels, out);
    case expand_grey_key:
        check(valid_depth(tables->source_depth));
        return expand_grey_run(tables, packed, pixels, out);
    case expand_rgb_key:
        check(tables->source_depth == 8 || tables->source_depth == 16);
        return expand_rgb_run(tables, packed, pixels, out);
    default:
        check(false);
        return 0;
    }
}
