// Support for the writer tests. See writer_support.h.
#include "writer_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

void write_bytes(const std::string& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

bool file_exists(const std::string& path) { return fs::exists(path); }

// The names live as long as the program, like the reader's own copies.
static char data_name[] = "pngdata.tmp";
static char extra_name[] = "pngextra.tmp";

// Splits the PNG colour type into its bits: 1 palette, 2 colour, 4 alpha. Type 6 gives 3 + 1 = 4
// channels and type 4 gives 1 + 1 = 2; type 3 sets both is_palette and is_color but has 1 channel,
// the index. Everything else starts at zero, so the record names no text, profile or block until a
// setter below adds one. data_file is named here but not written.
image_info make_record(uint32_t width, uint32_t height, int bit_depth, int colour_type)
{
    image_info image;
    std::memset(&image, 0, sizeof image);
    image.width = width;
    image.height = height;
    image.bit_depth = bit_depth;
    image.is_palette = colour_type & 1;
    image.is_color = (colour_type >> 1) & 1;
    image.has_alpha = (colour_type >> 2) & 1;
    image.channels = (image.is_color && !image.is_palette ? 3 : 1) + image.has_alpha;
    image.data_file = data_name;
    return image;
}

// Only records the name and length; unlike the setters below, it leaves writing the file to the
// caller.
void set_extra_file(image_info* image, uint32_t length)
{
    image->extra_file = extra_name;
    image->extra_length = length;
}

static char text_names[5][16] = {"pngtext0.tmp", "pngtext1.tmp", "pngtext2.tmp", "pngtext3.tmp", "pngtext4.tmp"};
static char profile_name[] = "pngiccp.tmp";

void set_text(image_info* image, int slot, const std::string& text)
{
    // A zero byte inside the text would look like its terminator, so such a text is refused.
    if (slot < 0 || slot > 4 || text.find('\0') != std::string::npos) throw std::invalid_argument("set_text");
    bytes value(text.begin(), text.end());
    value.push_back(0);  // the terminator
    write_bytes(text_names[slot], value);
    image->text_file[slot] = text_names[slot];
    // The length counts the terminator: "abc" is recorded as 4.
    image->text_length[slot] = value.size();
}

void set_profile(image_info* image, const bytes& profile)
{
    write_bytes(profile_name, profile);
    image->profile_file = profile_name;
    // Unlike a text, a profile gets no terminator, so the length is exactly that of the bytes
    // given.
    image->profile_length = profile.size();
}

static char block_names[block_kinds][16] = {"pngxmp.tmp", "pngexif.tmp", "pngiptc.tmp"};

void set_block(image_info* image, int slot, const bytes& block)
{
    if (slot < 0 || slot >= block_kinds) throw std::invalid_argument("set_block");
    write_bytes(block_names[slot], block);
    image->block_file[slot] = block_names[slot];
    image->block_length[slot] = block.size();
}

// Least significant byte first: 34 12 reads as 0x1234.
uint32_t le16_at(const bytes& file, size_t at)
{
    if (at + 2 > file.size()) throw std::out_of_range("le16 past the end");
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8;
}

uint32_t le32_at(const bytes& file, size_t at)
{
    if (at + 4 > file.size()) throw std::out_of_range("le32 past the end");
    return le16_at(file, at) | le16_at(file, at + 2) << 16;
}

uint64_t le64_at(const bytes& file, size_t at)
{
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. The bounds checks are those of the two le32_at calls.
    return le32_at(file, at) | uint64_t(le32_at(file, at + 4)) << 32;
}

// Runs a shell command with its standard output and error sent to files.
struct command_result {
    // The shell's exit status, or -1 if it didn't exit normally.
    int status;
    std::string out;
    std::string err;
};

static std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

static command_result run_command(const std::string& command, const std::string& scratch)
{
    const std::string out = scratch + ".out", err = scratch + ".err";
    // The quotes let paths contain spaces, but a path must not contain a single quote itself.
    // system returns after the shell has finished, so both files are complete when slurp reads
    // them. A tool that isn't installed gives status 127, which the callers report as a complaint.
    const int raw = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    command_result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return result;
}

// libtiff's error output without its notes about the private tag and the
// Interoperability directory's pointer, which its Exif tags lack.
static std::string libtiff_complaints(const std::string& err)
{
    std::string kept;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Unknown field with tag 34865 (0x8831) encountered") != std::string::npos ||
            line.find("Unknown field with tag 40965 (0xa005) encountered") != std::string::npos)
            continue;
        kept += line + "\n";
    }
    return kept;
}

static bytes from_hex(const std::string& hex)
{
    bytes out;
    // Takes two digits at a time, so "4d2a" gives 0x4d and 0x2a; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Judges each file twice, with the libtiff tools one file at a time and then with one Python run
// over them all. A file is accepted only if both passes are clean; complaints from both gather in
// its reading. The readings come back in the order of the paths.
std::vector<tiff_reading> read_with_real_readers(const std::vector<std::string>& paths)
{
    std::vector<tiff_reading> readings(paths.size());
    if (paths.empty()) return readings;
    std::vector<std::string> absolute;
    for (const std::string& path : paths) absolute.push_back(fs::absolute(path).string());
    const std::string scratch = absolute[0] + ".reader";

    std::vector<bool> libtiff_clean(paths.size(), true);
    for (size_t i = 0; i < paths.size(); i++) {
        for (const char* tool : {"tiffinfo -D", "tiffdump"}) {
            command_result r = run_command(std::string(tool) + " '" + absolute[i] + "'", scratch);
            const std::string complaints = libtiff_complaints(r.err);
            if (r.status != 0 || !complaints.empty()) {
                readings[i].complaints += std::string(tool) + " (status " + std::to_string(r.status) +
                                          "): " + complaints;
                libtiff_clean[i] = false;
            }
        }
    }

    // One run of the Python readers for all files: its start-up dominates.
    std::string command = std::string("/usr/bin/python3 '") + GORV_SOURCE_DIR + "/tests/support/read_tiff.py'";
    // The script's arguments come in pairs: the file to read, then the .raw file from which its
    // pixels are collected below.
    for (const std::string& path : absolute) command += " '" + path + "' '" + path + ".raw'";
    command_result r = run_command(command, scratch);
    // One run serves all files, so a failure can't be pinned on one of them: each reading gets the
    // complaint, and the function returns before any pixels are loaded or accepted is set.
    if (r.status != 0 || !r.err.empty()) {
        for (tiff_reading& reading : readings)
            reading.complaints += "read_tiff.py (status " + std::to_string(r.status) + "): " + r.err;
        return readings;
    }
    std::istringstream lines(r.out);
    std::string line;
    tiff_reading* reading = nullptr;
    // Starts as false, so a file for which the script prints no "file" line is not accepted.
    std::vector<bool> python_clean(paths.size(), false);
    size_t index = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        // A "file" line opens the next reading, matched to the paths by order alone; the lines
        // after it belong to that reading. Lines before the first one, or under a surplus one, are
        // skipped.
        if (kind == "file") {
            reading = index < readings.size() ? &readings[index] : nullptr;
            if (reading != nullptr) python_clean[index] = true;
            index++;
        } else if (reading == nullptr) {
            continue;
        } else if (kind == "tag") {
            tiff_tag tag;
            words >> tag.code >> tag.type >> tag.count;
            // TIFF types 2 (ASCII) and 7 (UNDEFINED) arrive as one hex string, other types as
            // decimal numbers: "tag 256 3 1 640" gives code 256, type 3, count 1 and numbers
            // {640}.
            if (tag.type == 2 || tag.type == 7) {
                std::string hex;
                words >> hex;
                tag.data = from_hex(hex);
            } else {
                uint64_t number;
                while (words >> number) tag.numbers.push_back(number);
            }
            reading->tags.push_back(tag);
        } else if (kind == "version") {
            words >> reading->version;
        } else if (kind == "image") {
            words >> reading->height >> reading->width >> reading->samples;
        } else if (kind == "complaint") {
            // 10 is the length of "complaint " with its space, so the message keeps its own
            // spacing. index has already moved on to the next file, hence index - 1 below.
            reading->complaints += "read_tiff.py: " + line.substr(10) + "\n";
            python_clean[index - 1] = false;
        }
    }
    for (size_t i = 0; i < paths.size(); i++) {
        const std::string raw = absolute[i] + ".raw";
        const std::string pixels = slurp(raw);
        readings[i].pixels.assign(pixels.begin(), pixels.end());
        std::remove(raw.c_str());
        readings[i].accepted = libtiff_clean[i] && python_clean[i];
    }
    return readings;
}

tiff_reading read_with_real_readers(const std::string& path)
{
    return read_with_real_readers(std::vector<std::string>{path})[0];
}

// Has two more programs decode the file to raw samples, most significant byte first. If one fails,
// its pixels stay empty and complaints says why, while the other is still tried.
alpha_reading read_with_vips_and_imagemagick(const std::string& path, int channels, int bit_depth)
{
    alpha_reading reading;
    const std::string absolute = fs::absolute(path).string();
    const std::string raw = absolute + ".alpha.raw";
    command_result r = run_command("vips rawsave '" + absolute + "' '" + raw + "'", raw);
    if (r.status == 0) {
        const std::string pixels = slurp(raw);
        reading.vips.assign(pixels.begin(), pixels.end());
        // vips writes 16-bit samples in the host's order, little-endian here.
        if (bit_depth == 16)
            for (size_t i = 0; i + 1 < reading.vips.size(); i += 2) std::swap(reading.vips[i], reading.vips[i + 1]);
    } else {
        reading.complaints += "vips (status " + std::to_string(r.status) + "): " + r.err;
    }
    // ImageMagick writes to the same name next, so vips's pixels must not be left there to be
    // taken for its output.
    std::remove(raw.c_str());

    const std::string format = channels == 2 ? "GRAYA" : "RGBA";
    r = run_command("convert '" + absolute + "' -depth " + std::to_string(bit_depth) + " -endian MSB " + format +
                        ":'" + raw + "'",
                    raw);
    if (r.status == 0 && r.err.empty()) {
        const std::string pixels = slurp(raw);
        reading.imagemagick.assign(pixels.begin(), pixels.end());
    } else {
        reading.complaints += "ImageMagick (status " + std::to_string(r.status) + "): " + r.err;
    }
    std::remove(raw.c_str());
    return reading;
}

// Returns the first tag with the code, or null. The pointer leads into reading.tags, so it is
// valid only while the reading lives and its tags don't change.
const tiff_tag* find_tag(const tiff_reading& reading, uint32_t code)
{
    for (const tiff_tag& tag : reading.tags)
        if (tag.code == code) return &tag;
    return nullptr;
}

// Turns palette rows into the colours they stand for: each index becomes red, green and blue of 16
// bits, most significant byte first, and any samples after the index are copied as they are. Rows
// of other images come back unchanged.
bytes displayed_pixels(const image_info& image, const bytes& rows)
{
    if (!image.is_palette) return rows;
    const uint32_t sample_bytes = image.bit_depth == 16 ? 2 : 1;
    const uint32_t pixel_bytes = uint32_t(image.channels) * sample_bytes;
    const uint32_t entries = 1u << image.bit_depth;
    bytes out;
    for (size_t at = 0; at + pixel_bytes <= rows.size(); at += pixel_bytes) {
        // Below 8 bits the rows hold the index widened to 0..255, and this undoes it exactly: at
        // depth 4, index 5 is stored as 5 * 255 / 15 = 85, and 85 * 15 / 255 = 5.
        uint32_t index = rows[at];
        if (image.bit_depth == 16)
            index = index << 8 | rows[at + 1];
        else if (image.bit_depth < 8)
            index = index * (entries - 1) / 255;
        for (int c = 0; c < 3; c++) {
            // An index at or past palette_count comes out as black. Multiplying by 257 repeats the
            // byte, so 0x80 becomes 0x8080 and 255 becomes 65535.
            const bool mapped = index < entries && int32_t(index) < image.palette_count;
            const uint32_t value = mapped ? image.palette[index][c] * 257u : 0;
            out.push_back(uint8_t(value >> 8));
            out.push_back(uint8_t(value));
        }
        out.insert(out.end(), rows.begin() + long(at + sample_bytes), rows.begin() + long(at + pixel_bytes));
    }
    return out;
}
