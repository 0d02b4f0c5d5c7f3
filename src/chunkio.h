// chunkio: the reader state and the chunk operations through which every
// module reads the PNG input, so that each data byte is counted once against
// chunk_remaining and once into chunk_crc.
//
// Entry points, in call order: start_chunk_reader (per conversion, with the
// open input), then for each chunk read_chunk_header, read_chunk_data as
// often as wanted, skip_chunk for the rest, check_chunk_crc; and
// release_chunk_reader at the end, after any result; resume_chunk_at moves
// the reader past bytes the parallel decode has read by position;
// input_end_reason then
// still says where a file that ended too soon ended. The byte take of the
// zlib framing reads the pieces of the chunk buffer in place. Every read
// counts its bytes into the progress shown.
//
// Uses gorv.h, crc32, progress and platform (the input's kind, positioned
// reads, the search for a name's letters). Never reads
// a chunk's CRC bytes as data or data beyond a chunk's length, and never
// holds more than the chunk buffer of input (and, while it scans ahead for
// later chunks, a block of its own).
#pragma once

#include <cstdint>
#include <cstdio>

#include "gorv.h"

constexpr uint32_t chunk_buffer_size = 8192;

// Reader state, one set per conversion.
extern std::FILE* input_stream;   // the open PNG file
extern uint8_t* chunk_buffer;     // 8192-byte scratch for every read of the input
extern uint32_t chunk_type;       // current chunk's type letters, big-endian
extern uint32_t chunk_remaining;  // data bytes of the current chunk not yet taken
extern uint32_t chunk_crc;        // running, uninverted CRC register of the chunk
extern uint32_t chunk_piece;      // bytes the last read of the chunk's data put in the chunk buffer; 0 after its header

// A big-endian number of four bytes, the way PNG stores every number.
inline uint32_t load_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Clears the state and allocates the chunk buffer: 0, or 2 without memory.
int start_chunk_reader(std::FILE* input);
// Gives the chunk buffer back and forgets the input; safe after any result.
void release_chunk_reader();

int read_chunk_header();
uint32_t read_chunk_data(uint32_t wanted);
int check_chunk_crc();
int skip_chunk();

// Whether no chunk of these types (four letters each) can follow in the
// input: none of their names stands anywhere in the file from the stream's
// position on, which the walk of any chunk after it would read. False
// where that cannot be told (not a regular file, a read refused, no
// memory). Reads the rest of the file once by its descriptor, without
// moving the stream or counting into the progress shown.
bool no_later_chunk_named(const char (*names)[5], int count);

// Moves the reader into the chunk whose header starts at file offset
// `header` (its type and data length as given), at data offset `at`, as
// though every byte from the stream's position to there had been read
// through these operations: the stream set there, the chunk's CRC register
// run over its type and first `at` data bytes (read by position), the bytes
// passed over counted as read. For a regular file that the caller has read
// by position; 0, or 3 when a read fails.
int resume_chunk_at(uint64_t header, uint32_t type, uint32_t length, uint32_t at);

// Where the input ended, when a read of this conversion met its end before
// the bytes it wanted ("the file ends inside chunk IDAT"), for the error
// line; null when none did. Kept after release_chunk_reader, until the next
// start_chunk_reader.
const char* input_end_reason();
