// The row filters as pure functions, held against a plain reconstruction
// written from the PNG rules byte by byte. A row may arrive in runs split
// anywhere (a window ends wherever it ends), so every split point of a row is
// tried for every filter, every pixel size and every variant of the loops
// this processor can run. Each run works on copies of exactly its length, so
// that AddressSanitizer sees any access at or past the run's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filters.h"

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

// Random bytes, or bytes drawn from the extremes and the middle, where
// Paeth's distances tie often and the sums reach their limits.
row_bytes random_row(size_t size, std::mt19937& random, bool ties)
{
    static const uint8_t tie_values[] = {0, 1, 127, 128, 254, 255};
    row_bytes row(size);
    for (uint8_t& byte : row) byte = ties ? tie_values[random() % 6] : uint8_t(random());
    return row;
}

// One run, row[start, end), reconstructed in heap copies of row[0, end) and
// above[0, end) (an empty run at the row's start has no bytes to copy).
void unfilter_run(filter_kernels kernels, row_bytes& row, const row_bytes& above, uint32_t start, uint32_t end,
                  uint32_t bpp, int filter)
{
    if (end == 0) return;
    row_bytes row_part(row.begin(), row.begin() + end), above_part(above.begin(), above.begin() + end);
    unfilter_row_with(kernels, row_part.data(), above_part.data(), start, end, bpp, filter);
    std::copy(row_part.begin(), row_part.end(), row.begin());
}

class Filters : public testing::TestWithParam<filter_kernels> {
protected:
    void SetUp() override
    {
        if (!filter_kernels_supported(GetParam())) GTEST_SKIP() << "this processor cannot run these loops";
    }
};

// Rows of 13 pixels: the left edge, whole pixels enough for the SIMD loops,
// and a tail they leave to the plain loops; no length is a multiple of 16.
// The row comes in two runs cut at every byte, and again in three with a
// middle run of one byte, shorter than any pixel but the smallest.
TEST_P(Filters, MatchTheReferenceAtEverySplit)
{
    std::mt19937 random(7);
    for (bool ties : {false, true}) {
        for (uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
            for (int filter = 0; filter <= 4; filter++) {
                const uint32_t size = 13 * bpp;
                const row_bytes filtered = random_row(size, random, ties);
                const row_bytes above = random_row(size, random, ties);
                const row_bytes expected = reference_unfilter(filtered, above, bpp, filter);
                for (uint32_t split = 0; split <= size; split++) {
                    for (uint32_t middle : {0u, 1u}) {
                        const uint32_t second = std::min(split + middle, size);
                        SCOPED_TRACE(testing::Message() << "bytes per pixel " << bpp << ", filter " << filter
                                                        << ", runs end at " << split << ", " << second << ", "
                                                        << size << (ties ? ", tie-heavy bytes" : ""));
                        row_bytes row = filtered;
                        unfilter_run(GetParam(), row, above, 0, split, bpp, filter);
                        unfilter_run(GetParam(), row, above, split, second, bpp, filter);
                        unfilter_run(GetParam(), row, above, second, size, bpp, filter);
                        ASSERT_EQ(row, expected);
                    }
                }
            }
        }
    }
}

// Paeth's ties go to a, then b: rows built so that every byte is a tie.
TEST_P(Filters, PaethBreaksTiesLikeTheReference)
{
    for (uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
        SCOPED_TRACE(bpp);
        const uint32_t size = 13 * bpp;
        for (uint8_t value : {uint8_t(0), uint8_t(1), uint8_t(128), uint8_t(255)}) {
            const row_bytes above(size, value);
            const row_bytes filtered(size, uint8_t(255 - value));
            row_bytes row = filtered;
            unfilter_run(GetParam(), row, above, 0, size, bpp, 4);
            EXPECT_EQ(row, reference_unfilter(filtered, above, bpp, 4));
        }
    }
}

// One-byte pixels take a byte at a time, the left byte chosen or averaged
// by arithmetic of its own: every left byte, byte above and byte above-left
// (Paeth), or left byte, byte above and filtered byte (Average), is held
// against the rules, the left byte as the reconstructed byte before the run.
TEST_P(Filters, OneBytePixelsMatchTheReferenceForEveryTriple)
{
    for (int filter : {3, 4}) {
        SCOPED_TRACE(filter);
        int wrong = 0;
        for (int a = 0; a < 256; a++)
            for (int b = 0; b < 256; b++)
                for (int third = 0; third < 256; third++) {
                    // Paeth: third is c, over a filtered 0; Average: third is the filtered byte.
                    const uint8_t x = filter == 4 ? 0 : uint8_t(third);
                    uint8_t row[2] = {uint8_t(a), x};
                    const uint8_t above[2] = {uint8_t(filter == 4 ? third : 0), uint8_t(b)};
                    unfilter_row_with(GetParam(), row, above, 1, 2, 1, filter);
                    const int predictor = filter == 4 ? reference_paeth(a, b, third) : (a + b) / 2;
                    if (row[1] != uint8_t(x + predictor) && wrong++ < 5)
                        ADD_FAILURE() << "a " << a << ", b " << b << (filter == 4 ? ", c " : ", filtered ") << third
                                      << ": " << int(row[1]) << ", not " << int(uint8_t(x + predictor));
                }
        EXPECT_EQ(wrong, 0);
    }
}

std::string variant_name(const testing::TestParamInfo<filter_kernels>& info)
{
    static const char* const names[] = {"scalar", "sse2", "ssse3", "sse41"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Rows, Filters, testing::Values(kernels_scalar, kernels_sse2, kernels_ssse3, kernels_sse41),
                         variant_name);

}  // namespace
