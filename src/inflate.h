// inflate: the DEFLATE engine (stored, fixed and dynamic blocks) that decodes
// through lookup tables of 32-bit entries into a window of two rounds.
//
// Entry point: inflate_stream, once per stream, with a port (below) whose
// owner has placed the first compressed bytes at its cursor and allocated
// its window block (window_bytes(window_size) bytes). Compressed bytes come
// through the byte take on cursor/count (the port's refill when the piece is
// used up); output leaves through the port's sink, a whole window at a time
// and once at the end. When it returns 0 no whole byte beyond the one
// holding the final block's last bit has been taken, so the next take is the
// trailer. Its fast loop is open on its own too (inflate_fast_symbols, below),
// for a decoder that keeps its own input and output, as the parallel decode
// does.
//
// The table builder is open to tests too (below), because the shape of its
// tables is part of the contract: the decoder fetches exactly the index
// width of a table before indexing it, and the table that holds the
// end-of-block code ends where that code ends.
//
// Uses nothing of the converter: all it knows of its surroundings is the
// port it is given. Keeps its own state (the bit buffer, the place in the
// window, the fixed-code tables); reports nothing itself (its small results
// go back to the caller) and has no internal checks.
#pragma once

#include <cstdint>

// A stream's two ends, a plain record built by whoever runs the stream and
// passed to the engine, which keeps no hold of it once inflate_stream
// returns. The engine moves cursor and count and calls refill and sink;
// everything else is the owner's.
struct inflate_port {
    // Where compressed bytes come from.
    uint8_t* cursor;  // next unread compressed byte of the piece at hand
    int32_t count;    // bytes left at cursor; -1 once a take found none
    // Called once count has run below 0: the first byte of the next piece,
    // with cursor and count set behind it; or a negative status when the
    // source has no more to give, which the engine passes back unchanged.
    int (*refill)(inflate_port* port);
    // Where finished windows go.
    uint8_t* window;       // the window block, window_bytes(window_size) bytes
    uint32_t window_size;  // a power of two, 256 to 32768
    // Takes count bytes from the start of the window: a full window, or the
    // rest after the final block. Nothing else of the block is ever part of it.
    void (*sink)(inflate_port* port, uint32_t count);
    // 0 while the sink takes what it is given, else the status it failed
    // with. The engine never asks: a source asks before it reads on, so that
    // a sink that failed ends the stream at the next refill.
    int (*sink_status)(const inflate_port* port);
    void* owner;  // the owner's own state, for its refill and sink
};

// The window block: the round of output being written lies window_size bytes
// in, right above the finished round that matches reach back into, so every
// source is behind its destination at a plain address. A full round moves
// to the block's start, where the sink takes it and where it then serves
// as the history (one move of window_size bytes per window of output).
// Behind the two rounds, window_slack bytes take what a match may write past
// the round's end: the bytes of a match that runs past it (they then start
// the next round) and the up to 15 bytes that a 16-byte word copy writes
// past the match's end. The owner need not clear any of it; output never
// depends on a byte the stream has not written.
constexpr uint32_t window_slack = 288;
constexpr uint32_t window_bytes(uint32_t size) { return 2 * size + window_slack; }

// Results of the engine. A failure of the byte source comes back as the
// negated status that the port's refill gave.
enum : int {
    inflate_ok = 0,
    inflate_bad_data = 1,      // invalid compressed data
    inflate_bad_block = 2,     // block type 3, or oversubscribed code lengths
    inflate_no_memory = 3,     // a table block could not be allocated
};

int inflate_stream(inflate_port* port);

// ---------------------------------------------------------------------------
// For tests, benchmarks and the fuzz targets.

// Releases the fixed-code tables the engine keeps between streams, so that
// a test can look for leaks.
void release_fixed_tables();

// The match copy of the hot path: copies length bytes (1 to 258) from
// `from`, behind `out`, to `out` as a forward byte-by-byte copy would. It
// moves whole words, so it may write (and read) up to 15 bytes past
// out + length, and touches nothing further.
void copy_match_words(uint8_t* out, const uint8_t* from, uint32_t length);

// The fast loop on its own, as a pure function: literals and matches of one
// block through its two codes, from the bytes at `in` into `out`, with no
// check per bit or per output byte. It touches nothing but the record and the
// bytes it names, so several threads may run it at once (the parallel decode
// runs it for every byte of output it decodes itself). inflate_stream runs
// the same function, within its window block.
struct inflate_fast_run {
    const uint8_t* in;      // next byte a refill loads
    const uint8_t* in_end;  // a round starts only while in is below it; no byte at or past
                            // in_end + inflate_fast_read_ahead is read
    uint64_t bits;          // bits loaded and not consumed, next in bit 0; those above count are
                            // zero or the stream's own (the bytes from in on)
    uint32_t count;         // bits of bits that count, 0 to 63
    uint8_t* out;           // where the next output byte goes
    uint8_t* out_end;       // a round starts only while out is below it; no byte at or past
                            // out_end + inflate_fast_overrun is written
    const uint8_t* floor;   // the first byte a match may copy from
    uint32_t window;        // with floor window bytes or more behind out: the longest distance
};
// Bytes read past in_end, and written past out_end, at most.
constexpr uint32_t inflate_fast_read_ahead = 14;
constexpr uint32_t inflate_fast_overrun = 2 + 258 - 1 + 15;

// Runs rounds of one or more symbols while in is below in_end and out below
// out_end; the caller makes sure both are at the first. With floor window
// bytes or more behind out, a match may reach back window bytes; otherwise
// only to floor, wherever out has gone (the caller that needs both bounds
// keeps out_end within window bytes of floor). Returns 0 after the
// end-of-block code, 1 on a code or distance the data must not contain, -1
// at a limit. After 0 and -1 the record stands after the last symbol decoded
// (count below 64 and the bits above it zero; whole bytes loaded ahead stay
// in bits, in is not moved back); after 1 it is of no further use.
int inflate_fast_symbols(inflate_fast_run* run, const uint32_t* literal_table, const uint32_t* distance_table,
                         uint32_t literal_bits, uint32_t distance_bits);

// The fast path has a build for x86-64 processors with BMI2, which runs
// when the processor has it. Tests and benchmarks may ask for the plain
// build (false) or the best one (true, the default); returns whether the
// BMI2 build runs from now on.
bool use_bmi2_fast_path(bool wanted);

// One entry of a decoding table is 32 bits, so that one lookup gives the
// whole result:
//   bits 0..7    bits the entry consumes: the code's bits within its table,
//                and for a length or distance its extra bits too
//   bits 8..11   the code's bits within its table (the extra bits follow
//                them); for a link, the index width of its sub-table
//   bits 12..15  the kind, entry_* below; none set: a length or distance
//   bits 16..31  the literal or symbol, the base length or distance, or for
//                a link the sub-table's offset from the root
constexpr uint32_t entry_literal = 0x8000;       // a literal, or a symbol of a plain code
constexpr uint32_t entry_exceptional = 0x4000;   // a link, the end of block, or invalid
constexpr uint32_t entry_link = 0x2000;          // with entry_exceptional: a sub-table continues the code
constexpr uint32_t entry_end_of_block = 0x1000;  // with entry_exceptional: the end-of-block code
// entry_exceptional alone: a code the data must not contain. Spare codes of an
// incomplete code are such entries; they carry the last code's value and
// consume their table's width, so that a lone one-bit code reads as itself
// whichever bit follows (as the code-length reader wants it).

constexpr uint32_t entry_consumed(uint32_t entry) { return entry & 0xFF; }
constexpr uint32_t entry_code_bits(uint32_t entry) { return (entry >> 8) & 0xF; }
constexpr uint32_t entry_value(uint32_t entry) { return entry >> 16; }

// Widest root table the builder makes, and the most entries of one code's
// tables (the offset field's reach).
constexpr uint32_t max_root_bits = 15;
constexpr uint32_t max_table_entries = 65536;

// A built code is one block: a header word holding the count of entries
// after it, then the root table, then its sub-tables. The code is handed out
// as a pointer to the root (header + 1).
//
// lengths: count code lengths (0 = no code, else 1..15), count 1..288.
// Values below simple_count decode as themselves (256 and up: end of block);
// from simple_count on, through base/extra (absent when simple_count ==
// count; an extra of 99 makes the value invalid). lookup_bits: in the asked
// root width, out the real one (0: none): the asked width clamped to the
// shortest and longest code and cut to the end-of-block code's length. A
// sub-table is as wide as the longest code that continues into it, unless
// the end-of-block code ends inside it sooner.
// Result: 0 complete (a lone one-bit code counts as complete), 1 incomplete
// (tables built, the caller owns them), 2 oversubscribed or lengths out of
// range (nothing allocated), 3 out of memory (nothing left).
int build_decode_table(const uint8_t* lengths, uint32_t count, uint32_t simple_count,
                       const uint16_t* base, const uint16_t* extra,
                       const uint32_t** root, uint32_t* lookup_bits);
// Releases a built code; null does nothing.
void free_decode_tables(const uint32_t* root);

// Base values and extra-bit counts of length codes 257..287 (286 and 287
// invalid) and of distance codes 0..31 (30 and 31 invalid).
extern const uint16_t length_base[31];
extern const uint16_t length_extra[31];
extern const uint16_t distance_base[32];
extern const uint16_t distance_extra[32];
