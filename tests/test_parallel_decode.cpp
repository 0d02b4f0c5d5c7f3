// The image data decoded over several threads against the same conversion
// on one: for every kind of image and stream, and for runs of IDAT chunks
// that are sound and that are not, the status, every message line, the
// output and every work file left must be the same. In process, with the
// parallel decode taken from a few bytes on in parts of 64 to 4096 bytes, so
// that small fixtures cut into many parts; and the programs themselves on
// one image large enough for their own threshold.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "pipeline.h"
#include "png_builder.h"
#include "run_program.h"
#include "scratch_directory.h"

namespace {

// Bytes of the pixels of one row, and the rows of each Adam7 pass.
uint64_t row_bytes(uint32_t width, int bits_per_pixel) { return (uint64_t(width) * bits_per_pixel + 7) / 8; }

// Image data of the rows as a PNG holds them, filter bytes cycling through
// 0 to 4 (or `filter` throughout), the samples a busy picture with runs:
// the compressor finds matches and makes several blocks.
bytes image_data(uint32_t width, uint32_t height, int bits_per_pixel, bool interlace, int filter = -1)
{
    static const uint32_t start_row[7] = {0, 0, 4, 0, 2, 0, 1}, start_col[7] = {0, 4, 0, 2, 0, 1, 0};
    static const uint32_t row_step[7] = {8, 8, 8, 4, 4, 2, 2}, col_step[7] = {8, 8, 4, 4, 2, 2, 1};
    bytes data;
    uint32_t seed = 12345;
    auto add_rows = [&](uint32_t w, uint32_t h) {
        if (w == 0) return;
        for (uint32_t y = 0; y < h; y++) {
            data.push_back(uint8_t(filter >= 0 ? filter : (y % 5)));
            const uint64_t n = row_bytes(w, bits_per_pixel);
            for (uint64_t x = 0; x < n; x++) {
                seed = seed * 1103515245u + 12345u;
                // Mostly a smooth ramp, with noise in a byte of four.
                data.push_back(uint8_t((x % 4 == 3) ? (seed >> 24) : (x * 7 + y * 3) / 5));
            }
        }
    };
    if (!interlace) {
        add_rows(width, height);
        return data;
    }
    for (int p = 0; p < 7; p++) {
        const uint32_t w = width > start_col[p] ? (width - start_col[p] + col_step[p] - 1) / col_step[p] : 0;
        const uint32_t h = height > start_row[p] ? (height - start_row[p] + row_step[p] - 1) / row_step[p] : 0;
        add_rows(w, h);
    }
    return data;
}

struct conversion {
    int status = -1;
    std::string messages;
    std::map<std::string, bytes> files;  // every file the conversion left, by name
};

std::map<std::string, bytes> files_here()
{
    std::map<std::string, bytes> files;
    DIR* dir = opendir(".");
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") files[name] = read_file(name);
    }
    closedir(dir);
    return files;
}

// One conversion of the file in a fresh directory.
conversion convert_in_process(const bytes& png, output_format format, unsigned threads)
{
    scratch_directory here;
    {
        std::ofstream out("in.png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    set_image_threads(threads);
    image_info record{};
    conversion c;
    testing::internal::CaptureStderr();
    c.status = convert_file("in.png", {format == output_ppm ? "out.ppm" : "out.tif", nullptr}, format, &record);
    c.messages = testing::internal::GetCapturedStderr();
    set_image_threads(1);
    c.files = files_here();
    return c;
}

struct parallel_case {
    std::string name;
    bytes png;
    int kept;  // 1: the parallel decode's result stands; 0: the engine's second run or the sequential path decide; -1: either
};

// A PNG of the image data in IDAT chunks of `piece` bytes, with `between`
// standing before the chunk at that index (when not empty) and `after` after the last.
bytes png_of(const bytes& header, const bytes& stream, size_t piece, const std::vector<bytes>& extra_chunks = {})
{
    png_builder b;
    b.raw(header);
    b.idat(stream, piece);
    for (const bytes& c : extra_chunks) b.raw(c);
    return b.iend().file;
}

bytes header_chunk(uint32_t w, uint32_t h, int depth, int colour, int interlace)
{
    png_builder b;
    b.file.clear();
    b.ihdr(w, h, depth, colour, interlace);
    if (colour == 3) {
        bytes palette;
        for (int i = 0; i < 256; i++) palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
        b.chunk("PLTE", palette);
    }
    return b.file;
}

bytes chunk_bytes(const std::string& type, const bytes& data, uint32_t crc_delta = 0)
{
    png_builder b;
    b.file.clear();
    return b.chunk(type, data, crc_delta).file;
}

std::vector<parallel_case> cases()
{
    std::vector<parallel_case> all;
    const uint32_t w = 96, h = 80;
    struct kind {
        const char* name;
        int depth, colour, bits;
    } kinds[] = {{"rgb8", 8, 2, 24}, {"rgb16", 16, 2, 48}, {"rgba8", 8, 6, 32},
                 {"palette8", 8, 3, 8}, {"grey1", 1, 0, 1}, {"grey16", 16, 0, 16}};
    for (const kind& k : kinds)
        for (int interlace = 0; interlace < 2; interlace++)
            for (int level : {1, 6, 9}) {
                const bytes stream = zlib_compress(image_data(w, h, k.bits, interlace), level);
                all.push_back({k.name, png_of(header_chunk(w, h, k.depth, k.colour, interlace), stream, 1000), 1});
            }
    const bytes header = header_chunk(w, h, 8, 2, 0);
    const bytes data = image_data(w, h, 24, false);
    const bytes stream = zlib_compress(data, 6);
    const size_t half = stream.size() / 2;
    all.push_back({"stored blocks", png_of(header, zlib_stored(data), 4096), 1});
    all.push_back({"chunks of 7 bytes", png_of(header, stream, 7), 1});
    all.push_back({"one chunk", png_of(header, stream, stream.size()), 1});
    all.push_back({"empty chunks in the run", [&] {
                       png_builder b;
                       b.raw(header);
                       b.chunk("IDAT", bytes(stream.begin(), stream.begin() + half)).chunk("IDAT", {});
                       b.chunk("IDAT", bytes(stream.begin() + half, stream.end()));
                       return b.iend().file;
                   }(), 1});
    // The trailer split over the last two chunks, and alone in the last.
    all.push_back({"trailer split", png_of(header, stream, stream.size() - 2), 1});
    all.push_back({"trailer alone", png_of(header, stream, stream.size() - 4), 1});
    {
        bytes wrong_sum = stream;
        wrong_sum.back() ^= 1;
        all.push_back({"wrong sum", png_of(header, wrong_sum, 1000), 1});
    }
    all.push_back({"unknown filter", png_of(header, zlib_compress(image_data(w, h, 24, false, 7), 6), 1000), 1});
    all.push_back({"rows missing", png_of(header, zlib_compress(bytes(data.begin(), data.begin() + data.size() / 3)), 1000), 1});
    all.push_back({"rows to spare", png_of(header, zlib_compress(concat({data, bytes(5000, 1)})), 1000), 1});
    {
        // The stream ends early in its chunk, and more IDAT chunks follow it.
        const bytes more = concat({stream, bytes(20, 0)});
        all.push_back({"data after the trailer", png_of(header, more, more.size()), 1});
        all.push_back({"chunks after the trailer", png_of(header, more, stream.size() - 3), 1});
        all.push_back({"stream ends in the first chunk", png_of(header, stream, stream.size() + 50,
                                                                 {chunk_bytes("IDAT", bytes(300, 9))}), 1});
    }
    // Runs the parallel decode does not take, or takes and hands back.
    {
        png_builder b;
        b.raw(header).idat(bytes(stream.begin(), stream.begin() + half), 500);
        b.chunk("tEXt", text_bytes(std::string("Comment\0between", 15)));
        b.idat(bytes(stream.begin() + half, stream.end()), 500);
        all.push_back({"a chunk between IDATs", b.iend().file, 0});
    }
    {
        png_builder b;
        b.raw(header).idat(bytes(stream.begin(), stream.begin() + half), 500);
        b.chunk("IDAT", bytes(stream.begin() + half, stream.end()), 1);
        all.push_back({"CRC failure in the run", b.iend().file, 0});
    }
    {
        // Chunks larger than 64 KiB, and chunks of 65530 bytes, whose stored
        // CRCs straddle any reads of the run in 64 KiB blocks; then a CRC
        // failure in the first, a middle and the last chunk of each. Rows of
        // bytes that do not compress keep the chunks that large.
        const uint32_t bw = 300, bh = 400;
        bytes rows;
        uint32_t seed = 12345;
        for (uint32_t y = 0; y < bh; y++) {
            rows.push_back(0);
            for (uint32_t x = 0; x < bw * 3; x++) {
                seed = seed * 1103515245u + 12345u;
                rows.push_back(uint8_t(seed >> 24));
            }
        }
        const bytes big = zlib_compress(rows, 6);
        const bytes big_header = header_chunk(bw, bh, 8, 2, 0);
        for (size_t piece : {size_t(100000), size_t(65530)}) {
            const std::string size = " (chunks of " + std::to_string(piece) + " bytes)";
            all.push_back({("chunks past the scan's blocks" + size), png_of(big_header, big, piece), 1});
            const size_t chunks = (big.size() + piece - 1) / piece;
            for (size_t bad : {size_t(0), chunks / 2, chunks - 1}) {
                png_builder b;
                b.raw(big_header);
                for (size_t i = 0; i < chunks; i++)
                    b.chunk("IDAT", bytes(big.begin() + i * piece, big.begin() + std::min(big.size(), (i + 1) * piece)),
                            i == bad ? 1 : 0);
                all.push_back({("CRC failure in chunk " + std::to_string(bad) + " of " +
                                               std::to_string(chunks) + size),
                               b.iend().file, 0});
            }
        }
    }
    {
        const bytes whole = png_of(header, stream, 700);
        all.push_back({"file cut in the run", bytes(whole.begin(), whole.begin() + whole.size() / 2), 0});
        all.push_back({"file cut after the run", bytes(whole.begin(), whole.end() - 12), 1});
    }
    {
        bytes damaged = stream;
        for (size_t i = half; i < half + 40; i++) damaged[i] ^= 0x5A;
        all.push_back({"damaged stream", png_of(header, damaged, 1000), -1});
        all.push_back({"stream cut short", png_of(header, bytes(stream.begin(), stream.begin() + half), 1000), 0});
        all.push_back({"header in two chunks", png_of(header, stream, 1), 0});
    }
    return all;
}

// Every case converted on one thread and on four, in parts small enough
// that each fixture is cut into many, into a TIFF and (for RGB) a PPM.
TEST(ParallelDecode, SameAsOneThread)
{
    for (uint32_t part : {64u, 4096u}) {
        tune_parallel_decode(1, part);
        for (const parallel_case& c : cases()) {
            for (output_format format : {output_tiff, output_ppm}) {
                if (format == output_ppm && std::string(c.name).rfind("rgb", 0) != 0 &&
                    std::string(c.name).find(' ') == std::string::npos)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (format == output_ppm ? " (PPM)" : " (TIFF)") + ", parts of " +
                             std::to_string(part));
                const conversion one = convert_in_process(c.png, format, 1);
                const parallel_tally before = parallel_decode_tally();
                const conversion four = convert_in_process(c.png, format, 4);
                const parallel_tally after = parallel_decode_tally();
                EXPECT_EQ(four.status, one.status);
                EXPECT_EQ(four.messages, one.messages);
                EXPECT_TRUE(four.files == one.files) << "the files left differ";
                if (c.kept >= 0) {
                    EXPECT_EQ(after.kept - before.kept, uint64_t(c.kept)) << "status " << one.status << ": " << one.messages;
                }
            }
        }
    }
    tune_parallel_decode(0, 0);
}

// The programs' own threshold: an image of a few MiB of compressed data,
// with --threads 1 and 4, both programs.
TEST(ParallelDecode, ProgramsOnALargeImage)
{
    const uint32_t w = 1200, h = 900;
    const bytes png = png_of(header_chunk(w, h, 8, 2, 0), zlib_compress(image_data(w, h, 24, false), 6), 8192);
    ASSERT_GT(png.size(), 2u << 20);
    for (program which : {program::gorv, program::gorvppm}) {
        const run_result one = run_program(which, {{"in.png", png}}, {"--threads", "1", "in.png"});
        const run_result four = run_program(which, {{"in.png", png}}, {"--threads=4", "in.png"});
        EXPECT_EQ(one.exit_status, 0);
        EXPECT_EQ(four.exit_status, one.exit_status);
        EXPECT_EQ(four.stderr_text, one.stderr_text);
        EXPECT_TRUE(four.files == one.files);
        // Rows that cannot be written: the failure where one thread meets it.
        for (uint64_t limit : {uint64_t(300000), uint64_t(2000000)}) {
            const run_result short_one = run_program(which, {{"in.png", png}}, {"--threads", "1", "in.png"}, limit);
            const run_result short_four = run_program(which, {{"in.png", png}}, {"--threads", "4", "in.png"}, limit);
            EXPECT_EQ(short_one.exit_status, 4);
            EXPECT_EQ(short_four.exit_status, short_one.exit_status);
            EXPECT_EQ(short_four.stderr_text, short_one.stderr_text);
            EXPECT_TRUE(short_four.files == short_one.files);
        }
    }
}

}  // namespace
