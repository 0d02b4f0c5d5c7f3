// filters: the row filters. See filters.h for the contract.
//
// A pixel's bytes depend on the pixel to their left, so no loop takes more
// than one pixel at a time; the SIMD loops win by taking a whole pixel's
// bytes in one register and by keeping the left pixel there instead of
// reloading it from the row just written.
#include "filters.h"

#include <cstring>

// The SIMD loops need x86-64 and a compiler with GCC's vector operators,
// target attributes and processor checks (GCC, clang, MinGW-w64); any other
// processor or compiler takes the plain loops.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#include <immintrin.h>
#define GORV_SIMD_FILTERS 1
#endif

#define check(condition) GORV_CHECK("zchunks", condition)

// A value the compiler takes as it is, made before the byte to the left is
// known: left to itself it would fold c into a - c and put the addition on
// the path that waits for that byte.
#if defined(__GNUC__) || defined(__clang__)
static inline uint32_t settled(uint32_t value)
{
    asm("" : "+r"(value));
    return value;
}
#else
static inline uint32_t settled(uint32_t value) { return value; }
#endif

// Paeth's choice for one b and c, as ranges of a. With e = b - c, p - a is
// e, p - b is a - c and p - c is a - c + e, so a is chosen outside the
// open range between b and c - 2e, and inside it b on b's side of
// c - e / 2 (rounded towards b's side where the distances tie) and c on
// the other: for e >= 0, c where c - 2e < a < c - e/2 and b where
// c - e/2 <= a < b; for e < 0 mirrored. Each range is a start and a count,
// tested with a subtraction and one unsigned comparison: the byte to the
// left, known last, is then a few steps from the result, where the
// distances take a dozen.
struct paeth_ranges {
    int16_t b_from;    // b is chosen for a - c in [b_from, b_from + b_count)
    uint16_t b_count;  // values of a in b's range
    int16_t c_from;    // c is chosen for a - c in [c_from, c_from + c_count)
    uint16_t c_count;  // values of a in c's range
};

static constexpr paeth_ranges paeth_ranges_of(int32_t e)
{
    const int32_t distance = e < 0 ? -e : e;  // |e|, 0 to 255
    const int32_t half = distance >> 1;
    paeth_ranges ranges{};
    ranges.b_count = uint16_t(distance + half);
    ranges.c_count = uint16_t(distance == 0 ? 0 : 2 * distance - 1 - half);
    ranges.b_from = int16_t(e >= 0 ? -half : 1 - distance);
    ranges.c_from = int16_t(e >= 0 ? 1 - 2 * distance : half + 1);
    return ranges;
}

// The ranges of every e, looked up rather than worked out: the sign of e
// would otherwise be a branch, and on noisy rows a branch misses half the
// time. 4 KiB.
struct paeth_range_table {
    paeth_ranges of[511];  // by e + 255
    constexpr paeth_range_table() : of{}
    {
        for (int32_t e = -255; e <= 255; e++) of[e + 255] = paeth_ranges_of(e);
    }
};
static constexpr paeth_range_table paeth_table;

// x plus Paeth's predictor of a, b and c, modulo 256, by the ranges.
static inline uint32_t paeth_byte(uint32_t x, uint32_t a, uint32_t b, uint32_t c)
{
    const paeth_ranges& ranges = paeth_table.of[255 + int32_t(b) - int32_t(c)];
    const uint32_t b_from = settled(c + uint32_t(int32_t(ranges.b_from)));
    const uint32_t c_from = settled(c + uint32_t(int32_t(ranges.c_from)));
    const uint32_t x_plus_a = (x + a) & 0xff;
    const uint32_t x_plus_b = (x + b) & 0xff;
    const uint32_t x_plus_c = (x + c) & 0xff;
    // Masks rather than selections: the compiler would branch. The ranges
    // are disjoint, so the two changes combine.
    const uint32_t take_b = 0u - uint32_t(a - b_from < ranges.b_count);
    const uint32_t take_c = 0u - uint32_t(a - c_from < ranges.c_count);
    return x_plus_a ^ (((x_plus_a ^ x_plus_b) & take_b) | ((x_plus_a ^ x_plus_c) & take_c));
}

// The plain loops, for every pixel size and every stretch of a row: the
// left edge, the part of a pixel a run begins or ends with, and whole rows
// where no SIMD loop applies.
static void unfilter_scalar(uint8_t* row, const uint8_t* above, uint32_t start, uint32_t end, uint32_t n, int filter)
{
    // Below n there is no pixel to the left: a and c are 0.
    uint32_t left_edge = start < n ? (end < n ? end : n) : start;
    uint32_t i = start;
    switch (filter) {
    case 0: break;
    case 1:
        i = left_edge;
        if (n == 1 && i < end) {
            // The byte just made is the next one's left neighbour: it stays
            // in a register instead of going through memory.
            uint8_t a = row[i - 1];
            for (; i < end; i++) row[i] = a = uint8_t(row[i] + a);
        }
        for (; i < end; i++) row[i] = uint8_t(row[i] + row[i - n]);
        break;
    case 2:
        for (; i < end; i++) row[i] = uint8_t(row[i] + above[i]);
        break;
    case 3:
        for (; i < left_edge; i++) row[i] = uint8_t(row[i] + (above[i] >> 1));
        if (n == 1 && i < end) {
            // x + (a + b) / 2 is (2x + b + a) / 2, modulo 256: with 2x + b
            // made ahead, the byte waits for only an add, a shift and a mask.
            uint32_t a = row[i - 1];
            for (; i < end; i++) {
                const uint32_t ahead = 2 * uint32_t(row[i]) + above[i];
                a = ((a + ahead) >> 1) & 0xff;
                row[i] = uint8_t(a);
            }
        }
        for (; i < end; i++) row[i] = uint8_t(row[i] + ((row[i - n] + above[i]) >> 1));
        break;
    case 4:
        // With a and c zero the predictor is b.
        for (; i < left_edge; i++) row[i] = uint8_t(row[i] + above[i]);
        if (n == 1 && i < end) {
            // The byte just made stays in a register, as the next one's a.
            uint32_t a = row[i - 1];
            for (; i < end; i++) row[i] = uint8_t(a = paeth_byte(row[i], a, above[i], above[i - 1]));
        }
        for (; i < end; i++) row[i] = uint8_t(paeth_byte(row[i], row[i - n], above[i], above[i - n]));
        break;
    default: check(false);
    }
}

#ifdef GORV_SIMD_FILTERS

// The SIMD loops are written once, with SSE2 intrinsics (part of x86-64)
// and GCC's vector operators where a later instruction set has a better
// instruction: a 16-bit absolute value (SSSE3), a blend and a zero extension
// (SSE4.1). Each variant below inlines the same loops into a function
// compiled for its instruction set, which picks those instructions.
typedef int16_t words __attribute__((vector_size(16)));  // eight 16-bit lanes

// Every loop loads 8 bytes at a time, whatever the pixel size, and so stops
// while fewer than 8 bytes remain before end: the last pixel or two go to
// the plain loops.
constexpr uint32_t load_bytes = 8;

// 8 bytes at p in the low half, the high half zero.
[[gnu::always_inline]] static inline __m128i load_8(const uint8_t* p)
{
    int64_t bits;
    std::memcpy(&bits, p, 8);
    return _mm_cvtsi64_si128(bits);
}

// The first n bytes of v to p, nothing beyond: the bytes after a pixel are
// the next pixel's filtered bytes, still to be read. Stored from a general
// register, in pieces of the sizes there are stores for.
template <uint32_t n>
[[gnu::always_inline]] static inline void store_pixel(uint8_t* p, __m128i v)
{
    static_assert(n == 2 || n == 3 || n == 4 || n == 6 || n == 8, "a pixel of 2 to 8 bytes");
    static_assert(n <= load_bytes, "a load holds a whole pixel");
    const uint64_t bits = uint64_t(_mm_cvtsi128_si64(v));
    if constexpr (n == 8) {
        std::memcpy(p, &bits, 8);
    } else if constexpr (n >= 4) {
        const uint32_t low = uint32_t(bits);
        std::memcpy(p, &low, 4);
        if constexpr (n == 6) {
            const uint16_t high = uint16_t(bits >> 32);
            std::memcpy(p + 4, &high, 2);
        }
    } else {
        const uint16_t low = uint16_t(bits);
        std::memcpy(p, &low, 2);
        if constexpr (n == 3) p[2] = uint8_t(bits >> 16);
    }
}

// The low 8 bytes as 16-bit lanes, and back (lanes of 0 to 255).
[[gnu::always_inline]] static inline words widen(__m128i bytes)
{
    return words(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
}
[[gnu::always_inline]] static inline __m128i narrow(words lanes)
{
    return _mm_packus_epi16(__m128i(lanes), __m128i(lanes));
}
[[gnu::always_inline]] static inline words absolute(words v) { return v < 0 ? -v : v; }

// Each loop below takes n bytes at a time from i, at or past the first
// pixel, while 8 bytes remain, and returns where it stopped. Every byte
// depends only on the bytes n before it, in the row and above, so i need
// not be a pixel boundary: a run that begins or ends inside a pixel is
// taken as it comes. The lanes past the n bytes carry the next ones along;
// they are never stored.

template <uint32_t n>
[[gnu::always_inline]] static inline uint32_t sub_pixels(uint8_t* row, uint32_t i, uint32_t end)
{
    __m128i a = load_8(row + i - n);
    for (const uint32_t last = end - load_bytes; i <= last; i += n) {
        a = _mm_add_epi8(load_8(row + i), a);
        store_pixel<n>(row + i, a);
    }
    return i;
}

// x + (a + b) / 2 is (2x + b + a) / 2, modulo 256: with 2x + b made ahead
// in 16-bit lanes, each byte of the pixel waits for an add, a shift and a
// mask on the left pixel, done in general registers (a step each there,
// where a vector step takes two on some processors), a pixel's bytes as
// 16-bit fields of one register (two for pixels of 6 and 8 bytes).
template <uint32_t n>
[[gnu::always_inline]] static inline uint32_t average_in_fields(uint8_t* row, const uint8_t* above, uint32_t i,
                                                                uint32_t end)
{
    constexpr uint64_t field_bytes = 0x00FF00FF00FF00FFull;  // the low byte of each field
    const __m128i zero = _mm_setzero_si128();
    const __m128i left = _mm_unpacklo_epi8(load_8(row + i - n), zero);
    uint64_t a_low = uint64_t(_mm_cvtsi128_si64(left));                          // bytes 0 to 3
    uint64_t a_high = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(left, left)));  // bytes 4 to 7
    const uint32_t last = end - load_bytes;
    if constexpr (n <= 4) {
        // Two pixels a turn from one load of 8 bytes: fewer instructions a
        // pixel, which is what keeps the fields' add, shift and mask the
        // only wait (the processor otherwise runs out of issue slots first).
        static_assert(2 * n <= load_bytes, "a load holds both pixels");
        for (; i <= last; i += 2 * n) {
            const __m128i x = _mm_unpacklo_epi8(load_8(row + i), zero);
            const __m128i b = _mm_unpacklo_epi8(load_8(above + i), zero);
            const __m128i ahead = _mm_add_epi16(_mm_add_epi16(x, x), b);
            const uint64_t first = ((a_low + uint64_t(_mm_cvtsi128_si64(ahead))) >> 1) & field_bytes;
            a_low = ((first + uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(ahead, 2 * n)))) >> 1) & field_bytes;
            const __m128i made = _mm_packus_epi16(_mm_cvtsi64_si128(int64_t(first)), _mm_cvtsi64_si128(int64_t(a_low)));
            if constexpr (n == 4) {
                store_pixel<8>(row + i, _mm_unpacklo_epi32(made, _mm_srli_si128(made, 8)));
            } else {
                store_pixel<n>(row + i, made);
                store_pixel<n>(row + i + n, _mm_srli_si128(made, 8));
            }
        }
    }
    for (; i <= last; i += n) {
        const __m128i x = _mm_unpacklo_epi8(load_8(row + i), zero);
        const __m128i b = _mm_unpacklo_epi8(load_8(above + i), zero);
        const __m128i ahead = _mm_add_epi16(_mm_add_epi16(x, x), b);
        a_low = ((a_low + uint64_t(_mm_cvtsi128_si64(ahead))) >> 1) & field_bytes;
        __m128i made = _mm_cvtsi64_si128(int64_t(a_low));
        if constexpr (n > 4) {
            a_high = ((a_high + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ahead, ahead)))) >> 1) & field_bytes;
            made = _mm_unpacklo_epi64(made, _mm_cvtsi64_si128(int64_t(a_high)));
        }
        store_pixel<n>(row + i, _mm_packus_epi16(made, made));
    }
    return i;
}

// (a + b) >> 1 is 255 - pavgb(255 - a, 255 - b), pavgb rounding up. Kept
// as its complement, the left pixel is one pavgb and one subtraction from
// the next: ~a' = ~(x + ~pavgb(~a, ~b)) = pavgb(~a, ~b) - x. Fewer
// instructions than the fields, and faster for pixels of 6 and 8 bytes,
// which take two registers of fields.
template <uint32_t n>
[[gnu::always_inline]] static inline uint32_t average_pixels(uint8_t* row, const uint8_t* above, uint32_t i,
                                                             uint32_t end)
{
    if constexpr (n <= 4) return average_in_fields<n>(row, above, i, end);
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i not_a = _mm_xor_si128(load_8(row + i - n), ones);
    for (const uint32_t last = end - load_bytes; i <= last; i += n) {
        __m128i not_b = _mm_xor_si128(load_8(above + i), ones);
        not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), load_8(row + i));
        store_pixel<n>(row + i, _mm_xor_si128(not_a, ones));
    }
    return i;
}

// Paeth's predictor in 16-bit lanes (a chosen before b before c where the
// distances tie), where p - c cannot overflow. Only p - b
// and p - c depend on the pixel just made, a; p - a and x plus each
// candidate are ready before it, so the choice comes last: the result itself
// is chosen, a few steps after a is known. The processor runs out of vector
// units before it waits for a, so every step saved counts: p - c is the sum
// of the other two.
template <uint32_t n>
[[gnu::always_inline]] static inline uint32_t paeth_pixels(uint8_t* row, const uint8_t* above, uint32_t i,
                                                           uint32_t end)
{
    words a = widen(load_8(row + i - n)), c = widen(load_8(above + i - n));
    for (const uint32_t last = end - load_bytes; i <= last; i += n) {
        const words b = widen(load_8(above + i)), x = widen(load_8(row + i));
        const words to_a = b - c;               // p - a, where p = a + b - c
        const words pa = absolute(to_a);
        const words x_plus_b = (x + b) & 0xff;  // the result if b is chosen
        const words x_plus_c = (x + c) & 0xff;  // the result if c is chosen
        const words to_b = a - c;               // p - b
        const words pb = absolute(to_b), pc = absolute(to_a + to_b);
        const words take_b = pb < pa;
        const words nearest = pb < pa ? pb : pa;
        const words chosen = take_b ? x_plus_b : (x + a) & 0xff;
        a = pc < nearest ? x_plus_c : chosen;
        store_pixel<n>(row + i, narrow(a));
        c = b;
    }
    return i;
}

template <uint32_t n>
[[gnu::always_inline]] static inline uint32_t loops_of(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end,
                                                        int filter)
{
    switch (filter) {
    case 1: return sub_pixels<n>(row, i, end);
    case 3: return average_pixels<n>(row, above, i, end);
    case 4: return paeth_pixels<n>(row, above, i, end);
    default: return i;
    }
}

// One-byte pixels: a byte at a time, as in the plain loops, but with two
// instructions the compiler does not pick by itself, each taking a step off
// the chain that waits for the byte to the left. Average takes bits 1 to 8
// of a + 2x + b in one instruction (BMI1's bit-field extract, where the
// processor has it) instead of a shift and a mask; Paeth chooses with
// conditional moves straight after the comparisons, instead of masks.

static bool processor_has_bmi()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi");
}
static const bool have_bmi = processor_has_bmi();  // read once, before main

[[gnu::target("bmi")]] static uint32_t average_bytes(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end)
{
    uint32_t a = row[i - 1];
    for (; i < end; i++) {
        const uint32_t ahead = settled(2 * uint32_t(row[i]) + above[i]);
        a = _bextr_u32(a + ahead, 1, 8);
        row[i] = uint8_t(a);
    }
    return i;
}

static uint32_t paeth_bytes(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end)
{
    uint32_t a = row[i - 1];
    for (; i < end; i++) {
        const uint32_t b = above[i], c = above[i - 1], x = row[i];
        const paeth_ranges& ranges = paeth_table.of[255 + int32_t(b) - int32_t(c)];
        const uint32_t b_from = settled(c + uint32_t(int32_t(ranges.b_from)));
        const uint32_t c_from = settled(c + uint32_t(int32_t(ranges.c_from)));
        const uint32_t b_count = ranges.b_count, c_count = ranges.c_count;
        // The sums are masked once, after the choice.
        const uint32_t x_plus_b = x + b, x_plus_c = x + c;
        uint32_t result = x + a;
        // Below the count, unsigned, is inside the range: the carry is set.
        asm("cmpl %[b_count], %[in_b]\n\t"
            "cmovbl %[x_plus_b], %[result]\n\t"
            "cmpl %[c_count], %[in_c]\n\t"
            "cmovbl %[x_plus_c], %[result]"
            : [result] "+&r"(result)
            : [in_b] "r"(a - b_from), [b_count] "r"(b_count), [x_plus_b] "r"(x_plus_b), [in_c] "r"(a - c_from),
              [c_count] "r"(c_count), [x_plus_c] "r"(x_plus_c)
            : "cc");
        a = result & 0xff;
        row[i] = uint8_t(a);
    }
    return i;
}

static uint32_t one_byte_loops(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end, int filter)
{
    switch (filter) {
    case 3: return have_bmi ? average_bytes(row, above, i, end) : i;
    case 4: return paeth_bytes(row, above, i, end);
    default: return i;
    }
}

[[gnu::always_inline]] static inline uint32_t simd_loops(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end,
                                                         uint32_t n, int filter)
{
    // The loops load the n bytes before i first: 8 bytes from i - n must lie
    // before end as well.
    if (end - i < load_bytes) return i;
    switch (n) {
    case 1: return one_byte_loops(row, above, i, end, filter);
    case 2: return loops_of<2>(row, above, i, end, filter);
    case 3: return loops_of<3>(row, above, i, end, filter);
    case 4: return loops_of<4>(row, above, i, end, filter);
    case 6: return loops_of<6>(row, above, i, end, filter);
    case 8: return loops_of<8>(row, above, i, end, filter);
    default: return i;
    }
}

static uint32_t simd_loops_sse2(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end, uint32_t n,
                                int filter)
{
    return simd_loops(row, above, i, end, n, filter);
}

[[gnu::target("ssse3")]] static uint32_t simd_loops_ssse3(uint8_t* row, const uint8_t* above, uint32_t i,
                                                          uint32_t end, uint32_t n, int filter)
{
    return simd_loops(row, above, i, end, n, filter);
}

[[gnu::target("sse4.1")]] static uint32_t simd_loops_sse41(uint8_t* row, const uint8_t* above, uint32_t i,
                                                           uint32_t end, uint32_t n, int filter)
{
    return simd_loops(row, above, i, end, n, filter);
}

typedef uint32_t pixel_loop(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end, uint32_t n, int filter);
static pixel_loop* const pixel_loops[4] = {nullptr, simd_loops_sse2, simd_loops_ssse3, simd_loops_sse41};

bool filter_kernels_supported(filter_kernels kernels)
{
    // Asked before main, perhaps before libgcc's constructor has read the
    // processor's features.
    __builtin_cpu_init();
    switch (kernels) {
    case kernels_scalar:
    case kernels_sse2: return true;
    case kernels_ssse3: return __builtin_cpu_supports("ssse3");
    case kernels_sse41: return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    default: return false;
    }
}

#else

typedef uint32_t pixel_loop(uint8_t* row, const uint8_t* above, uint32_t i, uint32_t end, uint32_t n, int filter);
static pixel_loop* const pixel_loops[4] = {nullptr, nullptr, nullptr, nullptr};

bool filter_kernels_supported(filter_kernels kernels) { return kernels == kernels_scalar; }

#endif

static filter_kernels best_supported_kernels()
{
    for (int kernels = kernels_sse41; kernels > kernels_scalar; kernels--)
        if (filter_kernels_supported(filter_kernels(kernels))) return filter_kernels(kernels);
    return kernels_scalar;
}

static const filter_kernels machine_kernels = best_supported_kernels();  // chosen once, before main

void unfilter_row_with(filter_kernels kernels, uint8_t* row, const uint8_t* above, uint32_t start, uint32_t end,
                       uint32_t bytes_per_pixel, int filter)
{
    check(row != nullptr && above != nullptr && start <= end && bytes_per_pixel >= 1);
    check(kernels >= kernels_scalar && kernels <= kernels_sse41);
    const uint32_t n = bytes_per_pixel;
    pixel_loop* const loop = pixel_loops[kernels];
    // Sub, Average and Paeth wait for the pixel to the left. None and Up do
    // not, and the compiler turns Up's plain loop into SIMD code of its own.
    const bool left_dependent = filter == 1 || filter == 3 || filter == 4;
    // The bytes of the first pixel have nothing to their left.
    const uint32_t first = start < n ? n : start;
    if (loop == nullptr || !left_dependent || first >= end) {
        unfilter_scalar(row, above, start, end, n, filter);
        return;
    }
    unfilter_scalar(row, above, start, first, n, filter);
    const uint32_t stopped = loop(row, above, first, end, n, filter);
    unfilter_scalar(row, above, stopped, end, n, filter);
}

void unfilter_row(uint8_t* row, const uint8_t* above, uint32_t start, uint32_t end, uint32_t bytes_per_pixel,
                  int filter)
{
    unfilter_row_with(machine_kernels, row, above, start, end, bytes_per_pixel, filter);
}
