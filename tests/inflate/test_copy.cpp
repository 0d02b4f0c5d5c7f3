// The match copy of the engine's hot path against a plain byte-by-byte
// copy: sources behind the destination by every short period and well
// beyond, and every length a match can have. Each case sits in a block of
// exactly the bytes the copy may touch, so the address sanitizer catches a
// word that reaches further; the bytes it may overwrite past the match are
// all it changes.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "harness.h"
#include "inflate.h"

namespace {

TEST(MatchCopy, EqualsByteByByteCopy)
{
    std::mt19937 rng(258);
    for (int distance = 1; distance <= 40; distance++) {
        for (int length = 1; length <= 258; length++) {
            size_t size = size_t(distance + length + 15);
            std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
            for (size_t i = 0; i < size; i++) block[i] = uint8_t(rng());
            bytes expected(block.get(), block.get() + size);
            for (int i = 0; i < length; i++)
                expected[size_t(distance + i)] = expected[size_t(i)];

            copy_match_words(block.get() + distance, block.get(), uint32_t(length));
            bytes got(block.get(), block.get() + size);
            SCOPED_TRACE("distance " + std::to_string(distance) + ", length " + std::to_string(length));
            ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + distance + length, got.begin()));
        }
    }
}

}  // namespace
