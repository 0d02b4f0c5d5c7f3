// inflate: the DEFLATE engine (stored, fixed and dynamic blocks) that decodes
// into a circular window through multi-level Huffman lookup tables.
//
// Entry point: inflate_stream, once per stream, after the owner of the port
// below has placed the first compressed bytes at buffer_cursor and allocated
// the window. Compressed bytes come through the byte take on
// buffer_cursor/buffer_count (next_compressed_byte when the piece is used
// up); output leaves through flush_window, a whole window at a time and once
// at the end. When it returns 0 no whole byte beyond the one holding the
// final block's last bit has been taken, so the next take is the trailer.
// release_fixed_tables gives back the fixed-code tables kept between streams.
//
// The table builder is exposed too, because the shape of its tables is part
// of the contract: the decoder fetches exactly the index width of a table
// before indexing it, and the table that holds the end-of-block code ends
// where that code ends.
//
// Uses nothing of the converter but this port; reports nothing itself (its
// small results go back to the caller) and has no internal checks.
#pragma once

#include <cstdint>

// The port. Its owner (the zlib framing in the converter, a harness in the
// engine's tests and benchmark) defines these and keeps their contract.
extern uint8_t* buffer_cursor;  // next unread compressed byte of the piece at hand
extern int32_t buffer_count;    // bytes left at buffer_cursor; -1 once a take found none
extern uint8_t* window;         // the output window, window_size bytes
extern uint32_t window_size;    // a power of two, 256 to 32768
// The first byte of the next piece once buffer_count has run below 0, with
// buffer_cursor and buffer_count set behind it; or a negative status when
// the source has no more to give, which the engine passes back unchanged.
int next_compressed_byte();
// Takes count bytes from the start of the window: a full window, or the rest
// after the final block.
void flush_window(uint32_t count);

// Results of the engine. A failure of the byte source comes back as the
// negated status that next_compressed_byte gave (-3, -5 or -10).
enum : int {
    inflate_ok = 0,
    inflate_bad_data = 1,      // invalid compressed data
    inflate_bad_block = 2,     // block type 3, or oversubscribed code lengths
    inflate_no_memory = 3,     // a table block could not be allocated
};

int inflate_stream();

// One entry of a decoding table. op says what it is:
//   0..13   a length or distance: value is its base, op its extra bits
//   15      end of block
//   16      a literal or plain symbol: value is the symbol
//   17..32  a link: table continues the code, indexed by op - 16 more bits
//   99      a code the data must not contain
// bits is what the entry consumes: the code's bits below the tables above
// it, or for a link the width of the table holding it.
struct decode_entry {
    uint8_t op;                      // kind of entry, see above
    uint8_t bits;                    // input bits the entry consumes
    uint16_t value;                  // symbol, or base length or distance
    const decode_entry* table;       // a link's sub-table; the header's next table
};

enum : uint8_t {
    op_end_of_block = 15,
    op_literal = 16,
    op_invalid = 99,
};

// Every table is one block of 2^width + 1 entries; the first is a header
// whose table field chains to the next table of the same build. A built code
// is handed out as a pointer to its root's first real entry (header + 1).
//
// lengths: count code lengths (0 = no code, else 1..16), count 1..288.
// Values below simple_count decode as themselves (256 and up: end of block);
// from simple_count on, through base/extra (absent when simple_count ==
// count). lookup_bits: in the asked root width, out the real one (0: none).
// Result: 0 complete, 1 incomplete (tables built, the caller owns them),
// 2 oversubscribed (nothing allocated), 3 out of memory (nothing left).
int build_decode_table(const uint8_t* lengths, uint32_t count, uint32_t simple_count,
                       const uint16_t* base, const uint16_t* extra,
                       const decode_entry** root, uint32_t* lookup_bits);
// Releases a root table and every table chained after it; null does nothing.
void free_decode_tables(const decode_entry* root);

// Releases the fixed-code tables kept for the run (at exit, for tidiness).
void release_fixed_tables();

// Base values and extra-bit counts of length codes 257..287 (286 and 287
// invalid) and of distance codes 0..31 (30 and 31 invalid).
extern const uint16_t length_base[31];
extern const uint16_t length_extra[31];
extern const uint16_t distance_base[32];
extern const uint16_t distance_extra[32];
