// Writes large photo-like PNG files for the whole-program benchmark, the same
// bytes on every run: each sample is a pure function of its position, so rows
// are made one at a time (also in Adam7 pass order) and a 20000 x 20000 image
// never sits in memory. The pictures are not flat colour: value noise over
// six scales, hard-edged objects with dark outlines, and per-sample grain,
// so the filters and the compressor meet data like a camera's.
//
// The palette8t image is a cut-out: where the scene's coverage falls off,
// pixels take one of four black entries of alpha 0, 64, 128 and 192 (the
// tRNS chunk, shorter than the palette, as palette quantizers write it);
// the other 252 entries are opaque colours.
//
// Rows are filtered as libpng does by default: the palette and 1-bit images
// unfiltered, the others with the filter of the smallest sum of signed bytes
// per row (and the compressor's Z_FILTERED strategy). The zlib stream goes
// out in IDAT chunks of 8192 bytes.
//
// Usage: make_photo_png KIND WIDTH HEIGHT LEVEL INTERLACE OUT.png
//   KIND: rgb8 rgb16 rgba8 grey8 palette8 palette8t page1; LEVEL 0 (stored) to 9;
//   INTERLACE 0 or 1 (Adam7).
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The picture: fields of position only.

uint32_t hash3(uint32_t x, uint32_t y, uint32_t z) {
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ z * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// A lattice value in [-1, 1].
float lattice(int32_t x, int32_t y, uint32_t seed) {
    return static_cast<float>(hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(y), seed) >> 8) *
               (2.0f / 16777216.0f) - 1.0f;
}

// Value noise with cells of `cell` pixels, smoothly interpolated.
float value_noise(uint32_t x, uint32_t y, uint32_t cell, uint32_t seed) {
    int32_t ix = static_cast<int32_t>(x / cell), iy = static_cast<int32_t>(y / cell);
    float fx = static_cast<float>(x % cell) / static_cast<float>(cell);
    float fy = static_cast<float>(y % cell) / static_cast<float>(cell);
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    return top + (bottom - top) * fy;
}

// Noise over six scales, coarse ones strongest, as in natural scenes.
float octaves(uint32_t x, uint32_t y, uint32_t seed) {
    static const uint32_t cells[6] = {613, 229, 83, 31, 11, 4};
    static const float weights[6] = {1.0f, 0.55f, 0.3f, 0.16f, 0.09f, 0.05f};
    float sum = 0;
    for (int o = 0; o < 6; ++o) sum += weights[o] * value_noise(x + 7919u * o, y + 104729u * o, cells[o], seed + o);
    return sum * 0.46f;  // roughly [-1, 1]
}

// Grain: one uniform value in [-1, 1] per sample.
float grain(uint32_t x, uint32_t y, uint32_t channel) {
    return lattice(static_cast<int32_t>(x), static_cast<int32_t>(y), 0x51ed27u + channel);
}

struct Colour {
    float r, g, b, a;  // 0 to 255 before grain, a is coverage
    float grain;       // how strong the grain is here, 0 to 1
};

// The scene without grain: luminance over several scales (clipping in the
// highlights), colour at coarser scales, smooth objects whose borders are hard
// edges with a dark outline, and grain that is strong in places and faint in
// others, as in the shadows and the sky of a photograph.
Colour scene(uint32_t x, uint32_t y) {
    float lum = 118 + 125 * octaves(x, y, 11);
    float cr = 30 * value_noise(x, y, 701, 21) + 10 * value_noise(x, y, 97, 22);
    float cb = 30 * value_noise(x, y, 887, 23) + 10 * value_noise(x, y, 131, 24);
    float object = value_noise(x, y, 389, 31) + 0.35f * value_noise(x, y, 53, 32);
    float grain_level = std::clamp(0.45f + 1.3f * value_noise(x, y, 457, 51), 0.08f, 1.0f);
    if (object > 0.22f) {
        lum = 150 + 30 * value_noise(x, y, 211, 33);
        cr = cr * 0.4f + 24;
        cb = cb * 0.4f - 18;
        grain_level *= 0.3f;
    }
    if (std::fabs(object - 0.22f) < 0.012f) lum *= 0.25f;
    Colour colour;
    colour.r = lum + 1.40f * cr;
    colour.g = lum - 0.34f * cb - 0.71f * cr;
    colour.b = lum + 1.77f * cb;
    colour.a = 4 * value_noise(x, y, 1009, 41) + 2.0f;  // mostly opaque, soft borders, some holes
    colour.grain = grain_level;
    return colour;
}

uint32_t to_sample(float v, uint32_t maximum) {
    if (v <= 0) return 0;
    if (v >= static_cast<float>(maximum)) return maximum;
    return static_cast<uint32_t>(v + 0.5f);
}

// An 8 x 8 ordered-dither threshold in (0, 1).
float bayer(uint32_t x, uint32_t y) {
    static const uint8_t m[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
    return (m[y & 7][x & 7] + 0.5f) / 64.0f;
}

// A scanned text page: margins, lines of glyph-like strokes with rough edges,
// one halftoned figure, and scanner speckle. 1 is white, 0 black.
uint32_t page_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    uint32_t speckle = hash3(x, y, 77);
    if ((speckle & 0x3fff) == 0) return 0;
    uint32_t margin_x = width / 12, margin_y = height / 14;
    if (x < margin_x || x >= width - margin_x || y < margin_y || y >= height - margin_y) return 1;
    uint32_t px = x - margin_x, py = y - margin_y;
    uint32_t inner_w = width - 2 * margin_x, inner_h = height - 2 * margin_y;
    // The figure: a halftoned photo in the middle third of the page.
    if (py > inner_h * 2 / 5 && py < inner_h * 3 / 5 && px > inner_w / 6 && px < inner_w * 5 / 6) {
        float lum = (118 + 95 * octaves(x, y, 11)) / 255.0f;
        return lum > bayer(x / 2, y / 2) ? 1 : 0;
    }
    // Text: lines of 150 rows, glyph cells of 56 columns in words.
    const uint32_t line = 150, cell = 56;
    uint32_t row_in_line = py % line, line_no = py / line;
    uint32_t glyph = px / cell, col = px % cell;
    uint32_t word = hash3(glyph / 7, line_no, 5) % 7;  // a space somewhere in each run of seven cells
    if (glyph % 7 == word) return 1;
    if (hash3(line_no, 0, 6) % 9 == 0 && glyph > 40) return 1;  // a short last line of a paragraph
    uint32_t shape = hash3(glyph, line_no, 7);
    int32_t jitter = static_cast<int32_t>(hash3(x / 3, y / 3, 8) % 3) - 1;  // ragged stroke edges
    int32_t r = static_cast<int32_t>(row_in_line) + jitter, c = static_cast<int32_t>(col) + jitter;
    bool ink = false;
    const int32_t top = 30, mid = 62, base = 100, asc = 8, desc = 128, stroke = 9;
    if (c >= 8 && c < 8 + stroke && r >= ((shape & 1) ? asc : top) && r < ((shape & 2) ? desc : base)) ink = true;
    if ((shape & 4) && c >= 38 && c < 38 + stroke && r >= top && r < base) ink = true;
    if ((shape & 8) && r >= top && r < top + stroke && c >= 8 && c < 47) ink = true;
    if ((shape & 16) && r >= mid && r < mid + stroke && c >= 8 && c < 47) ink = true;
    if ((shape & 32) && r >= base - stroke && r < base && c >= 8 && c < 47) ink = true;
    if ((shape & 64) && r >= top && r < base && std::abs((c - 8) - (r - top) * 39 / 70) < stroke / 2 + 1) ink = true;
    return ink ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The file.

enum Kind { RGB8, RGB16, RGBA8, GREY8, PALETTE8, PALETTE8T, PAGE1 };

// palette8t: entries 0 to 3 are black at these alphas, the rest opaque
// colours on 7 x 6 x 6 levels.
const uint8_t cutout_alphas[4] = {0, 64, 128, 192};

struct Image {
    Kind kind;
    uint32_t width, height;
    int colour_type, depth, channels;
};

// One pixel's samples (before packing), into `out`.
void pixel(const Image& image, uint32_t x, uint32_t y, uint32_t* out) {
    if (image.kind == PAGE1) {
        out[0] = page_pixel(x, y, image.width, image.height);
        return;
    }
    Colour c = scene(x, y);
    float k = c.grain;
    switch (image.kind) {
    case RGB8:
    case RGBA8:
        out[0] = to_sample(c.r + 7 * k * grain(x, y, 0), 255);
        out[1] = to_sample(c.g + 6 * k * grain(x, y, 1), 255);
        out[2] = to_sample(c.b + 8 * k * grain(x, y, 2), 255);
        if (image.kind == RGBA8) out[3] = to_sample(c.a * 255, 255);
        break;
    case RGB16:
        out[0] = to_sample(257 * c.r + 1800 * k * grain(x, y, 0), 65535);
        out[1] = to_sample(257 * c.g + 1500 * k * grain(x, y, 1), 65535);
        out[2] = to_sample(257 * c.b + 2100 * k * grain(x, y, 2), 65535);
        break;
    case GREY8:
        out[0] = to_sample(0.3f * c.r + 0.59f * c.g + 0.11f * c.b + 7 * k * grain(x, y, 0), 255);
        break;
    case PALETTE8: {
        // Ordered dither onto 8 x 8 x 4 levels, as a quantizer for the web would.
        float t = bayer(x, y) - 0.5f;
        uint32_t r = to_sample(c.r * 7 / 255 + t, 7), g = to_sample(c.g * 7 / 255 + t, 7);
        uint32_t b = to_sample(c.b * 3 / 255 + t, 3);
        out[0] = r << 5 | g << 2 | b;
        break;
    }
    case PALETTE8T: {
        float t = bayer(x, y) - 0.5f;
        uint32_t coverage = to_sample(std::clamp(c.a, 0.0f, 1.0f) * 4 + t, 4);
        if (coverage < 4) {
            out[0] = coverage;
            break;
        }
        uint32_t r = to_sample(c.r * 6 / 255 + t, 6), g = to_sample(c.g * 5 / 255 + t, 5);
        uint32_t b = to_sample(c.b * 5 / 255 + t, 5);
        out[0] = 4 + (r * 6 + g) * 6 + b;
        break;
    }
    case PAGE1:
        break;
    }
}

FILE* out_file;
z_stream zs;
std::vector<uint8_t> idat(8192);

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void chunk(const char* type, const uint8_t* data, uint32_t length) {
    uint8_t head[8];
    put32(head, length);
    std::memcpy(head + 4, type, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, head + 4, 4));
    if (length) crc = static_cast<uint32_t>(crc32(crc, data, length));
    uint8_t tail[4];
    put32(tail, crc);
    if (std::fwrite(head, 1, 8, out_file) != 8 || (length && std::fwrite(data, 1, length, out_file) != length) ||
        std::fwrite(tail, 1, 4, out_file) != 4) {
        std::fprintf(stderr, "make_photo_png: write failed\n");
        std::exit(1);
    }
}

// Compresses `length` bytes (or finishes the stream), writing every full IDAT.
void deflate_bytes(const uint8_t* data, size_t length, int flush) {
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(length);
    for (;;) {
        if (zs.avail_out == 0) {
            chunk("IDAT", idat.data(), static_cast<uint32_t>(idat.size()));
            zs.next_out = idat.data();
            zs.avail_out = static_cast<uInt>(idat.size());
        }
        int status = deflate(&zs, flush);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK && status != Z_BUF_ERROR) {
            std::fprintf(stderr, "make_photo_png: deflate failed\n");
            std::exit(1);
        }
        if (flush == Z_NO_FLUSH && zs.avail_in == 0) break;
    }
    if (flush == Z_FINISH) {
        uint32_t used = static_cast<uint32_t>(idat.size() - zs.avail_out);
        if (used) chunk("IDAT", idat.data(), used);
    }
}

int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters one packed row against the previous one (empty at a pass start) and
// compresses it with its filter byte.
void put_row(const Image& image, const std::vector<uint8_t>& row, const std::vector<uint8_t>& prior) {
    size_t n = row.size(), bpp = static_cast<size_t>(std::max(1, image.channels * image.depth / 8));
    static std::vector<uint8_t> best, trial;
    best.assign(n + 1, 0);
    std::copy(row.begin(), row.end(), best.begin() + 1);
    if (image.kind != PALETTE8 && image.kind != PALETTE8T && image.kind != PAGE1) {
        uint64_t best_sum = UINT64_MAX;
        trial.resize(n + 1);
        for (int f = 0; f <= 4; ++f) {
            trial[0] = static_cast<uint8_t>(f);
            uint64_t sum = 0;
            for (size_t i = 0; i < n; ++i) {
                int a = i >= bpp ? row[i - bpp] : 0, b = prior.empty() ? 0 : prior[i];
                int c = i >= bpp && !prior.empty() ? prior[i - bpp] : 0, predicted = 0;
                if (f == 1) predicted = a;
                if (f == 2) predicted = b;
                if (f == 3) predicted = (a + b) / 2;
                if (f == 4) predicted = paeth(a, b, c);
                uint8_t v = static_cast<uint8_t>(row[i] - predicted);
                trial[i + 1] = v;
                sum += v < 128 ? v : 256 - v;
            }
            if (sum < best_sum) {
                best_sum = sum;
                best.swap(trial);
                trial.resize(n + 1);
            }
        }
    }
    deflate_bytes(best.data(), best.size(), Z_NO_FLUSH);
}

// Packs the pixels at columns x0, x0 + dx, ... of row y into `row`.
void make_row(const Image& image, uint32_t y, uint32_t x0, uint32_t dx, uint32_t count, std::vector<uint8_t>& row) {
    size_t bits = static_cast<size_t>(count) * image.channels * image.depth;
    row.assign((bits + 7) / 8, 0);
    uint32_t samples[4];
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        pixel(image, x0 + i * dx, y, samples);
        for (int c = 0; c < image.channels; ++c) {
            uint32_t v = samples[c];
            if (image.depth == 16) {
                row[at++] = static_cast<uint8_t>(v >> 8);
                row[at++] = static_cast<uint8_t>(v);
            } else if (image.depth == 8) {
                row[at++] = static_cast<uint8_t>(v);
            } else {
                size_t bit = static_cast<size_t>(i) * image.depth;
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - image.depth - bit % 8));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: make_photo_png rgb8|rgb16|rgba8|grey8|palette8|palette8t|page1 WIDTH HEIGHT LEVEL "
                             "INTERLACE OUT.png\n");
        return 2;
    }
    std::string kind = argv[1];
    Image image{};
    if (kind == "rgb8") image = {RGB8, 0, 0, 2, 8, 3};
    else if (kind == "rgb16") image = {RGB16, 0, 0, 2, 16, 3};
    else if (kind == "rgba8") image = {RGBA8, 0, 0, 6, 8, 4};
    else if (kind == "grey8") image = {GREY8, 0, 0, 0, 8, 1};
    else if (kind == "palette8") image = {PALETTE8, 0, 0, 3, 8, 1};
    else if (kind == "palette8t") image = {PALETTE8T, 0, 0, 3, 8, 1};
    else if (kind == "page1") image = {PAGE1, 0, 0, 0, 1, 1};
    else {
        std::fprintf(stderr, "make_photo_png: unknown kind %s\n", argv[1]);
        return 2;
    }
    image.width = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    image.height = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    int level = std::atoi(argv[4]), interlace = std::atoi(argv[5]);
    if (image.width == 0 || image.height == 0 || image.width > 100000 || image.height > 100000 || level < 0 ||
        level > 9 || (interlace != 0 && interlace != 1)) {
        std::fprintf(stderr, "make_photo_png: bad size, level or interlace\n");
        return 2;
    }
    out_file = std::fopen(argv[6], "wb");
    if (!out_file) {
        std::perror(argv[6]);
        return 1;
    }
    static char file_buffer[1 << 16];
    std::setvbuf(out_file, file_buffer, _IOFBF, sizeof file_buffer);

    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::fwrite(signature, 1, 8, out_file);
    uint8_t ihdr[13];
    put32(ihdr, image.width);                               // width
    put32(ihdr + 4, image.height);                          // height
    ihdr[8] = static_cast<uint8_t>(image.depth);            // bit depth
    ihdr[9] = static_cast<uint8_t>(image.colour_type);      // colour type
    ihdr[10] = 0;                                           // compression: deflate
    ihdr[11] = 0;                                           // filter method: adaptive
    ihdr[12] = static_cast<uint8_t>(interlace);             // interlace: none or Adam7
    chunk("IHDR", ihdr, 13);
    uint8_t phys[9];
    put32(phys, 11811);      // 300 pixels per inch, horizontally
    put32(phys + 4, 11811);  // and vertically
    phys[8] = 1;             // unit: metre
    chunk("pHYs", phys, 9);
    if (image.kind == PALETTE8) {
        uint8_t plte[768];
        for (int i = 0; i < 256; ++i) {
            plte[3 * i] = static_cast<uint8_t>((i >> 5) * 255 / 7);        // red, 8 levels
            plte[3 * i + 1] = static_cast<uint8_t>((i >> 2 & 7) * 255 / 7);  // green, 8 levels
            plte[3 * i + 2] = static_cast<uint8_t>((i & 3) * 255 / 3);       // blue, 4 levels
        }
        chunk("PLTE", plte, 768);
    }
    if (image.kind == PALETTE8T) {
        uint8_t plte[768] = {};
        for (int i = 4; i < 256; ++i) {
            int level = i - 4;
            plte[3 * i] = static_cast<uint8_t>(level / 36 * 255 / 6);          // red, 7 levels
            plte[3 * i + 1] = static_cast<uint8_t>(level / 6 % 6 * 255 / 5);  // green, 6 levels
            plte[3 * i + 2] = static_cast<uint8_t>(level % 6 * 255 / 5);       // blue, 6 levels
        }
        chunk("PLTE", plte, 768);
        chunk("tRNS", cutout_alphas, 4);
    }

    bool filtered = image.kind != PALETTE8 && image.kind != PALETTE8T && image.kind != PAGE1;
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, filtered && level > 0 ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fprintf(stderr, "make_photo_png: deflateInit2 failed\n");
        return 1;
    }
    zs.next_out = idat.data();
    zs.avail_out = static_cast<uInt>(idat.size());

    std::vector<uint8_t> row, prior;
    if (!interlace) {
        for (uint32_t y = 0; y < image.height; ++y) {
            make_row(image, y, 0, 1, image.width, row);
            put_row(image, row, prior);
            prior.swap(row);
        }
    } else {
        static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p) {
            if (image.width <= x0[p] || image.height <= y0[p]) continue;
            uint32_t count = (image.width - x0[p] + dx[p] - 1) / dx[p];
            prior.clear();
            for (uint32_t y = y0[p]; y < image.height; y += dy[p]) {
                make_row(image, y, x0[p], dx[p], count, row);
                put_row(image, row, prior);
                prior.swap(row);
            }
        }
    }
    deflate_bytes(nullptr, 0, Z_FINISH);
    deflateEnd(&zs);
    chunk("IEND", nullptr, 0);
    if (std::fclose(out_file) != 0) {
        std::perror(argv[6]);
        return 1;
    }
    return 0;
}
