// Checks one converter's output against libpng's decoding of the PNG it was
// given, row by row (only an interlaced PNG is held whole), so the largest
// benchmark images are checked in little memory.
//
// Usage: check_output exact|equivalent IN.png OUT
//
// OUT is a TIFF (read with libtiff: any compression, strips) or a PNM (P4,
// P5, P6 or P7). "exact" is the check for our own programs: the TIFF holds
// the PNG's samples at the PNG's depth in the same layout (palette indices
// with the palette as colour map, alpha as an extra sample), or the PPM holds
// the colour samples at the PNG's depth. A PNG whose tRNS makes something
// transparent is the image libpng expands it to (palette to RGB, grey
// below 8 bits to 8, the tRNS to alpha); the PPM holds its colour samples
// without the alpha. "equivalent" accepts any form that
// holds the same pixels: wider samples that scale exactly (1-bit as 0/255,
// 8-bit as 16-bit), grey widened to RGB, a palette expanded to RGB, an opaque
// alpha added; alpha may be left out only by a PNM file, a format without it.
//
// Prints "ok" and the form found, or "differs" and the first difference;
// the exit status is 0 only for "ok".
#include <png.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* format, ...) {
    std::printf("differs: ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::exit(1);
}

// ---------------------------------------------------------------------------
// The reference: libpng, samples unpacked to one value each, palette kept.

struct Reference {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* file = nullptr;
    uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0, channels = 0;
    bool interlaced = false;
    std::vector<uint32_t> palette;  // 0xRRGGBB per entry
    std::vector<uint8_t> whole;     // an interlaced image, decoded at once
    std::vector<uint8_t> bytes;     // the current row as libpng gives it
    std::vector<uint32_t> samples;  // the current row, one value per sample
    uint32_t next_row = 0;
    bool expanded = false;          // the tRNS became an alpha channel
};

// Whether the PNG's tRNS makes something transparent: an entry of the
// palette below full alpha, or a key that a sample of the depth can take.
// Only then does the converter write an alpha channel.
bool transparency_counts(const Reference& ref) {
    png_bytep alphas = nullptr;
    int count = 0;
    png_color_16p key = nullptr;
    if (!png_get_tRNS(ref.png, ref.info, &alphas, &count, &key)) return false;
    if (ref.colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < count; ++i)
            if (alphas[i] != 255) return true;
        return false;
    }
    uint32_t largest = (1u << ref.depth) - 1;
    if (ref.colour_type == PNG_COLOR_TYPE_GRAY) return key->gray <= largest;
    if (ref.colour_type == PNG_COLOR_TYPE_RGB) return key->red <= largest && key->green <= largest && key->blue <= largest;
    return false;
}

void png_error_exit(png_structp, png_const_charp message) { fail("reference decode: %s", message); }
void png_warning_quiet(png_structp, png_const_charp) {}

void open_reference(Reference& ref, const char* path) {
    ref.file = std::fopen(path, "rb");
    if (!ref.file) fail("cannot open %s", path);
    ref.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_exit, png_warning_quiet);
    ref.info = png_create_info_struct(ref.png);
    png_set_user_limits(ref.png, 0x7fffffff, 0x7fffffff);
    png_init_io(ref.png, ref.file);
    png_read_info(ref.png, ref.info);
    ref.width = png_get_image_width(ref.png, ref.info);
    ref.height = png_get_image_height(ref.png, ref.info);
    ref.depth = png_get_bit_depth(ref.png, ref.info);
    ref.colour_type = png_get_color_type(ref.png, ref.info);
    ref.interlaced = png_get_interlace_type(ref.png, ref.info) != PNG_INTERLACE_NONE;
    if (transparency_counts(ref)) {
        // The colours go on as an RGB image's; a PPM is checked against them.
        if (ref.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(ref.png);
        if (ref.colour_type == PNG_COLOR_TYPE_GRAY && ref.depth < 8) png_set_expand_gray_1_2_4_to_8(ref.png);
        png_set_tRNS_to_alpha(ref.png);
        ref.expanded = true;
    } else if (ref.colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries;
        int count;
        png_get_PLTE(ref.png, ref.info, &entries, &count);
        for (int i = 0; i < count; ++i)
            ref.palette.push_back(static_cast<uint32_t>(entries[i].red) << 16 | entries[i].green << 8 | entries[i].blue);
    }
    if (ref.depth < 8 && !ref.expanded) png_set_packing(ref.png);
    int passes = png_set_interlace_handling(ref.png);
    (void)passes;
    png_read_update_info(ref.png, ref.info);
    ref.channels = png_get_channels(ref.png, ref.info);
    if (ref.expanded) {
        ref.depth = png_get_bit_depth(ref.png, ref.info);
        ref.colour_type = png_get_color_type(ref.png, ref.info);
    }
    size_t rowbytes = png_get_rowbytes(ref.png, ref.info);
    ref.bytes.resize(rowbytes);
    ref.samples.resize(static_cast<size_t>(ref.width) * ref.channels);
    if (ref.interlaced) {
        ref.whole.resize(rowbytes * ref.height);
        std::vector<png_bytep> rows(ref.height);
        for (uint32_t y = 0; y < ref.height; ++y) rows[y] = ref.whole.data() + rowbytes * y;
        png_read_image(ref.png, rows.data());
    }
}

void next_reference_row(Reference& ref) {
    const uint8_t* p;
    if (ref.interlaced) {
        p = ref.whole.data() + ref.bytes.size() * ref.next_row;
    } else {
        png_read_row(ref.png, ref.bytes.data(), nullptr);
        p = ref.bytes.data();
    }
    ++ref.next_row;
    size_t n = ref.samples.size();
    if (ref.depth == 16)
        for (size_t i = 0; i < n; ++i) ref.samples[i] = static_cast<uint32_t>(p[2 * i]) << 8 | p[2 * i + 1];
    else
        for (size_t i = 0; i < n; ++i) ref.samples[i] = p[i];
}

// ---------------------------------------------------------------------------
// The output: a TIFF or a PNM, row by row, one value per sample.

struct Output {
    bool tiff = false;
    uint32_t width = 0, height = 0;
    int channels = 0, bits = 0;
    uint32_t maxval = 0;
    bool min_is_white = false, palette = false, rgb = false, alpha = false, associated = false;
    bool compressed = false;  // a TIFF whose strips are not stored as they are
    std::vector<uint32_t> colour_map;  // R, G, B per entry, 16 bits each
    int colour_map_shift = 0;          // 8 for a map of 8-bit colours times 256
    std::string form;
    TIFF* tif = nullptr;
    FILE* pnm = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> samples;
};

void tiff_quiet(const char*, const char*, va_list) {}

void open_tiff(Output& out, const char* path) {
    TIFFSetWarningHandler(tiff_quiet);
    out.tif = TIFFOpen(path, "r");
    if (!out.tif) fail("libtiff cannot open %s", path);
    uint16_t bits = 0, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, compression = 1, format = 1;
    TIFFGetField(out.tif, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(out.tif, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetFieldDefaulted(out.tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(out.tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(out.tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(out.tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(out.tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(out.tif, TIFFTAG_PHOTOMETRIC, &photometric)) fail("TIFF without PhotometricInterpretation");
    if (TIFFIsTiled(out.tif)) fail("tiled TIFF (not read by this checker)");
    if (planar != PLANARCONFIG_CONTIG && spp > 1) fail("TIFF with separate sample planes (not read by this checker)");
    if (format != SAMPLEFORMAT_UINT) fail("TIFF samples are not unsigned integers");
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) fail("TIFF with %u bits per sample", bits);
    out.bits = bits;
    out.channels = spp;
    out.compressed = compression != COMPRESSION_NONE;
    out.maxval = (1u << bits) - 1;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(out.tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    int colour = spp - extra_count;
    const char* kind = "?";
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        if (colour != 1) fail("grey TIFF with %d colour samples", colour);
        out.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
        kind = out.min_is_white ? "grey (min-is-white)" : "grey";
    } else if (photometric == PHOTOMETRIC_RGB) {
        if (colour != 3) fail("RGB TIFF with %d colour samples", colour);
        out.rgb = true;
        kind = "RGB";
    } else if (photometric == PHOTOMETRIC_PALETTE) {
        if (colour != 1) fail("palette TIFF with %d colour samples", colour);
        out.palette = true;
        kind = "palette";
        uint16_t *red, *green, *blue;
        if (!TIFFGetField(out.tif, TIFFTAG_COLORMAP, &red, &green, &blue)) fail("palette TIFF without ColorMap");
        bool shifted = true;  // every entry an 8-bit value times 256
        for (uint32_t i = 0; i < (1u << bits); ++i) {
            out.colour_map.push_back(red[i]);
            out.colour_map.push_back(green[i]);
            out.colour_map.push_back(blue[i]);
            shifted = shifted && (red[i] & 255) == 0 && (green[i] & 255) == 0 && (blue[i] & 255) == 0;
        }
        // Some writers widen 8-bit colours by a shift instead of times 257;
        // readers take the high byte, so such a map holds 8-bit colours.
        out.colour_map_shift = shifted ? 8 : 0;
        if (shifted) kind = "palette (colour map x256)";
    } else {
        fail("TIFF photometric %u", photometric);
    }
    if (extra_count > 1) fail("TIFF with %u extra samples", extra_count);
    if (extra_count == 1) {
        out.alpha = true;
        out.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    out.bytes.resize(static_cast<size_t>(TIFFScanlineSize64(out.tif)));
    out.samples.resize(static_cast<size_t>(out.width) * spp);
    static const char* compressions[] = {"?", "uncompressed", "CCITT RLE", "CCITT G3", "CCITT G4", "LZW", "old JPEG",
                                         "JPEG", "deflate"};
    const char* packing = compression < 9 ? compressions[compression] : compression == 32773 ? "PackBits"
                          : compression == 32946                         ? "deflate"
                                                                         : "other compression";
    char text[200];
    std::snprintf(text, sizeof text, "TIFF %u-bit %s%s, %s", bits, kind,
                  out.alpha ? (out.associated ? "+assoc.alpha" : "+alpha") : "", packing);
    out.form = text;
}

// A PNM header field: a number or a word, after white space and comments.
std::string pnm_token(FILE* f) {
    int c = std::fgetc(f);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = std::fgetc(f);
        if (c != '#') break;
        while (c != '\n' && c != EOF) c = std::fgetc(f);
    }
    std::string token;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        token += static_cast<char>(c);
        c = std::fgetc(f);
    }
    return token;  // the single white space after it is consumed
}

void open_pnm(Output& out, const char* path) {
    out.pnm = std::fopen(path, "rb");
    if (!out.pnm) fail("cannot open %s", path);
    std::string magic = pnm_token(out.pnm);
    if (magic == "P7") {
        std::string tupltype;
        for (;;) {
            std::string key = pnm_token(out.pnm);
            if (key == "ENDHDR" || key.empty()) break;
            std::string value = pnm_token(out.pnm);
            if (key == "WIDTH") out.width = static_cast<uint32_t>(std::stoul(value));
            else if (key == "HEIGHT") out.height = static_cast<uint32_t>(std::stoul(value));
            else if (key == "DEPTH") out.channels = std::stoi(value);
            else if (key == "MAXVAL") out.maxval = static_cast<uint32_t>(std::stoul(value));
            else if (key == "TUPLTYPE") tupltype = value;
        }
        if (tupltype == "GRAYSCALE" || tupltype == "BLACKANDWHITE") out.alpha = false;
        else if (tupltype == "GRAYSCALE_ALPHA" || tupltype == "BLACKANDWHITE_ALPHA") out.alpha = true;
        else if (tupltype == "RGB") out.rgb = true;
        else if (tupltype == "RGB_ALPHA") out.rgb = out.alpha = true;
        else fail("PAM tuple type %s", tupltype.c_str());
        if (out.channels != (out.rgb ? 3 : 1) + (out.alpha ? 1 : 0)) fail("PAM depth does not match its tuple type");
    } else if (magic == "P4" || magic == "P5" || magic == "P6") {
        out.width = static_cast<uint32_t>(std::stoul(pnm_token(out.pnm)));
        out.height = static_cast<uint32_t>(std::stoul(pnm_token(out.pnm)));
        out.maxval = magic == "P4" ? 1 : static_cast<uint32_t>(std::stoul(pnm_token(out.pnm)));
        out.rgb = magic == "P6";
        out.channels = out.rgb ? 3 : 1;
        out.min_is_white = magic == "P4";  // 1 is black
    } else {
        fail("not a TIFF nor a binary PNM file (%s)", magic.c_str());
    }
    if (out.maxval == 0 || out.maxval > 65535) fail("PNM maxval %u", out.maxval);
    out.bits = magic == "P4" ? 1 : out.maxval > 255 ? 16 : 8;
    size_t row_bits = static_cast<size_t>(out.width) * out.channels * out.bits;
    out.bytes.resize((row_bits + 7) / 8);
    out.samples.resize(static_cast<size_t>(out.width) * out.channels);
    char text[120];
    std::snprintf(text, sizeof text, "%s maxval %u", magic == "P7" ? "PAM" : magic.c_str(), out.maxval);
    out.form = text;
}

void next_output_row(Output& out, uint32_t y) {
    if (out.tif) {
        if (TIFFReadScanline(out.tif, out.bytes.data(), y, 0) < 0) fail("libtiff cannot read row %u", y);
    } else if (std::fread(out.bytes.data(), 1, out.bytes.size(), out.pnm) != out.bytes.size()) {
        fail("PNM file ends at row %u", y);
    }
    const uint8_t* p = out.bytes.data();
    size_t n = out.samples.size();
    if (out.bits == 16) {
        for (size_t i = 0; i < n; ++i) {
            uint16_t v;
            if (out.tif) std::memcpy(&v, p + 2 * i, 2);  // libtiff gives native order
            else v = static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
            out.samples[i] = v;
        }
    } else if (out.bits == 8) {
        for (size_t i = 0; i < n; ++i) out.samples[i] = p[i];
    } else {
        for (size_t i = 0; i < n; ++i) {
            size_t bit = i * out.bits;
            out.samples[i] = (p[bit / 8] >> (8 - out.bits - bit % 8)) & ((1u << out.bits) - 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Comparison.

struct Pixel {
    uint32_t v[4];     // R, G, B, alpha
    uint32_t maxval;   // of v
    bool has_alpha;
};

Pixel reference_pixel(const Reference& ref, uint32_t x) {
    const uint32_t* s = &ref.samples[static_cast<size_t>(x) * ref.channels];
    Pixel p{{0, 0, 0, 0}, (1u << ref.depth) - 1, false};
    switch (ref.colour_type) {
    case PNG_COLOR_TYPE_GRAY: p.v[0] = p.v[1] = p.v[2] = s[0]; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: p.v[0] = p.v[1] = p.v[2] = s[0]; p.v[3] = s[1]; p.has_alpha = true; break;
    case PNG_COLOR_TYPE_RGB: p.v[0] = s[0]; p.v[1] = s[1]; p.v[2] = s[2]; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: p.v[0] = s[0]; p.v[1] = s[1]; p.v[2] = s[2]; p.v[3] = s[3]; p.has_alpha = true; break;
    case PNG_COLOR_TYPE_PALETTE: {
        if (s[0] >= ref.palette.size()) fail("reference: index past the palette");
        uint32_t c = ref.palette[s[0]];
        p.v[0] = c >> 16;
        p.v[1] = c >> 8 & 255;
        p.v[2] = c & 255;
        p.maxval = 255;
        break;
    }
    }
    return p;
}

Pixel output_pixel(const Output& out, uint32_t x) {
    const uint32_t* s = &out.samples[static_cast<size_t>(x) * out.channels];
    Pixel p{{0, 0, 0, 0}, out.maxval, out.alpha};
    if (out.palette) {
        size_t i = s[0];
        if (3 * i + 2 >= out.colour_map.size()) fail("index past the colour map");
        p.maxval = 65535u >> out.colour_map_shift;
        for (int c = 0; c < 3; ++c) p.v[c] = out.colour_map[3 * i + c] >> out.colour_map_shift;
        return p;
    }
    int colour = out.rgb ? 3 : 1;
    if (out.rgb) {
        for (int c = 0; c < 3; ++c) p.v[c] = s[c];
    } else {
        uint32_t g = out.min_is_white ? out.maxval - s[0] : s[0];
        p.v[0] = p.v[1] = p.v[2] = g;
    }
    if (out.alpha) p.v[3] = s[colour];
    return p;
}

// Equal when a / amax == b / bmax, exactly.
bool same(uint32_t a, uint32_t amax, uint32_t b, uint32_t bmax) {
    return static_cast<uint64_t>(a) * bmax == static_cast<uint64_t>(b) * amax;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "exact") && std::strcmp(argv[1], "equivalent"))) {
        std::fprintf(stderr, "usage: check_output exact|equivalent IN.png OUT\n");
        return 2;
    }
    bool exact = std::strcmp(argv[1], "exact") == 0;
    Reference ref;
    open_reference(ref, argv[2]);
    Output out;
    FILE* probe = std::fopen(argv[3], "rb");
    if (!probe) fail("no output file %s", argv[3]);
    char magic[2] = {0, 0};
    size_t got = std::fread(magic, 1, 2, probe);
    std::fclose(probe);
    out.tiff = got == 2 && ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M'));
    if (out.tiff) open_tiff(out, argv[3]);
    else open_pnm(out, argv[3]);
    if (out.width != ref.width || out.height != ref.height)
        fail("%s is %ux%u, the PNG %ux%u", out.form.c_str(), out.width, out.height, ref.width, ref.height);

    bool ref_alpha = ref.colour_type & PNG_COLOR_MASK_ALPHA;
    if (exact) {
        // Our programs keep the PNG's own layout and depth.
        bool palette = ref.colour_type == PNG_COLOR_TYPE_PALETTE;
        bool rgb = ref.colour_type & PNG_COLOR_MASK_COLOR;
        if (out.tiff) {
            if (out.bits != ref.depth || out.channels != ref.channels || out.palette != palette ||
                out.rgb != (rgb && !palette) || out.alpha != ref_alpha || out.min_is_white || out.associated ||
                out.compressed)
                fail("%s is not the PNG's own layout", out.form.c_str());
            if (palette)
                for (size_t i = 0; i < ref.palette.size(); ++i)
                    for (int c = 0; c < 3; ++c)
                        if (out.colour_map[3 * i + c] != (ref.palette[i] >> (16 - 8 * c) & 255) * 257u)
                            fail("colour map entry %zu differs from the palette", i);
        } else if (out.form.rfind("P6", 0) != 0 || out.maxval != (1u << ref.depth) - 1 || palette || !rgb) {
            fail("%s is not a P6 file at the PNG's depth", out.form.c_str());
        }
    } else if (out.alpha && out.associated && ref_alpha) {
        fail("%s: colours premultiplied by alpha", out.form.c_str());
    } else if (ref_alpha && !out.alpha && out.tiff) {
        fail("%s: alpha left out", out.form.c_str());
    }

    for (uint32_t y = 0; y < ref.height; ++y) {
        next_reference_row(ref);
        next_output_row(out, y);
        if (exact && out.tiff) {
            for (size_t i = 0; i < ref.samples.size(); ++i)
                if (ref.samples[i] != out.samples[i])
                    fail("row %u sample %zu: %u, the PNG holds %u", y, i, out.samples[i], ref.samples[i]);
            continue;
        }
        for (uint32_t x = 0; x < ref.width; ++x) {
            Pixel a = reference_pixel(ref, x), b = output_pixel(out, x);
            for (int c = 0; c < 3; ++c)
                if (!same(a.v[c], a.maxval, b.v[c], b.maxval))
                    fail("row %u column %u component %d: %u/%u, the PNG holds %u/%u", y, x, c, b.v[c], b.maxval,
                         a.v[c], a.maxval);
            if (a.has_alpha && b.has_alpha && !same(a.v[3], a.maxval, b.v[3], b.maxval))
                fail("row %u column %u alpha: %u/%u, the PNG holds %u/%u", y, x, b.v[3], b.maxval, a.v[3], a.maxval);
            if (!a.has_alpha && b.has_alpha && b.v[3] != b.maxval)
                fail("row %u column %u: alpha %u/%u added to an opaque image", y, x, b.v[3], b.maxval);
        }
    }
    std::printf("ok %s\n", out.form.c_str());
    return 0;
}
