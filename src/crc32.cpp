// crc32: the chunk CRC. See crc32.h for the contract.
#include "crc32.h"

#include "gorv.h"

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

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* data, uint32_t length)
{
    check(data != nullptr);
    if (crc_table[0] == 0xFFFFFFFFu) build_crc_table(crc_table);
    check(crc_table[255] == 0x2D02EF8Du);
    // Built apart from crc_table, which anyone may have built through
    // build_crc_table; a built slice 0 ends like the table.
    if (crc_slices[0][255] != 0x2D02EF8Du) build_crc_slices();

    uint32_t i = 0;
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
