// Whole runs through the chunk walk with the image data decoded: names of
// the files written, warnings that leave the output unchanged, and the record
// and chunk stores as the walk leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "reader_harness.h"
#include "run_program.h"

namespace {

const program both_programs[] = {program::gorv, program::gorvppm};

const char* extension_of(program which) { return which == program::gorv ? ".tif" : ".ppm"; }

// A 2 x 2 truecolour image of 8-bit samples: one that both programs write.
std::vector<bytes> rgb_rows()
{
    return {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}};
}

bytes rgb_png() { return simple_png(2, 2, 8, 2, rgb_rows()); }

bytes rgb_idat_stream() { return zlib_compress(filter_rows(rgb_rows(), 0, 3)); }

TEST(Conversion, OutputNames)
{
    const bytes png = rgb_png();
    struct {
        std::string argument;
        std::string input;
        std::string output_stem;  // the output's name without its extension
    } cases[] = {
        {"photo", "photo.png", "photo"},
        {"photo.png", "photo.png", "photo"},
        {"photo.old.png", "photo.old.png", "photo.old"},
        {"scan.1", "scan.1", "scan"},
        {"old.set/img", "old.set/img.png", "old.set/img"},  // a dot in a directory does not count
        {"./photo", "photo.png", "photo"},
        {".hidden", ".hidden.png", ".hidden"},              // nor one that starts the file's name
        {std::string(250, 'a') + "/" + std::string(250, 'b'), std::string(250, 'a') + "/" + std::string(250, 'b') + ".png",
         std::string(250, 'a') + "/" + std::string(250, 'b')},
    };
    for (program which : both_programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.argument.substr(0, 40) + extension_of(which));
            run_result r = run_program(which, {{c.input, png}}, {c.argument});
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_TRUE(r.stderr_lines.empty());
            // The input and the output, and no work file.
            std::vector<std::string> names;
            for (const auto& [name, content] : r.files) names.push_back(name);
            std::vector<std::string> expected = {c.input, c.output_stem + extension_of(which)};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
        }
    }
}

// The output each program writes for the sound file, to compare the damaged
// variants against.
bytes sound_output(program which)
{
    run_result r = convert(which, rgb_png());
    EXPECT_EQ(r.exit_status, 0);
    return r.files[std::string("in") + extension_of(which)];
}

// Recoverable damage: one warning line, the same output as the sound file,
// no work file left.
TEST(Conversion, RecoverableDamageWarnsAndConvertsTheSame)
{
    const bytes stream = rgb_idat_stream();
    const bytes header = ihdr_data(2, 2, 8, 2);  // 8-bit truecolour
    const bytes png = rgb_png();
    // A chunk that changes nothing in either output.
    const bytes background = concat({be16(1), be16(2), be16(3)});  // bKGD red, green, blue
    const size_t third = (stream.size() + 2) / 3;
    auto split_idat = [&](uint32_t middle_crc_delta) {
        png_builder b;
        b.chunk("IHDR", header);
        for (size_t at = 0, piece = 0; at < stream.size(); at += third, piece++) {
            size_t n = std::min(third, stream.size() - at);
            b.chunk("IDAT", bytes(stream.begin() + long(at), stream.begin() + long(at + n)),
                    piece == 1 ? middle_crc_delta : 0);
        }
        return b.iend().file;
    };
    struct {
        const char* name;
        bytes file;
        std::vector<int> warnings;
    } cases[] = {
        {"sound, IDAT in three pieces", split_idat(0), {}},
        {"bad CRC on an ancillary chunk", png_builder().chunk("IHDR", header).chunk("bKGD", background, 1).idat(stream).iend().file, {12}},
        {"bad CRC on the only IDAT", png_builder().chunk("IHDR", header, 0).chunk("IDAT", stream, 7).iend().file, {12}},
        {"bad CRC on the middle of three IDAT", split_idat(0x10000), {12}},
        {"bad CRC on IEND", png_builder().chunk("IHDR", header).idat(stream).chunk("IEND", {}, 1).file, {12}},
        {"one byte after IEND", concat({png, {0}}), {15}},
        {"100 bytes after IEND", concat({png, bytes(100, 0xAB)}), {15}},
        {"a second IEND after IEND", concat({png, chunk_bytes("IEND", {})}), {15}},
        {"128-byte prefix", concat({bytes(128, 'x'), png}), {}},
        {"first chunk not IHDR", concat({bytes(png.begin(), png.begin() + 8), chunk_bytes("bKGD", background),
                                         bytes(png.begin() + 8, png.end())}), {14}},
    };
    for (program which : both_programs) {
        const bytes expected = sound_output(which);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + extension_of(which));
            run_result r = convert(which, c.file);
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.stderr_lines, warning_lines(c.warnings));
            EXPECT_EQ(r.files.size(), 2u) << "the input and the output only";
            EXPECT_EQ(r.files[std::string("in") + extension_of(which)], expected);
        }
    }
}

// A tRNS that can make nothing transparent leaves the output as it is
// without one, a key beyond the depth gives the output of the key masked to
// the depth, and one that came out of place gives the output of the same
// chunk in place: each file is converted beside its twin, with its own
// warnings, and both programs must write the same bytes for the two (gorvppm
// refusing the palette and grey ones alike).
TEST(Conversion, TransparencyOutOfPlaceOrOutOfReach)
{
    const bytes palette = {200, 0, 0, 0, 200, 0, 0, 0, 200, 9, 9, 9};  // four entries
    const bytes indexes = zlib_compress(filter_rows({{0, 1, 2, 3}, {3, 2, 1, 0}}, 0, 1));
    const bytes grey2 = zlib_compress(filter_rows({{0x1B}, {0xE4}}, 0, 1));  // 2-bit samples 0 to 3, 2 rows
    const bytes grey8 = zlib_compress(filter_rows({{0, 1, 5, 255}, {1, 0, 5, 0}}, 0, 1));
    const bytes rgb = rgb_idat_stream();
    auto palette_png = [&](std::initializer_list<bytes> before_plte, std::initializer_list<bytes> after_plte,
                           const bytes& after_idat = {}) {
        png_builder b;
        b.ihdr(4, 2, 8, 3);
        for (const bytes& t : before_plte) b.chunk("tRNS", t);
        b.chunk("PLTE", palette);
        for (const bytes& t : after_plte) b.chunk("tRNS", t);
        b.idat(indexes);
        if (!after_idat.empty()) b.chunk("tRNS", after_idat);
        return b.iend().file;
    };
    auto keyed_png = [](uint32_t width, int bit_depth, int colour_type, const bytes& stream, const bytes& key) {
        png_builder b;
        b.ihdr(width, 2, bit_depth, colour_type);
        if (!key.empty()) b.chunk("tRNS", key);
        return b.idat(stream).iend().file;
    };
    struct twin_case {
        const char* name;
        bytes file;
        std::vector<int> warnings;
        bytes twin;  // converts to the same output
        std::vector<int> twin_warnings;
        bool gorvppm_only = false;
    };
    const twin_case cases[] = {
        {"palette tRNS before the palette: the entries past it opaque", palette_png({{0, 128}}, {}), {18},
         palette_png({}, {{0, 128}}), {}},
        {"a second, shorter palette tRNS", palette_png({}, {{7, 7, 7, 7}, {0, 128}}), {21},
         palette_png({}, {{0, 128}}), {}},
        {"palette tRNS of 255s", palette_png({}, {{255, 255, 255, 255}}), {}, palette_png({}, {}), {}},
        {"palette tRNS past the palette only", palette_png({}, {{255, 255, 255, 255, 0}}), {},
         palette_png({}, {}), {}},
        {"palette tRNS after the image data", palette_png({}, {}, {0}), {}, palette_png({}, {}), {}},
        {"palette image without a palette, read as grey with its tRNS",
         png_builder().ihdr(4, 2, 8, 3).chunk("tRNS", {0, 0}).idat(indexes).iend().file, {18, 19},
         png_builder().ihdr(4, 2, 8, 3).idat(indexes).iend().file, {19}},
        {"2-bit grey, key 7 is key 3", keyed_png(4, 2, 0, grey2, be16(7)), {}, keyed_png(4, 2, 0, grey2, be16(3)), {}},
        {"8-bit grey, key 256 is key 0", keyed_png(4, 8, 0, grey8, be16(256)), {},
         keyed_png(4, 8, 0, grey8, be16(0)), {}},
        {"8-bit RGB, key 10, 20, 286 is 10, 20, 30",
         keyed_png(2, 8, 2, rgb, concat({be16(10), be16(20), be16(286)})), {},
         keyed_png(2, 8, 2, rgb, concat({be16(10), be16(20), be16(30)})), {}},
        {"grey key read before a second header makes the image RGB",
         png_builder().ihdr(2, 2, 8, 0).chunk("tRNS", be16(10)).ihdr(2, 2, 8, 2).idat(rgb).iend().file, {},
         png_builder().ihdr(2, 2, 8, 0).ihdr(2, 2, 8, 2).idat(rgb).iend().file, {}},
        // gorvppm writes no alpha: a key that matches changes nothing there.
        {"8-bit RGB, key of the first pixel", keyed_png(2, 8, 2, rgb, concat({be16(10), be16(20), be16(30)})), {},
         keyed_png(2, 8, 2, rgb, {}), {}, true},
    };
    for (program which : both_programs) {
        for (const twin_case& c : cases) {
            if (c.gorvppm_only && which == program::gorv) continue;
            SCOPED_TRACE(std::string(c.name) + extension_of(which));
            const run_result r = convert(which, c.file);
            const run_result twin = convert(which, c.twin);
            EXPECT_EQ(r.exit_status, twin.exit_status);
            EXPECT_EQ(r.stdout_lines, twin.stdout_lines);
            std::vector<std::string> expected = warning_lines(c.warnings), twin_expected = warning_lines(c.twin_warnings);
            if (twin.exit_status != 0) {
                expected.push_back(twin.stderr_lines.back());
                twin_expected.push_back(twin.stderr_lines.back());
            }
            EXPECT_EQ(r.stderr_lines, expected);
            EXPECT_EQ(twin.stderr_lines, twin_expected);
            const std::string output = std::string("in") + extension_of(which);
            EXPECT_EQ(r.files.count(output), twin.files.count(output));
            if (twin.exit_status != 0) {
                EXPECT_EQ(r.files.size(), 1u) << "a refusal leaves the input only";
                continue;
            }
            EXPECT_EQ(r.files.at(output), twin.files.at(output));
            EXPECT_EQ(r.files.size(), 2u) << "the input and the output only";
        }
    }
}

// The text and profile files go with the other work files: both programs
// delete them once written (gorvppm also when it refuses an image, which
// leaves no output), and an output that cannot be made is refused before
// any of them is.
TEST(Conversion, TextAndProfileFilesGoWithTheOtherWorkFiles)
{
    const bytes profile = concat({be32(128), text_bytes("test"), bytes(120, 0)});
    const bytes before = concat({
        chunk_bytes("iCCP", concat({text_bytes("ICC"), {0, 0}, zlib_compress(profile)})),
        chunk_bytes("tEXt", concat({text_bytes("Title"), {0}, text_bytes("a title")})),
        // Keyword, compression flag and method, language tag, translated keyword, text.
        chunk_bytes("iTXt", concat({text_bytes("Author"), {0, 1, 0}, text_bytes("en"), {0}, {0},
                                    zlib_compress(text_bytes("an author"))})),
    });
    const bytes after = chunk_bytes("zTXt", concat({text_bytes("Software"), {0, 0}, zlib_compress(text_bytes("sw"))}));
    const std::vector<bytes> grey_rows = {{1, 2}, {3, 4}};
    const bytes rgb = png_builder().ihdr(2, 2, 8, 2).raw(before).idat(rgb_idat_stream()).raw(after).iend().file;
    const bytes grey = png_builder()
                           .ihdr(2, 2, 8, 0)
                           .raw(before)
                           .idat(zlib_compress(filter_rows(grey_rows, 0, 1)))
                           .raw(after)
                           .iend()
                           .file;
    auto names = [](const run_result& r) {
        std::vector<std::string> all;
        for (const auto& [name, content] : r.files) all.push_back(name);
        return all;
    };
    for (program which : both_programs) {
        SCOPED_TRACE(extension_of(which));
        const std::string output = std::string("in") + extension_of(which);
        run_result r = convert(which, rgb);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(names(r), (std::vector<std::string>{"in.png", output}));
        if (which == program::gorvppm) {
            r = convert(which, grey);
            EXPECT_EQ(r.exit_status, 5);
            EXPECT_EQ(names(r), (std::vector<std::string>{"in.png"}));
        }
        // A directory where the output file should go.
        r = run_program(which, {{"in.png", rgb}, {output + "/keep", {}}}, {"in.png"});
        EXPECT_EQ(r.exit_status, 4);
        EXPECT_EQ(names(r), (std::vector<std::string>{"in.png", output + "/keep"}));
    }
}

// IHDR, IDAT and IEND only: the header fields and the image file are set,
// every other field is 0 or null.
TEST(ReadPngWithImageData, MinimalFileLeavesOtherFieldsZero)
{
    scratch_directory scratch;
    image_info image;
    std::memset(&image, 0x5A, sizeof image);
    read_outcome r = read_png_bytes(rgb_png(), image);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.stderr_lines.empty());
    ASSERT_NE(image.data_file, nullptr);
    EXPECT_STREQ(image.data_file, "pngdata.tmp");
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.channels, 3);
    EXPECT_EQ(image.bit_depth, 8);
    EXPECT_EQ(image.is_color, 1);

    image_info rest = image;
    rest.width = rest.height = 0;
    rest.channels = rest.bit_depth = rest.is_color = 0;
    rest.data_file = nullptr;
    image_info zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0);
    release_reader(&image);
}

// Which chunks travel on to the extra chunk store, seen by the bytes that it
// counts: 12 for length, type and CRC plus the data.
TEST(ReadPngWithImageData, ChunksForTheExtraStore)
{
    scratch_directory scratch;
    struct {
        const char* type;
        bool stored;
    } cases[] = {
        {"sBIT", true},   // stored although its last letter is upper case
        {"vpAg", true},   // unknown, safe to copy
        {"ABCd", true},   // unknown critical, but its last letter decides
        {"vpAG", false},  // unknown, not safe to copy
        {"tIME", false},
        {"hIST", false},
        {"bKGD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        image_info image;
        // Seven bytes: as many as a tIME holds.
        bytes file = png_builder().ihdr(2, 2, 8, 2).chunk(c.type, {8, 8, 8, 8, 8, 8, 8}).idat(rgb_idat_stream()).iend().file;
        read_outcome r = read_png_bytes(file, image);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.stderr_lines.empty());
        EXPECT_EQ(image.extra_length, c.stored ? 12u + 7u : 0u);
        release_reader(&image);
        std::remove("pngdata.tmp");
        std::remove("pngextra.tmp");
    }
}

}  // namespace
