// The TIFF writer against libtiff writing the same uncompressed strips from
// the same decoded rows, and the PPM writer against a plain block copy of the
// rows behind the same header (the floor for any PPM writer). Every output is
// checked before anything is timed: libtiff reads both TIFF files back row by
// row and must find the same rows, and the PPM must equal the copy. The
// ratios printed at the end compare CPU times (user and system) of this same
// run.
//
// Each timed run starts from "pngdata.tmp" as the reader leaves it, in a
// scratch directory; the writers delete that file, so it is written again
// with the timer paused. Both sides read it through a buffered stream.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gorv.h"
#include "ppm.h"
#include "streams.h"
#include "tempfile.h"
#include "tiff.h"

using bytes = std::vector<uint8_t>;

struct bench_case {
    std::string name;
    uint32_t width, height;
    int bit_depth, colour_type;
    bytes rows;  // the decoded rows, "pngdata.tmp" layout
};

static std::vector<bench_case> cases;
static char data_name[] = "pngdata.tmp";

static image_info record_of(const bench_case& c)
{
    image_info image;
    std::memset(&image, 0, sizeof image);
    image.width = c.width;
    image.height = c.height;
    image.bit_depth = c.bit_depth;
    image.is_color = (c.colour_type >> 1) & 1;
    image.has_alpha = (c.colour_type >> 2) & 1;
    image.channels = (image.is_color ? 3 : 1) + image.has_alpha;
    image.data_file = data_name;
    return image;
}

// Photo-like samples: smooth ramps with a little noise, scaled as the reader
// scales 1-bit samples.
static bytes decoded_rows(const image_info& image)
{
    const uint32_t sample_bytes = image.bit_depth == 16 ? 2 : 1;
    bytes rows(size_t(image.width) * image.height * uint32_t(image.channels) * sample_bytes);
    uint32_t noise = 1;
    size_t at = 0;
    for (uint32_t y = 0; y < image.height; y++)
        for (uint32_t x = 0; x < image.width; x++)
            for (int c = 0; c < image.channels; c++)
                for (uint32_t b = 0; b < sample_bytes; b++) {
                    noise = noise * 1664525u + 1013904223u;
                    uint8_t v = uint8_t(x * 3 + y * 5 + uint32_t(c) * 40 + (noise >> 29));
                    if (image.bit_depth == 1) v = (v & 0x80) ? 255 : 0;
                    rows[at++] = v;
                }
    return rows;
}

static void put_work_file(const bench_case& c)
{
    std::FILE* f = std::fopen(data_name, "wb");
    std::fwrite(c.rows.data(), 1, c.rows.size(), f);
    std::fclose(f);
}

// The output as the program's driver opens it, with its large buffer.
static std::FILE* open_output(const char* name)
{
    static char buffer[stream_buffer_size];
    std::FILE* out = std::fopen(name, "wb");
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    return out;
}

static void ours_tiff(const bench_case& c)
{
    image_info image = record_of(c);
    std::FILE* out = open_output("ours.tif");
    if (tiff_write(out, &image) != 0) std::abort();
    std::fclose(out);
}

// libtiff writing the same strips (same rows per strip) from the work file.
static void libtiff_write(const bench_case& c)
{
    const image_info image = record_of(c);
    const uint32_t sample_bytes = c.bit_depth == 16 ? 2 : 1;
    const size_t source = size_t(c.width) * uint32_t(image.channels) * sample_bytes;
    const size_t packed = c.bit_depth == 1 ? (c.width + 7) / 8 : source;
    const uint32_t rows_per_strip = packed > 4096 ? 1 : uint32_t(8192 / packed);

    TIFF* t = TIFFOpen("peer.tif", "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bit_depth);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, image.channels);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, image.is_color ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (image.has_alpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::FILE* data = std::fopen(data_name, "rb");
    std::setvbuf(data, nullptr, _IOFBF, 1 << 16);
    bytes row(source);
    for (uint32_t y = 0; y < c.height; y++) {
        if (std::fread(row.data(), 1, source, data) != source) std::abort();
        if (c.bit_depth == 16) {
            for (size_t i = 0; i < source; i += 2) std::swap(row[i], row[i + 1]);
        } else if (c.bit_depth == 1) {
            for (size_t k = 0; k < packed; k++) {
                uint8_t byte = 0;
                for (size_t j = 0; j < 8 && k * 8 + j < c.width; j++) byte |= uint8_t((row[k * 8 + j] >> 7) << (7 - j));
                row[k] = byte;
            }
        }
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    std::fclose(data);
    TIFFClose(t);
}

static void ours_ppm(const bench_case& c)
{
    image_info image = record_of(c);
    std::FILE* out = open_output("ours.ppm");
    if (ppm_write(out, &image) != 0) std::abort();
    std::fclose(out);
}

// The floor: the header, then the work file copied in 64 KiB blocks.
static void plain_copy(const bench_case& c)
{
    std::FILE* out = std::fopen("peer.ppm", "wb");
    std::fprintf(out, "P6\n%u %u\n%d\n", c.width, c.height, c.bit_depth == 16 ? 65535 : 255);
    std::FILE* data = std::fopen(data_name, "rb");
    static uint8_t block[1 << 16];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, data)) > 0) std::fwrite(block, 1, got, out);
    std::fclose(data);
    std::fclose(out);
    std::remove(data_name);
}

static bool same_tiff_rows(const char* a, const char* b)
{
    TIFF* ta = TIFFOpen(a, "r");
    TIFF* tb = TIFFOpen(b, "r");
    bool same = ta != nullptr && tb != nullptr && TIFFScanlineSize(ta) == TIFFScanlineSize(tb);
    uint32_t height = 0;
    if (same) TIFFGetField(ta, TIFFTAG_IMAGELENGTH, &height);
    bytes ra(same ? size_t(TIFFScanlineSize(ta)) : 0), rb(ra.size());
    for (uint32_t y = 0; same && y < height; y++) {
        same = TIFFReadScanline(ta, ra.data(), y, 0) == 1 && TIFFReadScanline(tb, rb.data(), y, 0) == 1 &&
               ra == rb;
    }
    if (ta) TIFFClose(ta);
    if (tb) TIFFClose(tb);
    return same && height > 0;
}

static bytes slurp(const char* path)
{
    bytes out;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return out;
    uint8_t block[1 << 16];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + got);
    std::fclose(f);
    return out;
}

enum : int { tiff_ours, tiff_libtiff, ppm_ours, ppm_copy };
static const char* const writer_names[] = {"gorv tiff", "libtiff", "gorv ppm", "plain copy"};

static void run_writer(benchmark::State& state, int writer, const bench_case* c)
{
    for (auto _ : state) {
        state.PauseTiming();
        put_work_file(*c);
        state.ResumeTiming();
        switch (writer) {
        case tiff_ours: ours_tiff(*c); break;
        case tiff_libtiff: libtiff_write(*c); break;
        case ppm_ours: ours_ppm(*c); break;
        default: plain_copy(*c); break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c->rows.size()));
}

// Keeps the least CPU time per iteration of each benchmark: the process's
// user and system time, steadier than the wall clock on a shared machine.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double t = run.cpu_accumulated_time / double(run.iterations);
            const std::string name = run.run_name.function_name;
            if (!seconds.count(name) || t < seconds[name]) seconds[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    char directory[] = "/tmp/gorv-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0) return 1;

    const bench_case shapes[] = {
        {"rgb 8-bit 3000x2000", 3000, 2000, 8, 2, {}},
        {"rgba 16-bit 1500x1000", 1500, 1000, 16, 6, {}},
        {"grey 1-bit 8000x4000", 8000, 4000, 1, 0, {}},
        {"rgb 16-bit 1500x1000", 1500, 1000, 16, 2, {}},
    };
    for (const bench_case& shape : shapes) {
        bench_case c = shape;
        c.rows = decoded_rows(record_of(c));
        cases.push_back(c);
    }

    // Same rows from both TIFF writers, same bytes from both PPM writers.
    for (const bench_case& c : cases) {
        put_work_file(c);
        ours_tiff(c);
        put_work_file(c);
        libtiff_write(c);
        if (!same_tiff_rows("ours.tif", "peer.tif")) {
            std::fprintf(stderr, "the TIFF rows differ for %s\n", c.name.c_str());
            return 1;
        }
        const bool colour_only = c.colour_type == 2;
        if (colour_only) {
            put_work_file(c);
            ours_ppm(c);
            put_work_file(c);
            plain_copy(c);
            if (slurp("ours.ppm") != slurp("peer.ppm")) {
                std::fprintf(stderr, "the PPM files differ for %s\n", c.name.c_str());
                return 1;
            }
        }
        for (int w : {tiff_ours, tiff_libtiff, ppm_ours, ppm_copy}) {
            if ((w == ppm_ours || w == ppm_copy) && !colour_only) continue;
            benchmark::RegisterBenchmark((c.name + "/" + writer_names[w]).c_str(), run_writer, w, &c)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3)
                ->Repetitions(5);
        }
    }

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-24s %16s %16s\n", "image", "gorv/libtiff", "gorv ppm/copy");
    for (const bench_case& c : cases) {
        auto time_of = [&](int w) {
            auto it = reporter.seconds.find(c.name + "/" + writer_names[w]);
            return it == reporter.seconds.end() ? 0.0 : it->second;
        };
        const double tiff_ratio = time_of(tiff_libtiff) > 0 ? time_of(tiff_ours) / time_of(tiff_libtiff) : 0;
        const double ppm_ratio = time_of(ppm_copy) > 0 ? time_of(ppm_ours) / time_of(ppm_copy) : 0;
        std::printf("%-24s %15.2fx", c.name.c_str(), tiff_ratio);
        if (ppm_ratio > 0)
            std::printf(" %15.2fx\n", ppm_ratio);
        else
            std::printf(" %16s\n", "-");
    }
    std::printf("(CPU time ratios: below 1.00 means gorv's writer is faster)\n");
    for (const char* name : {"ours.tif", "peer.tif", "ours.ppm", "peer.ppm", "pngdata.tmp"}) std::remove(name);
    rmdir(directory);
    return 0;
}
