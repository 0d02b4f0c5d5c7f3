// The inflate engine against the system zlib and libdeflate: photo-like
// filtered image rows compressed at zlib levels 1, 6 and 9 and as stored
// blocks, a 1-bit scanned text page and an 8-bit palette image (level 6).
// Every decoder's output is checked against the original before anything is
// timed; the ratios printed at the end compare times measured in this same
// run. The engine runs twice: with the build of its fast path that the
// processor takes (BMI2 where it has it) and with the plain build.
//
// Run by hand:
//   cmake -S . -B build-bench -DGORV_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target bench_inflate && build-bench/bench/bench_inflate
//
// With PNG files as arguments (`bench_inflate --png FILE...`, e.g. the
// images bench/make_photo_png makes) it times instead each file's image
// data (the IDAT chunks' zlib stream) through zlib, libdeflate and the
// parallel decode over 1, 2 and all threads, by the wall clock (the
// parallel decode's point is the time it saves, not the CPU time it
// spends): every decoder's output is compared with libdeflate's first, then
// rounds of all of them one after the other, the median of each reported.
//
// All decode raw DEFLATE data from memory into memory without a checksum.
// The engine takes the stream through its byte take in pieces of 8192
// bytes, as the chunk buffer holds it (served in place: reading the file is
// the reader's work, not the engine's), and hands its window to a sink that
// copies it out.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "inflate.h"
#include "parinflate.h"
#include "png_builder.h"

// ---------------------------------------------------------------------------
// The engine's surroundings: a port that serves the stream in pieces of the
// chunk buffer's size and copies each flushed window out.

static const bytes* source;          // the zlib stream being served
static size_t source_next;           // offset of the next piece
static uint8_t* sink;                // where flushed windows go
static size_t sink_size;             // bytes flushed so far

static int next_piece(inflate_port* port)
{
    if (source_next >= source->size()) return -10;
    size_t length = std::min<size_t>(8192, source->size() - source_next);
    uint8_t* piece = const_cast<uint8_t*>(source->data()) + source_next;
    source_next += length;
    port->cursor = piece + 1;
    port->count = int32_t(length) - 1;
    return piece[0];
}

static void copy_window(inflate_port* port, uint32_t count)
{
    std::memcpy(sink + sink_size, port->window, count);
    sink_size += count;
}

static int sink_never_fails(const inflate_port*) { return 0; }

// Inflates a zlib stream into out (room for the whole output); returns the
// output size, or 0 on failure.
static size_t engine_inflate(const bytes& stream, uint8_t* out)
{
    static uint8_t window_storage[window_bytes(32768)];
    source = &stream;
    source_next = 2;  // past the header: the framing has read it
    inflate_port port{};
    port.refill = next_piece;
    port.sink = copy_window;
    port.sink_status = sink_never_fails;
    port.window_size = uint32_t(1) << ((stream[0] >> 4) + 8);
    port.window = window_storage;
    sink = out;
    sink_size = 0;
    return inflate_stream(&port) == 0 ? sink_size : 0;
}

static size_t zlib_inflate(const bytes& stream, uint8_t* out, size_t room)
{
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t*>(stream.data()) + 2;
    z.avail_in = uInt(stream.size() - 2);
    z.next_out = out;
    z.avail_out = uInt(room);
    int status = inflate(&z, Z_FINISH);
    size_t size = z.total_out;
    inflateEnd(&z);
    return status == Z_STREAM_END ? size : 0;
}

static libdeflate_decompressor* decompressor;

static size_t libdeflate_inflate(const bytes& stream, uint8_t* out, size_t room)
{
    size_t size = 0;
    if (libdeflate_deflate_decompress(decompressor, stream.data() + 2, stream.size() - 6, out, room,
                                      &size) != LIBDEFLATE_SUCCESS)
        return 0;
    return size;
}

// ---------------------------------------------------------------------------
// Photo-like rows: smooth colour fields with fine noise, 8-bit RGB, each row
// filtered with whichever of the five filters leaves the smallest sum, as
// encoders do.

static bytes photo_rows(uint32_t width, uint32_t height)
{
    std::mt19937 rng(2026);
    const size_t stride = size_t(width) * 3;
    bytes image(stride * height);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            for (uint32_t c = 0; c < 3; c++) {
                double v = 128 + 60 * std::sin(x * 0.011 + c) * std::cos(y * 0.007 - c) +
                           40 * std::sin((x + 2 * y) * 0.003 * (c + 1)) + double(rng() % 7) - 3;
                image[y * stride + x * 3 + c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }

    bytes out;
    bytes zero(stride, 0), candidate(stride), best(stride);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* row = &image[y * stride];
        const uint8_t* up = y ? &image[(y - 1) * stride] : zero.data();
        long best_sum = -1;
        int best_filter = 0;
        for (int filter = 0; filter < 5; filter++) {
            long sum = 0;
            for (size_t i = 0; i < stride; i++) {
                int a = i >= 3 ? row[i - 3] : 0, b = up[i], c = i >= 3 ? up[i - 3] : 0, p = 0;
                if (filter == 1) p = a;
                if (filter == 2) p = b;
                if (filter == 3) p = (a + b) / 2;
                if (filter == 4) {
                    int e = a + b - c, pa = std::abs(e - a), pb = std::abs(e - b), pc = std::abs(e - c);
                    p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                }
                candidate[i] = uint8_t(row[i] - p);
                sum += std::abs(int8_t(candidate[i]));
            }
            if (best_sum < 0 || sum < best_sum) {
                best_sum = sum;
                best_filter = filter;
                best = candidate;
            }
        }
        out.push_back(uint8_t(best_filter));
        out.insert(out.end(), best.begin(), best.end());
    }
    return out;
}

// A scanned text page, 1-bit grey at 300 dpi (2480 x 3508): lines of text
// set from a small font of glyphs, a halftoned figure, and dust of scanner
// noise; 0 is black. Rows unfiltered, as encoders leave images of less than
// 8 bits.
static bytes page_rows()
{
    const uint32_t width = 2480, height = 3508, stride = (width + 7) / 8;
    std::mt19937 rng(1951);
    // 80 glyphs of 18 x 26 pixels: blobs of strokes.
    const uint32_t glyph_w = 18, glyph_h = 26, glyphs = 80;
    std::vector<uint8_t> font(glyphs * glyph_w * glyph_h, 0);
    for (uint32_t g = 0; g < glyphs; g++)
        for (int stroke = 0; stroke < 3; stroke++) {
            int x = int(rng() % glyph_w), y = int(rng() % glyph_h), dx = int(rng() % 3) - 1, dy = int(rng() % 3) - 1;
            for (int step = 0; step < 20; step++) {
                for (int ox = 0; ox < 3; ox++)
                    for (int oy = 0; oy < 3; oy++) {
                        int px = x + ox, py = y + oy;
                        if (px >= 0 && py >= 0 && px < int(glyph_w) && py < int(glyph_h))
                            font[(g * glyph_h + uint32_t(py)) * glyph_w + uint32_t(px)] = 1;
                    }
                x += dx;
                y += dy;
                if (rng() % 5 == 0) dx = int(rng() % 3) - 1, dy = int(rng() % 3) - 1;
            }
        }
    std::vector<uint8_t> black(size_t(width) * height, 0);
    auto set = [&](uint32_t x, uint32_t y) { if (x < width && y < height) black[size_t(y) * width + x] = 1; };
    // Text: lines 50 pixels apart inside the margins, words of 2 to 9 glyphs.
    for (uint32_t line_y = 250; line_y + glyph_h < height - 250; line_y += 50) {
        if (line_y > 1400 && line_y < 2300) continue;  // the figure's place
        uint32_t x = 250;
        while (x + 10 * (glyph_w + 2) < width - 250) {
            uint32_t letters = 2 + rng() % 8;
            for (uint32_t l = 0; l < letters; l++, x += glyph_w + 2) {
                uint32_t g = rng() % glyphs;
                for (uint32_t gy = 0; gy < glyph_h; gy++)
                    for (uint32_t gx = 0; gx < glyph_w; gx++)
                        if (font[(g * glyph_h + gy) * glyph_w + gx]) set(x + gx, line_y + gy);
            }
            x += 16;
        }
    }
    // The figure: a smooth field halftoned with a 4 x 4 ordered dither.
    static const int dither[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (uint32_t y = 1450; y < 2250; y++)
        for (uint32_t x = 600; x < 1880; x++) {
            double v = 8 + 7 * std::sin(x * 0.01) * std::cos(y * 0.013);
            if (v < dither[y % 4][x % 4] + 0.5) set(x, y);
        }
    // Scanner dust.
    for (int i = 0; i < 4000; i++) set(rng() % width, rng() % height);

    bytes out;
    out.reserve(size_t(height) * (stride + 1));
    for (uint32_t y = 0; y < height; y++) {
        out.push_back(0);
        for (uint32_t b = 0; b < stride; b++) {
            uint8_t byte = 0;
            for (uint32_t bit = 0; bit < 8; bit++) {
                uint32_t x = b * 8 + bit;
                bool white = x >= width || !black[size_t(y) * width + x];
                byte = uint8_t(byte | (white ? 0x80 >> bit : 0));
            }
            out.push_back(byte);
        }
    }
    return out;
}

// An 8-bit palette image (1500 x 1000): smooth colour fields brought down
// to 6 x 7 x 6 colours with an ordered dither, and flat shapes on them.
// Rows unfiltered, as encoders leave palette images.
static bytes palette_rows()
{
    const uint32_t width = 1500, height = 1000;
    static const int dither[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    std::mt19937 rng(4);
    struct disc { double x, y, r; int colour; };
    std::vector<disc> discs;
    for (int i = 0; i < 40; i++)
        discs.push_back({double(rng() % width), double(rng() % height), 20.0 + rng() % 120, int(rng() % 252)});
    bytes out;
    out.reserve(size_t(height) * (width + 1));
    for (uint32_t y = 0; y < height; y++) {
        out.push_back(0);
        for (uint32_t x = 0; x < width; x++) {
            int index = -1;
            for (const disc& d : discs)
                if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) index = d.colour;
            if (index < 0) {
                double t = (dither[y % 4][x % 4] + 0.5) / 16;
                double r = 2.5 + 2.5 * std::sin(x * 0.004 + y * 0.001), g = 3 + 3 * std::cos(y * 0.005),
                       b = 2.5 + 2.5 * std::sin((x + y) * 0.003 + 1);
                index = (int(r + t) * 7 + int(g + t)) * 6 + int(b + t);
            }
            out.push_back(uint8_t(index));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

struct stream_case {
    std::string name;
    const bytes* original;  // what the stream holds
    bytes stream;
};

static bytes photo, page, palette;
static std::vector<stream_case> streams;
static bytes output;

// Decoders: 0 the engine, 1 zlib, 2 libdeflate, 3 the engine's plain build.
static const char* const decoders[] = {"engine", "zlib", "libdeflate", "plain"};

static size_t decode(int decoder, const bytes& stream)
{
    use_bmi2_fast_path(decoder != 3);
    return decoder == 0 || decoder == 3 ? engine_inflate(stream, output.data())
           : decoder == 1               ? zlib_inflate(stream, output.data(), output.size())
                                        : libdeflate_inflate(stream, output.data(), output.size());
}

static void run_decoder(benchmark::State& state, int decoder, const bytes& original, const bytes& stream)
{
    for (auto _ : state) {
        size_t size = decode(decoder, stream);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original.size()));
}

// Keeps the time of each decoder on each stream for the ratios: the least
// CPU time per decode over the rounds, the one least disturbed by a busy
// machine.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> seconds;  // per decode, by benchmark name
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            double t = run.cpu_accumulated_time / double(run.iterations);
            std::string name = run.run_name.function_name;
            name = name.substr(0, name.find('#'));  // one entry over all rounds
            auto [it, fresh] = seconds.emplace(name, t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// ---------------------------------------------------------------------------
// PNG files: the parallel decode by the wall clock.

// The zlib stream of a PNG file's IDAT chunks, in file order.
static bool read_image_data(const char* path, bytes* stream)
{
    std::ifstream file(path, std::ios::binary);
    bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (all.size() < 8) return false;
    size_t at = 8;
    while (at + 12 <= all.size()) {
        uint32_t length = uint32_t(all[at]) << 24 | uint32_t(all[at + 1]) << 16 | uint32_t(all[at + 2]) << 8 | all[at + 3];
        if (length > all.size() - at - 12) return false;
        if (std::memcmp(&all[at + 4], "IDAT", 4) == 0) stream->insert(stream->end(), &all[at + 8], &all[at + 8 + length]);
        at += 12 + size_t(length);
    }
    return stream->size() > 6;
}

struct memory_stream {
    const uint8_t* data;
    static int64_t read(void* owner, uint64_t offset, uint8_t* to, uint32_t count)
    {
        std::memcpy(to, static_cast<memory_stream*>(owner)->data + offset, count);
        return count;
    }
};

struct copy_sink {
    uint8_t* out;
    size_t size;
    static void take(void* owner, const uint8_t* data, uint32_t count)
    {
        auto* sink = static_cast<copy_sink*>(owner);
        std::memcpy(sink->out + sink->size, data, count);
        sink->size += count;
    }
};

// The parallel decode of a zlib stream into out; the output size, or 0.
static size_t parallel_inflate(const bytes& stream, uint8_t* out, unsigned threads, parinflate_report* report)
{
    memory_stream memory{stream.data() + 2};
    parinflate_source source{memory_stream::read, &memory, stream.size() - 2, -10};
    copy_sink sink_state{out, 0};
    parinflate_sink sink{copy_sink::take, &sink_state};
    parinflate_options options;
    options.window_size = uint32_t(1) << ((stream[0] >> 4) + 8);
    options.threads = threads;
    return parinflate_stream(source, sink, options, report) == 0 ? sink_state.size : 0;
}

static int run_png_files(int count, char** paths)
{
    const unsigned all_threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> thread_counts = {1, 2};
    if (all_threads > 2) thread_counts.push_back(all_threads);
    std::printf("%-22s %10s %9s %9s %9s", "image", "output MB", "zlib", "libdefl", "engine");
    for (unsigned t : thread_counts) std::printf(" %7s%-2u", "par ", t);
    std::printf("   (MB/s of output, medians of 5; then time / libdeflate's)\n");
    for (int f = 0; f < count; f++) {
        bytes stream;
        if (!read_image_data(paths[f], &stream)) {
            std::fprintf(stderr, "%s: no image data\n", paths[f]);
            return 1;
        }
        // The output size from libdeflate, growing the buffer until it fits.
        size_t room = stream.size() * 4 + (1 << 20), size = 0;
        bytes reference;
        for (;;) {
            reference.assign(room, 0);
            if (libdeflate_deflate_decompress(decompressor, stream.data() + 2, stream.size() - 6, reference.data(),
                                              room, &size) == LIBDEFLATE_SUCCESS)
                break;
            room *= 2;
            if (room > (size_t(1) << 36)) {
                std::fprintf(stderr, "%s: libdeflate rejects the image data\n", paths[f]);
                return 1;
            }
        }
        reference.resize(size);
        output.assign(size + 65536, 0);
        // Every decoder's output checked before anything is timed.
        std::vector<std::string> names = {"zlib", "libdeflate", "engine"};
        for (unsigned t : thread_counts) names.push_back("parallel " + std::to_string(t));
        std::vector<parinflate_report> reports(thread_counts.size());
        auto run = [&](size_t d) -> size_t {
            if (d == 0) return zlib_inflate(stream, output.data(), output.size());
            if (d == 1) return libdeflate_inflate(stream, output.data(), output.size());
            if (d == 2) return engine_inflate(stream, output.data());
            return parallel_inflate(stream, output.data(), thread_counts[d - 3], &reports[d - 3]);
        };
        for (size_t d = 0; d < names.size(); d++) {
            std::fill(output.begin(), output.end(), 0);
            if (run(d) != size || std::memcmp(output.data(), reference.data(), size) != 0) {
                std::fprintf(stderr, "%s: %s gives wrong output\n", paths[f], names[d].c_str());
                return 1;
            }
        }
        std::vector<std::vector<double>> seconds(names.size());
        for (int round = 0; round < 5; round++)
            for (size_t d = 0; d < names.size(); d++) {
                auto start = std::chrono::steady_clock::now();
                run(d);
                seconds[d].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        std::vector<double> median(names.size());
        for (size_t d = 0; d < names.size(); d++) {
            std::sort(seconds[d].begin(), seconds[d].end());
            median[d] = seconds[d][2];
        }
        std::string name = paths[f];
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-22s %10.1f", name.c_str(), double(size) / 1e6);
        for (size_t d = 0; d < names.size(); d++) std::printf(" %9.0f", double(size) / median[d] / 1e6);
        std::printf("\n%-22s %10s", "", "");
        for (size_t d = 0; d < names.size(); d++) std::printf(" %8.2fx", median[d] / median[1]);
        std::printf("\n%-22s %10s %9s %9s %9s", "", "", "", "", "parts:");
        for (const parinflate_report& r : reports) std::printf(" %4u/%-4u", r.parts_confirmed, r.parts);
        std::printf("\n");
    }
    return 0;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    decompressor = libdeflate_alloc_decompressor();
    if (argc > 2 && std::strcmp(argv[1], "--png") == 0) {
        int status = run_png_files(argc - 2, argv + 2);
        libdeflate_free_decompressor(decompressor);
        return status;
    }

    photo = photo_rows(1000, 1000);  // 3 MB of filtered rows
    page = page_rows();              // 1.1 MB
    palette = palette_rows();        // 1.5 MB
    for (int level : {1, 6, 9, 0})
        streams.push_back({level ? "level " + std::to_string(level) : std::string("stored"), &photo,
                           zlib_compress(photo, level)});
    streams.push_back({"page", &page, zlib_compress(page, 6)});
    streams.push_back({"palette", &palette, zlib_compress(palette, 6)});
    output.assign(photo.size() + 65536, 0);

    for (const stream_case& s : streams) {
        const bytes& original = *s.original;
        // Every decoder must give the original exactly before it is timed.
        for (int d = 0; d < 4; d++) {
            std::fill(output.begin(), output.end(), 0);
            size_t size = decode(d, s.stream);
            if (size != original.size() || std::memcmp(output.data(), original.data(), size) != 0) {
                std::fprintf(stderr, "%s gives wrong output on %s\n", decoders[d], s.name.c_str());
                return 1;
            }
        }
        std::printf("%-8s %zu bytes compressed to %zu\n", s.name.c_str(), original.size(), s.stream.size());
    }
    // Rounds of every decoder on every stream, one after the other, so that
    // a busy spell of the machine falls on all of them alike.
    for (int round = 1; round <= 5; round++)
        for (const stream_case& s : streams)
            for (int d = 0; d < 4; d++)
                benchmark::RegisterBenchmark(
                    (s.name + "/" + decoders[d] + "#" + std::to_string(round)).c_str(), run_decoder, d,
                    *s.original, s.stream)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.2);

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-8s %12s %12s %12s %12s %14s %14s %14s\n", "stream", "engine MB/s", "plain MB/s", "zlib MB/s",
                "libdeflate", "engine/zlib", "engine/libdefl", "plain/libdefl");
    for (const stream_case& s : streams) {
        double t[4];
        bool all = true;
        for (int d = 0; d < 4; d++) {
            auto it = reporter.seconds.find(s.name + "/" + decoders[d]);
            all = all && it != reporter.seconds.end();
            t[d] = all ? it->second : 0;
        }
        if (!all) continue;
        auto rate = [&](double seconds) { return double(s.original->size()) / seconds / 1e6; };
        std::printf("%-8s %12.0f %12.0f %12.0f %12.0f %13.2fx %13.2fx %13.2fx\n", s.name.c_str(), rate(t[0]),
                    rate(t[3]), rate(t[1]), rate(t[2]), t[0] / t[1], t[0] / t[2], t[3] / t[2]);
    }
    std::printf("(CPU time ratios: below 1.00 means the engine is faster)\n");
    libdeflate_free_decompressor(decompressor);
    return 0;
}
