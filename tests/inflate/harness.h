// The engine's surroundings for its own test program: a port whose source
// serves a zlib stream in pieces of a chosen size (each piece in a buffer of
// exactly its size, so a read beyond it or into a used-up piece trips the
// address sanitizer) and whose sink records every flush, streams from the
// system zlib, and a DEFLATE bit writer for hand-made blocks. The engine is
// linked as it stands: the port is all it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// How the source serves a stream.
struct source_options {
    size_t piece = 8192;        // bytes per piece, 1 to 8192
    size_t first_offset = 0;    // the first piece sits this far into its buffer (as a zTXt text does)
    size_t fail_at = SIZE_MAX;  // the source fails when asked for the piece at this offset
    int fail_status = -3;       // what it returns then; the end of the stream gives -10
};

// What one inflate_stream run did.
struct engine_run {
    int result = 0;                   // inflate_stream's result
    bytes output;                     // every flushed byte, in order
    std::vector<uint32_t> flushes;    // the count of each flush
    uint32_t window_size = 0;         // from the stream's header
    size_t next_offset = 0;           // stream offset of the byte the next take yields
    int next_byte = -1;               // that byte (after success), or the source's status
    std::string fault;                // a broken contract of the engine, empty if none
};

// Reads the 2-byte zlib header through the byte take, allocates the window
// block (filled with a marker, never cleared), runs inflate_stream and, after a
// success, takes one more byte. Checks the flush and source contracts.
engine_run run_engine(const bytes& stream, const source_options& options = {});

// The raw DEFLATE data inside a zlib stream, inflated by the system zlib.
// Returns false if zlib rejects it.
bool zlib_inflate_raw(const bytes& stream, bytes* output);

// A zlib stream from the system zlib. window_bits 8 gives a stream whose
// header asks for a 256-byte window (zlib keeps its distances below 256).
bytes zlib_deflate(const bytes& data, int level, int window_bits, int strategy = 0);

// Generated contents.
bytes random_bytes(size_t size, uint32_t seed);
bytes text_like(size_t size, uint32_t seed);
bytes image_like(size_t size, uint32_t seed);  // filtered rows of a noisy smooth picture

// LSB-first bit writer with the DEFLATE codes.
struct deflate_writer {
    bytes out;
    uint64_t acc = 0;
    int count = 0;
    std::vector<uint32_t> literal_codes, distance_codes;   // canonical codes in use
    std::vector<uint8_t> literal_lengths, distance_lengths;

    void bits(uint32_t value, int n);              // n bits, least significant first
    void huffman(uint32_t code, int length);       // a code, most significant bit first
    void align();                                  // zero bits to the byte boundary

    void stored(bool final, const bytes& data);    // a whole stored block
    void stored_header(bool final, uint16_t len, uint16_t nlen);

    void fixed(bool final);                        // block header; fixed codes in use
    // A dynamic block header with these code lengths, written as plain
    // length symbols through a complete code-length code.
    void dynamic(bool final, const std::vector<uint8_t>& literal, const std::vector<uint8_t>& distance);
    // Fully raw dynamic header: counts as sent, code-length lengths in value
    // order 0..18, and the code-length symbols with their extra bits.
    void dynamic_raw(bool final, uint32_t literals, uint32_t distances, uint32_t code_length_count,
                     const std::vector<uint8_t>& code_length_lengths,
                     const std::vector<std::pair<int, int>>& symbols);

    void symbol(int value);                        // a literal/length code of the current code
    void literals(const bytes& data);
    void end_block() { symbol(256); }
    void distance_symbol(int code);                // a distance code, no extra bits
    void match(int length, int distance);          // length and distance codes with extra bits

    bytes finish();                                // pads the last byte
};

std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths);

// CMF, FLG for a 2^(8 + cinfo) window, the data, and a 4-byte trailer that
// starts with 0xA5 (the trailer's contents do not matter to the engine).
bytes zlib_wrap(int cinfo, const bytes& deflate_data);

// Table blocks allocated through the engine's allocator since the start;
// when fail_after is 0 or more, that many more succeed and then one fails.
extern long table_allocations;
extern long fail_after;
