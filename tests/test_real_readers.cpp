// Both programs end to end, checked against independent software: libpng
// decodes each PNG (and writes the generated ones, interlacing included),
// libtiff, tifffile and Pillow read each TIFF. The pixels must agree, the
// PNG's chunks must arrive as their tags, the PPM raster must be libpng's
// red, green and blue samples, and no work file may be left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "libpng_writer.h"
#include "reference_png.h"
#include "run_program.h"
#include "writer_support.h"

namespace {

// ---------------------------------------------------------------------------
// PNG files: chunks of a file, and files written by libpng.

struct png_chunk {
    std::string type;
    bytes data;
    bytes whole;  // length, type, data and CRC as they stand in the file
};

std::vector<png_chunk> chunks_of(const bytes& png)
{
    std::vector<png_chunk> chunks;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                                uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (at + 12 + length > png.size()) break;
        png_chunk c;
        c.type.assign(png.begin() + long(at + 4), png.begin() + long(at + 8));
        c.data.assign(png.begin() + long(at + 8), png.begin() + long(at + 8 + length));
        c.whole.assign(png.begin() + long(at), png.begin() + long(at + 12 + length));
        chunks.push_back(c);
        at += 12 + length;
    }
    return chunks;
}

// The PNG with extra chunks put right after its IHDR chunk (25 bytes at 8).
bytes with_chunks_after_header(const bytes& png, const bytes& chunks)
{
    if (png.size() < 33) throw std::runtime_error("no IHDR chunk to follow");
    return concat({bytes(png.begin(), png.begin() + 33), chunks, bytes(png.begin() + 33, png.end())});
}

bytes chunk_bytes(const std::string& type, const bytes& data)
{
    return concat({be32(uint32_t(data.size())), text_bytes(type), data, be32(png_crc(type, data))});
}

// The PNG with extra chunks put right before its first IDAT chunk.
bytes with_chunks_before_image_data(const bytes& png, const bytes& chunks)
{
    size_t at = 8;
    for (const png_chunk& c : chunks_of(png)) {
        if (c.type == "IDAT") return concat({bytes(png.begin(), png.begin() + long(at)), chunks,
                                             bytes(png.begin() + long(at), png.end())});
        at += c.whole.size();
    }
    throw std::runtime_error("no IDAT chunk to precede");
}

// ---------------------------------------------------------------------------
// What each program must write for a PNG, from libpng's decoding.

struct expectation {
    reference_image decoded;  // libpng's samples in the decoded-row layout
    image_info record;        // the header and palette, for the ColorMap
    double gamma = 0.0;       // gAMA / 100000, 0 without gAMA
};

expectation expect_from(const bytes& png)
{
    expectation e;
    std::string error;
    if (!reference_decode(png, e.decoded, &error)) throw std::runtime_error("libpng: " + error);
    e.record = make_record(e.decoded.width, e.decoded.height, e.decoded.bit_depth, e.decoded.colour_type);
    for (const png_chunk& c : chunks_of(png)) {
        if (c.type == "PLTE" && e.record.palette_count == 0) {
            e.record.palette_count = int(std::min<size_t>(c.data.size() / 3, 256));
            for (int j = 0; j < e.record.palette_count; j++)
                for (int k = 0; k < 3; k++) e.record.palette[j][k] = c.data[3 * j + k];
        }
        if (c.type == "gAMA" && c.data.size() == 4)
            e.gamma = double(uint32_t(c.data[0]) << 24 | uint32_t(c.data[1]) << 16 |
                             uint32_t(c.data[2]) << 8 | c.data[3]) / 100000.0;
    }
    return e;
}

// The same with the tRNS expanded to an alpha channel by libpng: the
// record describes the expanded samples.
expectation expect_expanded(const bytes& png)
{
    expectation e = expect_from(png);
    std::string error;
    if (!reference_decode_expanded(png, e.decoded, &error)) throw std::runtime_error("libpng: " + error);
    e.record = make_record(e.decoded.width, e.decoded.height, e.decoded.bit_depth, e.decoded.colour_type);
    return e;
}

std::vector<uint64_t> transfer_table(int bit_depth, double gamma)
{
    const uint32_t n = 1u << bit_depth;
    std::vector<uint64_t> table(n, 0);
    for (uint32_t i = 1; i < n; i++)
        table[i] = uint64_t(std::floor(65535.0 * std::pow(double(i) / (n - 1), 1.0 / gamma) + 0.5));
    return table;
}

// The files a successful run leaves: the PNG and the output, nothing else.
std::vector<std::string> names_of(const run_result& r)
{
    std::vector<std::string> names;
    for (const auto& [name, content] : r.files) names.push_back(name);
    return names;
}

class RealReaders : public ::testing::Test {
protected:
    scratch_directory directory;

    // A TIFF written by gorv, waiting for the readers.
    struct converted {
        std::string name;       // for failure messages
        expectation expected;   // libpng's view of the PNG
        std::string path;       // the TIFF in the scratch directory
    };
    std::vector<converted> pending;

    // gorv converts the PNG with the warnings given and leaves only its TIFF.
    void convert_to_tiff(const std::string& name, const bytes& png, const expectation& e,
                         const std::vector<std::string>& warnings = {})
    {
        run_result r = convert(program::gorv, png);
        EXPECT_EQ(r.exit_status, 0) << name;
        std::vector<std::string> expected_stderr;
        for (const std::string& w : warnings) expected_stderr.push_back("WARNING: " + w + ".");
        EXPECT_EQ(r.stderr_lines, expected_stderr) << name;
        EXPECT_EQ(names_of(r), (std::vector<std::string>{"in.png", "in.tif"})) << name;
        const std::string path = "converted" + std::to_string(pending.size()) + ".tif";
        write_bytes(path, r.files["in.tif"]);
        pending.push_back({name, e, path});
    }

    // The readers read every pending TIFF: libpng's pixels and, from the
    // gamma, the transfer table. Returns what they saw, in order.
    std::vector<tiff_reading> check_tiffs()
    {
        std::vector<std::string> paths;
        for (const converted& c : pending) paths.push_back(c.path);
        std::vector<tiff_reading> readings = read_with_real_readers(paths);
        for (size_t i = 0; i < pending.size(); i++) {
            const expectation& e = pending[i].expected;
            const tiff_reading& seen = readings[i];
            SCOPED_TRACE(pending[i].name);
            EXPECT_TRUE(seen.accepted) << seen.complaints;
            EXPECT_EQ(seen.width, e.decoded.width);
            EXPECT_EQ(seen.height, e.decoded.height);
            EXPECT_EQ(seen.pixels, displayed_pixels(e.record, e.decoded.samples));
            const tiff_tag* transfer = find_tag(seen, 301);
            if (e.gamma != 0.0) {
                EXPECT_NE(transfer, nullptr);
                if (transfer != nullptr) {
                    EXPECT_EQ(transfer->numbers, transfer_table(e.decoded.bit_depth, e.gamma));
                }
            } else {
                EXPECT_EQ(transfer, nullptr);
            }
        }
        pending.clear();
        return readings;
    }

    // gorvppm converts colour images to libpng's red, green and blue
    // samples and refuses the others as palette or grey.
    void check_ppm(const bytes& png, const expectation& e, const std::vector<std::string>& warnings = {})
    {
        run_result r = convert(program::gorvppm, png);
        std::vector<std::string> expected_stderr;
        for (const std::string& w : warnings) expected_stderr.push_back("WARNING: " + w + ".");
        const int type = e.decoded.colour_type;
        if (type == 2 || type == 6) {
            EXPECT_EQ(names_of(r), (std::vector<std::string>{"in.png", "in.ppm"}));
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.stderr_lines, expected_stderr);
            const size_t sample_bytes = e.decoded.bit_depth == 16 ? 2 : 1;
            const size_t in_pixel = size_t(e.decoded.channels) * sample_bytes;
            bytes expected = text_bytes("P6\n" + std::to_string(e.decoded.width) + " " +
                                        std::to_string(e.decoded.height) + "\n" +
                                        (sample_bytes == 2 ? "65535" : "255") + "\n");
            for (size_t at = 0; at < e.decoded.samples.size(); at += in_pixel)
                expected.insert(expected.end(), e.decoded.samples.begin() + long(at),
                                e.decoded.samples.begin() + long(at + 3 * sample_bytes));
            EXPECT_EQ(r.files["in.ppm"], expected);
        } else {
            EXPECT_EQ(r.exit_status, 5);
            const std::string kind = type == 3 ? "PALETTE" : "GRAY";
            EXPECT_EQ(r.stdout_lines, (std::vector<std::string>{"Sorry, no support for " + kind + " PNG -> PPM/PGM",
                                                                "Truecolor 24-Bit PNG only!"}));
            expected_stderr.push_back("ERROR: Input PNG file is incorrect format.");
            EXPECT_EQ(r.stderr_lines, expected_stderr);
            EXPECT_EQ(names_of(r), (std::vector<std::string>{"in.png"}));
        }
    }
};

// ---------------------------------------------------------------------------

TEST_F(RealReaders, EveryCorpusFile)
{
    namespace fs = std::filesystem;
    if (!fs::is_directory(GORV_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << GORV_CORPUS_DIR;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(GORV_CORPUS_DIR))
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const bytes png = read_file(path.string());
        const expectation e = expect_from(png);
        convert_to_tiff(path.filename().string(), png, e);
        check_ppm(png, e);
    }
    check_tiffs();
}

// Every colour type and depth, interlaced or not, at sizes where Adam7
// passes are empty or partial or where the merge builds many groups of
// eight columns and a partial one, and one large enough for many strips.
TEST_F(RealReaders, GeneratedImagesOfEveryKind)
{
    struct kind {
        int colour_type;
        int bit_depth;
    };
    const kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                          {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const uint32_t sizes[][2] = {{1, 1}, {5, 3}, {13, 9}, {67, 19}};
    uint32_t seed = 1;
    for (const kind& k : kinds) {
        for (const auto& size : sizes) {
            for (int interlace = 0; interlace <= 1; interlace++) {
                SCOPED_TRACE(testing::Message() << "type " << k.colour_type << " depth " << k.bit_depth << " "
                                                << size[0] << "x" << size[1] << " interlace " << interlace);
                const int palette = int(std::min<uint32_t>(1u << k.bit_depth, 2 + seed % 200));
                const bytes png = libpng_encode({size[0], size[1], k.bit_depth, k.colour_type, interlace,
                                                 palette}, seed++);
                const expectation e = expect_from(png);
                const std::string name = "type " + std::to_string(k.colour_type) + " depth " +
                                         std::to_string(k.bit_depth) + " " + std::to_string(size[0]) + "x" +
                                         std::to_string(size[1]) + " interlace " + std::to_string(interlace);
                convert_to_tiff(name, png, e);
                check_ppm(png, e);
            }
        }
    }
    for (int interlace = 0; interlace <= 1; interlace++) {
        SCOPED_TRACE(testing::Message() << "640x481 rgb, interlace " << interlace);
        const bytes png = libpng_encode({640, 481, 8, 2, interlace, 0}, 77);
        const expectation e = expect_from(png);
        convert_to_tiff("640x481 rgb, interlace " + std::to_string(interlace), png, e);
        check_ppm(png, e);
    }
    check_tiffs();
}

// A tRNS that makes something transparent becomes an alpha channel, as
// libpng expands it: every colour type that takes one, every depth, plain
// and interlaced, one image of many strips. A palette's tRNS is shorter
// than the palette, so the entries past it must come out opaque; a grey or
// RGB key is the first pixel's value, in a few images with bits above the
// depth (Pillow keys a 1-bit image's white as 255), which libpng masks off
// the key before it compares. Half the images carry a gamma, whose
// TransferFunction must have a value per sample value of the depth
// written. libtiff, tifffile, Pillow (for 8 bits), vips and ImageMagick
// must all see the expanded samples; gorvppm writes an RGB image as if
// the tRNS were not there.
TEST_F(RealReaders, TransparencyBecomesAlpha)
{
    struct kind {
        int colour_type;
        int bit_depth;
    };
    const kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
                          {3, 1}, {3, 2}, {3, 4}, {3, 8}};
    struct converted_alpha {
        std::string path;
        bytes samples;  // libpng's expanded samples
        int channels, bit_depth;
    };
    std::vector<converted_alpha> alpha_files;
    uint32_t seed = 300;
    auto add = [&](const std::string& name, const kind& k, uint32_t width, uint32_t height, int interlace,
                   uint32_t high = 0) {
        SCOPED_TRACE(name);
        const int palette = k.colour_type == 3 ? int(std::min<uint32_t>(1u << k.bit_depth, 2 + seed % 200)) : 0;
        const bytes plain = libpng_encode({width, height, k.bit_depth, k.colour_type, interlace, palette}, seed);
        bytes trns;
        if (k.colour_type == 3) {
            // Entry 0 transparent, the others drawn, one short of the palette.
            trns.assign(size_t(std::max(1, palette - 1)), 0);
            for (size_t j = 1; j < trns.size(); j++) trns[j] = uint8_t(seed * 31 + j * 97);
        } else {
            reference_image stored;
            ASSERT_TRUE(reference_decode(plain, stored));
            const int samples = k.colour_type == 2 ? 3 : 1;
            for (int c = 0; c < samples; c++) {
                uint32_t value = k.bit_depth == 16 ? uint32_t(stored.samples[2 * c]) << 8 | stored.samples[2 * c + 1]
                                                   : stored.samples[c];
                if (k.bit_depth < 8) value = value * ((1u << k.bit_depth) - 1) / 255;
                value = (value | high << k.bit_depth) & 0xFFFF;
                trns = concat({trns, be16(value)});
            }
        }
        bytes png = with_chunks_before_image_data(plain, chunk_bytes("tRNS", trns));
        if (seed % 2) png = with_chunks_after_header(png, chunk_bytes("gAMA", be32(45455)));
        seed++;
        const expectation e = expect_expanded(png);
        ASSERT_TRUE(e.decoded.colour_type == 4 || e.decoded.colour_type == 6);
        convert_to_tiff(name, png, e);
        alpha_files.push_back({pending.back().path, e.decoded.samples, e.decoded.channels, e.decoded.bit_depth});
        if (k.colour_type == 2) check_ppm(png, expect_from(png));
    };
    for (const kind& k : kinds) {
        for (const auto& size : {std::pair<uint32_t, uint32_t>{1, 1}, {13, 9}}) {
            for (int interlace = 0; interlace <= 1; interlace++) {
                add("type " + std::to_string(k.colour_type) + " depth " + std::to_string(k.bit_depth) + " " +
                        std::to_string(size.first) + "x" + std::to_string(size.second) + " interlace " +
                        std::to_string(interlace),
                    k, size.first, size.second, interlace);
            }
        }
    }
    add("palette 700x61, many strips", {3, 8}, 700, 61, 0);
    add("grey 2-bit 3001x7, many strips", {0, 2}, 3001, 7, 1);
    add("grey 1-bit, key 255 or 254", {0, 1}, 13, 9, 0, 0x7F);
    add("grey 1-bit, key 2 or 3", {0, 1}, 13, 9, 1, 1);
    add("grey 2-bit, key beyond the depth", {0, 2}, 13, 9, 0, 0x41);
    add("grey 4-bit, key beyond the depth", {0, 4}, 13, 9, 0, 0xFFF);
    add("grey 8-bit, key beyond the depth", {0, 8}, 13, 9, 0, 0x3);
    add("RGB 8-bit, keys beyond the depth", {2, 8}, 13, 9, 0, 0x1);

    const std::vector<tiff_reading> readings = check_tiffs();
    for (size_t i = 0; i < readings.size(); i++) {
        const converted_alpha& f = alpha_files[i];
        SCOPED_TRACE(f.path);
        const tiff_reading& seen = readings[i];
        const tiff_tag* extra = find_tag(seen, 338);
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->numbers, std::vector<uint64_t>{2});
        EXPECT_EQ(find_tag(seen, 320), nullptr) << "no ColorMap";
        EXPECT_EQ(find_tag(seen, 262)->numbers, std::vector<uint64_t>{f.channels == 2 ? 1u : 2u});
        EXPECT_EQ(find_tag(seen, 258)->numbers, std::vector<uint64_t>(size_t(f.channels), uint64_t(f.bit_depth)));
        const alpha_reading others = read_with_vips_and_imagemagick(f.path, f.channels, f.bit_depth);
        EXPECT_TRUE(others.complaints.empty()) << others.complaints;
        EXPECT_EQ(others.vips, f.samples);
        EXPECT_EQ(others.imagemagick, f.samples);
    }
}

// pHYs, oFFs, cHRM, gAMA, the five texts (one of them compressed), and the
// chunks that travel as they are: a text with another keyword, sBIT and an
// unknown safe-to-copy chunk. An unknown chunk that is not safe to copy stays
// behind.
TEST_F(RealReaders, ChunksArriveAsTags)
{
    const bytes comment = chunk_bytes("tEXt", concat({text_bytes("Comment"), {0}, text_bytes("hello")}));
    const bytes significant_bits = chunk_bytes("sBIT", {5, 6, 5});
    const bytes private_chunk = chunk_bytes("prVt", {1, 2, 3, 4, 5});
    const bytes ancillary = concat({
        chunk_bytes("gAMA", be32(45455)),
        chunk_bytes("cHRM", concat({be32(31270), be32(32900), be32(64000), be32(33000),  // white, red
                                    be32(30000), be32(60000), be32(15000), be32(6000)})), // green, blue
        chunk_bytes("pHYs", concat({be32(2835), be32(2835), {1}})),   // per metre
        chunk_bytes("oFFs", concat({be32(100), be32(50), {0}})),      // in pixels
        chunk_bytes("tEXt", concat({text_bytes("Author"), {0}, text_bytes("Someone")})),
        chunk_bytes("zTXt", concat({text_bytes("Copyright"), {0}, {0},
                                    zlib_compress(text_bytes("Public domain"))})),
        comment,
        chunk_bytes("tEXt", concat({text_bytes("Software"), {0}, text_bytes("gen")})),
        significant_bits,
        chunk_bytes("tEXt", concat({text_bytes("Source"), {0}, text_bytes("a scanner")})),
        chunk_bytes("prVT", {9, 9}),
        private_chunk,
        chunk_bytes("tEXt", concat({text_bytes("Title"), {0}, text_bytes("Test card")})),
    });
    const bytes png = with_chunks_after_header(libpng_encode({4, 3, 8, 2, 0, 0}, 5), ancillary);
    convert_to_tiff("every chunk", png, expect_from(png));
    const tiff_reading seen = check_tiffs()[0];

    using values = std::vector<uint64_t>;
    const std::map<uint32_t, values> numbers = {
        {282, {2835, 100}},
        {283, {2835, 100}},
        {286, {35273, 10000}},  // 1000000 x 100 / 2835 micrometres
        {287, {17636, 10000}},
        {296, {3}},
        {318, {31270, 100000, 32900, 100000}},
        {319, {64000, 100000, 33000, 100000, 30000, 100000, 60000, 100000, 15000, 100000, 6000, 100000}},
    };
    for (const auto& [tag, expected] : numbers) {
        const tiff_tag* t = find_tag(seen, tag);
        ASSERT_NE(t, nullptr) << tag;
        EXPECT_EQ(t->numbers, expected) << tag;
    }
    const std::map<uint32_t, std::string> texts = {
        {315, "Someone"}, {33432, "Public domain"}, {305, "gen"}, {272, "a scanner"}, {270, "Test card"}};
    for (const auto& [tag, text] : texts) {
        const tiff_tag* t = find_tag(seen, tag);
        ASSERT_NE(t, nullptr) << tag;
        EXPECT_EQ(t->data, concat({text_bytes(text), {0}})) << tag;
    }
    const tiff_tag* carried = find_tag(seen, 34865);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->type, 7);
    EXPECT_EQ(carried->data, concat({comment, significant_bits, private_chunk}));
}

// A palette image of 16-bit indexes, which the reader lets through with a
// warning: the ColorMap has all 3 x 65536 values and the gamma its 65536.
TEST_F(RealReaders, SixteenBitPaletteImage)
{
    const std::vector<bytes> rows = {concat({be16(0), be16(3), be16(1)}), concat({be16(2), be16(2), be16(0)})};
    const bytes palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 250, 251, 252};  // four entries
    png_builder builder;
    builder.ihdr(3, 2, 16, 3)
        .chunk("gAMA", be32(100000))
        .chunk("PLTE", palette)
        .idat(zlib_compress(filter_rows(rows, 1, 2)))
        .iend();

    expectation e;
    e.decoded.width = 3;
    e.decoded.height = 2;
    e.decoded.bit_depth = 16;
    e.decoded.colour_type = 3;
    e.decoded.channels = 1;
    e.decoded.samples = concat({rows[0], rows[1]});
    e.record = make_record(3, 2, 16, 3);
    e.record.palette_count = 4;
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < 3; k++) e.record.palette[j][k] = palette[3 * j + k];
    e.gamma = 1.0;

    const std::vector<std::string> warnings = {"Invalid (but recoverable) PNG file"};
    convert_to_tiff("16-bit palette", builder.file, e, warnings);
    const tiff_reading seen = check_tiffs()[0];
    const tiff_tag* map = find_tag(seen, 320);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, 3u * 65536u);
    check_ppm(builder.file, e, warnings);
}

// An output that cannot be made is refused before any work file is.
TEST_F(RealReaders, NoWorkFileWhenTheOutputCannotBeMade)
{
    const bytes png = libpng_encode({3, 2, 8, 2, 0, 0}, 9);
    const bytes extra = chunk_bytes("prVt", {7});
    const bytes with_extra = with_chunks_after_header(png, extra);
    for (program which : {program::gorv, program::gorvppm}) {
        const std::string output = which == program::gorv ? "in.tif" : "in.ppm";
        // A directory where the output file should go.
        run_result r = run_program(which, {{"in.png", with_extra}, {output + "/keep", {}}}, {"in.png"});
        EXPECT_EQ(r.exit_status, 4);
        EXPECT_EQ(r.stderr_lines,
                  std::vector<std::string>{"ERROR: Failure writing output file (" + output + ": Is a directory)."});
        EXPECT_EQ(r.files.count("pngdata.tmp"), 0u);
        EXPECT_EQ(r.files.count("pngextra.tmp"), 0u);
    }
}

}  // namespace
