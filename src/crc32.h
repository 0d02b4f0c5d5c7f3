// crc32: the one CRC-32 routine of the converter, the PNG standard's CRC
// (polynomial 0xEDB88320, reflected), used by the chunk walk and the extra
// chunk store.
//
// Entry point: crc32_accumulate, which builds the table on first use. It
// neither starts nor inverts the register: callers start from 0xFFFFFFFF and
// compare with, or write out, the bitwise inverse.
//
// Uses gorv.h (for its internal check) only. Keeps its tables for the life
// of the process; never fails and never prints.
#pragma once

#include <cstdint>

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* data, uint32_t length);

// ---------------------------------------------------------------------------
// For tests.

// 256 entries; the first holds 0xFFFFFFFF until the table is built.
extern uint32_t crc_table[256];
void build_crc_table(uint32_t* table);
