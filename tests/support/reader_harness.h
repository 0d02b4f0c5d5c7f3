// In-process access to the PNG reader for tests: a PNG held in an anonymous
// file, read_png or one chunk decoder run on it with standard error
// captured, and the message texts the diagnostics must print. The reader's
// work files have fixed names: tests run it in a scratch_directory.
//
// Header-only: the functions call the reader's own operations, which every
// test program links.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunkio.h"
#include "gorv.h"
#include "png_builder.h"
#include "reader.h"
#include "scratch_directory.h"

// The 25 message texts, written out here independently of the program's table.
inline const char* const expected_message[25] = {
    "Assertion failure or internal error",
    "Usage: gorv filename[.png]",
    "Could not allocate memory",
    "Failure reading input file",
    "Failure writing output file",
    "Input PNG file is incorrect format",
    "Input image failed consistency check",
    "Incompatible byte order",
    "No image data found",
    "Input PNG has invalid compression header",
    "Incomplete IDAT on input",
    "Decompression failure",
    "Input PNG file failed CRC check",
    "Uncompressed image data failed sum check",
    "Invalid (but recoverable) PNG file",
    "Extra bytes in PNG file ignored",
    "Palette appears in grayscale image",
    "Gamma value appears after palette",
    "Transparency chunk appears before palette",
    "No palette found for palette-based image",
    "More than one palette present",
    "More than one transparency chunk present",
    "Unknown prediction filter in input PNG",
    "Unknown value in PNG chunk",
    "Image data end before the last row",
};

// The lines that warnings with these codes print, in order.
inline std::vector<std::string> warning_lines(const std::vector<int>& codes)
{
    std::vector<std::string> lines;
    for (int code : codes) lines.push_back(std::string("WARNING: ") + expected_message[code] + ".");
    return lines;
}

inline std::vector<std::string> split_text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// An anonymous file holding the bytes, positioned at its start.
inline std::FILE* stream_of(const bytes& content)
{
    std::FILE* stream = std::tmpfile();
    if (stream == nullptr) throw std::runtime_error("tmpfile");
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), stream) != content.size())
        throw std::runtime_error("fwrite");
    std::rewind(stream);
    return stream;
}

// One chunk as it stands in a file: length, type letters, data, CRC (plus
// crc_delta, so any non-zero value makes it wrong).
inline bytes chunk_bytes(const std::string& type, const bytes& data, uint32_t crc_delta = 0)
{
    bytes file = png_builder().chunk(type, data, crc_delta).file;
    return bytes(file.begin() + 8, file.end());  // without the signature
}

struct read_outcome {
    int status = -1;
    std::vector<std::string> stderr_lines;
};

// read_png on the bytes, with standard error captured. What the run leaves
// in the record and the modules is the caller's to release (release_reader).
inline read_outcome read_png_bytes(const bytes& file, image_info& image)
{
    std::FILE* stream = stream_of(file);
    read_outcome outcome;
    testing::internal::CaptureStderr();
    outcome.status = read_png(stream, &image);
    outcome.stderr_lines = split_text_lines(testing::internal::GetCapturedStderr());
    std::fclose(stream);
    return outcome;
}

struct chunk_outcome {
    int status = -1;
    std::vector<std::string> stderr_lines;
    uint32_t remaining = 0;  // chunk_remaining after the handler: what the walk would skip
};

// Runs one handler (a decoder, or dispatch_chunk) on one chunk the way the
// walk does: right after read_chunk_header, with `image` as the record. The
// file holds the chunk cut to its first `keep` bytes (header included), so a
// short value makes the input end inside the chunk.
inline chunk_outcome run_chunk_handler(int (*handler)(image_info*), image_info& image, const std::string& type,
                                       const bytes& data, size_t keep = SIZE_MAX)
{
    bytes file = chunk_bytes(type, data);
    if (keep < file.size()) file.resize(keep);
    std::FILE* stream = stream_of(file);
    if (start_chunk_reader(stream) != status_ok) throw std::runtime_error("start_chunk_reader");
    chunk_outcome outcome;
    testing::internal::CaptureStderr();
    int header_status = read_chunk_header();
    outcome.status = header_status == status_ok ? handler(&image) : header_status;
    outcome.stderr_lines = split_text_lines(testing::internal::GetCapturedStderr());
    outcome.remaining = chunk_remaining;
    release_chunk_reader();
    std::fclose(stream);
    return outcome;
}
