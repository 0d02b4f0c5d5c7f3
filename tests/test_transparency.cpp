// The TIFF's form of each PNG kind, and the expansion of a tRNS into an
// alpha channel held against a plain reference written pixel by pixel from
// the PNG rules. Each run is expanded from a copy of exactly its packed
// bytes into a buffer with guard bytes behind it, so that AddressSanitizer
// sees a read past the run and the test sees a write past it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transparency.h"
#include "writer_support.h"

namespace {

// A record as the reader leaves it for this header and tRNS.
image_info record_with(int colour_type, int bit_depth, int32_t trns_form, std::vector<uint16_t> key = {})
{
    image_info image = make_record(4, 4, bit_depth, colour_type);
    image.transparency_form = trns_form;
    image.has_transparency = trns_form != trns_none;
    for (size_t i = 0; i < key.size(); i++) image.transparent_value[i] = key[i];
    std::memset(image.palette_alpha, 255, sizeof image.palette_alpha);
    return image;
}

image_info read_as(image_info image, int32_t trns_form)
{
    image.transparency_form = trns_form;
    return image;
}

image_info palette_record(int bit_depth, int entries, std::vector<uint8_t> alphas)
{
    image_info image = record_with(3, bit_depth, trns_palette);
    image.palette_count = entries;
    for (int j = 0; j < entries; j++) {
        image.palette[j][0] = uint8_t(j * 29 + 3);
        image.palette[j][1] = uint8_t(250 - j);
        image.palette[j][2] = uint8_t(j * 7);
    }
    for (size_t j = 0; j < alphas.size(); j++) image.palette_alpha[j] = alphas[j];
    return image;
}

struct form_case {
    const char* name;
    image_info image;
    written_form expected;
};

// Every kind of PNG, and the tRNS chunks that change nothing.
TEST(WrittenForm, OfEachKind)
{
    const written_form grey8 = {1, 8, 1, 0, expand_none};
    const form_case cases[] = {
        {"grey 4-bit", record_with(0, 4, trns_none), {1, 4, 1, 0, expand_none}},
        {"RGB 16-bit", record_with(2, 16, trns_none), {3, 16, 2, 0, expand_none}},
        {"palette 2-bit", record_with(3, 2, trns_none), {1, 2, 3, 0, expand_none}},
        {"grey and alpha 16-bit", record_with(4, 16, trns_none), {2, 16, 1, 1, expand_none}},
        {"RGBA 8-bit", record_with(6, 8, trns_none), {4, 8, 2, 1, expand_none}},
        {"palette index and alpha (type 7)", record_with(7, 8, trns_palette), {2, 8, 3, 1, expand_none}},

        {"palette 1-bit with a transparent entry", palette_record(1, 2, {255, 0}), {4, 8, 2, 1, expand_palette}},
        {"palette 8-bit, tRNS shorter than the palette", palette_record(8, 200, {10}), {4, 8, 2, 1, expand_palette}},
        {"palette 16-bit indexes", palette_record(16, 3, {255, 255, 254}), {4, 8, 2, 1, expand_palette}},
        {"palette whose tRNS is all 255", palette_record(8, 4, {255, 255, 255, 255}), {1, 8, 3, 0, expand_none}},
        {"tRNS entries past the palette only", palette_record(8, 2, {255, 255, 0, 0}), {1, 8, 3, 0, expand_none}},
        {"an entry no 1-bit index reaches", palette_record(1, 4, {255, 255, 0}), {1, 1, 3, 0, expand_none}},

        {"grey 1-bit, key 1", record_with(0, 1, trns_grey, {1}), {2, 8, 1, 1, expand_grey_key}},
        {"grey 4-bit, key 15", record_with(0, 4, trns_grey, {15}), {2, 8, 1, 1, expand_grey_key}},
        {"grey 8-bit, key 0", record_with(0, 8, trns_grey, {0}), {2, 8, 1, 1, expand_grey_key}},
        {"grey 16-bit, key 65535", record_with(0, 16, trns_grey, {65535}), {2, 16, 1, 1, expand_grey_key}},
        {"grey 2-bit, key 4: masked to 0", record_with(0, 2, trns_grey, {4}), {2, 8, 1, 1, expand_grey_key}},
        {"grey 8-bit, key 256: masked to 0", record_with(0, 8, trns_grey, {256}), {2, 8, 1, 1, expand_grey_key}},
        {"RGB 8-bit key", record_with(2, 8, trns_rgb, {1, 2, 3}), {4, 8, 2, 1, expand_rgb_key}},
        {"RGB 16-bit key", record_with(2, 16, trns_rgb, {1, 2, 65535}), {4, 16, 2, 1, expand_rgb_key}},
        {"RGB 8-bit, blue 256: masked to 0", record_with(2, 8, trns_rgb, {1, 2, 256}), {4, 8, 2, 1, expand_rgb_key}},

        {"grey and alpha ignore a key", record_with(4, 8, trns_grey, {3}), {2, 8, 1, 1, expand_none}},
        {"RGBA ignores a key", record_with(6, 16, trns_rgb, {1, 2, 3}), {4, 16, 2, 1, expand_none}},
        // A palette image without a palette is read as grey: its tRNS holds
        // alphas, not a key of 0.
        {"palette tRNS of an image read as grey", record_with(0, 8, trns_palette), grey8},
        // A second header changed the colour type after the tRNS.
        {"grey key of an RGB header", record_with(2, 8, trns_grey, {0}), {3, 8, 2, 0, expand_none}},
        {"RGB key of a grey header", record_with(0, 8, trns_rgb, {0, 0, 0}), grey8},
        {"grey key of a palette header", read_as(palette_record(8, 4, {0}), trns_grey), {1, 8, 3, 0, expand_none}},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        const written_form form = written_form_of(&c.image);
        EXPECT_EQ(form.channels, c.expected.channels);
        EXPECT_EQ(form.bit_depth, c.expected.bit_depth);
        EXPECT_EQ(form.photometric, c.expected.photometric);
        EXPECT_EQ(form.alpha, c.expected.alpha);
        EXPECT_EQ(form.expansion, c.expected.expansion);
    }
}

// ---------------------------------------------------------------------------
// Expansion against the plain reference

// Samples of `pixels` pixels, each below 2^depth; the key and the palette
// entries near the end come up often.
std::vector<uint32_t> random_samples(size_t count, int bit_depth, std::mt19937& random)
{
    const uint32_t levels = bit_depth == 16 ? 65536 : 1u << bit_depth;
    std::vector<uint32_t> samples(count);
    for (uint32_t& v : samples) {
        const uint32_t pick = random() % 8;
        v = pick == 0 ? 0 : pick == 1 ? levels - 1 : pick == 2 ? 1 % levels : uint32_t(random() % levels);
        if (bit_depth == 16 && pick == 3) v = 250 + random() % 12;  // indexes around the palette's end
    }
    return samples;
}

// The samples as a PNG row holds them: packed below 8 bits, the first in the
// top bits; two bytes, most significant first, at 16.
bytes pack_png(const std::vector<uint32_t>& samples, int bit_depth)
{
    bytes out;
    if (bit_depth >= 8) {
        for (uint32_t v : samples) {
            if (bit_depth == 16) out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        }
        return out;
    }
    out.assign((samples.size() * size_t(bit_depth) + 7) / 8, 0);
    for (size_t i = 0; i < samples.size(); i++) {
        const size_t bit = i * size_t(bit_depth);
        out[bit / 8] |= uint8_t(samples[i] << (8 - bit_depth - int(bit % 8)));
    }
    return out;
}

void put_sample(bytes& out, uint32_t value, int bits)
{
    if (bits == 16) {
        out.push_back(uint8_t(value));  // least significant first, as the TIFF holds it
        out.push_back(uint8_t(value >> 8));
    } else {
        out.push_back(uint8_t(value));
    }
}

// Pixel by pixel, from the PNG rules: a palette index becomes its entry's
// colour (black past the palette) and alpha (opaque past the tRNS or the
// palette); a grey or RGB pixel is transparent where it equals the key, and
// grey below 8 bits is scaled to 8.
bytes reference_expand(const image_info& image, const std::vector<uint32_t>& samples)
{
    bytes out;
    const int depth = image.bit_depth;
    if (image.is_palette) {
        for (uint32_t index : samples) {
            const bool entry = index < uint32_t(image.palette_count);
            for (int c = 0; c < 3; c++) out.push_back(entry ? image.palette[index][c] : 0);
            out.push_back(entry ? image.palette_alpha[index] : 255);
        }
    } else if (!image.is_color) {
        const uint32_t largest = (1u << depth) - 1;
        for (uint32_t grey : samples) {
            const bool clear = grey == (image.transparent_value[0] & largest);
            if (depth < 8) {
                out.push_back(uint8_t(grey * 255 / largest));
                out.push_back(clear ? 0 : 255);
            } else {
                put_sample(out, grey, depth);
                put_sample(out, clear ? 0 : largest, depth);
            }
        }
    } else {
        const uint32_t largest = (1u << depth) - 1;
        for (size_t i = 0; i + 2 < samples.size(); i += 3) {
            bool clear = true;
            for (int c = 0; c < 3; c++) {
                put_sample(out, samples[i + c], depth);
                clear = clear && samples[i + c] == (image.transparent_value[c] & largest);
            }
            put_sample(out, clear ? 0 : largest, depth);
        }
    }
    return out;
}

// Every expanding kind at every depth, runs of 1 to 70 pixels (every
// position within a packed byte for the last pixel) and a long one.
TEST(Expansion, MatchesThePlainReference)
{
    struct kind {
        int colour_type;
        int bit_depth;
        int palette_count;  // palette images
    };
    const kind kinds[] = {
        {3, 1, 2}, {3, 2, 3}, {3, 4, 16}, {3, 8, 256}, {3, 8, 100}, {3, 16, 256},
        {0, 1, 0}, {0, 2, 0}, {0, 4, 0}, {0, 8, 0}, {0, 16, 0}, {2, 8, 0}, {2, 16, 0},
    };
    std::mt19937 random(21);
    for (const kind& k : kinds) {
        SCOPED_TRACE(testing::Message() << "type " << k.colour_type << " depth " << k.bit_depth << " palette "
                                        << k.palette_count);
        std::vector<uint32_t> lengths;
        for (uint32_t n = 1; n <= 70; n++) lengths.push_back(n);
        lengths.push_back(4099);
        for (uint32_t pixels : lengths) {
            SCOPED_TRACE(pixels);
            const int channels = k.colour_type == 2 ? 3 : 1;
            const std::vector<uint32_t> samples = random_samples(size_t(pixels) * channels, k.bit_depth, random);
            image_info image;
            if (k.colour_type == 3) {
                // Alphas for entries 0 to 99 at most: the rest opaque.
                std::vector<uint8_t> alphas(random() % 100 + 1);
                for (uint8_t& a : alphas) a = uint8_t(random() % 3 == 0 ? 255 : random());
                alphas[0] = 0;
                image = palette_record(k.bit_depth, k.palette_count, alphas);
            } else {
                // The key is the first pixel; the samples' extremes make
                // other pixels match it, wholly or in part.
                std::vector<uint16_t> key(samples.begin(), samples.begin() + channels);
                // Now and then bits above the depth, which the expansion
                // masks off.
                if (k.bit_depth < 16 && random() % 2 == 0)
                    for (uint16_t& v : key) v = uint16_t(v | (random() << k.bit_depth));
                image = record_with(k.colour_type, k.bit_depth, channels == 3 ? trns_rgb : trns_grey, key);
            }
            const written_form form = written_form_of(&image);
            ASSERT_NE(form.expansion, expand_none);
            expansion_tables tables;
            start_expansion(&image, form, &tables);

            const bytes packed = pack_png(samples, k.bit_depth);
            const bytes expected = reference_expand(image, samples);
            ASSERT_EQ(expected.size(), written_row_bytes(form, pixels));
            const size_t guard = 16;
            bytes out(expected.size() + guard, 0xA5);
            const size_t made = expand_pixels(&tables, packed.data(), pixels, out.data());
            ASSERT_EQ(made, expected.size());
            EXPECT_EQ(bytes(out.begin(), out.begin() + long(made)), expected);
            EXPECT_EQ(bytes(out.begin() + long(made), out.end()), bytes(guard, 0xA5)) << "written past the run";
        }
    }
}

// A 16-bit key matches a sample only when both its bytes do.
TEST(Expansion, SixteenBitKeyTakesBothBytes)
{
    image_info grey = record_with(0, 16, trns_grey, {0x0102});
    const bytes grey_row = {0x01, 0x02, 0x02, 0x02, 0x01, 0x01, 0x00, 0x02, 0x02, 0x01};
    image_info rgb = record_with(2, 16, trns_rgb, {0x0102, 0x0304, 0x0506});
    const bytes rgb_row = {1, 2, 3, 4, 5, 6,  1, 2, 3, 4, 5, 5,  1, 2, 4, 4, 5, 6,  2, 2, 3, 4, 5, 6};
    struct key_case {
        image_info* image;
        const bytes& row;
        uint32_t pixels;
        std::vector<bool> clear;  // which pixels come out transparent
    };
    for (const key_case& c : {key_case{&grey, grey_row, 5, {true, false, false, false, false}},
                              key_case{&rgb, rgb_row, 4, {true, false, false, false}}}) {
        const written_form form = written_form_of(c.image);
        expansion_tables tables;
        start_expansion(c.image, form, &tables);
        bytes out(written_row_bytes(form, c.pixels));
        expand_pixels(&tables, c.row.data(), c.pixels, out.data());
        const size_t pixel = out.size() / c.pixels;
        for (uint32_t i = 0; i < c.pixels; i++) {
            const uint32_t alpha = out[pixel * (i + 1) - 2] | out[pixel * (i + 1) - 1] << 8;
            EXPECT_EQ(alpha, c.clear[i] ? 0u : 65535u) << "pixel " << i;
        }
    }
}

// A run may start at any pixel where a packed byte starts: expanding a row
// in parts gives the row expanded whole.
TEST(Expansion, RowInPartsMatchesRowWhole)
{
    std::mt19937 random(5);
    for (int depth : {1, 2, 4}) {
        SCOPED_TRACE(depth);
        const uint32_t width = 61;
        const std::vector<uint32_t> samples = random_samples(width, depth, random);
        image_info image = palette_record(depth, 1 << depth, {0, 128});
        const written_form form = written_form_of(&image);
        expansion_tables tables;
        start_expansion(&image, form, &tables);
        const bytes packed = pack_png(samples, depth);
        bytes whole(written_row_bytes(form, width));
        expand_pixels(&tables, packed.data(), width, whole.data());
        bytes in_parts;
        const uint32_t part = 8;  // pixels; a whole number of bytes at every depth
        for (uint32_t x = 0; x < width; x += part) {
            const uint32_t n = std::min(part, width - x);
            const size_t first = x * uint32_t(depth) / 8, length = (n * uint32_t(depth) + 7) / 8;
            const bytes run(packed.begin() + long(first), packed.begin() + long(first + length));
            bytes out(written_row_bytes(form, n));
            expand_pixels(&tables, run.data(), n, out.data());
            in_parts.insert(in_parts.end(), out.begin(), out.end());
        }
        EXPECT_EQ(in_parts, whole);
    }
}

}  // namespace
