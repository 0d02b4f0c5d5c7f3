// libFuzzer target: each input converted into a TIFF as the program does
// (the rows in place; fuzz_crosscheck holds the second thread to them), then
// again with the image data decoded over two threads in small parts, which
// must give the same status and TIFF, and decoded by libpng, which is
// linked into this fuzz build only. Where libpng
// reads the whole file, to the end of its last chunk, without any error or
// warning, the conversion must end with status 0 and the TIFF must hold
// libpng's decode in the TIFF's form:
//   - grey, RGB, grey and alpha, RGBA: the PNG's samples at their depth, rows
//     of 1, 2 and 4 bits packed from the top bit, 16-bit samples in the
//     TIFF's byte order;
//   - a palette image: its indexes, and a colour map whose entries for the
//     palette are its colours times 257;
//   - a tRNS that makes something transparent (a palette entry below full
//     alpha among the indexes the depth can hold, any grey or RGB key, one
//     beyond the depth masked to it): an alpha channel, compared with
//     libpng's expansion of the
//     tRNS (palette as RGBA, grey below 8 bits scaled to 8 bits and alpha,
//     RGB as RGBA at its depth);
// every interlaced image deinterlaced. The tags that say so (size, samples,
// depth, photometric interpretation, extra samples, one plane, no
// compression) must say it too. Any difference traps, and libFuzzer keeps
// the input.
//
// Where the two may rightly differ, nothing is compared:
//   - libpng reports anything at all, errors and warnings alike (a wrong
//     CRC on an ancillary chunk, a palette index past the palette, extra
//     compressed data, a profile it doubts, an allocation over 2 MiB): the
//     program warns or fails in its own way there;
//   - the declared image is over the cap of fuzz_support.h;
//   - IDAT chunks after the one in which the image data's zlib stream ends:
//     the program reads them as a second stream, as it is built to, while
//     libpng, which need not read the trailer, passes over them in silence;
//   - the padding bits after the last pixel of a row below 8 bits, which
//     libpng leaves as they come, and the filler rows by which the last
//     strip runs past the image's last row.
//
// Build and run with fuzz/run.sh. The mutator fixes the CRCs after most
// mutations (png_mutator.h), so that mutated files get past libpng's checks.
#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pipeline.h"
#include "png_mutator.h"
#include "rowpipe.h"

namespace {

// What libpng made of the file.
struct libpng_view {
    uint32_t width, height;
    int depth, colour_type;
    int palette_entries;            // PLTE entries, 0 without
    png_color palette[256];
    int trns_entries;               // palette alphas in the tRNS, 0 without
    uint8_t trns_alpha[256];
    bool has_key;                   // a grey or RGB tRNS key
    png_color_16 key;
    size_t row_bytes;               // bytes of one decoded row
    std::vector<uint8_t> rows;      // every row, deinterlaced
    std::vector<png_bytep> row_pointers;
};

// The most libpng may allocate at once; more is an error of libpng's, and
// the input is not compared. A chunk can declare any length, and libpng
// allocates it before it finds the file too short for it; the decoded rows
// stay below the cap of fuzz_support.h.
constexpr png_alloc_size_t allocation_limit = png_alloc_size_t(2) << 20;

png_voidp limited_malloc(png_structp, png_alloc_size_t size)
{
    return size <= allocation_limit ? std::malloc(size) : nullptr;
}

void plain_free(png_structp, png_voidp memory) { std::free(memory); }

struct memory_source {
    const uint8_t* data;
    size_t size, at;
    bool reported;  // libpng reported an error or a warning
};

void on_error(png_structp png, png_const_charp)
{
    static_cast<memory_source*>(png_get_error_ptr(png))->reported = true;
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp) { static_cast<memory_source*>(png_get_error_ptr(png))->reported = true; }

void read_memory(png_structp png, png_bytep into, size_t n)
{
    memory_source& source = *static_cast<memory_source*>(png_get_io_ptr(png));
    if (n > source.size - source.at) png_error(png, "the file ends");
    std::memcpy(into, source.data + source.at, n);
    source.at += n;
}

// Decodes the whole file, with the tRNS expanded into alpha (and palettes
// and low grey depths to 8 bits) when `expand`; true when libpng read it to
// the end of its last chunk and reported nothing.
bool libpng_decode(const uint8_t* data, size_t size, bool expand, libpng_view* v)
{
    memory_source source{data, size, 0, false};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &source, on_error, on_warning, nullptr,
                                                limited_malloc, plain_free);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    volatile bool whole = false;
    if (info != nullptr && end != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &source, read_memory);
        png_read_info(png, info);
        png_uint_32 width, height;
        int depth, colour_type;
        png_get_IHDR(png, info, &width, &height, &depth, &colour_type, nullptr, nullptr, nullptr);
        v->width = width;
        v->height = height;
        v->depth = depth;
        v->colour_type = colour_type;
        png_colorp palette = nullptr;
        int entries = 0;
        v->palette_entries = png_get_PLTE(png, info, &palette, &entries) != 0 ? entries : 0;
        if (v->palette_entries > 0) std::memcpy(v->palette, palette, sizeof(png_color) * size_t(v->palette_entries));
        png_bytep alpha = nullptr;
        int alphas = 0;
        png_color_16p key = nullptr;
        v->trns_entries = 0;
        v->has_key = false;
        if (png_get_tRNS(png, info, &alpha, &alphas, &key) != 0) {
            if (colour_type == PNG_COLOR_TYPE_PALETTE) {
                v->trns_entries = alphas;
                std::memcpy(v->trns_alpha, alpha, size_t(alphas));
            } else if (key != nullptr) {
                v->has_key = true;
                v->key = *key;
            }
        }
        if (expand) {
            png_set_expand(png);
            png_set_tRNS_to_alpha(png);
        }
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        v->row_bytes = png_get_rowbytes(png, info);
        v->rows.assign(v->row_bytes * height, 0);
        v->row_pointers.resize(height);
        for (png_uint_32 y = 0; y < height; y++) v->row_pointers[y] = v->rows.data() + y * v->row_bytes;
        png_read_image(png, v->row_pointers.data());
        png_read_end(png, end);
        whole = true;
    }
    png_destroy_read_struct(&png, &info, &end);
    return whole && !source.reported;
}

// The TIFF's form of the image libpng saw.
struct tiff_form {
    uint32_t channels, depth, photometric;
    bool alpha;     // the last sample is unassociated alpha
    bool expanded;  // the alpha comes from the tRNS
};

tiff_form form_of(const libpng_view& v)
{
    const uint32_t depth = uint32_t(v.depth);
    // A key beyond the depth is masked to it, as libpng's expansion does,
    // so every key makes an alpha channel.
    switch (v.colour_type) {
    case PNG_COLOR_TYPE_GRAY:
        if (v.has_key) return {2, depth < 8 ? 8 : depth, 1, true, true};
        return {1, depth, 1, false, false};
    case PNG_COLOR_TYPE_RGB:
        if (v.has_key) return {4, depth, 2, true, true};
        return {3, depth, 2, false, false};
    case PNG_COLOR_TYPE_PALETTE: {
        const int indexes = 1 << depth;
        for (int j = 0; j < v.trns_entries && j < v.palette_entries && j < indexes; j++)
            if (v.trns_alpha[j] != 255) return {4, 8, 2, true, true};
        return {1, depth, 3, false, false};
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA: return {2, depth, 1, true, false};
    default: return {4, depth, 2, true, false};
    }
}

// The few tags compared, and the strips' bytes in order.
struct tiff_view {
    bool little_endian;
    std::vector<uint32_t> tag[400];  // values of tags below 400, empty when absent
    std::string samples;             // the strips, one after another
};

bool read_tiff(const std::string& file, tiff_view* t)
{
    const uint8_t* d = reinterpret_cast<const uint8_t*>(file.data());
    const size_t n = file.size();
    if (n < 8) return false;
    if (std::memcmp(d, "II*\0", 4) == 0) t->little_endian = true;
    else if (std::memcmp(d, "MM\0*", 4) == 0) t->little_endian = false;
    else return false;
    auto u16 = [&](size_t at) {
        return t->little_endian ? uint32_t(d[at] | d[at + 1] << 8) : uint32_t(d[at] << 8 | d[at + 1]);
    };
    auto u32 = [&](size_t at) {
        return t->little_endian ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const size_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return false;
    const uint32_t entries = u16(ifd);
    if ((n - ifd - 2) / 12 < entries) return false;
    for (uint32_t e = 0; e < entries; e++) {
        const size_t at = ifd + 2 + 12 * size_t(e);
        const uint32_t tag = u16(at), type = u16(at + 2), count = u32(at + 4);
        if (tag >= 400 || (type != 3 && type != 4)) continue;
        const size_t width = type == 3 ? 2 : 4;
        if (count > n / width) return false;
        size_t values = count * width <= 4 ? at + 8 : u32(at + 8);
        if (values > n || n - values < count * width) return false;
        for (uint32_t i = 0; i < count; i++)
            t->tag[tag].push_back(type == 3 ? u16(values + i * 2) : u32(values + i * 4));
    }
    const auto& offsets = t->tag[273];
    const auto& counts = t->tag[279];
    if (offsets.empty() || offsets.size() != counts.size()) return false;
    for (size_t s = 0; s < offsets.size(); s++) {
        if (offsets[s] > n || n - offsets[s] < counts[s]) return false;
        t->samples.append(file, offsets[s], counts[s]);
    }
    return true;
}

// Standard error as it was before libFuzzer closed it (-close_fd_mask
// silences the converter's diagnostics): what differed reaches the log.
int report_fd = 2;

[[noreturn]] void differ(const char* what)
{
    const std::string line = std::string("differential: ") + what + "\n";
    if (write(report_fd, line.data(), line.size()) < 0) {
        // Nothing more to say; the trap tells the rest.
    }
    __builtin_trap();
}

bool tag_is(const tiff_view& t, int tag, std::initializer_list<uint32_t> values)
{
    return t.tag[tag] == std::vector<uint32_t>(values);
}

// True when a later IDAT chunk follows the one in which the zlib stream of
// the IDAT chunks' data ends (its trailer not checked, as libpng may not).
bool idat_after_stream_end(const uint8_t* data, size_t size)
{
    std::string all;
    std::vector<size_t> ends;  // where each IDAT chunk's data ends in `all`
    for (size_t at = 8; size >= 12 && at <= size - 12;) {
        const uint32_t n = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
                           uint32_t(data[at + 3]);
        if (n > size - at - 12) break;
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) {
            all.append(reinterpret_cast<const char*>(data + at + 8), n);
            ends.push_back(all.size());
        }
        at += 12 + size_t(n);
    }
    if (ends.size() < 2) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    inflateValidate(&z, 0);
    z.next_in = reinterpret_cast<Bytef*>(all.data());
    z.avail_in = uInt(all.size());
    unsigned char out[4096];
    int result;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        result = inflate(&z, Z_NO_FLUSH);
    } while (result == Z_OK);
    const size_t used = size_t(z.total_in);
    inflateEnd(&z);
    if (result != Z_STREAM_END) return false;
    size_t k = 0;
    while (k < ends.size() && ends[k] < used) k++;
    return k + 1 < ends.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    report_fd = dup(2);
    enter_private_directory();
    allow_row_pipe(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!declared_image_within_cap(data, size)) return 0;
    const int status = convert_bytes(data, size, "out.tif", output_tiff);
    const std::string file = status == status_ok ? file_bytes("out.tif") : std::string();
    remove_conversion_files("out.tif");
    // The image data decoded over two threads in small parts: the same
    // conversion, which libpng's decode then checks too.
    set_image_threads(2);
    tune_parallel_decode(1, 64 + uint32_t(size % 251));
    const int parallel = convert_bytes(data, size, "out.tif", output_tiff);
    set_image_threads(1);
    tune_parallel_decode(0, 0);
    const bool same = parallel == status && (status != status_ok || file_bytes("out.tif") == file);
    remove_conversion_files("out.tif");
    if (!same) differ("the parallel decode gives another conversion than the engine");
    static libpng_view plain, expanded;
    if (!libpng_decode(data, size, false, &plain)) return 0;
    if (status != status_ok && idat_after_stream_end(data, size)) return 0;
    if (status != status_ok) differ("libpng reads the file, the conversion fails");

    const tiff_form form = form_of(plain);
    const libpng_view* expected = &plain;
    if (form.expanded) {
        if (!libpng_decode(data, size, true, &expanded)) differ("libpng expands no tRNS it read");
        expected = &expanded;
    }
    static tiff_view tiff;
    tiff = tiff_view{};
    if (!read_tiff(file, &tiff)) differ("the TIFF cannot be read");
    if (!tag_is(tiff, 256, {plain.width}) || !tag_is(tiff, 257, {plain.height})) differ("size");
    if (!tag_is(tiff, 277, {form.channels}) || tiff.tag[258] != std::vector<uint32_t>(form.channels, form.depth))
        differ("samples per pixel or bits per sample");
    if (!tag_is(tiff, 262, {form.photometric})) differ("photometric interpretation");
    if (form.alpha ? !tag_is(tiff, 338, {2}) : !tiff.tag[338].empty()) differ("extra samples");
    if (!tiff.tag[259].empty() && !tag_is(tiff, 259, {1})) differ("compression");
    if (!tiff.tag[284].empty() && !tag_is(tiff, 284, {1})) differ("planar configuration");
    if (!tiff.tag[266].empty() && !tag_is(tiff, 266, {1})) differ("fill order");

    if (form.photometric == 3) {
        const auto& map = tiff.tag[320];
        const size_t n = size_t(1) << form.depth;
        if (map.size() != 3 * n) differ("colour map size");
        for (int j = 0; j < plain.palette_entries && size_t(j) < n; j++) {
            const png_color& c = plain.palette[j];
            if (map[j] != c.red * 257u || map[n + j] != c.green * 257u || map[2 * n + j] != c.blue * 257u)
                differ("colour map");
        }
    }

    // Rows of the TIFF's form: libpng's, 16-bit samples in the TIFF's order,
    // the padding bits of a row below 8 bits left out.
    const uint64_t row_bits = uint64_t(plain.width) * form.channels * form.depth;
    const size_t row_bytes = size_t((row_bits + 7) / 8);
    if (expected->row_bytes != row_bytes) differ("libpng's rows are not of the TIFF's form");
    // The last strip may run past the image's last row with filler rows.
    if (tiff.samples.size() < row_bytes * plain.height) differ("strip bytes");
    const uint8_t last_mask = row_bits % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - row_bits % 8));
    const bool swap = form.depth == 16 && tiff.little_endian;
    for (uint32_t y = 0; y < plain.height; y++) {
        const uint8_t* want = expected->rows.data() + size_t(y) * row_bytes;
        const uint8_t* got = reinterpret_cast<const uint8_t*>(tiff.samples.data()) + size_t(y) * row_bytes;
        for (size_t i = 0; i < row_bytes; i++) {
            uint8_t w = swap ? want[i ^ 1] : want[i];
            uint8_t g = got[i];
            if (i + 1 == row_bytes) {
                w &= last_mask;
                g &= last_mask;
            }
            if (w != g) differ("samples");
        }
    }
    return 0;
}
