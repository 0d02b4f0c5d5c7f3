// What each bad input and each fault of the machine leaves: the exit status,
// the diagnostics and every file in the directory. No case may end in a
// crash, a hang, an unbounded write or a success over a broken file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "exif_builder.h"
#include "libpng_writer.h"
#include "png_builder.h"
#include "run_program.h"
#include "scratch_directory.h"
#include "writer_support.h"

namespace {

// A 64 x 64 truecolour image of noise: every work file and the output hold
// its 12288 bytes of samples, so a file-size limit picks the file that fails.
bytes noise_png(int interlace)
{
    return libpng_encode({64, 64, 8, 2, interlace, 0}, 7);
}
constexpr uint64_t noise_samples = 64 * 64 * 3;

// Noise as a 64 x 64 palette image whose tRNS gives it an alpha channel,
// its header repeated after the image data. A TIFF takes such rows as
// colours, which a later header could not have back as indexes, so they
// go through the pass files and "pngdata.tmp" (4096 bytes of indexes),
// never straight into the output.
bytes through_image_file_png(int interlace)
{
    const bytes png = libpng_encode({64, 64, 8, 3, interlace, 16}, 7);
    size_t idat = 8;
    while (std::string(png.begin() + long(idat) + 4, png.begin() + long(idat) + 8) != "IDAT")
        idat += 12 + (size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3]);
    bytes alpha(16, 255);
    alpha[3] = 0;
    png_builder transparency, header;
    transparency.file.clear();
    header.file.clear();
    return concat({bytes(png.begin(), png.begin() + long(idat)), transparency.chunk("tRNS", alpha).file,
                   bytes(png.begin() + long(idat), png.end() - 12),
                   header.chunk("IHDR", ihdr_data(64, 64, 8, 3, interlace)).file, bytes(png.end() - 12, png.end())});
}
constexpr uint64_t index_samples = 64 * 64;

// A PNG declaring 20000 x 20000 truecolour pixels whose stream holds only the
// first row (or first pass row) and then ends: nearly all of the 1.2 GB image
// would be filler.
bytes mostly_missing_png(int interlace)
{
    const size_t row_bytes = interlace ? 2500 * 3 : 20000 * 3;  // pass 1 has every eighth pixel
    bytes row(1 + row_bytes, 0);                                // filter byte 0, black pixels
    return png_builder().ihdr(20000, 20000, 8, 2, interlace).idat(zlib_compress(row)).iend().file;
}

// A well-formed 2 x 2 truecolour image, changed by the cases below.
bytes small_png(const bytes& ihdr, const bytes& stream)
{
    return png_builder().chunk("IHDR", ihdr).idat(stream).iend().file;
}
const bytes small_rows = filter_rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 0, 3);

std::string error_line(const std::string& text) { return "ERROR: " + text + "."; }

const std::string missing_rows = "WARNING: Image data end before the last row.";

// The stream with its Adler-32 trailer made wrong.
bytes wrong_sum(bytes stream)
{
    stream.back() ^= 1;
    return stream;
}

struct fault_case {
    const char* name;
    program which;
    std::map<std::string, bytes> files;  // the directory before the run; "in.png" is converted
    uint64_t file_size_limit;            // 0: none
    int status;
    std::vector<std::string> stderr_lines;
    std::set<std::string> files_left;    // besides the files written before the run
};

void check_case(const fault_case& c)
{
    SCOPED_TRACE(c.name);
    run_result r = run_program(c.which, c.files, {"in.png"}, c.file_size_limit);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.stderr_lines, c.stderr_lines);
    std::set<std::string> left;
    for (const auto& [name, content] : r.files)
        if (!c.files.count(name)) left.insert(name);
    EXPECT_EQ(left, c.files_left);
}

}  // namespace

TEST(Hardening, BadInputs)
{
    const bytes sound_ihdr = ihdr_data(2, 2, 8, 2);
    const bytes sound_stream = zlib_compress(small_rows);
    bytes cut_stream = zlib_compress(bytes(2 * 7, 0), 0);  // stored: its end is easy to cut off
    cut_stream.resize(cut_stream.size() - 6);               // no final bytes, no trailer
    bytes bad_header = sound_stream;
    bad_header[0] = 0x79;                                   // CM 9, and the check bits no longer hold
    bytes bad_blocks = sound_stream;
    bad_blocks[2] = 0x07;                                   // first block: final, type 3
    const bytes sound = small_png(sound_ihdr, sound_stream);
    const bytes noise = noise_png(0);
    const bytes truncated(noise.begin(), noise.begin() + noise.size() / 2);

    const fault_case cases[] = {
        {"no input file", program::gorv, {{"other.png", sound}}, 0, 3,
         {error_line("Failure reading input file (in.png: No such file or directory)")}, {}},
        {"input is a directory", program::gorv, {{"in.png/keep", {}}}, 0, 3,
         {error_line("Failure reading input file (in.png: Is a directory)")}, {}},
        {"empty file", program::gorv, {{"in.png", {}}}, 0, 5,
         {error_line("Input PNG file is incorrect format")}, {}},
        {"file ends inside the image data", program::gorv, {{"in.png", truncated}}, 0, 3,
         {error_line("Failure reading input file (in.png: the file ends inside chunk IDAT)")}, {}},
        {"no image data", program::gorv, {{"in.png", png_builder().chunk("IHDR", sound_ihdr).iend().file}}, 0, 8,
         {error_line("No image data found")}, {}},
        {"width 0", program::gorv, {{"in.png", small_png(ihdr_data(0, 2, 8, 2), sound_stream)}}, 0, 6,
         {error_line("Input image failed consistency check")}, {}},
        {"width past PNG's limit", program::gorv,
         {{"in.png", small_png(ihdr_data(0x80000000u, 2, 8, 2), sound_stream)}}, 0, 5,
         {error_line("Input PNG file is incorrect format")}, {}},
        {"bad zlib header", program::gorv, {{"in.png", small_png(sound_ihdr, bad_header)}}, 0, 9,
         {error_line("Input PNG has invalid compression header")}, {}},
        {"stream cut before its end", program::gorv, {{"in.png", small_png(sound_ihdr, cut_stream)}}, 0, 10,
         {error_line("Incomplete IDAT on input")}, {}},
        {"invalid block type", program::gorv, {{"in.png", small_png(sound_ihdr, bad_blocks)}}, 0, 11,
         {error_line("Decompression failure")}, {}},
        // Image data that end soundly before the last row: a warning after
        // that of the sum, and the rows as filler.
        {"image data end before the last row", program::gorv,
         {{"in.png", small_png(sound_ihdr, zlib_compress(bytes(small_rows.begin(), small_rows.begin() + 7)))}}, 0, 0,
         {missing_rows}, {"in.tif"}},
        {"image data end in the first pass, with a wrong sum", program::gorv,
         {{"in.png", small_png(ihdr_data(2, 2, 8, 2, 1), wrong_sum(zlib_compress({0, 1, 2, 3})))}}, 0, 0,
         {"WARNING: Uncompressed image data failed sum check.", missing_rows}, {"in.tif"}},
        // Filler past 1 GiB ends the run before it is written: in the writer
        // for a non-interlaced image, in the assembly for an interlaced one.
        {"mostly missing image, TIFF", program::gorv, {{"in.png", mostly_missing_png(0)}}, 0, 10,
         {missing_rows, error_line("Incomplete IDAT on input")}, {}},
        {"mostly missing image, PPM", program::gorvppm, {{"in.png", mostly_missing_png(0)}}, 0, 10,
         {missing_rows, error_line("Incomplete IDAT on input")}, {}},
        // Once found by the fuzzer (behind a second IHDR): four million rows
        // of one pixel, nearly all filler, must not take a call per row.
        {"tall narrow interlaced image", program::gorv,
         {{"in.png", png_builder().ihdr(1, 1u << 22, 4, 0, 1).idat(zlib_compress({0, 0x70})).iend().file}}, 0, 0,
         {missing_rows}, {"in.tif"}},
        {"mostly missing interlaced image", program::gorv, {{"in.png", mostly_missing_png(1)}}, 0, 10,
         {missing_rows, error_line("Incomplete IDAT on input")},
         {"pngpass0.tmp", "pngpass1.tmp", "pngpass2.tmp", "pngpass3.tmp", "pngpass4.tmp", "pngpass5.tmp",
          "pngpass6.tmp"}},
    };
    for (const fault_case& c : cases) check_case(c);
}

// Files that cannot be created (a directory stands in their place) and a
// disk that fills while a work file or the output is written. Each ends with
// status 4; the work files written so far stay for the user to see, the
// output's never does (one in the way is refused before any work).
TEST(Hardening, MachineFaults)
{
    const bytes plain = noise_png(0), interlaced = noise_png(1);
    // The passes of such an image are merged into the image file, rather
    // than straight into the TIFF.
    const bytes interlaced_indexes = through_image_file_png(1);
    const bytes large_chunk = png_builder()
                                  .ihdr(1, 1, 8, 0)
                                  .chunk("prVt", bytes(20000, 'x'))  // travels on through "pngextra.tmp"
                                  .idat(zlib_compress({0, 0}))
                                  .iend()
                                  .file;
    bytes title = text_bytes("Title");
    title.push_back(0);  // the keyword's end
    title.push_back(0);  // compression method
    const bytes compressed_title = concat({title, zlib_compress(bytes(40000, 't'))});
    const bytes long_text =  // expanded into pngtext4.tmp
        png_builder().ihdr(1, 1, 8, 0).chunk("zTXt", compressed_title).idat(zlib_compress({0, 0})).iend().file;
    // The error names the file that failed and the system's reason.
    auto write_error = [](const std::string& file, const char* reason) {
        return std::vector<std::string>{error_line("Failure writing output file (" + file + ": " + reason + ")")};
    };
    const char* in_the_way = "Is a directory";
    const char* full = "File too large";  // what a file-size limit gives; a full disk says "No space left on device"
    const std::set<std::string> all_passes = {"pngpass0.tmp", "pngpass1.tmp", "pngpass2.tmp", "pngpass3.tmp",
                                              "pngpass4.tmp", "pngpass5.tmp", "pngpass6.tmp"};
    std::set<std::string> passes_and_data = all_passes;
    passes_and_data.insert("pngdata.tmp");

    const fault_case cases[] = {
        {"output cannot be created", program::gorv, {{"in.png", plain}, {"in.tif/keep", {}}}, 0, 4,
         write_error("in.tif", in_the_way), {}},
        {"pass file cannot be created", program::gorv, {{"in.png", interlaced}, {"pngpass0.tmp/keep", {}}}, 0, 4,
         write_error("pngpass0.tmp", in_the_way), {}},
        {"later pass file cannot be created", program::gorv, {{"in.png", interlaced}, {"pngpass5.tmp/keep", {}}},
         0, 4, write_error("pngpass5.tmp", in_the_way),
         {"pngpass0.tmp", "pngpass1.tmp", "pngpass2.tmp", "pngpass3.tmp", "pngpass4.tmp"}},
        {"image file cannot be created", program::gorv, {{"in.png", interlaced_indexes}, {"pngdata.tmp/keep", {}}}, 0, 4,
         write_error("pngdata.tmp", in_the_way), all_passes},
        {"extra chunk file cannot be created", program::gorv,
         {{"in.png", large_chunk}, {"pngextra.tmp/keep", {}}}, 0, 4, write_error("pngextra.tmp", in_the_way), {}},
        {"disk fills in a pass file", program::gorv, {{"in.png", interlaced}}, 2048, 4, write_error("pngpass5.tmp", full),
         all_passes},
        // A plain image's rows go straight into the output.
        {"disk fills while the rows come", program::gorv, {{"in.png", plain}}, 4096, 4, write_error("in.tif", full),
         {}},
        {"disk fills in the image file", program::gorv, {{"in.png", interlaced_indexes}}, index_samples - 1000, 4,
         write_error("pngdata.tmp", full), passes_and_data},
        {"disk fills as the passes are merged into the output", program::gorv, {{"in.png", interlaced}},
         noise_samples - 1000, 4, write_error("in.tif", full), all_passes},
        {"disk fills in the extra chunk file", program::gorv, {{"in.png", large_chunk}}, 16384, 4,
         write_error("pngextra.tmp", full), {"pngextra.tmp"}},
        {"disk fills in a text being expanded", program::gorv, {{"in.png", long_text}}, 16384, 4,
         write_error("pngtext4.tmp", full), {"pngtext4.tmp"}},
        {"disk fills in the TIFF", program::gorv, {{"in.png", plain}}, noise_samples + 16, 4,
         write_error("in.tif", full), {}},
        {"disk fills in the PPM", program::gorvppm, {{"in.png", plain}}, noise_samples + 4, 4,
         write_error("in.ppm", full), {}},
    };
    for (const fault_case& c : cases) check_case(c);

    // The limits above are tight: without them each image converts.
    for (const auto& [which, png] : {std::pair{program::gorv, plain}, std::pair{program::gorvppm, plain},
                                     std::pair{program::gorv, interlaced}, std::pair{program::gorv, large_chunk},
                                     std::pair{program::gorv, long_text}}) {
        run_result r = convert(which, png);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.files.size(), 2u);
    }
}

// Files the system refuses to a user: the working directory of a job started
// elsewhere (a cron job in /), the output's directory, a stale work file of
// another user in a shared directory with the sticky bit; and a device that
// is always full behind the output's name. Each error names the file and the
// reason, and nothing is written through the refused file.
TEST(Hardening, SystemRefusals)
{
    namespace fs = std::filesystem;
    const bytes plain = noise_png(0);
    const auto mode = [](const std::string& path, fs::perms perms) { fs::permissions(path, perms); };
    const fs::perms open_to_all = fs::perms::all;
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    struct refusal_case {
        const char* name;
        bool as_nobody;  // permissions count only for a user other than root
        std::map<std::string, bytes> files;
        std::string argument;
        std::function<void(const std::string&)> prepare;
        std::string error;
        std::set<std::string> files_left;  // besides the files written before the run
        std::map<std::string, std::string> links;
    } cases[] = {
        {"output directory not writable", true, {{"pics/in.png", plain}}, "pics/in.png",
         [&](const std::string& dir) { mode(dir, open_to_all); }, "Failure writing output file (pics/in.tif: Permission denied)",
         {}, {}},
        {"output not writable", true, {{"in.png", plain}, {"in.tif", text_bytes("kept")}}, "in.png",
         [&](const std::string& dir) {
             mode(dir, open_to_all);
             mode(dir + "/in.tif", readable);
         },
         "Failure writing output file (in.tif: Permission denied)", {}, {}},
        {"stale work file of another user", true, {{"in.png", noise_png(1)}, {"pngpass0.tmp", text_bytes("theirs")}},
         "in.png", [&](const std::string& dir) { mode(dir, open_to_all | fs::perms::sticky_bit); },
         "Failure writing output file (pngpass0.tmp: Operation not permitted)", {}, {}},
        {"output leads to a full device", false, {{"in.png", plain}}, "in.png",
         [](const std::string& dir) { fs::create_symlink("/dev/full", dir + "/in.tif"); },
         "Failure writing output file (in.tif: No space left on device)", {}, {{"in.tif", "/dev/full"}}},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_nobody && !running_as_root()) {
            std::printf("skipped \"%s\": needs root to run the program as another user\n", c.name);
            continue;
        }
        if (c.name == std::string("output leads to a full device") && !fs::exists("/dev/full")) continue;
        run_options options;
        options.prepare = c.prepare;
        options.as_nobody = c.as_nobody;
        run_result r = run_program(program::gorv, c.files, {c.argument}, options);
        EXPECT_EQ(r.exit_status, 4);
        EXPECT_EQ(r.stderr_lines, std::vector<std::string>{error_line(c.error)});
        std::set<std::string> left;
        for (const auto& [name, content] : r.files) {
            if (!c.files.count(name))
                left.insert(name);
            else
                EXPECT_EQ(content, c.files.at(name)) << name;
        }
        EXPECT_EQ(left, c.files_left);
        EXPECT_EQ(r.links, c.links);
    }
}

namespace {

// A byte of a wide test image: a pattern of period 256 along the row, moved
// on every row, which compresses to almost nothing.
uint8_t pattern_byte(uint64_t index, uint32_t y) { return uint8_t(index * 37 + y * 11); }

// A PNG whose every row (every pass row, when interlaced) is pixels of
// pattern bytes, Paeth-filtered, in one IDAT chunk. Interlaced images are
// of 8 or 16 bits, so that a pass row's bytes are its pixels' bytes.
// A palette image gets 16 entries and a tRNS making the first two
// transparent.
bytes wide_png(uint32_t width, uint32_t height, int bit_depth, int colour_type, int interlace, int channels)
{
    const uint32_t pixel = uint32_t(std::max(1, bit_depth / 8 * channels));
    struct pass {
        uint32_t row, column, row_step, column_step;
    };
    const std::vector<pass> passes = interlace ? std::vector<pass>{{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4},
                                                                   {0, 2, 4, 4}, {2, 0, 4, 2}, {0, 1, 2, 2},
                                                                   {1, 0, 2, 1}}
                                               : std::vector<pass>{{0, 0, 1, 1}};
    bytes data;
    for (const pass& p : passes) {
        std::vector<bytes> rows;
        for (uint32_t y = p.row; y < height; y += p.row_step) {
            bytes row;
            if (bit_depth < 8) {
                row.resize((uint64_t(width) * uint32_t(bit_depth) + 7) / 8);
                for (size_t i = 0; i < row.size(); i++) row[i] = pattern_byte(i, y);
            }
            for (uint32_t x = p.column; bit_depth >= 8 && x < width; x += p.column_step)
                for (uint32_t i = 0; i < pixel; i++) row.push_back(pattern_byte(uint64_t(x) * pixel + i, y));
            if (!row.empty()) rows.push_back(row);
        }
        if (rows.empty()) continue;
        const bytes filtered = filter_rows(rows, 4, int(pixel));
        data.insert(data.end(), filtered.begin(), filtered.end());
    }
    png_builder png;
    png.ihdr(width, height, bit_depth, colour_type, interlace);
    if (colour_type == 3) {
        bytes palette;
        for (uint32_t j = 0; j < 16; j++) palette.insert(palette.end(), {uint8_t(j * 16), uint8_t(255 - j), 7});
        png.chunk("PLTE", palette).chunk("tRNS", {0, 0});
    }
    return png.idat(zlib_compress(data, 9)).iend().file;
}

// Runs the program on "in.png" in the directory, which must succeed; where
// the peak memory can be measured (not under the sanitizers, whose shadow
// memory is the program's memory too), it stays under 4 MiB.
void run_within_memory_bound(program which, const std::string& directory)
{
    const char* const converter = which == program::gorv ? GORV_PROGRAM : GORVPPM_PROGRAM;
#ifdef GORV_RUN_MEASURED
    // Linux charges a child with the memory of the process it was forked
    // from, up to its exec: the small launcher starts the program.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(127);
        execl(GORV_RUN_MEASURED, GORV_RUN_MEASURED, "measured.txt", converter, "in.png", nullptr);
        _exit(127);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    int exit_status = -1;
    double seconds = 0;
    long peak_kib = 0;
    std::FILE* measured = std::fopen((directory + "/measured.txt").c_str(), "r");
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(std::fscanf(measured, "%d %lf %ld", &exit_status, &seconds, &peak_kib), 3);
    std::fclose(measured);
    EXPECT_EQ(exit_status, 0);
    EXPECT_LT(peak_kib, 4096) << "KiB";
#else
    const pid_t pid = start_program(which, directory, {"in.png"});
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    (void)converter;
#endif
}

}  // namespace

// A few kilobytes can declare rows of many megabytes: rows longer than a
// segment are built, assembled and written a segment at a time, so a run
// stays within the same few MiB of memory at any width.
TEST(Hardening, WideRowsKeepMemorySmall)
{
    struct wide_case {
        const char* name;
        program which;
        uint32_t width, height;
        int bit_depth, colour_type, interlace, channels;
    } cases[] = {
        {"RGB 8-bit, interlaced, rows of 1.8 MB", program::gorvppm, 600000, 9, 8, 2, 1, 3},
        {"grey 1-bit, rows of 12 million pixels", program::gorv, 12000000, 3, 1, 0, 0, 1},
        {"RGBA 16-bit, interlaced, rows of 2 MB", program::gorv, 250000, 3, 16, 6, 1, 4},
        // Written as RGBA: 8 MB a row.
        {"palette 4-bit with a tRNS, rows of 2 million pixels", program::gorv, 2000000, 3, 4, 3, 0, 1},
    };
    for (const wide_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes png = wide_png(c.width, c.height, c.bit_depth, c.colour_type, c.interlace, c.channels);
        scratch_directory dir;
        write_bytes(dir.path + "/in.png", png);
        run_within_memory_bound(c.which, dir.path);
        if (c.which == program::gorvppm) {
            // The raster is the pattern, row after row.
            const uint32_t pixel = 3;
            bytes expected = text_bytes("P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n");
            for (uint32_t y = 0; y < c.height; y++)
                for (uint64_t i = 0; i < uint64_t(c.width) * pixel; i++) expected.push_back(pattern_byte(i, y));
            EXPECT_TRUE(read_file(dir.path + "/in.ppm") == expected);
        } else {
            // Packed rows and the tags: more than the samples' bits.
            const uint64_t sample_bits = uint64_t(c.width) * c.height * uint32_t(c.channels) * uint32_t(c.bit_depth);
            EXPECT_GT(read_file(dir.path + "/in.tif").size(), sample_bits / 8);
        }
        EXPECT_TRUE(read_file(dir.path + "/pngdata.tmp").empty());
    }
}

// Metadata blocks of megabytes (an Exif block with a 6 MB MakerNote, a
// compressed XMP packet of 3 MB, an IPTC raw profile of 2 MB as 4 MB of
// hex) pass through their work files: memory stays as small as for a
// plain image, and every byte reaches the TIFF.
TEST(Hardening, LargeMetadataBlocksKeepMemorySmall)
{
    exif_builder b(false);
    std::string maker_note(6 << 20, 'm');
    for (size_t i = 0; i < maker_note.size(); i += 4096) maker_note[i] = char('a' + i / 4096 % 26);
    b.ascii(exif_builder::main, 271, "Acme").undefined(exif_builder::photo, 37500, maker_note);
    const bytes exif = b.build();
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + std::string(3 << 20, ' ') + "</x:xmpmeta>";
    // A caption record of 2 MiB, as hex in lines of 72 digits.
    bytes iptc = {0x1C, 2, 120, 0x80, 4, 0, 0x20, 0, 0};
    iptc.resize(2 << 20, 'c');
    std::string hex = "\niptc\n" + std::to_string(iptc.size()) + "\n";
    for (size_t i = 0; i < iptc.size(); i++) {
        hex += "0123456789abcdef"[iptc[i] >> 4];
        hex += "0123456789abcdef"[iptc[i] & 15];
        if (i % 36 == 35) hex += '\n';
    }
    const std::vector<bytes> rows = {{1, 2, 3}};
    const bytes png = png_builder()
                          .ihdr(1, 1, 8, 2)
                          .chunk("eXIf", exif)
                          .chunk("iTXt", concat({text_bytes("XML:com.adobe.xmp"), {0, 1, 0, 0, 0},
                                                 zlib_compress(text_bytes(xmp))}))
                          .chunk("zTXt", concat({text_bytes("Raw profile type iptc"), {0, 0}, zlib_compress(text_bytes(hex))}))
                          .idat(zlib_compress(filter_rows(rows, 0, 3)))
                          .iend()
                          .file;
    scratch_directory dir;
    write_bytes(dir.path + "/in.png", png);
    run_within_memory_bound(program::gorv, dir.path);
    const bytes tif = read_file(dir.path + "/in.tif");
    const std::string all(tif.begin(), tif.end());
    EXPECT_NE(all.find(maker_note), std::string::npos);
    EXPECT_NE(all.find(xmp), std::string::npos);
    EXPECT_NE(all.find(std::string(iptc.begin(), iptc.end())), std::string::npos);
    for (const char* name : {"pngexif.tmp", "pngxmp.tmp", "pngiptc.tmp", "pnghex.tmp"})
        EXPECT_FALSE(file_exists(dir.path + "/" + name)) << name;
}
