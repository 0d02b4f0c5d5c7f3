// libFuzzer target: one whole conversion (read_png, then the TIFF writer) of
// arbitrary bytes. Every input must end in a status, never in a crash, a hang
// or an access outside a buffer.
//
// Build and run with fuzz/run.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gorv.h"
#include "tempfile.h"
#include "tiff.h"

// Images whose declared size would make the writers produce more than this
// many samples are passed over: a short stream can rightly declare a huge
// image, and filling it is slow rather than wrong.
static const uint64_t sample_limit = uint64_t(1) << 22;

static bool declared_size_is_small(const uint8_t* data, size_t size)
{
    // Width and height sit at the same offsets with or without the prefix.
    for (size_t at : {size_t(16), size_t(144)}) {
        if (size < at + 8) continue;
        uint64_t width = (uint64_t(data[at]) << 24) | (uint64_t(data[at + 1]) << 16) |
                         (uint64_t(data[at + 2]) << 8) | data[at + 3];
        uint64_t height = (uint64_t(data[at + 4]) << 24) | (uint64_t(data[at + 5]) << 16) |
                          (uint64_t(data[at + 6]) << 8) | data[at + 7];
        if (width * height > sample_limit) return false;
    }
    return true;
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
        std::FILE* output = std::tmpfile();
        if (output != nullptr) {
            tiff_write(output, &image);
            std::fclose(output);
        }
    }
    // A failed conversion ends the program, which closes its files; here the
    // next input follows, so the pass files are closed by hand.
    close_pass_files();
    for (const char* name : {"pngdata.tmp", "pngextra.tmp", "pngpass0.tmp", "pngpass1.tmp", "pngpass2.tmp",
                             "pngpass3.tmp", "pngpass4.tmp", "pngpass5.tmp", "pngpass6.tmp"})
        std::remove(name);
    return 0;
}
