// parinflate: the parallel decode of one DEFLATE stream. See parinflate.h
// for the contract.
//
// Entry points: parinflate_stream; find_block_start, decode_with_markers
// and parinflate_release_fixed_tables for tests.
//
// The stream is cut into parts of part_bytes compressed bytes (fewer where
// a short stream would leave threads without four parts each, or where the
// first 32 KiB show dense output, so that a part's output fits its room).
// The head (the calling thread) decodes from bit 0 with the real window; a
// worker takes part k, finds the first block that starts in it
// and decodes from there with the window before it unknown, into 16-bit
// values where a byte taken from the unknown window is a marker naming it,
// until the last 32 KiB of its output hold no marker, and into bytes from
// then on, up to the first block boundary at or past the next part's start.
// The head, having decoded up to a block boundary, takes part k if the part
// began exactly there: it works out the window after the part from the
// part's last 32 KiB and its own, queues the part for whichever thread is
// free to resolve its markers, hands resolved parts to the sink in order,
// and goes on from where the part ended (finishing the part itself if it
// stopped for room). A part that began elsewhere is dropped and the head
// decodes that range itself, block by block, so a wrong guess costs time
// and never a byte. Any failure the head meets (a corrupt stream, a source
// that fails, a marker that names a byte before the stream) ends the
// parallel decode, and inflate_stream decodes the stream again from its
// start for the exact result, passing over the output already delivered.
//
// The decoders here never run with a window the engine would not have:
// distances past window_size or before the stream's first byte fail, codes
// are built by the engine's builder and judged as the engine judges them.
#include "parinflate.h"

#include "inflate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Budgets.

constexpr uint32_t history_bytes = 32768;   // the longest distance DEFLATE has
constexpr uint32_t input_pad = 64;          // zeros behind the last byte a buffer holds
constexpr uint32_t output_slack = 2 + 258 + 16;  // past an output limit: two literals, a match, a word's overrun
constexpr uint32_t marker_check_entries = 65536;  // marker output between two looks for a clean window
constexpr uint32_t head_output = 1024 * 1024;     // the head's buffer of output behind its window
constexpr uint32_t head_step = 128 * 1024;        // the head's output between two hand-overs
constexpr uint32_t min_part_bytes = 64;
constexpr uint32_t probe_bytes = 32768;              // compressed bytes the head decodes before sizing the parts
constexpr uint32_t min_adapted_part_bytes = 32768;   // the smallest part sized from that
constexpr uint32_t dense_ratio = 5;                  // output bytes a compressed byte from which...
constexpr unsigned dense_threads = 4;                // ...the parts take this many threads to pay
static_assert(parinflate_lookahead_bytes >= 65535 + 4 + 1024, "the look-ahead holds a whole stored block and a header");
static_assert(parinflate_part_room % 16 == 0, "a part's room holds whole 16-byte words");
static_assert(parinflate_part_room >= 2 * (history_bytes + marker_check_entries + output_slack) + history_bytes +
                                         output_slack + 16,
              "a look for markers comes before a part's room is full");
static_assert(output_slack >= inflate_fast_overrun, "the engine's fast loop writes inside the slack");
static_assert(input_pad >= 32 + inflate_fast_read_ahead, "the fast loop's reads past the last byte stay in the zeros");
static_assert(16 >= inflate_fast_read_ahead, "while more can be read, the fast loop reads only bytes the buffer holds");
static_assert(head_output >= history_bytes, "the head keeps a whole window behind what it hands over");
static_assert(head_step <= head_output && head_output % head_step == 0, "the head's steps fill its buffer exactly");

// The fixed codes, built once, and the lock around the engine's builder.
static std::mutex builder_lock;                 // the builder's scratch is the engine's module state
static const uint32_t* fixed_literal_table;     // fixed literal/length code, or null until built
static const uint32_t* fixed_distance_table;    // fixed distance code
static uint32_t fixed_literal_bits;             // their root widths
static uint32_t fixed_distance_bits;
static const uint32_t no_code_table[1] = {entry_exceptional};  // a distance code without codes

void parinflate_release_fixed_tables()
{
    std::lock_guard<std::mutex> lock(builder_lock);
    free_decode_tables(fixed_literal_table);
    free_decode_tables(fixed_distance_table);
    fixed_literal_table = nullptr;
    fixed_distance_table = nullptr;
}

static int build_locked(const uint8_t* lengths, uint32_t count, uint32_t simple, const uint16_t* base,
                        const uint16_t* extra, const uint32_t** root, uint32_t* bits)
{
    std::lock_guard<std::mutex> lock(builder_lock);
    return build_decode_table(lengths, count, simple, base, extra, root, bits);
}

static bool fixed_tables_ready()
{
    std::lock_guard<std::mutex> lock(builder_lock);
    if (fixed_literal_table) return true;
    uint8_t lengths[288];
    uint32_t v = 0;
    for (; v < 144; v++) lengths[v] = 8;
    for (; v < 256; v++) lengths[v] = 9;
    for (; v < 280; v++) lengths[v] = 7;
    for (; v < 288; v++) lengths[v] = 8;
    const uint32_t* literal;
    uint32_t literal_bits = 10;
    if (build_decode_table(lengths, 288, 257, length_base, length_extra, &literal, &literal_bits) != inflate_ok)
        return false;
    for (v = 0; v < 30; v++) lengths[v] = 5;
    const uint32_t* distance;
    uint32_t distance_bits = 8;
    if (build_decode_table(lengths, 30, 0, distance_base, distance_extra, &distance, &distance_bits) > inflate_bad_data) {
        free_decode_tables(literal);
        return false;
    }
    fixed_distance_table = distance;
    fixed_distance_bits = distance_bits;
    fixed_literal_bits = literal_bits;
    fixed_literal_table = literal;
    return true;
}

// ---------------------------------------------------------------------------
// The block finder. A small canonical decoder (count per length, symbols in
// order) reads the candidate's codes bit by bit; candidates are rare past
// the first filters, so its speed does not matter.

namespace {

struct bit_cursor {
    const uint8_t* data;  // the bytes searched
    uint64_t size_bits;   // bits in them
    uint64_t pos;         // next bit
    bool over;            // a read went past the end

    uint32_t get(uint32_t n)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (pos >= size_bits) {
                over = true;
                return 0;
            }
            value |= uint32_t((data[pos >> 3] >> (pos & 7)) & 1) << i;
            pos++;
        }
        return value;
    }
};

struct small_code {
    uint16_t count[16];    // codes of each length
    uint16_t symbol[320];  // symbols in canonical order
};

// Builds the code; returns the room left in the code space (0: complete,
// negative: oversubscribed) scaled to 15 bits, and the number of codes.
static int32_t make_small_code(small_code* code, const uint8_t* lengths, uint32_t n, uint32_t* codes)
{
    std::memset(code->count, 0, sizeof code->count);
    for (uint32_t i = 0; i < n; i++) code->count[lengths[i]]++;
    uint16_t offset[16];
    offset[1] = 0;
    for (uint32_t l = 1; l < 15; l++) offset[l + 1] = uint16_t(offset[l] + code->count[l]);
    for (uint32_t i = 0; i < n; i++)
        if (lengths[i]) code->symbol[offset[lengths[i]]++] = uint16_t(i);
    int32_t room = 1;
    for (uint32_t l = 1; l <= 15; l++) room = room * 2 - code->count[l];
    *codes = n - code->count[0];
    return room;
}

static int small_decode(const small_code* code, bit_cursor* cursor)
{
    int32_t value = 0, first = 0, index = 0;
    for (uint32_t l = 1; l <= 15; l++) {
        value |= int32_t(cursor->get(1));
        int32_t count = code->count[l];
        if (value - count < first) return cursor->over ? -1 : code->symbol[index + (value - first)];
        index += count;
        first += count;
        first <<= 1;
        value <<= 1;
    }
    return -1;
}

// Symbols read on trial after a dynamic header.
constexpr uint32_t trial_symbols = 64;

// Trial of a dynamic block header at cursor (its three header bits already
// read): complete codes, an end-of-block code, symbols that decode.
static bool dynamic_trial(bit_cursor* cursor)
{
    uint32_t literals = 257 + cursor->get(5);
    uint32_t distances = 1 + cursor->get(5);
    uint32_t code_length_count = 4 + cursor->get(4);
    if (literals > 286 || distances > 30) return false;
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t order_lengths[19] = {};
    for (uint32_t i = 0; i < code_length_count; i++) order_lengths[order[i]] = uint8_t(cursor->get(3));
    if (cursor->over) return false;
    small_code code;
    uint32_t codes;
    if (make_small_code(&code, order_lengths, 19, &codes) != 0 || codes < 2) return false;

    uint8_t lengths[320];
    uint32_t total = literals + distances;
    // The code space each code's lengths fill so far, in 2^-15ths: most
    // false headers overfill it within a few lengths.
    uint32_t filled[2] = {0, 0};
    for (uint32_t i = 0; i < total;) {
        int symbol = small_decode(&code, cursor);
        if (symbol < 0) return false;
        uint32_t run = 1;
        uint8_t length = uint8_t(symbol);
        if (symbol >= 16) {
            if (symbol == 16 && i == 0) return false;
            run = symbol == 16 ? 3 + cursor->get(2) : symbol == 17 ? 3 + cursor->get(3) : 11 + cursor->get(7);
            if (cursor->over || run > total - i) return false;
            length = symbol == 16 ? lengths[i - 1] : 0;
        }
        while (run-- > 0) {
            if (length) {
                uint32_t& space = filled[i >= literals];
                space += 32768u >> length;
                if (space > 32768u) return false;
            }
            lengths[i++] = length;
        }
    }
    if (lengths[256] == 0) return false;
    small_code literal, distance;
    if (make_small_code(&literal, lengths, literals, &codes) != 0 || codes < 2) return false;
    int32_t room = make_small_code(&distance, lengths + literals, distances, &codes);
    if (!(room == 0 && codes >= 2) && !(codes == 1 && distance.count[1] == 1)) return false;

    for (uint32_t i = 0; i < trial_symbols; i++) {
        int symbol = small_decode(&literal, cursor);
        if (symbol < 0) return false;
        if (symbol == 256) return true;
        if (symbol < 256) continue;
        if (symbol > 285) return false;
        cursor->get(length_extra[symbol - 257]);
        int d = small_decode(&distance, cursor);
        if (d < 0 || d > 29) return false;
        cursor->get(distance_extra[d]);
        if (cursor->over) return false;
    }
    return true;
}

// Trial of a stored block header at cursor (three header bits read): zero
// padding, LEN and NLEN agreeing, the block inside the data; leaves the
// cursor behind the block.
static bool stored_trial(bit_cursor* cursor)
{
    uint32_t pad = uint32_t((8 - (cursor->pos & 7)) & 7);
    if (cursor->get(pad) != 0) return false;
    uint32_t length = cursor->get(16);
    uint32_t check = cursor->get(16);
    if (cursor->over || (length ^ 0xFFFF) != check) return false;
    if (cursor->pos + uint64_t(length) * 8 > cursor->size_bits) return false;
    cursor->pos += uint64_t(length) * 8;
    return true;
}

// The header after a stored candidate: a stored block or a dynamic one,
// final or not.
static bool next_header_trial(bit_cursor cursor)
{
    cursor.get(1);
    uint32_t type = cursor.get(2);
    if (cursor.over) return false;
    if (type == 0) return stored_trial(&cursor);
    if (type == 2) return dynamic_trial(&cursor);
    return false;
}

static inline uint64_t peek_bits(const uint8_t* data, uint64_t size, uint64_t pos)
{
    uint64_t byte = pos >> 3;
    uint64_t word = 0;
    if (byte + 8 <= size) {
        std::memcpy(&word, data + byte, 8);
    } else {
        for (uint64_t i = 0; byte + i < size; i++) word |= uint64_t(data[byte + i]) << (8 * i);
    }
    return word >> (pos & 7);
}

}  // namespace

// The code space four 3-bit code-length code lengths fill, in 128ths.
struct kraft_table {
    uint16_t room[4096];
    kraft_table()
    {
        for (uint32_t i = 0; i < 4096; i++) {
            uint32_t sum = 0;
            for (uint32_t j = 0; j < 4; j++) {
                uint32_t l = (i >> (3 * j)) & 7;
                if (l) sum += 128 >> l;
            }
            room[i] = uint16_t(sum);
        }
    }
};
static const kraft_table kraft;

// The trials of one position, past the first three bits' look.
static bool dynamic_candidate(const uint8_t* data, uint64_t size, uint64_t pos, uint64_t head)
{
    // Counts of a dynamic header in range, and a code-length code that
    // fills its code space, before anything is read bit by bit.
    if (((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) return false;
    uint32_t code_lengths = 4 + uint32_t((head >> 13) & 15);
    uint64_t fields = peek_bits(data, size, pos + 17);  // 57 bits hold all 19 lengths
    fields &= (uint64_t(1) << (3 * code_lengths)) - 1;
    uint32_t sum = kraft.room[fields & 4095] + kraft.room[(fields >> 12) & 4095] + kraft.room[(fields >> 24) & 4095] +
                   kraft.room[(fields >> 36) & 4095] + kraft.room[(fields >> 48) & 4095];
    if (sum != 128) return false;
    bit_cursor cursor{data, size * 8, pos + 3, false};
    return dynamic_trial(&cursor);
}

static bool stored_candidate(const uint8_t* data, uint64_t size, uint64_t pos, uint64_t head)
{
    // Zero padding, then LEN and NLEN agreeing, from whole bytes.
    uint64_t byte = (pos + 3 + 7) >> 3;
    uint32_t pad = uint32_t(byte * 8 - (pos + 3));
    if ((head >> 3) & ((uint32_t(1) << pad) - 1)) return false;
    if (byte + 4 > size) return false;
    if ((data[byte] ^ data[byte + 2]) != 0xFF || (data[byte + 1] ^ data[byte + 3]) != 0xFF) return false;
    bit_cursor cursor{data, size * 8, pos + 3, false};
    return stored_trial(&cursor) && next_header_trial(cursor);
}

// Positions whose first bits read "not final, dynamic" with counts in
// range are marked 56 at a time from one word. A stored block is found from
// its LEN and NLEN instead, which agree at few bytes: its header is then the
// earliest of the zero bits before that byte that leaves room for three
// bits. So most positions cost no more than a share of a few word
// operations.
uint64_t find_block_start(const uint8_t* data, uint64_t size, uint64_t from_bit, uint64_t to_bit)
{
    const uint64_t size_bits = size * 8;
    if (to_bit > size_bits) to_bit = size_bits;
    constexpr uint32_t step_bits = 56;  // positions per word whose header bits lie in it
    for (uint64_t base = from_bit & ~uint64_t(7); base < to_bit; base += step_bits) {
        uint64_t word = peek_bits(data, size, base);
        // Three bits 0, 0, 1; HLIT not 30 or 31; HDIST not 30 or 31.
        uint64_t dynamic = ~word & ~(word >> 1) & (word >> 2);
        dynamic &= ~((word >> 4) & (word >> 5) & (word >> 6) & (word >> 7));
        dynamic &= ~((word >> 9) & (word >> 10) & (word >> 11) & (word >> 12));
        uint64_t stored = 0;
        const uint64_t first_length_byte = (base >> 3) + 1;
        for (uint64_t at = first_length_byte; at < first_length_byte + 8 && at + 4 <= size; at++) {
            if ((data[at] ^ data[at + 2]) != 0xFF || (data[at + 1] ^ data[at + 3]) != 0xFF) continue;
            if (data[at - 1] >> 5) continue;  // the latest header's three bits must be zero
            uint64_t start = at * 8 - 3;     // the latest start; earlier while the bit before is zero
            while (start > at * 8 - 10 && start > 0 && !((data[(start - 1) >> 3] >> ((start - 1) & 7)) & 1)) start--;
            if (start < from_bit) start = from_bit;
            if (start >= base && start < base + step_bits && start + 3 <= at * 8) stored |= uint64_t(1) << (start - base);
        }
        uint64_t mask = (uint64_t(1) << step_bits) - 1;
        if (base < from_bit) mask &= ~((uint64_t(1) << (from_bit - base)) - 1);
        if (to_bit - base < step_bits) mask &= (uint64_t(1) << (to_bit - base)) - 1;
        uint64_t candidates = (dynamic | stored) & mask;
        while (candidates) {
            uint32_t i = uint32_t(__builtin_ctzll(candidates));
            candidates &= candidates - 1;
            uint64_t pos = base + i;
            uint64_t head = peek_bits(data, size, pos);
            if ((stored >> i) & 1 ? stored_candidate(data, size, pos, head) : dynamic_candidate(data, size, pos, head))
                return pos;
        }
    }
    return UINT64_MAX;
}

// ---------------------------------------------------------------------------
// The decoder: a stream's position, its bit buffer and the block it is in,
// reading the source through a buffer of its own. It decodes into bytes or
// into 16-bit values with markers, the same code for both.

namespace {

enum run_result {
    run_boundary,  // stopped at a block boundary at or past the stop bit
    run_final,     // the final block ended
    run_full,      // the output reached its limit (at a symbol's end)
    run_failed,    // invalid data, a failed read, or input past the source's end
};

struct decoder {
    const parinflate_source* source;  // where bytes come from
    std::vector<uint8_t> buffer;      // compressed bytes, input_pad zeros behind them
    uint64_t buffer_offset;           // stream offset of buffer[0]
    uint32_t buffer_length;           // bytes held
    bool source_done;                 // the buffer holds the source's last byte
    uint32_t in;                      // index of the next byte the bit buffer loads
    uint64_t bits;                    // bits loaded and not consumed, next in bit 0
    uint32_t count;                   // bits of bits that are counted
    int read_status;                  // a failed read's status, or 0
    uint32_t window_size;             // longest distance allowed
    bool in_block;                    // inside a block's symbols or stored bytes
    bool final;                       // the block at hand is the final one
    bool stored;                      // the block at hand is stored
    uint32_t stored_left;             // its bytes still to copy
    const uint32_t* literal;          // its codes (fixed ones are shared)
    const uint32_t* distance;
    uint32_t literal_bits, distance_bits;
    bool own_tables;                  // literal and distance were built for this block
    uint64_t produced;                // output values written since the start
    // No destructor: decoders move between a part and the head by swap, and
    // whoever holds one last calls drop_tables.

    void drop_tables()
    {
        if (own_tables) {
            free_decode_tables(literal);
            if (distance != no_code_table) free_decode_tables(distance);
        }
        own_tables = false;
        literal = distance = nullptr;
    }

    uint64_t bit_position() const { return (buffer_offset + in) * 8 - count; }
    uint64_t end_bits() const { return source->size * 8; }
};

static void decoder_init(decoder* d, const parinflate_source* source, uint32_t window_size, uint32_t capacity)
{
    d->drop_tables();
    d->source = source;
    // Kept from the last part of the same size; only what fill_from reads
    // (and the zeros it puts behind) is ever looked at.
    if (d->buffer.size() != size_t(capacity) + input_pad) d->buffer.assign(size_t(capacity) + input_pad, 0);
    d->buffer_offset = 0;
    d->buffer_length = 0;
    d->source_done = false;
    d->in = 0;
    d->bits = 0;
    d->count = 0;
    d->read_status = 0;
    d->window_size = window_size;
    d->in_block = false;
    d->final = false;
    d->stored = false;
    d->stored_left = 0;
    d->produced = 0;
}

// Fills the buffer from stream offset `offset` on, keeping nothing.
static bool fill_from(decoder* d, uint64_t offset)
{
    const uint32_t capacity = uint32_t(d->buffer.size()) - input_pad;
    d->buffer_offset = offset;
    d->buffer_length = 0;
    d->in = 0;
    uint64_t left = d->source->size > offset ? d->source->size - offset : 0;
    uint32_t want = uint32_t(std::min<uint64_t>(capacity, left));
    while (d->buffer_length < want) {
        int64_t got = d->source->read(d->source->owner, offset + d->buffer_length, d->buffer.data() + d->buffer_length,
                                      want - d->buffer_length);
        if (got < 0) {
            d->read_status = int(got);
            return false;
        }
        if (got == 0) break;
        d->buffer_length += uint32_t(got);
    }
    d->source_done = offset + d->buffer_length >= d->source->size || d->buffer_length < want;
    std::memset(d->buffer.data() + d->buffer_length, 0, input_pad);
    return true;
}

// Moves the bytes from a little before `in` to the front and reads behind
// them. Called when fewer than 16 bytes are left ahead of in.
static bool refill_buffer(decoder* d)
{
    if (d->source_done) return true;
    uint32_t keep_from = d->in > 16 ? d->in - 16 : 0;
    uint32_t kept = d->buffer_length - keep_from;
    std::memmove(d->buffer.data(), d->buffer.data() + keep_from, kept);
    d->buffer_offset += keep_from;
    d->in -= keep_from;
    d->buffer_length = kept;
    const uint32_t capacity = uint32_t(d->buffer.size()) - input_pad;
    uint64_t next = d->buffer_offset + kept;
    uint64_t left = d->source->size > next ? d->source->size - next : 0;
    uint32_t want = uint32_t(std::min<uint64_t>(capacity - kept, left));
    uint32_t got_total = 0;
    while (got_total < want) {
        int64_t got = d->source->read(d->source->owner, next + got_total, d->buffer.data() + kept + got_total,
                                      want - got_total);
        if (got < 0) {
            d->read_status = int(got);
            return false;
        }
        if (got == 0) break;
        got_total += uint32_t(got);
    }
    d->buffer_length = kept + got_total;
    d->source_done = next + got_total >= d->source->size || got_total < want;
    std::memset(d->buffer.data() + d->buffer_length, 0, input_pad);
    return true;
}

// The index up to which the fast loop may run: 16 bytes short of the end
// while more can be read, else into the zeros behind the last byte (a
// decode that consumes them has run past the source's end, found below).
static inline uint32_t fast_limit(const decoder* d)
{
    return d->source_done ? d->buffer_length + 32 : (d->buffer_length > 16 ? d->buffer_length - 16 : 0);
}

// Makes sure in is below the fast limit; false on a failed read or input
// used up.
static bool input_ready(decoder* d)
{
    if (d->in < fast_limit(d)) return true;
    if (!refill_buffer(d)) return false;
    return d->in < fast_limit(d);
}

static inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian targets
}

static inline void refill_bits(decoder* d)
{
    d->bits |= load64(d->buffer.data() + d->in) << d->count;
    d->in += (63 - d->count) >> 3;
    d->count |= 56;
}

// Header bits, a few at a time (n up to 16).
static bool header_bits(decoder* d, uint32_t n, uint32_t* value)
{
    if (d->count < n) {
        if (!input_ready(d)) return false;
        refill_bits(d);
    }
    *value = uint32_t(d->bits) & ((uint32_t(1) << n) - 1);
    d->bits >>= n;
    d->count -= n;
    return true;
}

// The next block's header: its codes, or its stored length.
static bool read_block_header(decoder* d)
{
    uint32_t final, type;
    if (!header_bits(d, 1, &final) || !header_bits(d, 2, &type)) return false;
    d->final = final != 0;
    d->drop_tables();
    d->stored = false;
    if (type == 0) {
        uint32_t pad = d->count & 7;
        d->bits >>= pad;
        d->count -= pad;
        uint32_t length, check;
        if (!header_bits(d, 16, &length) || !header_bits(d, 16, &check)) return false;
        if ((length ^ 0xFFFF) != check) return false;
        d->stored = true;
        d->stored_left = length;
    } else if (type == 1) {
        if (!fixed_tables_ready()) return false;
        d->literal = fixed_literal_table;
        d->distance = fixed_distance_table;
        d->literal_bits = fixed_literal_bits;
        d->distance_bits = fixed_distance_bits;
    } else if (type == 2) {
        uint32_t hlit, hdist, hclen;
        if (!header_bits(d, 5, &hlit) || !header_bits(d, 5, &hdist) || !header_bits(d, 4, &hclen)) return false;
        uint32_t literals = 257 + hlit, distances = 1 + hdist, code_length_count = 4 + hclen;
        static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        uint8_t order_lengths[19] = {};
        for (uint32_t i = 0; i < code_length_count; i++) {
            uint32_t l;
            if (!header_bits(d, 3, &l)) return false;
            order_lengths[order[i]] = uint8_t(l);
        }
        const uint32_t* table;
        uint32_t table_bits = 7;
        int result = build_locked(order_lengths, 19, 19, nullptr, nullptr, &table, &table_bits);
        if (result != inflate_ok) {
            if (result == inflate_bad_data) free_decode_tables(table);
            return false;
        }
        if (!table) return false;
        uint8_t lengths[320];
        uint32_t total = literals + distances, previous = 0;
        bool good = true;
        for (uint32_t i = 0; i < total && good;) {
            if (d->count < 16) {
                if (!input_ready(d)) {
                    good = false;
                    break;
                }
                refill_bits(d);
            }
            uint32_t entry = table[uint32_t(d->bits) & ((uint32_t(1) << table_bits) - 1)];
            d->bits >>= entry_consumed(entry);
            d->count -= entry_consumed(entry);
            uint32_t symbol = entry_value(entry);
            if (symbol < 16) {
                lengths[i++] = uint8_t(symbol);
                previous = symbol;
                continue;
            }
            uint32_t extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
            uint32_t run = uint32_t(d->bits) & ((1u << extra) - 1);
            d->bits >>= extra;
            d->count -= extra;
            run += symbol == 18 ? 11 : 3;
            if (run > total - i) {
                good = false;
                break;
            }
            uint32_t repeated = symbol == 16 ? previous : 0;
            while (run-- > 0) lengths[i++] = uint8_t(repeated);
            previous = repeated;
        }
        free_decode_tables(table);
        if (!good) return false;
        const uint32_t* literal;
        uint32_t literal_bits = 10;
        result = build_locked(lengths, literals, 257, length_base, length_extra, &literal, &literal_bits);
        if (result != inflate_ok) {
            if (result == inflate_bad_data) free_decode_tables(literal);
            return false;
        }
        if (!literal) return false;
        const uint32_t* distance;
        uint32_t distance_bits = 8;
        result = build_locked(lengths + literals, distances, 0, distance_base, distance_extra, &distance, &distance_bits);
        if (result > inflate_bad_data) {
            free_decode_tables(literal);
            return false;
        }
        d->literal = literal;
        d->distance = distance ? distance : no_code_table;
        d->literal_bits = literal_bits;
        d->distance_bits = distance ? distance_bits : 0;
        d->own_tables = true;
    } else {
        return false;
    }
    d->in_block = true;
    return true;
}

// Copies a match of `length` values from `distance` back, as a forward copy
// would; may write up to 16 bytes past its end.
template <class T>
static inline void copy_match(T* out, uint32_t distance, uint32_t length)
{
    const T* from = out - distance;
    T* const end = out + length;
    constexpr uint32_t per_word = 16 / sizeof(T);
    if (distance >= per_word) {
        do {
            std::memcpy(out, from, 16);
            out += per_word;
            from += per_word;
        } while (out < end);
    } else if (sizeof(T) == 1 && distance >= 8) {
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
    } else if (distance == 1) {
        T value = *from;
        do {
            for (uint32_t i = 0; i < per_word; i++) out[i] = value;
            out += per_word;
        } while (out < end);
    } else if (sizeof(T) == 1) {
        // A period of 2 to 7 bytes: a word of whole periods stored at every
        // whole number of them.
        uint64_t pattern;
        std::memcpy(&pattern, from, 8);
        pattern &= (uint64_t(1) << (8 * distance)) - 1;
        pattern |= pattern << (8 * distance);
        if (distance < 4) pattern |= pattern << (16 * distance);
        const uint32_t step = distance * (8 / distance);
        do {
            std::memcpy(out, &pattern, 8);
            out += step;
        } while (out < end);
    } else {
        do *out++ = *from++;
        while (out < end);
    }
}

// Symbols of the block at hand into out, up to its end, the output limit
// or (at a symbol's end) the input's fast limit, which the caller then
// moves. hist_begin: the first value a distance may reach. Returns 0 at the
// end of the block, 1 when out reached out_limit, 2 for more input, -1 on
// invalid data. The loop is the engine's fast loop (inflate.cpp) for values
// of either width: the next code is looked up before a match's copy and
// carried across the round, the limits are checked once a round, and a
// consume takes the whole entry, of whose count only the low bits count.
template <class T>
__attribute__((always_inline)) static inline int decode_symbols_body(decoder* d, const T* hist_begin, T*& out_ref,
                                                                     T* out_limit)
{
    const uint8_t* const base = d->buffer.data();
    const uint8_t* in = base + d->in;
    const uint8_t* const in_limit = base + fast_limit(d);
    T* out = out_ref;
    if (in >= in_limit) return 2;
    if (out >= out_limit) return 1;
    uint64_t bits = d->bits;
    uint32_t count = d->count;
    const uint32_t* const lt = d->literal;
    const uint32_t* const dt = d->distance;
    const uint32_t lmask = (uint32_t(1) << d->literal_bits) - 1;
    const uint32_t dmask = (uint32_t(1) << d->distance_bits) - 1;
    const uint32_t window = d->window_size;
    int result = 3;  // a limit

#define PI_REFILL()                                  \
    do {                                             \
        bits |= load64(in) << (count & 63);          \
        in += (~count & 63) >> 3;                    \
        count |= 56;                                 \
    } while (0)
#define PI_CONSUME(e)                                \
    do {                                             \
        bits >>= (e) & 63;                           \
        count -= (e);                                \
    } while (0)
#define PI_EXTRA(e) ((uint32_t(bits) & ((uint32_t(1) << entry_consumed(e)) - 1)) >> entry_code_bits(e))

    PI_REFILL();
    uint32_t e = lt[bits & lmask];
    do {
        // Here the entry of the next code has been looked up.
        PI_REFILL();
        if (e & entry_literal) {
            PI_CONSUME(e);
            *out++ = T(entry_value(e));
            e = lt[bits & lmask];
            if (e & entry_literal) {
                PI_CONSUME(e);
                *out++ = T(entry_value(e));
                e = lt[bits & lmask];
                if (e & entry_literal) {
                    PI_CONSUME(e);
                    *out++ = T(entry_value(e));
                    e = lt[bits & lmask];
                    continue;
                }
            }
            PI_REFILL();
        }
        if (e & entry_exceptional) {
            while (e & entry_link) {
                PI_CONSUME(e);
                e = lt[entry_value(e) + (uint32_t(bits) & ((uint32_t(1) << entry_code_bits(e)) - 1))];
            }
            if (e & entry_literal) {
                PI_CONSUME(e);
                *out++ = T(entry_value(e));
                e = lt[bits & lmask];
                continue;
            }
            if (e & entry_exceptional) {
                if (e & entry_end_of_block) {
                    PI_CONSUME(e);
                    result = 0;
                } else {
                    result = -1;
                }
                break;
            }
        }
        uint32_t length = entry_value(e) + PI_EXTRA(e);
        PI_CONSUME(e);
        e = dt[bits & dmask];
        if (e & entry_exceptional) {
            while (e & entry_link) {
                PI_CONSUME(e);
                e = dt[entry_value(e) + (uint32_t(bits) & ((uint32_t(1) << entry_code_bits(e)) - 1))];
            }
            if (e & entry_exceptional) {
                result = -1;
                break;
            }
        }
        uint32_t distance = entry_value(e) + PI_EXTRA(e);
        PI_CONSUME(e);
        e = lt[bits & lmask];
        if (distance > window || distance > uint64_t(out - hist_begin)) {
            result = -1;
            break;
        }
        copy_match(out, distance, length);
        out += length;
    } while (in < in_limit && out < out_limit);
#undef PI_REFILL
#undef PI_CONSUME
#undef PI_EXTRA
    if (result == 3) result = in >= in_limit ? 2 : 1;

    count &= 63;
    d->bits = bits & ((uint64_t(1) << count) - 1);
    d->count = count;
    d->in = uint32_t(in - base);
    d->produced += uint64_t(out - out_ref);
    out_ref = out;
    return result;
}

// Built twice on x86-64, as the engine's fast path is: for any such
// processor, and for those with BMI2 (shifts by any register, one-step
// bit-field extracts), chosen once.
template <class T>
__attribute__((noinline)) static int decode_symbols_plain(decoder* d, const T* hist_begin, T*& out, T* out_limit)
{
    return decode_symbols_body(d, hist_begin, out, out_limit);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <class T>
__attribute__((noinline, target("bmi2"))) static int decode_symbols_bmi2(decoder* d, const T* hist_begin, T*& out,
                                                                        T* out_limit)
{
    return decode_symbols_body(d, hist_begin, out, out_limit);
}

static bool bmi2_runs()
{
    static const bool supported = __builtin_cpu_supports("bmi2");
    return supported;
}

template <class T>
static int decode_symbols(decoder* d, const T* hist_begin, T*& out, T* out_limit)
{
    return bmi2_runs() ? decode_symbols_bmi2(d, hist_begin, out, out_limit)
                       : decode_symbols_plain(d, hist_begin, out, out_limit);
}
#else
template <class T>
static int decode_symbols(decoder* d, const T* hist_begin, T*& out, T* out_limit)
{
    return decode_symbols_plain(d, hist_begin, out, out_limit);
}
#endif

// Symbols of the block at hand into bytes through the engine's fast loop,
// with decode_symbols' results. A match may reach back to hist_begin and no
// further than the window, the engine's checks at the same place of the
// stream: with a window or more behind out, the loop's window check alone;
// before that, its check at hist_begin, with an output end no further than
// the window's (the first window of a 32 KiB window, where no distance is
// longer). A smaller window takes decode_symbols until then, whose two
// checks are stricter than the engine's fast loop there.
static int decode_bytes(decoder* d, const uint8_t* hist_begin, uint8_t*& out, uint8_t* out_limit)
{
    const uint8_t* const base = d->buffer.data();
    const ptrdiff_t window = ptrdiff_t(d->window_size);
    for (;;) {
        if (d->in >= fast_limit(d)) return 2;
        if (out >= out_limit) return 1;
        const bool filled = out - hist_begin >= window;
        if (!filled && window < ptrdiff_t(history_bytes)) return decode_symbols(d, hist_begin, out, out_limit);
        inflate_fast_run r;
        r.in = base + d->in;
        r.in_end = base + fast_limit(d);
        r.bits = d->bits;
        r.count = d->count;
        r.out = out;
        r.out_end = filled || out_limit - hist_begin <= window ? out_limit : const_cast<uint8_t*>(hist_begin) + window;
        r.floor = hist_begin;
        r.window = uint32_t(window);
        int result = inflate_fast_symbols(&r, d->literal, d->distance, d->literal_bits, d->distance_bits);
        d->bits = r.bits;
        d->count = r.count;
        d->in = uint32_t(r.in - base);
        d->produced += uint64_t(r.out - out);
        out = r.out;
        if (result >= 0) return result == 0 ? 0 : -1;
    }
}

// Stored bytes of the block at hand into out, up to out_limit.
template <class T>
static bool copy_stored(decoder* d, T*& out, T* out_limit)
{
    // Whole bytes still in the bit buffer go back to the buffer, which keeps
    // the 16 bytes before in.
    uint32_t back = d->count >> 3;
    d->in -= back;
    d->bits = 0;
    d->count = 0;
    while (d->stored_left > 0 && out < out_limit) {
        if (d->in >= d->buffer_length) {
            if (d->source_done || !refill_buffer(d) || d->in >= d->buffer_length) return false;
        }
        uint32_t chunk = std::min({d->stored_left, d->buffer_length - d->in, uint32_t(out_limit - out)});
        const uint8_t* from = d->buffer.data() + d->in;
        if (sizeof(T) == 1) {
            std::memcpy(out, from, chunk);
        } else {
            for (uint32_t i = 0; i < chunk; i++) out[i] = from[i];
        }
        out += chunk;
        d->in += chunk;
        d->stored_left -= chunk;
        d->produced += chunk;
    }
    if (d->stored_left == 0) d->in_block = false;
    return true;
}

// Decodes into out (which may reach out_limit, with output_slack behind it)
// block by block; stops at the first block boundary at or past stop_bit, at
// the end of the final block, when out reaches out_limit, or on failure.
template <class T>
static run_result run(decoder* d, const T* hist_begin, T*& out, T* out_limit, uint64_t stop_bit)
{
    for (;;) {
        if (!d->in_block) {
            uint64_t pos = d->bit_position();
            if (pos > d->end_bits()) return run_failed;  // bits past the source's end were taken
            if (d->final) return run_final;
            if (pos >= stop_bit) return run_boundary;
            if (!read_block_header(d)) return run_failed;
            if (d->bit_position() > d->end_bits()) return run_failed;
            continue;
        }
        if (out >= out_limit) return d->bit_position() > d->end_bits() ? run_failed : run_full;
        if (d->stored) {
            if (!copy_stored(d, out, out_limit)) return run_failed;
            continue;
        }
        int result;
        if constexpr (sizeof(T) == 1) result = decode_bytes(d, hist_begin, out, out_limit);
        else result = decode_symbols(d, hist_begin, out, out_limit);
        if (result == 0) {
            d->in_block = false;
            d->drop_tables();
        } else if (result == 1) {
            // Output made from the zeros behind the source's end is no output.
            return d->bit_position() > d->end_bits() ? run_failed : run_full;
        } else if (result == 2) {
            if (!input_ready(d)) return run_failed;
        } else {
            return run_failed;
        }
    }
}

// Whether the last history_bytes values before `end` are all bytes.
static bool clean_window(const uint16_t* end)
{
    uint32_t any = 0;
    for (const uint16_t* p = end - history_bytes; p < end; p++) any |= *p;
    return (any >> 8) == 0;
}

}  // namespace

bool decode_with_markers(const uint8_t* data, uint64_t size, uint64_t start_bit, uint64_t stop_bit, uint16_t* out,
                         uint64_t capacity, uint64_t* out_count, uint64_t* end_bit)
{
    struct memory {
        const uint8_t* data;
        static int64_t read(void* owner, uint64_t offset, uint8_t* to, uint32_t count)
        {
            std::memcpy(to, static_cast<memory*>(owner)->data + offset, count);
            return count;
        }
    } mem{data};
    parinflate_source source{memory::read, &mem, size, -10};
    decoder d{};
    decoder_init(&d, &source, 32768, 65536);
    *out_count = 0;
    *end_bit = start_bit;
    if (!fill_from(&d, start_bit >> 3)) return false;
    uint32_t skip = uint32_t(start_bit & 7);
    if (!header_bits(&d, skip, &skip)) return false;
    std::vector<uint16_t> values(history_bytes + capacity + output_slack);
    for (uint32_t i = 0; i < history_bytes; i++) values[i] = uint16_t(256 + i);
    uint16_t* begin = values.data() + history_bytes;
    uint16_t* cursor = begin;
    run_result result = run<uint16_t>(&d, values.data(), cursor, begin + capacity, stop_bit);
    *out_count = uint64_t(cursor - begin);
    *end_bit = d.bit_position();
    std::copy(begin, cursor, out);
    d.drop_tables();
    return result == run_boundary || result == run_final;
}

// ---------------------------------------------------------------------------
// Parts and the head.

namespace {

enum part_state {
    part_idle,       // free for the next part
    part_busy,       // a thread decodes it
    part_done,       // decoded, waiting for the head
    part_taken,      // confirmed: its window is known, its markers wait to be resolved
    part_resolving,  // a thread resolves its markers
    part_resolved,   // its output is bytes, waiting to be handed over
};

enum part_outcome {
    outcome_no_start,   // no block start found in the part
    outcome_failed,     // the guess decoded to a failure
    outcome_boundary,   // ended at a block boundary past the next part's start
    outcome_final,      // ended with the final block
    outcome_suspended,  // stopped for room; the head finishes it
};

struct part_slot {
    part_state state = part_idle;     // guarded by the run's lock
    uint32_t index = 0;               // the part it holds
    part_outcome outcome = outcome_no_start;
    uint64_t start_bit = 0;           // where its first block starts
    uint64_t stored_length_bit = 0;   // if that block is stored: where its LEN starts, else 0
    decoder dec{};                    // its decoder, handed to the head when taken
    // The room, allocated at a slot's first part and not cleared (only
    // what a part writes is read): history_bytes markers naming the window
    // before the part, the marker output, then (once the markers clear) a
    // window of bytes and the byte output. The markers are resolved into
    // bytes where they stand, each into the first half of its own value.
    std::unique_ptr<uint16_t[]> room;
    uint64_t value_count = 0;         // marker output values, behind room's history_bytes markers
    uint8_t* bytes = nullptr;         // in room behind the marker output: a window of bytes, then byte output
    uint64_t byte_count = 0;          // byte output (0 while still on markers)
    bool on_bytes = false;            // switched to byte output
    std::unique_ptr<uint8_t[]> window;   // once taken: the 32 KiB before the part
    uint32_t known = 0;               // bytes of window that the stream has (fewer only near its start)
    uint16_t* values() const { return room.get(); }
    // The marker output once resolved: a byte for each value, where the values began.
    const uint8_t* resolved() const { return reinterpret_cast<const uint8_t*>(room.get() + history_bytes); }
    bool named_before_start = false;  // a marker names a byte before the stream's first
    ~part_slot() { dec.drop_tables(); }
};

struct run_state {
    const parinflate_source* source;
    uint32_t window_size;
    uint32_t part_bytes;
    uint32_t parts;
    uint32_t slot_count;
    uint32_t room_bytes;               // bytes of a part's room (parinflate_part_room, less for small parts)
    std::vector<std::unique_ptr<part_slot>> slots;
    std::mutex lock;                   // guards the slots' states and next_part
    std::condition_variable head_wake;  // a part was decoded or resolved, or stop
    std::condition_variable work_wake;  // a slot came free or a part's markers wait, or stop
    uint32_t next_part = 1;            // the next part a thread decodes
    std::vector<part_slot*> queue;     // taken parts in order, until handed over (the head's alone)
    std::atomic<bool> stop{false};     // the head is done: workers finish up
};

// Compressed bytes a decoder holds for parts of part_bytes: a read's worth
// and the finder's look-ahead behind it.
static uint32_t decoder_bytes(uint32_t part_bytes)
{
    return std::min(part_bytes, parinflate_read_bytes) + parinflate_lookahead_bytes;
}

static void decode_part(run_state* rs, part_slot* slot, uint32_t index)
{
    slot->value_count = 0;
    slot->bytes = nullptr;
    slot->byte_count = 0;
    slot->on_bytes = false;
    const uint32_t buffer_bytes = decoder_bytes(rs->part_bytes);
    decoder* d = &slot->dec;
    decoder_init(d, rs->source, rs->window_size, buffer_bytes);
    const uint64_t first_byte = uint64_t(index) * rs->part_bytes;
    const uint64_t part_end = first_byte + rs->part_bytes;
    // The first block is looked for a buffer at a time, each with the
    // look-ahead behind the bytes searched.
    uint64_t buffer_at = first_byte;
    uint64_t found;
    for (;;) {
        if (!fill_from(d, buffer_at)) {
            slot->outcome = outcome_no_start;
            return;
        }
        const uint64_t searched =
            std::min<uint64_t>({part_end - buffer_at, buffer_bytes - parinflate_lookahead_bytes, d->buffer_length});
        found = find_block_start(d->buffer.data(), d->buffer_length, 0, searched * 8);
        if (found != UINT64_MAX || d->source_done || buffer_at + searched >= part_end) break;
        buffer_at += searched;
    }
    if (found == UINT64_MAX) {
        slot->outcome = outcome_no_start;
        return;
    }
    slot->start_bit = buffer_at * 8 + found;
    // A stored header reads the same from any of the zero bits before its
    // LEN's byte, so it is known by that byte.
    slot->stored_length_bit = 0;
    if ((peek_bits(d->buffer.data(), d->buffer_length, found) & 7) == 0)
        slot->stored_length_bit = (slot->start_bit + 3 + 7) / 8 * 8;
    d->in = uint32_t(found >> 3);
    uint32_t skip = uint32_t(found & 7);
    if (!header_bits(d, skip, &skip)) {
        slot->outcome = outcome_failed;
        return;
    }
    const uint64_t stop_bit = (first_byte + rs->part_bytes) * 8;

    const uint32_t room_bytes = rs->room_bytes;
    if (!slot->room) {
        slot->room.reset(new uint16_t[room_bytes / 2]);
        for (uint32_t i = 0; i < history_bytes; i++) slot->room[i] = uint16_t(256 + i);
        slot->window.reset(new uint8_t[history_bytes]);
    }
    uint16_t* const values = slot->values();
    uint16_t* const values_begin = values + history_bytes;
    // The marker output may fill the room but for a window of bytes behind
    // it (and each its slack).
    const uint32_t value_room = (room_bytes - history_bytes - output_slack - 16) / 2 - history_bytes - output_slack;
    uint16_t* out16 = values_begin;
    run_result result;
    for (;;) {
        uint16_t* limit = std::min(out16 + marker_check_entries, values_begin + value_room);
        result = run<uint16_t>(d, values, out16, limit, stop_bit);
        slot->value_count = uint64_t(out16 - values_begin);
        if (result != run_full) break;
        if (out16 - values >= int64_t(2 * history_bytes) && clean_window(out16)) {
            // The bytes begin on a 16-byte boundary behind the values and
            // their slack.
            const uint32_t at = (2 * uint32_t(out16 - values + output_slack) + 15) & ~uint32_t(15);
            slot->bytes = reinterpret_cast<uint8_t*>(values) + at;
            for (uint32_t i = 0; i < history_bytes; i++)
                slot->bytes[i] = uint8_t(out16[int32_t(i) - int32_t(history_bytes)]);
            slot->on_bytes = true;
            break;
        }
        if (out16 >= values_begin + value_room || rs->stop.load(std::memory_order_relaxed)) {
            slot->outcome = outcome_suspended;
            return;
        }
    }
    if (slot->on_bytes) {
        uint8_t* const bytes = slot->bytes;
        uint8_t* out8 = bytes + history_bytes;
        uint8_t* const room_end = reinterpret_cast<uint8_t*>(values) + room_bytes;
        result = run<uint8_t>(d, bytes, out8, room_end - output_slack, stop_bit);
        slot->byte_count = uint64_t(out8 - (bytes + history_bytes));
    }
    switch (result) {
    case run_boundary: slot->outcome = outcome_boundary; break;
    case run_final: slot->outcome = outcome_final; break;
    case run_full: slot->outcome = outcome_suspended; break;
    default: slot->outcome = outcome_failed; break;
    }
}

// A part's markers resolved from the window before it, through a table of
// every value (bytes as themselves, markers as the byte they name), in
// place: byte i goes where value i began, below every value still unread.
static void resolve_part(part_slot* slot)
{
    uint8_t map[256 + history_bytes];
    for (uint32_t i = 0; i < 256; i++) map[i] = uint8_t(i);
    std::memcpy(map + 256, slot->window.get(), history_bytes);
    const uint16_t* values = slot->values() + history_bytes;
    const uint64_t count = slot->value_count;
    // Near the stream's start: markers must name bytes the stream has.
    const uint32_t unknown = history_bytes - slot->known;
    slot->named_before_start = false;
    if (unknown > 0) {
        uint32_t bad = 0;
        for (uint64_t i = 0; i < count; i++) bad |= uint32_t(uint32_t(values[i]) - 256u < unknown);
        slot->named_before_start = bad != 0;
    }
    // 64 values at a time: narrowed to bytes (a loop the compiler makes
    // vector code of), through the table only where one of them is a
    // marker, which past a part's first few hundred KB few blocks hold.
    // Each block is read whole before its bytes go out over its start.
    uint8_t* out = reinterpret_cast<uint8_t*>(slot->values() + history_bytes);
    constexpr uint32_t block = 64;
    uint64_t i = 0;
    for (; i + block <= count; i += block) {
        uint8_t narrow[block];
        uint32_t any = 0;
        for (uint32_t j = 0; j < block; j++) {
            any |= values[i + j];
            narrow[j] = uint8_t(values[i + j]);
        }
        if (any >> 8)
            for (uint32_t j = 0; j < block; j++) narrow[j] = map[values[i + j]];
        std::memcpy(out + i, narrow, block);
    }
    for (; i < count; i++) {
        const uint16_t value = values[i];
        out[i] = map[value];
    }
}

// Under the lock: a part whose markers wait, marked for this thread.
static part_slot* claim_resolve(run_state* rs)
{
    for (auto& slot : rs->slots)
        if (slot->state == part_taken) {
            slot->state = part_resolving;
            return slot.get();
        }
    return nullptr;
}

// Under the lock: the slot that decodes or decoded part k, or null.
static part_slot* slot_of_part(run_state* rs, uint32_t k)
{
    for (auto& slot : rs->slots)
        if (slot->index == k && (slot->state == part_busy || slot->state == part_done)) return slot.get();
    return nullptr;
}

// Under the lock: the next part to decode, while a slot is free.
static bool claim_part(run_state* rs, part_slot** slot, uint32_t* index)
{
    if (rs->stop.load() || rs->next_part >= rs->parts) return false;
    // The first free slot, so that the fewest rooms are ever touched.
    part_slot* s = nullptr;
    for (auto& candidate : rs->slots)
        if (candidate->state == part_idle) {
            s = candidate.get();
            break;
        }
    if (!s) return false;
    *index = rs->next_part++;
    *slot = s;
    s->state = part_busy;
    s->index = *index;
    return true;
}

// Does one piece of work if there is one: markers to resolve first (the
// head waits for them), else a part to decode. Called and returns with the
// lock held; false when there was nothing to do.
static bool do_work(run_state* rs, std::unique_lock<std::mutex>& held)
{
    if (part_slot* slot = claim_resolve(rs)) {
        held.unlock();
        resolve_part(slot);
        held.lock();
        slot->state = part_resolved;
        rs->head_wake.notify_one();
        return true;
    }
    part_slot* slot;
    uint32_t index;
    if (claim_part(rs, &slot, &index)) {
        held.unlock();
        decode_part(rs, slot, index);
        held.lock();
        slot->state = part_done;
        rs->head_wake.notify_one();
        return true;
    }
    return false;
}

static void worker(run_state* rs)
{
    std::unique_lock<std::mutex> held(rs->lock);
    while (!rs->stop.load()) {
        if (!do_work(rs, held)) rs->work_wake.wait(held);
    }
}

// The head: the window, and the output it hands over in windows.
struct head_state {
    const parinflate_sink* sink;
    uint32_t window_size;
    std::vector<uint8_t> window;  // the last 32 KiB of the stream's output
    uint64_t total;               // output bytes of the stream so far
    std::vector<uint8_t> staged;  // a window's start, not yet handed over
    uint32_t staged_length;       // bytes in staged
    uint64_t delivered;           // bytes handed to the sink
    std::vector<uint8_t> buffer;  // the head's own decoding: history, then output
    uint32_t length;              // bytes in buffer
    uint32_t handed;              // bytes of buffer passed to emit
};

// Hands output over in whole windows, keeping the rest of a window staged.
static void emit(head_state* h, const uint8_t* bytes, uint64_t count)
{
    const uint32_t w = h->window_size;
    if (h->staged_length > 0) {
        uint32_t fill = uint32_t(std::min<uint64_t>(count, w - h->staged_length));
        std::memcpy(h->staged.data() + h->staged_length, bytes, fill);
        h->staged_length += fill;
        bytes += fill;
        count -= fill;
        if (h->staged_length < w) return;
        h->sink->take(h->sink->owner, h->staged.data(), w);
        h->delivered += w;
        h->staged_length = 0;
    }
    while (count >= w) {
        h->sink->take(h->sink->owner, bytes, w);
        h->delivered += w;
        bytes += w;
        count -= w;
    }
    std::memcpy(h->staged.data(), bytes, count);
    h->staged_length = uint32_t(count);
}

// The head's buffer made ready for the head to decode on: the window as its
// history.
static void head_begin(head_state* h)
{
    uint32_t known = uint32_t(std::min<uint64_t>(h->total, history_bytes));
    std::memcpy(h->buffer.data(), h->window.data() + history_bytes - known, known);
    h->length = known;
    h->handed = known;
}

// Decodes on with the head's decoder up to stop_bit; what it decodes is
// handed over as it goes, and the window follows.
static run_result head_run(head_state* h, decoder* d, uint64_t stop_bit)
{
    head_begin(h);
    run_result result;
    for (;;) {
        uint8_t* const base = h->buffer.data();
        // A distance reaches back over the whole buffer once the stream has
        // a window of output, else only to the stream's first byte.
        const uint8_t* hist_begin = h->total >= history_bytes ? base : base + (h->length - h->total);
        uint8_t* out = base + h->length;
        // Handed over a step at a time, so that the rows' thread works on
        // one step while the head decodes the next.
        uint8_t* const limit = std::min(out + head_step, base + history_bytes + head_output);
        result = run<uint8_t>(d, hist_begin, out, limit, stop_bit);
        uint32_t written = uint32_t(out - (base + h->length));
        h->length += written;
        h->total += written;
        if (result == run_failed) return result;  // nothing past the last whole window is handed over
        emit(h, base + h->handed, h->length - h->handed);
        h->handed = h->length;
        if (result != run_full) break;
        // Keep a window's history at the buffer's start once it is full.
        if (h->length >= history_bytes + head_output) {
            std::memmove(base, base + h->length - history_bytes, history_bytes);
            h->length = h->handed = history_bytes;
        }
    }
    uint32_t known = uint32_t(std::min<uint64_t>(h->total, history_bytes));
    std::memcpy(h->window.data() + history_bytes - known, h->buffer.data() + h->length - known, known);
    return result;
}

// Takes a part whose first block starts where the head stands: the window
// it needs goes with it, the window after it is worked out from its last
// 32 KiB (resolving only those), and it joins the queue of parts whose
// markers a thread resolves. False if a marker there names a byte before
// the stream's start.
static bool take_part(head_state* h, part_slot* slot)
{
    std::memcpy(slot->window.get(), h->window.data(), history_bytes);
    slot->known = uint32_t(std::min<uint64_t>(h->total, history_bytes));
    const uint32_t unknown = history_bytes - slot->known;
    // The new window: the last bytes of byte output, before them the last
    // resolved markers, before them the old window's end.
    uint8_t next[history_bytes];
    const uint32_t from_bytes = uint32_t(std::min<uint64_t>(slot->byte_count, history_bytes));
    const uint32_t from_values = uint32_t(std::min<uint64_t>(slot->value_count, history_bytes - from_bytes));
    const uint32_t from_old = history_bytes - from_bytes - from_values;
    std::memcpy(next, h->window.data() + history_bytes - from_old, from_old);
    const uint16_t* values = slot->values() + history_bytes + slot->value_count - from_values;
    if (unknown > 0)
        for (uint32_t i = 0; i < from_values; i++)
            if (uint32_t(values[i]) - 256u < unknown) return false;
    const uint8_t* window = h->window.data();
    for (uint32_t i = 0; i < from_values; i++) {
        uint32_t v = values[i];
        uint8_t named = window[(v - 256) & (history_bytes - 1)];
        next[from_old + i] = v < 256 ? uint8_t(v) : named;
    }
    if (from_bytes > 0)
        std::memcpy(next + from_old + from_values, slot->bytes + history_bytes + slot->byte_count - from_bytes,
                    from_bytes);
    std::memcpy(h->window.data(), next, history_bytes);
    h->total += slot->value_count + slot->byte_count;
    return true;
}


// Whether the head, standing at the block boundary `at`, reads the stored
// block whose LEN starts at length_bit: a stored header and zero padding
// from at up to it. Looks at the bits without taking them.
static bool same_stored_block(decoder* d, uint64_t at, uint64_t length_bit)
{
    if (at + 3 > length_bit || length_bit - at > 10) return false;
    if (d->count < 16) {
        if (!input_ready(d)) return false;
        refill_bits(d);
    }
    uint32_t n = uint32_t(length_bit - at);
    return (d->bits & ((uint64_t(1) << n) - 1)) == 0;
}

// Hands over the taken parts at the queue's front whose markers are
// resolved; with `all`, every taken part, resolving or waiting as needed.
// Called with the lock held (it lets go of it while it hands over; *moved
// tells whether it did). False if a part's markers named a byte before the
// stream's start.
static bool hand_over_parts(run_state* rs, head_state* h, std::unique_lock<std::mutex>& held, bool all,
                            bool* moved = nullptr)
{
    size_t done = 0;
    bool good = true;
    while (done < rs->queue.size()) {
        part_slot* slot = rs->queue[done];
        if (slot->state != part_resolved) {
            if (!all) break;
            if (!do_work(rs, held)) rs->head_wake.wait(held);
            continue;
        }
        held.unlock();
        if (slot->named_before_start) {
            good = false;
        } else if (good) {
            emit(h, slot->resolved(), slot->value_count);
            if (slot->byte_count > 0) emit(h, slot->bytes + history_bytes, slot->byte_count);
        }
        held.lock();
        slot->state = part_idle;
        rs->work_wake.notify_all();
        done++;
        if (!good) all = true;  // release every slot of the queue
    }
    rs->queue.erase(rs->queue.begin(), rs->queue.begin() + ptrdiff_t(done));
    if (moved) *moved = done > 0;
    return good;
}

}  // namespace

namespace {

// The engine from the start, for the exact result; the first `skip` bytes of
// its output were handed over already.
struct restart_state {
    const parinflate_source* source;
    const parinflate_sink* sink;
    std::vector<uint8_t> piece;  // the piece at hand
    uint64_t next;               // stream offset of the next piece
    uint64_t skip;               // output bytes to pass over
    int status;                  // a failed read's status
};

constexpr uint32_t restart_piece_bytes = 65536;

static int restart_refill(inflate_port* port)
{
    restart_state* r = static_cast<restart_state*>(port->owner);
    if (r->next >= r->source->size) return r->source->end_status;
    uint32_t want = uint32_t(std::min<uint64_t>(restart_piece_bytes, r->source->size - r->next));
    int64_t got = r->source->read(r->source->owner, r->next, r->piece.data(), want);
    if (got < 0) return int(got);
    if (got == 0) return r->source->end_status;
    r->next += uint64_t(got);
    port->cursor = r->piece.data() + 1;
    port->count = int32_t(got) - 1;
    return r->piece[0];
}

static void restart_sink(inflate_port* port, uint32_t count)
{
    restart_state* r = static_cast<restart_state*>(port->owner);
    const uint8_t* bytes = port->window;
    if (r->skip >= count) {
        r->skip -= count;
        return;
    }
    bytes += r->skip;
    count -= uint32_t(r->skip);
    r->skip = 0;
    r->sink->take(r->sink->owner, bytes, count);
}

static int restart_sink_status(const inflate_port*) { return 0; }

static int restart(const parinflate_source& source, const parinflate_sink& sink, uint32_t window_size,
                   uint64_t skip, parinflate_report* report)
{
    restart_state r{&source, &sink, std::vector<uint8_t>(restart_piece_bytes), 0, skip, 0};
    std::unique_ptr<uint8_t[]> window(new uint8_t[window_bytes(window_size)]);
    inflate_port port{};
    port.cursor = r.piece.data();
    port.count = 0;
    port.refill = restart_refill;
    port.window = window.get();
    port.window_size = window_size;
    port.sink = restart_sink;
    port.sink_status = restart_sink_status;
    port.owner = &r;
    int result = inflate_stream(&port);
    report->restarted = true;
    // The bytes taken: every piece read, less what is left of the last one.
    report->end_offset = r.next - uint64_t(port.count > 0 ? port.count : 0);
    return result;
}

}  // namespace

int parinflate_stream(const parinflate_source& source, const parinflate_sink& sink,
                      const parinflate_options& options, parinflate_report* report)
{
    parinflate_report ignored;
    if (!report) report = &ignored;
    *report = parinflate_report{};
    const uint32_t window_size = options.window_size;
    const unsigned threads = std::max(options.threads, 1u);
    uint32_t part_bytes = std::max(options.part_bytes, min_part_bytes);
    // With the default part size, a stream too short for parts of that
    // size for every thread (four each, so that one slow part does not
    // leave the others idle) gets smaller ones, down to the least size.
    const bool sized_here = options.part_bytes == parinflate_part_bytes;
    if (sized_here && threads > 1) {
        const uint64_t spread = source.size / (4 * uint64_t(threads)) & ~uint64_t(4095);
        part_bytes = uint32_t(std::clamp<uint64_t>(spread, parinflate_least_part_bytes, parinflate_part_bytes));
    }

    head_state h{&sink,
                 window_size,
                 std::vector<uint8_t>(history_bytes),
                 0,
                 std::vector<uint8_t>(window_size),
                 0,
                 0,
                 std::vector<uint8_t>(size_t(history_bytes) + head_output + output_slack),
                 0,
                 0};
    decoder head_decoder{};
    decoder* d = &head_decoder;
    decoder_init(d, &source, window_size, decoder_bytes(part_bytes));
    bool ok = fill_from(d, 0);
    run_result result = ok ? run_boundary : run_failed;

    // With the default part size, the head first decodes up to a block
    // boundary past probe_bytes and sizes the parts so that a part of
    // output as dense as that fits its room: compressible data (a palette
    // image, a scanned page) gets smaller parts instead of parts that run
    // out of room and fall to the head.
    bool parallel = threads > 1 && source.size > part_bytes;
    if (ok && parallel && sized_here) {
        result = head_run(&h, d, uint64_t(probe_bytes) * 8);
        uint64_t taken = std::max<uint64_t>(d->bit_position() / 8, 1);
        // Dense output is copied more than decoded, and its markers cost
        // more than its symbols: on few threads the head alone is faster.
        if (h.total >= dense_ratio * taken && threads < dense_threads) parallel = false;
        // Output a part of part_bytes would make, with a quarter to spare,
        // against the room a part has for it: all of it but the window of
        // markers before the part, the window of bytes and the values
        // before its markers clear (counted twice for their two bytes:
        // once in the output, once in the allowance).
        uint64_t expected = h.total * part_bytes / taken * 5 / 4;
        const uint64_t fits = parinflate_part_room - 3 * history_bytes - parinflate_marker_allowance;
        if (expected > fits)
            part_bytes = uint32_t(std::max<uint64_t>(min_adapted_part_bytes, uint64_t(part_bytes) * fits / expected)) &
                         ~uint32_t(4095);
    }
    uint64_t parts64 = (source.size + part_bytes - 1) / part_bytes;
    const uint32_t parts = uint32_t(std::min<uint64_t>(std::max<uint64_t>(parts64, 1), UINT32_MAX));
    report->parts = parts;

    run_state rs;
    rs.source = &source;
    rs.window_size = window_size;
    rs.part_bytes = part_bytes;
    rs.parts = parallel && result == run_boundary ? parts : 1;
    rs.slot_count = threads + parinflate_spare_slots;
    // Parts given smaller than the default (tests, fuzzing) get rooms to
    // match, which a part of ordinary data does not outgrow: four values and
    // eight bytes of output a compressed byte.
    const uint64_t small_values = std::max<uint64_t>(marker_check_entries, uint64_t(part_bytes) * 4);
    const uint64_t small_bytes = std::max<uint64_t>(marker_check_entries, uint64_t(part_bytes) * 8);
    const uint64_t small_room =
        2 * (history_bytes + small_values) + history_bytes + small_bytes + 2 * output_slack + 16;
    rs.room_bytes = sized_here ? parinflate_part_room
                               : uint32_t(std::min<uint64_t>(parinflate_part_room, (small_room + 15) & ~uint64_t(15)));
    // The first part the workers take: the one after where the head stands.
    uint32_t k = uint32_t(std::min<uint64_t>(d->bit_position() / (uint64_t(part_bytes) * 8) + 1, UINT32_MAX));
    rs.next_part = k;
    for (uint32_t i = 0; i < rs.slot_count && rs.parts > 1; i++) rs.slots.push_back(std::make_unique<part_slot>());

    std::vector<std::thread> workers;
    struct launch {
        run_state* rs;
        std::vector<std::thread>* workers;
        unsigned count;
        void (*begins)();
    } l{&rs, &workers, threads - 1, options.worker_begins};
    auto start_all = [](void* context) {
        launch* l = static_cast<launch*>(context);
        // A thread the system will not give leaves the work to those it
        // gave, and to the head, which decodes every part no worker takes.
        try {
            for (unsigned i = 0; i < l->count; i++)
                l->workers->emplace_back([](run_state* rs, void (*begins)()) {
                    if (begins) begins();
                    worker(rs);
                }, l->rs, l->begins);
        } catch (const std::system_error&) {
        }
        return true;
    };
    if (rs.parts > 1 && threads > 1) {
        if (options.start_workers) options.start_workers(start_all, &l);
        else start_all(&l);
    }

    std::unique_lock<std::mutex> held(rs.lock, std::defer_lock);
    // Before the head decodes on itself, every taken part is handed over.
    auto head_decode = [&](uint64_t stop_bit) {
        held.lock();
        bool good = hand_over_parts(&rs, &h, held, true);
        held.unlock();
        return good ? head_run(&h, d, stop_bit) : run_failed;
    };
    if (result == run_boundary) {
        result = head_run(&h, d, k < rs.parts ? uint64_t(k) * part_bytes * 8 : UINT64_MAX);
        while (result == run_boundary) {
            const uint64_t at = d->bit_position();
            if (k >= rs.parts) {
                result = head_decode(UINT64_MAX);
                continue;
            }
            part_slot* slot = nullptr;
            held.lock();
            // While part k is not decoded: hand over what is resolved, and
            // resolve or decode meanwhile, or wait.
            while (!((slot = slot_of_part(&rs, k)) && slot->state == part_done)) {
                bool moved;
                if (!hand_over_parts(&rs, &h, held, false, &moved)) {
                    ok = false;
                    break;
                }
                // Waits only when nothing let go of the lock since the look
                // at part k, so that no change is missed.
                if (!moved && !do_work(&rs, held)) rs.head_wake.wait(held);
            }
            held.unlock();
            if (!ok) {
                result = run_failed;
                break;
            }
            const bool usable = slot->outcome != outcome_no_start;
            const bool same = usable && (slot->start_bit == at || (slot->stored_length_bit &&
                                                                   same_stored_block(d, at, slot->stored_length_bit)));
            if (usable && !same && slot->start_bit > at) {
                // The head stopped short of the part's start: on to it (to
                // where the zero bits of a stored header may begin), then
                // look at the part again.
                uint64_t target = slot->start_bit;
                if (slot->stored_length_bit && slot->stored_length_bit - 10 > at)
                    target = std::min(target, slot->stored_length_bit - 10);
                result = head_decode(target);
                continue;
            }
            const uint64_t next_stop = k + 1 < rs.parts ? uint64_t(k + 1) * part_bytes * 8 : UINT64_MAX;
            k++;
            if (!same) {
                // The part began elsewhere: dropped, and the head decodes on
                // over its range.
                held.lock();
                slot->state = part_idle;
                rs.work_wake.notify_all();
                held.unlock();
                result = d->bit_position() >= next_stop ? run_boundary : head_decode(next_stop);
                continue;
            }
            if (slot->outcome == outcome_failed || !take_part(&h, slot)) {
                held.lock();
                slot->state = part_idle;
                held.unlock();
                result = run_failed;
                break;
            }
            report->parts_confirmed++;
            std::swap(*d, slot->dec);
            const part_outcome outcome = slot->outcome;
            held.lock();
            rs.queue.push_back(slot);
            slot->state = part_taken;
            rs.work_wake.notify_one();
            held.unlock();
            if (outcome == outcome_final) {
                result = run_final;
                break;
            }
            if (outcome == outcome_suspended || d->bit_position() < next_stop) {
                result = head_decode(next_stop);
                continue;
            }
            result = run_boundary;  // ended at a boundary past the next part's start
        }
    }

    held.lock();
    bool handed = hand_over_parts(&rs, &h, held, true);
    rs.stop = true;
    rs.work_wake.notify_all();
    rs.head_wake.notify_all();
    held.unlock();
    for (std::thread& t : workers) t.join();

    const uint64_t end_bit = d->bit_position();
    head_decoder.drop_tables();
    if (result != run_final || !handed) return restart(source, sink, window_size, h.delivered, report);
    if (h.staged_length > 0) {
        sink.take(sink.owner, h.staged.data(), h.staged_length);
        h.delivered += h.staged_length;
    }
    report->end_offset = (end_bit + 7) / 8;
    return inflate_ok;
}
