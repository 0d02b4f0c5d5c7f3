// The row filters as pure functions, held against a plain reconstruction
// written from the PNG rules byte by byte. A row may arrive in two runs
// split anywhere (a window ends wherever it ends), so every split point of a
// row is tried for every filter and every pixel size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "rows.h"

namespace {

using row_bytes = std::vector<uint8_t>;

int reference_paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// Byte by byte: a is the byte one pixel to the left, b the byte above, c the
// byte above a; bytes left of the row count as 0.
row_bytes reference_unfilter(row_bytes row, const row_bytes& above, uint32_t bpp, int filter)
{
    for (size_t i = 0; i < row.size(); i++) {
        int a = i >= bpp ? row[i - bpp] : 0;
        int b = above[i];
        int c = i >= bpp ? above[i - bpp] : 0;
        int predictor = 0;
        switch (filter) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: predictor = reference_paeth(a, b, c); break;
        }
        row[i] = uint8_t(row[i] + predictor);
    }
    return row;
}

row_bytes random_row(size_t size, std::mt19937& random)
{
    row_bytes row(size);
    for (uint8_t& byte : row) byte = uint8_t(random());
    return row;
}

TEST(Rows, FiltersMatchTheReferenceAtEverySplit)
{
    std::mt19937 random(7);
    for (uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
        for (int filter = 0; filter <= 4; filter++) {
            // Five pixels: the left edge, and four pixels with a left neighbour.
            const uint32_t size = 5 * bpp;
            const row_bytes filtered = random_row(size, random);
            const row_bytes above = random_row(size, random);
            const row_bytes expected = reference_unfilter(filtered, above, bpp, filter);
            for (uint32_t split = 0; split <= size; split++) {
                SCOPED_TRACE(testing::Message() << "bytes per pixel " << bpp << ", filter " << filter
                                                << ", split at " << split);
                row_bytes row = filtered;
                unfilter_row(row.data(), above.data(), 0, split, bpp, filter);
                unfilter_row(row.data(), above.data(), split, size, bpp, filter);
                EXPECT_EQ(row, expected);
            }
        }
    }
}

// Paeth's ties go to a, then b: rows built so that every byte is a tie.
TEST(Rows, PaethBreaksTiesLikeTheReference)
{
    for (uint32_t bpp : {1u, 3u, 8u}) {
        SCOPED_TRACE(bpp);
        const uint32_t size = 4 * bpp;
        for (uint8_t value : {uint8_t(0), uint8_t(1), uint8_t(128), uint8_t(255)}) {
            const row_bytes above(size, value);
            const row_bytes filtered(size, uint8_t(255 - value));
            row_bytes row = filtered;
            unfilter_row(row.data(), above.data(), 0, size, bpp, 4);
            EXPECT_EQ(row, reference_unfilter(filtered, above, bpp, 4));
        }
    }
}

}  // namespace
