// Many files converted at once by GNU parallel, the way a batch is run: in
// one shared working directory, and with a working directory per job slot.
// Either way every output must be the file that a run on its own writes,
// and every job must end with the status that run ends with. Runs sharing a
// directory share its work files, so this catches conversions that overwrite
// each other's decoded rows or texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

// Rows of ramps with a little noise, so that the streams compress as photos
// do and every filter has work to do.
std::vector<bytes> pattern_rows(uint32_t pixels, uint32_t count, int depth, int colour_type, uint32_t seed)
{
    std::vector<bytes> rows;
    uint32_t state = 2463534242u ^ (seed * 2654435761u);
    for (uint32_t y = 0; y < count; y++) {
        bytes row(row_bytes(pixels, depth, colour_type));
        for (size_t i = 0; i < row.size(); i++) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            row[i] = uint8_t(i * 3 + y * 5 + (state & 7));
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

struct batch_file {
    std::string name;
    bytes png;
};

// A mixed batch: every colour type and depth, plain and interlaced, sizes
// from a hundred to a thousand pixels a side, and around the image data the chunks that
// travel into the TIFF: texts (plain, compressed and international, with
// known keywords and others) before and after it, private chunks,
// resolution, gamma and time. Some names carry two dots, one a space.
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
        // One file in four is large, so that a job lasts well beyond the
        // interval at which parallel starts the next (tens of milliseconds):
        // runs overlap, and the smaller jobs start while it runs.
        const bool large = i % 4 == 0;
        const uint32_t width = (large ? 1000 : 160) + uint32_t(i * 37) % 240;
        const uint32_t height = (large ? 800 : 120) + uint32_t(i * 53) % 200;
        const bytes stream = zlib_compress(image_data(width, height, kind.depth, kind.colour_type, interlace,
                                                      i % 5, uint32_t(i)), 1, 15);
        png_builder png;
        png.ihdr(width, height, kind.depth, kind.colour_type, interlace);
        png.chunk("tEXt", text_chunk("Title", "batch picture " + std::to_string(i)));
        switch (i % 4) {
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

struct expected_run {
    int exit_status;
    bytes output;
};

// Each file converted on its own, by each program, in a directory of its own.
std::map<std::string, expected_run> one_at_a_time(const std::vector<batch_file>& batch)
{
    std::map<std::string, expected_run> expected;
    for (int p = 0; p < 2; p++) {
        for (const batch_file& file : batch) {
            run_result r = run_program(p == 0 ? program::gorv : program::gorvppm, {{file.name, file.png}}, {file.name});
            const std::string output = output_name(file.name, p);
            EXPECT_TRUE(r.files.count(output)) << output << " not written on its own";
            expected[output] = {r.exit_status, r.files[output]};
        }
    }
    return expected;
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

// Job sequence number -> exit value, from a joblog of parallel: a header
// line, then Seq Host Starttime JobRuntime Send Receive Exitval Signal
// Command, separated by tabs. A job killed by a signal counts as -1.
std::map<int, int> job_statuses(const std::string& joblog)
{
    std::map<int, int> statuses;
    std::ifstream in(joblog);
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
std::map<std::string, bytes> outputs_under(const fs::path& directory)
{
    std::map<std::string, bytes> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".tif" || extension == ".ppm"))
            found[fs::relative(entry.path(), directory).string()] = read_file(entry.path().string());
    }
    return found;
}

// Writes the batch into a fresh directory "pngs" of the scratch directory,
// runs `parallel -j 4 <job> ::: gorv gorvppm ::: <the PNG files>` there ({1}
// the program, {2} the PNG file) and checks each output and exit status against
// the runs on their own.
void run_batch(const std::vector<batch_file>& batch, const std::map<std::string, expected_run>& expected,
               const std::string& job)
{
    scratch_directory scratch;
    fs::create_directory("pngs");
    std::vector<std::string> names;
    for (const batch_file& file : batch) {
        std::ofstream out("pngs/" + file.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.png.data()), std::streamsize(file.png.size()));
        names.push_back(file.name);
    }
    // The names in the batch's order rather than the shell's *.png, whose
    // order depends on the locale: the joblog numbers jobs by it.
    std::string command = "cd pngs && parallel -j 4 --joblog ../joblog " + shell_quote(job) + " ::: " +
                          shell_quote(programs[0]) + " " + shell_quote(programs[1]) + " :::";
    for (const std::string& name : names) command += " " + shell_quote(name);
    command += " >../parallel.out 2>&1";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) != 127 && WEXITSTATUS(raw) != 255)
        << "parallel did not run (tests/run-all.sh installs it): " << command << "\n"
        << std::string(reinterpret_cast<const char*>(read_file("parallel.out").data()), read_file("parallel.out").size());

    // Jobs are numbered in the order of their arguments: gorv over every
    // file, then gorvppm over every file.
    const std::map<int, int> statuses = job_statuses("joblog");
    ASSERT_EQ(statuses.size(), 2 * names.size()) << "jobs in the joblog";
    std::map<std::string, bytes> wanted;
    for (int p = 0; p < 2; p++) {
        for (size_t f = 0; f < names.size(); f++) {
            const std::string output = output_name(names[f], p);
            const expected_run& alone = expected.at(output);
            wanted[output] = alone.output;
            const int sequence = int(p * names.size() + f + 1);
            EXPECT_EQ(statuses.at(sequence), alone.exit_status) << output;
        }
    }
    // Outputs beside their inputs, each as written alone, and none elsewhere.
    const std::map<std::string, bytes> found = outputs_under("pngs");
    std::string differing;
    for (const auto& [output, content] : wanted) {
        auto at = found.find(output);
        if (at == found.end())
            differing += " " + output + " (missing)";
        else if (at->second != content)
            differing += " " + output;
    }
    for (const auto& entry : found)
        if (!wanted.count(entry.first)) differing += " " + entry.first + " (unexpected)";
    EXPECT_EQ(differing, "") << "outputs that differ from a conversion on its own";
}

struct batch_fixture {
    std::vector<batch_file> files;
    std::map<std::string, expected_run> expected;  // output name -> run on its own
};

// Made once per test process: the files, and every run on its own.
const batch_fixture& fixture()
{
    static const batch_fixture made = [] {
        batch_fixture f;
        f.files = mixed_batch();
        f.expected = one_at_a_time(f.files);
        return f;
    }();
    return made;
}

// The batch is what it claims: over 50 files, each made into a TIFF, the
// colour ones into a PPM as well and the others refused by gorvppm, so that
// matching outputs mean converted pictures rather than matching failures.
void check_mix(const batch_fixture& f)
{
    ASSERT_GE(f.files.size(), 50u);
    size_t tiffs = 0, ppms = 0, refused = 0;
    for (const auto& [output, run] : f.expected) {
        if (run.exit_status == 0) (output.ends_with(".tif") ? tiffs : ppms)++;
        if (run.exit_status == 5 && output.ends_with(".ppm")) refused++;
    }
    EXPECT_EQ(tiffs, f.files.size());
    EXPECT_GT(ppms, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(ppms + refused, f.files.size());
}

// Runs sharing a working directory wait for each other; nothing of one run
// reaches another's output.
TEST(Batch, SharedWorkingDirectory)
{
    check_mix(fixture());
    // Not "{1} {2}": parallel leaves the arguments of a command that starts
    // with a replacement string unquoted.
    run_batch(fixture().files, fixture().expected, "exec {1} {2}");
}

// A working directory per job slot: runs go side by side, the work files
// stay apart, and outputs land beside their inputs.
TEST(Batch, WorkingDirectoryPerJobSlot)
{
    check_mix(fixture());
    run_batch(fixture().files, fixture().expected, "mkdir -p gorv-work/{%} && cd gorv-work/{%} && {1} ../../{2}");
}

}  // namespace
