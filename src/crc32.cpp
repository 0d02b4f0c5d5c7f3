// crc32: the chunk CRC. See crc32.h for the contract.
#include "crc32.h"

#include "gorv.h"

// The folding needs x86-64 and a compiler with GCC's target attributes and
// processor checks; elsewhere the sliced tables do all the work.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GORV_CRC_FOLDING 1
#endif

#define check(condition) GORV_CHECK("crc32", condition)

// Entry 0 of a built table is 0, so 0xFFFFFFFF marks "not built yet".
uint32_t crc_table[256] = {0xFFFFFFFFu};

// crc_slices[k][n] is the register change of byte n followed by k zero
// bytes: eight lookups then advance the register by eight bytes at once.
static uint32_t crc_slices[8][256];

void build_crc_table(uint32_t* table)
{
    check(table != nullptr);
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    check(table[255] == 0x2D02EF8Du);
}

static void build_crc_slices()
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = crc_table[n];
        crc_slices[0][n] = c;
        for (int k = 1; k < 8; k++) {
            c = (c >> 8) ^ crc_table[c & 0xFF];
            crc_slices[k][n] = c;
        }
    }
}

#ifdef GORV_CRC_FOLDING
// Where the processor multiplies without carries, 16-byte blocks are folded
// into the register four at a time: each fold multiplies by x^(8n) mod the
// polynomial for a distance of n bytes, and a Barrett reduction ends it. The
// constants are those powers, bit-reflected like the register.
#define FOLDING __attribute__((target("pclmul,sse4.1")))

FOLDING static inline __m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The two halves of x, each carried the distance that k stands for.
FOLDING static inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// At least four blocks of 16 bytes.
FOLDING static uint32_t crc32_folded(uint32_t crc, const uint8_t* data, uint32_t blocks)
{
    const __m128i k64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);  // 64 bytes ahead
    const __m128i k16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);  // 16 bytes ahead
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(int(crc)));
    __m128i x1 = load(data + 16), x2 = load(data + 32), x3 = load(data + 48);
    data += 64;
    blocks -= 4;
    for (; blocks >= 4; blocks -= 4, data += 64) {
        x0 = _mm_xor_si128(fold(x0, k64), load(data));
        x1 = _mm_xor_si128(fold(x1, k64), load(data + 16));
        x2 = _mm_xor_si128(fold(x2, k64), load(data + 32));
        x3 = _mm_xor_si128(fold(x3, k64), load(data + 48));
    }
    x0 = _mm_xor_si128(fold(x0, k16), x1);
    x0 = _mm_xor_si128(fold(x0, k16), x2);
    x0 = _mm_xor_si128(fold(x0, k16), x3);
    for (; blocks > 0; blocks--, data += 16) x0 = _mm_xor_si128(fold(x0, k16), load(data));

    // 128 bits to 64, then to 32 (with 32 zero bits appended), then Barrett.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(k16, x0, 0x01), _mm_srli_si128(x0, 8));
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k5, 0x00), _mm_srli_si128(x0, 4));
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // mu, then P
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(t, x0), 1));
}

static bool can_fold()
{
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}
#endif

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* data, uint32_t length)
{
    check(data != nullptr);
    if (crc_table[0] == 0xFFFFFFFFu) build_crc_table(crc_table);
    check(crc_table[255] == 0x2D02EF8Du);
    // Built apart from crc_table, which anyone may have built through
    // build_crc_table; a built slice 0 ends like the table.
    if (crc_slices[0][255] != 0x2D02EF8Du) build_crc_slices();

    uint32_t i = 0;
#ifdef GORV_CRC_FOLDING
    if (length >= 64 && can_fold()) {
        crc = crc32_folded(crc, data, length / 16);
        i = length / 16 * 16;
    }
#endif
    for (; i + 8 <= length; i += 8) {
        // The register is little-endian in its bytes whatever the host, so
        // the eight data bytes are combined one by one.
        uint32_t low = crc ^ (uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 |
                              uint32_t(data[i + 2]) << 16 | uint32_t(data[i + 3]) << 24);
        crc = crc_slices[7][low & 0xFF] ^ crc_slices[6][(low >> 8) & 0xFF] ^
              crc_slices[5][(low >> 16) & 0xFF] ^ crc_slices[4][low >> 24] ^
              crc_slices[3][data[i + 4]] ^ crc_slices[2][data[i + 5]] ^
              crc_slices[1][data[i + 6]] ^ crc_slices[0][data[i + 7]];
    }
    for (; i < length; i++) crc = (crc >> 8) ^ crc_table[(crc ^ data[i]) & 0xFF];
    return crc;
}
