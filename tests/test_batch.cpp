// Many files converted at once by GNU parallel, the way a batch is run: in
// one shared working directory, and with a working directory per job slot.
// Either way every output must be the file that a run on its own writes,
// and every job must end with the status that run ends with. Runs sharing a
// directory share its work files, so this catches conversions that overwrite
// each other's decoded rows or texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

const char* const programs[] = {GORV_PROGRAM, GORVPPM_PROGRAM};

int channels_of(int colour_type)
{
    switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

size_t row_bytes(uint32_t pixels, int depth, int colour_type)
{
    return (size_t(pixels) * channels_of(colour_type) * depth + 7) / 8;
}

// Rows of ramps with a bit of noise, so that every filter has work to do and
// the streams still compress well (the batch's files stay small on disk).
std::vector<bytes> pattern_rows(uint32_t pixels, uint32_t count, int depth, int colour_type, uint32_t seed)
{
    std::vector<bytes> rows;
    uint32_t state = 2463534242u ^ (seed * 2654435761u);
    for (uint32_t y = 0; y < count; y++) {
        bytes row(row_bytes(pixels, depth, colour_type));
        for (size_t i = 0; i < row.size(); i++) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            row[i] = uint8_t(i * 3 + y * 5 + (state & 1));
        }
        rows.push_back(row);
    }
    return rows;
}

// The filtered image data: the whole image, or each Adam7 pass in turn.
bytes image_data(uint32_t width, uint32_t height, int depth, int colour_type, int interlace, int filter,
                 uint32_t seed)
{
    const int bpp = (channels_of(colour_type) * depth + 7) / 8;
    if (interlace == 0) return filter_rows(pattern_rows(width, height, depth, colour_type, seed), filter, bpp);
    static const uint32_t start_x[7] = {0, 4, 0, 2, 0, 1, 0}, step_x[7] = {8, 8, 4, 4, 2, 2, 1};
    static const uint32_t start_y[7] = {0, 0, 4, 0, 2, 0, 1}, step_y[7] = {8, 8, 8, 4, 4, 2, 2};
    bytes data;
    for (int p = 0; p < 7; p++) {
        const uint32_t pixels = width > start_x[p] ? (width - start_x[p] + step_x[p] - 1) / step_x[p] : 0;
        const uint32_t rows = height > start_y[p] ? (height - start_y[p] + step_y[p] - 1) / step_y[p] : 0;
        if (pixels == 0 || rows == 0) continue;
        const bytes pass = filter_rows(pattern_rows(pixels, rows, depth, colour_type, seed + p), filter, bpp);
        data.insert(data.end(), pass.begin(), pass.end());
    }
    return data;
}

bytes text_chunk(const std::string& keyword, const std::string& text)
{
    return concat({text_bytes(keyword), {0}, text_bytes(text)});
}

bytes compressed_text_chunk(const std::string& keyword, const std::string& text)
{
    return concat({text_bytes(keyword), {0, 0}, zlib_compress(text_bytes(text))});
}

bytes international_text_chunk(const std::string& keyword, const std::string& text)
{
    // Not compressed, no language tag, no translated keyword.
    return concat({text_bytes(keyword), {0, 0, 0, 0, 0}, text_bytes(text)});
}

// A large image takes a conversion about a tenth of a second of processor
// time (12 MiB of 8-bit RGB: 0.11 s), more than parallel spends starting a
// job (40 to 70 ms), so that runs overlap and smaller jobs start while a
// large one is decoding, even on an idle machine. Built with the sanitizers,
// the programs take five times as long (and this test far longer to make
// and compare its files), so a quarter of the size lasts as long.
#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t large_image_bytes = uint64_t(3) << 20;
#else
constexpr uint64_t large_image_bytes = uint64_t(12) << 20;
#endif
static_assert(large_image_bytes * 8 < uint64_t(1) << 32, "pixels of a 1-bit image fit 32 bits");

struct batch_file {
    std::string name;
    bytes png;
};

// A mixed batch: every colour type and depth, plain and interlaced, small
// and large, and around the image data the chunks that travel into the
// TIFF: texts (plain, compressed and international, with known keywords and
// others) before and after it, private chunks, resolution, gamma and time.
// Some names carry two dots, one a space.
std::vector<batch_file> mixed_batch()
{
    const struct {
        int colour_type, depth;
    } kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const int kind_count = int(std::size(kinds));
    std::vector<batch_file> batch;
    for (int i = 0; i < 4 * kind_count; i++) {
        const auto& kind = kinds[i % kind_count];
        const int interlace = (i / kind_count) % 2;
        // One file in four decodes to about large_image_bytes, whatever its
        // depth, and the rest to a few hundred pixels a side.
        uint32_t width = 160 + uint32_t(i * 37) % 240, height = 120 + uint32_t(i * 53) % 200;
        if (i % 4 == 0) {
            const uint64_t pixels = large_image_bytes * 8 / uint64_t(channels_of(kind.colour_type) * kind.depth);
            width = uint32_t(std::sqrt(double(pixels) * 4 / 3)) + uint32_t(i * 7) % 64;  // about 4:3
            height = uint32_t(pixels / width);
        }
        const bytes stream = zlib_compress(image_data(width, height, kind.depth, kind.colour_type, interlace,
                                                      i % 5, uint32_t(i)), 1, 15);
        png_builder png;
        png.ihdr(width, height, kind.depth, kind.colour_type, interlace);
        png.chunk("tEXt", text_chunk("Title", "batch picture " + std::to_string(i)));
        switch ((i / 4) % 4) {  // every kind of chunk on large files too
        case 0:
            png.chunk("prVt", text_bytes("private, safe to copy"))
                .chunk("pHYs", concat({be32(2835 + uint32_t(i)), be32(2835), {1}}));  // x, y per metre, metre
            break;
        case 1:
            png.chunk("gAMA", be32(45455))  // gamma x 100000
                .chunk("zTXt", compressed_text_chunk("Comment", std::string(200, 'c')));
            break;
        case 2:
            png.chunk("iTXt", international_text_chunk("Author", "A. Person"))
                .chunk("tIME", concat({be16(2024), {5}, {17}, {9}, {30}, {uint8_t(i % 60)}}));
            break;
        default:
            png.chunk("zTXt", compressed_text_chunk("Copyright", "(c) batch " + std::to_string(i)));
            break;
        }
        if (kind.colour_type == 3) {
            const int entries = kind.depth < 8 ? 1 << kind.depth : 256;  // every index has an entry
            bytes palette;
            for (int e = 0; e < entries; e++)
                palette.insert(palette.end(), {uint8_t(e * 37 + i), uint8_t(e * 101), uint8_t(255 - e)});
            png.chunk("PLTE", palette);
            if (i % 2) png.chunk("tRNS", bytes{0, 128, 255});  // alpha of entries 0 to 2
        }
        png.idat(stream, stream.size() / 3 + 1);
        switch (i % 3) {
        case 0: png.chunk("tEXt", text_chunk("Software", "late text " + std::to_string(i))); break;
        case 1: png.chunk("zTXt", compressed_text_chunk("Source", "late compressed text")); break;
        default:
            png.chunk("iTXt", international_text_chunk("Comment", "late international text"))
                .chunk("ruSt", text_bytes("late private chunk"));
            break;
        }
        png.iend();
        std::string name = "img-" + std::to_string(i);
        if (i % 10 == 3) name += ".v2";
        if (i == 7) name = "holiday snap";
        batch.push_back({name + ".png", png.file});
    }
    return batch;
}

const char* extension_of(int program_index) { return program_index == 0 ? ".tif" : ".ppm"; }

std::string output_name(const std::string& input, int program_index)
{
    return input.substr(0, input.size() - 4) + extension_of(program_index);
}

std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// Made once per test process.
const std::vector<batch_file>& the_batch()
{
    static const std::vector<batch_file> batch = mixed_batch();
    return batch;
}

std::vector<std::string> names_of(const std::vector<batch_file>& batch)
{
    std::vector<std::string> names;
    for (const batch_file& file : batch) names.push_back(file.name);
    return names;
}

void write_batch(const std::vector<batch_file>& batch, const std::string& directory)
{
    fs::create_directory(directory);
    for (const batch_file& file : batch) {
        std::ofstream out(directory + "/" + file.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.png.data()), std::streamsize(file.png.size()));
    }
}

std::string text_of(const std::string& path)
{
    const bytes content = read_file(path);
    return std::string(content.begin(), content.end());
}

// Output name -> exit status of every file converted on its own, one after
// another, by gorv and then by gorvppm, in the directory "alone".
std::map<std::string, int> one_at_a_time(const std::vector<std::string>& names)
{
    std::string files;
    for (const std::string& name : names) files += " " + shell_quote(name);
    const std::string command = "cd alone && for program in " + shell_quote(programs[0]) + " " +
                                shell_quote(programs[1]) + "; do for f in" + files +
                                "; do \"$program\" \"$f\" >/dev/null 2>&1; echo $?; done; done >../alone.status";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;
    std::map<std::string, int> statuses;
    std::istringstream lines(text_of("alone.status"));
    for (int p = 0; p < 2; p++) {
        for (const std::string& name : names) {
            int status = -1;
            lines >> status;
            statuses[output_name(name, p)] = status;
        }
    }
    return statuses;
}

// The batch is what it claims: over 50 files, each made into a TIFF, the
// colour ones into a PPM as well and the others refused by gorvppm, so that
// matching outputs mean converted pictures rather than matching failures.
void check_mix(const std::map<std::string, int>& statuses, size_t files)
{
    EXPECT_GE(files, 50u);
    size_t tiffs = 0, ppms = 0, refused = 0;
    for (const auto& [output, status] : statuses) {
        if (status == 0) (output.ends_with(".tif") ? tiffs : ppms)++;
        if (status == 5 && output.ends_with(".ppm")) refused++;
    }
    EXPECT_EQ(tiffs, files);
    EXPECT_GT(ppms, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(ppms + refused, files);
}

// Whether two files hold the same bytes, read in blocks: the outputs come
// to hundreds of megabytes.
bool same_content(const std::string& a, const std::string& b)
{
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> block_a(1 << 16), block_b(1 << 16);
    while (in_a && in_b) {
        in_a.read(block_a.data(), std::streamsize(block_a.size()));
        in_b.read(block_b.data(), std::streamsize(block_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
            return false;
    }
    return in_a.eof() && in_b.eof();
}

// Job sequence number -> exit value, from a joblog of parallel: a header
// line, then Seq Host Starttime JobRuntime Send Receive Exitval Signal
// Command, separated by tabs. A job killed by a signal counts as -1.
std::map<int, int> job_statuses(const std::string& joblog)
{
    std::map<int, int> statuses;
    std::istringstream in(text_of(joblog));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        std::string field;
        while (std::getline(columns, field, '\t')) fields.push_back(field);
        if (fields.size() < 9) continue;
        statuses[std::stoi(fields[0])] = fields[7] == "0" ? std::stoi(fields[6]) : -1;
    }
    return statuses;
}

// Every output file under the directory, by its path relative to it.
std::vector<std::string> outputs_under(const fs::path& directory)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".tif" || extension == ".ppm"))
            found.push_back(fs::relative(entry.path(), directory).string());
    }
    return found;
}

// In a scratch directory: the batch converted one file at a time in
// "alone", then by `parallel -j 4 <job> ::: gorv gorvppm ::: <the PNG
// files>` in "pngs" ({1} the program, {2} the PNG file); every job's status
// and output must match the file's run on its own. own_directories: the job
// runs each conversion in a working directory of its own.
void run_batch(const std::string& job, bool own_directories)
{
    scratch_directory scratch;
    const std::vector<batch_file>& batch = the_batch();
    const std::vector<std::string> names = names_of(batch);
    write_batch(batch, "alone");
    write_batch(batch, "pngs");
    const std::map<std::string, int> alone = one_at_a_time(names);
    check_mix(alone, names.size());

    // The names in the batch's order rather than the shell's *.png, whose
    // order depends on the locale: the joblog numbers jobs by it.
    std::string command = "cd pngs && parallel -j 4 --joblog ../joblog " + shell_quote(job) + " ::: " +
                          shell_quote(programs[0]) + " " + shell_quote(programs[1]) + " :::";
    for (const std::string& name : names) command += " " + shell_quote(name);
    command += " >../parallel.out 2>&1";
    const int raw = std::system(command.c_str());
    // parallel exits with the number of jobs that failed (gorvppm refuses
    // some), 127 when the shell finds no parallel, 255 on its own errors.
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) != 127 && WEXITSTATUS(raw) != 255)
        << "parallel did not run (tests/run-all.sh installs it): " << command << "\n"
        << text_of("parallel.out");

    // Jobs are numbered in the order of their arguments: gorv over every
    // file, then gorvppm over every file.
    const std::map<int, int> statuses = job_statuses("joblog");
    ASSERT_EQ(statuses.size(), 2 * names.size()) << "jobs in the joblog";
    std::string differing;
    for (int p = 0; p < 2; p++) {
        for (size_t f = 0; f < names.size(); f++) {
            const std::string output = output_name(names[f], p);
            const int sequence = int(p * names.size() + f + 1);
            EXPECT_EQ(statuses.at(sequence), alone.at(output)) << output;
            // A refused conversion leaves no output, alone or in the batch.
            if (fs::exists("pngs/" + output) != fs::exists("alone/" + output))
                differing += " " + output + (fs::exists("pngs/" + output) ? " (unexpected)" : " (missing)");
            else if (!fs::exists("pngs/" + output))
                continue;
            else if (!same_content("pngs/" + output, "alone/" + output))
                differing += " " + output;
        }
    }
    // Outputs only beside their inputs.
    for (const std::string& output : outputs_under("pngs"))
        if (!alone.count(output)) differing += " " + output + " (unexpected)";
    EXPECT_EQ(differing, "") << "outputs that differ from a conversion on its own";

    // No work file is left behind in the inputs' directory, where they were
    // made, nor in a job's own directory.
    for (const auto& entry : fs::recursive_directory_iterator("pngs")) {
        const std::string name = entry.path().filename().string();
        const bool beside = entry.path().parent_path() == fs::path("pngs");
        if (entry.is_regular_file() &&
            (!beside || (!alone.count(name) && !std::count(names.begin(), names.end(), name))))
            ADD_FAILURE() << "work file left: " << entry.path();
    }
    if (own_directories) {
        EXPECT_TRUE(fs::is_directory("pngs/gorv-work")) << "the jobs ran in their own directories";
    }
}

// Runs sharing a working directory wait for each other; nothing of one run
// reaches another's output.
TEST(Batch, SharedWorkingDirectory)
{
    // Not "{1} {2}": parallel leaves the arguments of a command that starts
    // with a replacement string unquoted.
    run_batch("exec {1} {2}", false);
}

// A working directory per job slot: the work files go beside the outputs
// all the same (the jobs take turns there), outputs land beside their
// inputs, and nothing is left in the job slots' directories or beside the
// inputs.
TEST(Batch, WorkingDirectoryPerJobSlot)
{
    run_batch("mkdir -p gorv-work/{%} && cd gorv-work/{%} && {1} ../../{2}", true);
}

}  // namespace
