// libFuzzer target: the Exif block's reader on arbitrary bytes, held in
// memory. Besides crashes, hangs and sanitizer reports, it traps where the
// layout breaks its promises: a value outside the block, a directory out of
// tag order or with a tag twice, more entries than kept, or values outside
// their entries that add up to more than the block's length.
//
// Build and run with fuzz/run.sh, which seeds it with blocks made in code
// (fuzz/make_seeds.cpp): sound ones in both byte orders and one of every
// kind of damage.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exif.h"

struct memory_block {
    const uint8_t* data;
    size_t size;
};

static bool read_memory(void* context, uint64_t offset, uint8_t* into, uint32_t n)
{
    const memory_block& block = *static_cast<const memory_block*>(context);
    // The reader checks every offset first: a read past the end is a bug.
    if (offset > block.size || n > block.size - offset) std::abort();
    std::memcpy(into, block.data + offset, n);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    memory_block block{data, size};
    static exif_layout layout;
    if (read_exif_layout(exif_source{&block, size, read_memory}, &layout) != 0) std::abort();
    uint64_t outside = 0;
    for (int d = 0; d < exif_directory_count; d++) {
        if (layout.count[d] < 0 || layout.count[d] > exif_max_entries) std::abort();
        for (int32_t i = 0; i < layout.count[d]; i++) {
            const exif_entry& e = layout.entry[d][i];
            if (i > 0 && layout.entry[d][i - 1].tag >= e.tag) std::abort();
            if (uint64_t(e.count) * exif_type_size(e.type) != e.size || e.size == 0) std::abort();
            if (uint64_t(e.at) + e.size > size) std::abort();
            if (e.size > 4) outside += e.size;
        }
    }
    if (outside > size) std::abort();
    return 0;
}
