// filters: the five row filters of PNG undone in place, as pure functions of
// the row, the row above and the pixel size. Plain loops for every pixel
// size; on x86-64 the pixels of 2 to 8 bytes also have SIMD loops, compiled
// for SSE2 (every x86-64 processor has it), SSSE3 and SSE4.1 and chosen once
// at start-up by what the processor offers, and one-byte pixels loops of
// their own for Average (where the processor has BMI1) and Paeth.
//
// Entry points: unfilter_row, for every run of a row (the rows module). The
// tests and benchmarks name a variant with unfilter_row_with once
// filter_kernels_supported says the processor can run it.
//
// Uses gorv.h only. Holds one constant, the variant chosen at start-up.
// Never reads or writes row or above at or past end, nor row before start
// but for the reconstructed bytes to its left; never prints.
#pragma once

#include <cstdint>

#include "gorv.h"

// Reconstructs row[start, end), which holds filtered bytes, in place: filter
// type 0 to 4, pixels bytes_per_pixel apart, above the previous row of the
// pass (zeros for the first). The bytes before start are already
// reconstructed, so a row can arrive in runs split anywhere. Uses the best
// variant the processor supports.
void unfilter_row(uint8_t* row, const uint8_t* above, uint32_t start, uint32_t end, uint32_t bytes_per_pixel,
                  int filter);

// ---------------------------------------------------------------------------
// For tests and benchmarks, which name the variant.

// The variants of the filter loops, each a superset of the one before.
enum filter_kernels : int {
    kernels_scalar = 0,  // plain C++, every machine
    kernels_sse2 = 1,    // x86-64 SIMD, every x86-64 processor
    kernels_ssse3 = 2,   // adds a 16-bit absolute value
    kernels_sse41 = 3,   // adds byte blends and zero extension
};

// True when this build has the variant and the processor can run it.
bool filter_kernels_supported(filter_kernels kernels);

// unfilter_row with the variant named; it must be supported.
void unfilter_row_with(filter_kernels kernels, uint8_t* row, const uint8_t* above, uint32_t start, uint32_t end,
                       uint32_t bytes_per_pixel, int filter);
