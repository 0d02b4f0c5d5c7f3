// read_png run in a scratch directory, with what it leaves behind: the
// status and diagnostics, the record's counts, the texts and the profile in
// the work files it names, and every file in the working directory (the
// work files have fixed names there).
//
// Header-only, like reader_harness.h, whose helpers it uses.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "reader_harness.h"
#include "run_program.h"

struct read_result {
    int status = -1;
    std::vector<std::string> stderr_lines;
    image_info image{};                     // the record; its string references are cleared
    std::optional<std::string> text[5];     // the texts in the five slots' work files, without terminator
    std::optional<bytes> profile;           // the contents of the profile's work file
    std::optional<std::string> data_file;   // the names the record gave
    std::optional<std::string> extra_file;
    std::map<std::string, bytes> files;     // the working directory afterwards

    bytes file(const std::string& name) const { return files.count(name) ? files.at(name) : bytes{}; }
    std::set<std::string> names() const
    {
        std::set<std::string> all;
        for (const auto& entry : files) all.insert(entry.first);
        return all;
    }
};

// Runs read_png on png in a fresh working directory that holds files_before.
// The strings that the record and the pass-file registry keep for the rest of
// a program's run are copied out and released, since one test process runs
// the reader many times.
inline read_result read_in_scratch(const bytes& png, const std::map<std::string, bytes>& files_before = {})
{
    scratch_directory dir;
    for (const auto& [name, content] : files_before) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("fopen");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    read_result result;
    read_outcome outcome = read_png_bytes(png, result.image);
    result.status = outcome.status;
    result.stderr_lines = outcome.stderr_lines;
    image_info& image = result.image;
    std::optional<std::string> text_files[5], profile_file;
    for (int slot = 0; slot < 5; slot++)
        if (image.text_file[slot] != nullptr) text_files[slot] = image.text_file[slot];
    if (image.profile_file != nullptr) profile_file = image.profile_file;
    if (image.data_file != nullptr) result.data_file = image.data_file;
    if (image.extra_file != nullptr) result.extra_file = image.extra_file;
    // Streams still open reach their files, as at the end of a program.
    release_reader(&image);
    for (const auto& entry : std::filesystem::directory_iterator("."))
        result.files[entry.path().filename().string()] = read_file(entry.path().string());
    // A work file the record names holds exactly the bytes it counts; a
    // text's ends with its terminator.
    for (int slot = 0; slot < 5; slot++) {
        if (!text_files[slot]) continue;
        const bytes content = result.file(*text_files[slot]);
        EXPECT_EQ(content.size(), image.text_length[slot]) << *text_files[slot];
        if (content.empty() || content.back() != 0) {
            ADD_FAILURE() << *text_files[slot] << " lacks its terminator";
            continue;
        }
        result.text[slot] = std::string(content.begin(), content.end() - 1);
    }
    if (profile_file) {
        result.profile = result.file(*profile_file);
        EXPECT_EQ(result.profile->size(), image.profile_length) << *profile_file;
    }
    return result;
}
