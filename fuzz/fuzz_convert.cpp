// libFuzzer target: one whole conversion of arbitrary bytes, through the
// reader and then both writers, in a private directory. Every input must end
// in a status: a crash, a hang, a leak, a sanitizer report or a broken
// internal check (which ends the process, and libFuzzer reports any exit
// from the target) is a bug.
//
// Build and run with fuzz/run.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gorv.h"
#include "ppm.h"
#include "reader.h"
#include "tiff.h"

// Images that would make the writers produce more than this many samples
// are passed over: a short stream can rightly declare a large image, and
// filling it (up to the filler limit) is slow rather than wrong.
static const uint64_t sample_limit = uint64_t(1) << 20;

static bool declared_size_is_small(const uint8_t* data, size_t size)
{
    // Every IHDR counts: a later one replaces the size of the first.
    for (size_t at = 0; at + 12 <= size; at++) {
        if (std::memcmp(data + at, "IHDR", 4) != 0) continue;
        const uint8_t* fields = data + at + 4;
        uint64_t width = (uint64_t(fields[0]) << 24) | (uint64_t(fields[1]) << 16) | (uint64_t(fields[2]) << 8) |
                         fields[3];
        uint64_t height = (uint64_t(fields[4]) << 24) | (uint64_t(fields[5]) << 16) |
                          (uint64_t(fields[6]) << 8) | fields[7];
        if (width * height > sample_limit) return false;
    }
    return true;
}

static const char* const work_files[] = {"pngdata.tmp",  "pngextra.tmp", "pngpass0.tmp", "pngpass1.tmp",
                                         "pngpass2.tmp", "pngpass3.tmp", "pngpass4.tmp", "pngpass5.tmp",
                                         "pngpass6.tmp", "pngtext0.tmp", "pngtext1.tmp", "pngtext2.tmp",
                                         "pngtext3.tmp", "pngtext4.tmp", "pngiccp.tmp",  "pngdata.keep",
                                         "pngextra.keep"};

// Runs one writer into a scratch file; both writers delete the work files
// they read, so hard links keep a copy for the second.
static void write_output(image_info* image, bool ppm)
{
    std::FILE* output = std::tmpfile();
    if (output == nullptr) return;
    if (ppm)
        ppm_write(output, image);
    else
        tiff_write(output, image);
    std::fclose(output);
    release_tiff_writer();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The work files have fixed names: give this process a directory of its own.
    std::string directory = "/tmp/gorv-fuzz-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr || chdir(directory.c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!declared_size_is_small(data, size)) return 0;
    std::FILE* input = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (input == nullptr) return 0;
    static image_info image;
    int status = read_png(input, &image);
    std::fclose(input);
    if (status == status_ok) {
        link("pngdata.tmp", "pngdata.keep");
        link("pngextra.tmp", "pngextra.keep");
        write_output(&image, false);
        std::rename("pngdata.keep", "pngdata.tmp");
        std::rename("pngextra.keep", "pngextra.tmp");
        write_output(&image, true);
    }
    // What the end of a conversion releases, and the files it may leave.
    release_reader(&image);
    for (const char* name : work_files) std::remove(name);
    return 0;
}
