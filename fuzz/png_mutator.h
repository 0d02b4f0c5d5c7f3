// A mutator for PNG inputs: libFuzzer's own mutation, then, for seven
// mutations in eight, every chunk's CRC made right again, so that the
// mutated bytes reach the decoders instead of stopping at the chunk walk.
// The eighth keeps whatever CRCs the mutation left, wrong ones included.
// For the fuzz targets that compare against libpng only.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Rewrites the CRC of every whole chunk after the signature (or after the
// 128-byte prefix some files carry, when the signature is there).
inline void fix_chunk_crcs(uint8_t* data, size_t size)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto signature_at = [&](size_t at) {
        if (size < at + 8) return false;
        for (int i = 0; i < 8; i++)
            if (data[at + size_t(i)] != signature[i]) return false;
        return true;
    };
    size_t at = signature_at(0) ? 8 : signature_at(128) ? 136 : 0;
    if (at == 0) return;
    while (size - at >= 12) {
        const uint64_t length = uint64_t(data[at]) << 24 | uint64_t(data[at + 1]) << 16 |
                                uint64_t(data[at + 2]) << 8 | data[at + 3];
        if (length > size - at - 12) return;
        const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data + at + 4, uInt(length + 4)));
        uint8_t* stored = data + at + 8 + length;
        stored[0] = uint8_t(crc >> 24);
        stored[1] = uint8_t(crc >> 16);
        stored[2] = uint8_t(crc >> 8);
        stored[3] = uint8_t(crc);
        at += 12 + length;
    }
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 != 0) fix_chunk_crcs(data, size);
    return size;
}
