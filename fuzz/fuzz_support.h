// What the whole-conversion fuzz targets share: the cap on the decoded
// image, a private working directory, and one conversion of the input's
// bytes through the driver's entry into a TIFF file. Fuzz builds only: the
// programs never include this.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver.h"
#include "gorv.h"

// The cap on the decoded image, in bytes of the widest form the TIFF or the
// work files may take (16-bit RGBA: 8 bytes a pixel, whatever the header's
// kind). A short stream can rightly declare a large image, and filling it
// is slow rather than wrong: an input declaring more ends before it is
// converted. Fuzz builds only; the programs have no such cap.
constexpr uint64_t decoded_image_cap = uint64_t(1) << 20;
constexpr uint64_t widest_pixel_bytes = 8;
static_assert(decoded_image_cap / widest_pixel_bytes >= 256 * 256, "room for images of a few hundred pixels a side");

inline uint32_t big_endian_32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Every "IHDR" anywhere counts, since a later header replaces the size of
// the first: each one's size must be within the cap.
inline bool declared_image_within_cap(const uint8_t* data, size_t size)
{
    for (size_t at = 0; at + 12 <= size; at++) {
        if (std::memcmp(data + at, "IHDR", 4) != 0) continue;
        const uint64_t width = big_endian_32(data + at + 4), height = big_endian_32(data + at + 8);
        if (width * height > decoded_image_cap / widest_pixel_bytes) return false;
    }
    return true;
}

// The process's own directory, removed when the process ends (an input
// leaves nothing in it); one that a crash left behind stays.
inline std::string private_directory;

inline void leave_private_directory()
{
    if (chdir("/") == 0) rmdir(private_directory.c_str());
}

// The work files have fixed names: the process gets a directory of its
// own, in memory where the system has one.
inline void enter_private_directory()
{
    private_directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm/gorv-fuzz-XXXXXX" : "/tmp/gorv-fuzz-XXXXXX";
    if (mkdtemp(private_directory.data()) == nullptr || chdir(private_directory.c_str()) != 0) std::abort();
    std::atexit(leave_private_directory);
}

// Writes the bytes as "in.png" and converts it into `output` as the program
// would, with the TIFF writer or the PPM writer; the conversion's status.
inline int convert_bytes(const uint8_t* data, size_t size, const char* output, output_format format)
{
    std::FILE* input = std::fopen("in.png", "wb");
    if (input == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, input) != size) std::abort();
    if (std::fclose(input) != 0) std::abort();
    static image_info image;
    const output_place place{output, nullptr};
    return convert_file("in.png", place, format, &image);
}

// Every work file a conversion may leave.
inline const char* const work_files[] = {"pngdata.tmp",  "pngextra.tmp", "pngpass0.tmp", "pngpass1.tmp",
                                         "pngpass2.tmp", "pngpass3.tmp", "pngpass4.tmp", "pngpass5.tmp",
                                         "pngpass6.tmp", "pngtext0.tmp", "pngtext1.tmp", "pngtext2.tmp",
                                         "pngtext3.tmp", "pngtext4.tmp", "pngiccp.tmp",  "pngxmp.tmp",
                                         "pngexif.tmp",  "pngiptc.tmp",  "pnghex.tmp",   "pngiccraw.tmp"};

// The directory as it was before the conversion: the next input starts
// from nothing.
inline void remove_conversion_files(const char* output)
{
    for (const char* name : work_files) std::remove(name);
    std::remove(output);
    std::remove("in.png");
}

// The bytes of a file, empty when there is none.
inline std::string file_bytes(const char* name)
{
    std::string all;
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return all;
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) all.append(block, got);
    std::fclose(file);
    return all;
}
