// crc32: the chunk CRC. See crc32.h for the contract.
#include "crc32.h"

#include "gorv.h"

#define check(condition) GORV_CHECK("crc32", condition)

// Entry 0 of a built table is 0, so 0xFFFFFFFF marks "not built yet".
uint32_t crc_table[256] = {0xFFFFFFFFu};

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

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* data, uint32_t length)
{
    check(data != nullptr);
    if (crc_table[0] == 0xFFFFFFFFu) build_crc_table(crc_table);
    check(crc_table[255] == 0x2D02EF8Du);
    for (uint32_t i = 0; i < length; i++) crc = (crc >> 8) ^ crc_table[(crc ^ data[i]) & 0xFF];
    return crc;
}
