// The match copy of the engine's hot path against a plain byte-by-byte
// copy: sources behind the destination by every short period and beyond,
// at it, and ahead of it; every length a match can have. Each case sits in a
// block of exactly the bytes the copy may touch, so the address sanitizer
// catches a word that reaches further.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "harness.h"
#include "inflate.h"

namespace {

TEST(MatchCopy, EqualsByteByByteCopy)
{
    std::mt19937 rng(258);
    const int out_at = 48;  // room for sources up to 40 bytes behind
    for (int behind = -40; behind <= 40; behind++) {
        int from_at = out_at - behind;
        for (int length = 1; length <= 258; length++) {
            // Up to 15 bytes read past the source; 16 from the match's end
            // loaded and put back.
            size_t size = size_t(std::max(out_at + length + 16, from_at + length + 15));
            std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
            for (size_t i = 0; i < size; i++) block[i] = uint8_t(rng());
            bytes expected(block.get(), block.get() + size);
            for (int i = 0; i < length; i++)
                expected[size_t(out_at + i)] = expected[size_t(from_at + i)];

            copy_match_words(block.get() + out_at, block.get() + from_at, uint32_t(length));
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), block.get()))
                << "source " << behind << " bytes behind, length " << length;
        }
    }
}

}  // namespace
