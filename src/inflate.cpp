// inflate: the DEFLATE engine. See inflate.h for the contract.
//
// Entry points: inflate_stream (once per stream, with the port its owner
// built); inflate_fast_symbols (its fast loop, for the parallel decode);
// build_decode_table and free_decode_tables (used here for every code and
// open to tests); release_fixed_tables (for tests).
//
// Never lets output depend on a byte of the window this stream has not
// written (a distance that reaches there is invalid data), never hands out
// output but a full window or the final rest, and never keeps a whole
// compressed byte beyond the final block: bytes that were taken ahead are
// given back to the piece they came from.
//
// Output goes into the round above the finished one (see inflate.h), so a
// match's source is a plain address behind it and the only care a copy
// needs is its distance check; a full round moves to the window's start for
// its flush and stays there as the history of the next.
//
// Speed: most symbols go through the fast loop (fast_symbols, also open to
// the parallel decode as inflate_fast_symbols), which reads the piece at hand
// 8 bytes at a time, decodes up to three literals per refill, looks up the
// next code before it copies a match, and copies matches in whole words
// that may run past the match's end into output not yet written or the
// slack. It runs while the piece holds enough input for a round of it and
// the output is inside the round. The rest (the end of a piece, block
// headers) takes one byte at a time and only when bits are missing, which
// is what keeps the trailer's first byte untouched.
#include "inflate.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// The base values and extra-bit counts of DEFLATE's length and distance
// codes. Codes 286, 287 and distance codes 30, 31 carry the extra-bit count
// 99, which makes them decode as invalid entries.

const uint16_t length_base[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const uint16_t length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const uint16_t distance_base[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25, 33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
const uint16_t distance_extra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};

// The order in which a dynamic block lists its code-length code lengths.
static const uint8_t code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// ---------------------------------------------------------------------------
// The limits of DEFLATE that the budgets below derive from.

constexpr uint32_t max_code_bits = 15;            // longest Huffman code of either alphabet
constexpr uint32_t max_length_extra_bits = 5;     // extra bits of a length code
constexpr uint32_t max_distance_extra_bits = 13;  // extra bits of a distance code
constexpr uint32_t max_match_length = 258;        // longest match
constexpr uint32_t invalid_extra = 99;            // extra-bit count of a value the data must not use
static_assert(max_root_bits == max_code_bits, "a root never needs to be wider than the longest code");

// Root widths asked for each code. Wider roots send fewer codes through a
// sub-table; they cost filling them per dynamic block. The fixed literal
// code is cut to 7 bits by its 7-bit end-of-block code.
constexpr uint32_t literal_root_bits = 10;
constexpr uint32_t distance_root_bits = 8;
constexpr uint32_t code_length_root_bits = 7;  // the longest code-length code: every entry a symbol

// ---------------------------------------------------------------------------
// Module state, one instance for the run.

static uint64_t bit_buffer;               // bits taken and not consumed, next bit in bit 0
static uint32_t bit_count;                // valid bits in bit_buffer
static uint32_t window_pos;               // where the next output byte goes in the round
static bool window_filled;                // the history holds a whole round of this stream
static bool round_at_start;               // the round, all stored data so far, lies at the window's start
static const uint8_t* piece_start;        // first byte of the piece under the port's cursor
static const uint32_t* fixed_literal_table;   // kept fixed literal/length code, or null
static const uint32_t* fixed_distance_table;  // kept fixed distance code, or null
static uint32_t fixed_literal_bits;       // root width of the kept literal/length code
static uint32_t fixed_distance_bits;      // root width of the kept distance code
static uint8_t code_lengths[320];         // lengths read by a dynamic block
static uint8_t fixed_lengths[288];        // lengths of the fixed codes while they are built

// The code being built, in canonical order (by length, then by value).
static uint32_t code_total;               // its codes
static uint16_t code_value[288];          // each code's value
static uint8_t code_bits[288];            // each code's length
static uint16_t code_reversed[288];       // each code, first bit in bit 0
static uint32_t code_entry[288];          // each code's entry less its bits within a table
static uint32_t code_end_of_block;        // position of the end-of-block code, or code_total
static uint32_t spare_entry;              // a spare code's entry (the last code's value), less its width

// Stands in for a code without any codes: every lookup meets an invalid
// entry, so data that needs the code is rejected without touching a table.
static const uint32_t no_code_table[1] = {entry_exceptional};

// ---------------------------------------------------------------------------
// Tables

void free_decode_tables(const uint32_t* root)
{
    if (root) delete[] (root - 1);
}

// Lays out the table of `width` index bits at offset `at` of the block for
// the codes first..last-1 of the canonical order, which share their first
// `above` bits and are longer than that; sub-tables go at *next_free, which
// advances past them. With root null it only counts. Codes that continue
// past the table share an index and are contiguous in canonical order
// (their codes, left-aligned, rise with it), so each run of them gets one
// sub-table, as wide as its longest code needs, or cut where the
// end-of-block code ends so that the decoder never fetches a bit past it.
static void lay_out_table(uint32_t* root, uint32_t* next_free, uint32_t at, uint32_t width,
                          uint32_t above, uint32_t first, uint32_t last)
{
    uint32_t* table = root ? root + at : nullptr;
    const uint32_t size = uint32_t(1) << width;
    if (table)
        for (uint32_t i = 0; i < size; i++) table[i] = spare_entry + width * 0x101;

    uint32_t i = first;
    while (i < last) {
        uint32_t bits = code_bits[i] - above;      // the code's bits within this table
        uint32_t index = uint32_t(code_reversed[i]) >> above;
        if (bits <= width) {
            if (table) {
                uint32_t entry = code_entry[i] + bits * 0x101;
                for (uint32_t j = index; j < size; j += uint32_t(1) << bits) table[j] = entry;
            }
            i++;
            continue;
        }
        index &= size - 1;
        uint32_t end = i + 1;
        while (end < last && ((uint32_t(code_reversed[end]) >> above) & (size - 1)) == index) end++;
        uint32_t deeper = above + width;
        uint32_t sub_width = code_bits[end - 1] - deeper;
        if (code_end_of_block >= i && code_end_of_block < end && code_bits[code_end_of_block] - deeper < sub_width)
            sub_width = code_bits[code_end_of_block] - deeper;
        uint32_t sub_at = *next_free;
        *next_free += uint32_t(1) << sub_width;
        if (table)
            table[index] = entry_exceptional | entry_link | sub_at << 16 | sub_width << 8 | width;
        lay_out_table(root, next_free, sub_at, sub_width, deeper, i, end);
        i = end;
    }
}

int build_decode_table(const uint8_t* lengths, uint32_t count, uint32_t simple_count,
                       const uint16_t* base, const uint16_t* extra,
                       const uint32_t** root, uint32_t* lookup_bits)
{
    *root = nullptr;
    if (count < 1 || count > 288 || simple_count > count) return inflate_bad_block;

    uint32_t length_count[max_code_bits + 1] = {};
    for (uint32_t v = 0; v < count; v++) {
        if (lengths[v] > max_code_bits) return inflate_bad_block;
        length_count[lengths[v]]++;
    }
    if (length_count[0] == count) {
        *lookup_bits = 0;
        return inflate_ok;
    }

    uint32_t shortest = 1;
    while (length_count[shortest] == 0) shortest++;
    uint32_t longest = max_code_bits;
    while (length_count[longest] == 0) longest--;

    // Room left in the code space; negative means more codes than fit.
    int32_t room = 1;
    for (uint32_t length = 1; length <= max_code_bits; length++) {
        room = room * 2 - int32_t(length_count[length]);
        if (room < 0) return inflate_bad_block;
    }
    bool incomplete = room > 0 && longest != 1;

    // Values in canonical order, and the first code of each length.
    uint32_t offset[max_code_bits + 2];
    offset[1] = 0;
    for (uint32_t length = 1; length <= max_code_bits; length++)
        offset[length + 1] = offset[length] + length_count[length];
    code_total = offset[max_code_bits + 1];
    for (uint32_t v = 0; v < count; v++)
        if (lengths[v] != 0) code_value[offset[lengths[v]]++] = uint16_t(v);

    // Each code's bits, first bit in bit 0: the canonical codes counted up
    // in reverse (a longer code continues its predecessor with zeros, which
    // reversed lie above its bits and change nothing).
    code_end_of_block = code_total;
    uint32_t code = 0;
    for (uint32_t i = 0; i < code_total; i++) {
        uint32_t v = code_value[i];
        uint32_t length = lengths[v];
        code_bits[i] = uint8_t(length);
        code_reversed[i] = uint16_t(code);
        uint32_t bit = uint32_t(1) << (length - 1);
        while (code & bit) {
            code ^= bit;
            bit >>= 1;
        }
        code |= bit;

        if (v < simple_count) {
            code_entry[i] = v < 256 ? entry_literal | v << 16 : entry_exceptional | entry_end_of_block;
        } else if (extra[v - simple_count] == invalid_extra) {
            code_entry[i] = entry_exceptional;
        } else {
            code_entry[i] = uint32_t(base[v - simple_count]) << 16 | extra[v - simple_count];
        }
        if (v == 256 && count > 256) code_end_of_block = i;
    }
    spare_entry = entry_exceptional | (code_entry[code_total - 1] & 0xFFFF0000u);

    uint32_t root_bits = *lookup_bits;
    if (root_bits < shortest) root_bits = shortest;
    if (root_bits > longest) root_bits = longest;
    if (code_end_of_block < code_total && code_bits[code_end_of_block] < root_bits)
        root_bits = code_bits[code_end_of_block];

    // Counted first, then allocated at once and filled.
    uint32_t entries = uint32_t(1) << root_bits;
    lay_out_table(nullptr, &entries, 0, root_bits, 0, 0, code_total);
    if (entries > max_table_entries) return inflate_bad_block;  // not reached by lengths up to 15
    uint32_t* block = new (std::nothrow) uint32_t[entries + 1];
    if (!block) return inflate_no_memory;
    block[0] = entries;
    uint32_t filled = uint32_t(1) << root_bits;
    lay_out_table(block + 1, &filled, 0, root_bits, 0, 0, code_total);

    *root = block + 1;
    *lookup_bits = root_bits;
    return incomplete ? inflate_bad_data : inflate_ok;
}

void release_fixed_tables()
{
    free_decode_tables(fixed_literal_table);
    free_decode_tables(fixed_distance_table);
    fixed_literal_table = nullptr;
    fixed_distance_table = nullptr;
}

// ---------------------------------------------------------------------------
// Bit input. Every decoding step works on the locals `bits` and `count`,
// loaded from the module state on entry and stored back on success, and on
// the port, passed down as `port`.

// The byte take: from the piece at hand, else from the next piece.
#define TAKE_BYTE(byte)                                 \
    do {                                                \
        if (--port->count >= 0) {                       \
            (byte) = *port->cursor++;                   \
        } else {                                        \
            (byte) = port->refill(port);                \
            if ((byte) < 0) return (byte);              \
            piece_start = port->cursor - 1;             \
        }                                               \
    } while (0)

// Takes bytes only while bits are missing, never ahead.
#define NEED_BITS(n)                                    \
    do {                                                \
        while (count < (n)) {                           \
            int byte_;                                  \
            TAKE_BYTE(byte_);                           \
            bits |= uint64_t(byte_) << count;           \
            count += 8;                                 \
        }                                               \
    } while (0)

#define DROP_BITS(n)                                    \
    do {                                                \
        bits >>= (n);                                   \
        count -= (n);                                   \
    } while (0)

// The low n bits of the bit buffer, n below 32.
static inline uint32_t low_bits(uint64_t bits, uint32_t n)
{
    return uint32_t(bits) & ((uint32_t(1) << n) - 1);
}

// The extra bits of a length or distance entry, from the bits as they stood
// before the entry was consumed: they follow the code's own bits.
static inline uint32_t extra_value(uint64_t bits, uint32_t entry)
{
    return low_bits(bits, entry_consumed(entry)) >> entry_code_bits(entry);
}

// ---------------------------------------------------------------------------
// Output

// The round being written starts window_size bytes into the window block;
// the finished round below it is the history that matches reach back into.
static inline uint8_t* round_start(const inflate_port* port)
{
    return port->window + port->window_size;
}

// Once the round holds window_size bytes or more: the full round moves to
// the window's start, where it is flushed and from where it serves as
// history, and the bytes written past its end start the next round. (They
// are fewer than a round for any window but the smallest, which may need
// two turns.)
static void finish_rounds(inflate_port* port)
{
    const uint32_t size = port->window_size;
    uint8_t* const round = round_start(port);
    do {
        std::memcpy(port->window, round, size);
        port->sink(port, size);
        window_filled = true;
        window_pos -= size;
        std::memmove(round, round + size, window_pos);
    } while (window_pos >= size);
}

// Stored data that starts a round is written at the window's start, where
// it is flushed and then serves as history without being moved; the round
// moves above the history only when a Huffman block goes on with it.
static inline uint8_t* stored_round_base(const inflate_port* port)
{
    return round_at_start ? port->window : round_start(port);
}

static void leave_window_start(const inflate_port* port)
{
    if (round_at_start) std::memcpy(round_start(port), port->window, window_pos);
    round_at_start = false;
}

static void finish_stored_round(inflate_port* port)
{
    if (round_at_start) {
        port->sink(port, port->window_size);
        window_filled = true;
        window_pos = 0;
    } else {
        finish_rounds(port);
    }
}

// Eight bytes as one number, the first in the low bits, and back.
static inline uint64_t load_le64(const uint8_t* p)
{
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
           uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

static inline void store_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

static inline void copy8(uint8_t* to, const uint8_t* from)
{
    uint64_t word;
    std::memcpy(&word, from, 8);
    std::memcpy(to, &word, 8);
}

static inline void copy16(uint8_t* to, const uint8_t* from)
{
    uint8_t word[16];
    std::memcpy(word, from, 16);
    std::memcpy(to, word, 16);
}

// The word copies: the longest move of one store, and so how far past a
// match's end a copy may write.
constexpr uint32_t copy_word_bytes = 16;
constexpr uint32_t copy_overrun_bytes = copy_word_bytes - 1;

// See copy_match_words in inflate.h; this is its inlined body. Each word
// reads only bytes that are already final: from at least its own width
// back, or, for a period shorter than a word, a word of the period built
// from its first round and stored at every whole number of periods.
static inline void copy_words(uint8_t* out, const uint8_t* from, uint32_t length)
{
    uint8_t* const end = out + length;
    const size_t distance = size_t(out - from);
    if (distance >= 16) {
        do {
            copy16(out, from);
            out += 16;
            from += 16;
        } while (out < end);
    } else if (distance >= 8) {
        do {
            copy8(out, from);
            out += 8;
            from += 8;
        } while (out < end);
    } else if (distance == 1) {
        uint64_t run = 0x0101010101010101u * from[0];
        do {
            store_le64(out, run);
            store_le64(out + 8, run);
            out += 16;
        } while (out < end);
    } else {
        // A period of 2 to 7 bytes.
        uint32_t period = uint32_t(distance);
        uint64_t pattern = load_le64(from) & ((uint64_t(1) << (8 * period)) - 1);
        pattern |= pattern << (8 * period);
        if (period < 4) pattern |= pattern << (16 * period);
        uint32_t step = period * (8 / period);
        do {
            store_le64(out, pattern);
            out += step;
        } while (out < end);
    }
}

void copy_match_words(uint8_t* out, const uint8_t* from, uint32_t length)
{
    copy_words(out, from, length);
}

// ---------------------------------------------------------------------------
// The fast path and its budgets.

// A refill loads 8 bytes and moves on by whole bytes only, so it keeps at
// least 56 bits, and all 64 bits it holds are stream bits.
constexpr uint32_t refill_load_bytes = 8;
constexpr uint32_t refill_advance_bytes = refill_load_bytes - 1;
constexpr uint32_t bits_after_refill = 8 * refill_advance_bytes;
constexpr uint32_t bits_held_after_refill = 8 * refill_load_bytes;
// After a refill: three literals, then the root lookup of the next code.
constexpr uint32_t literals_per_refill = 3;
static_assert(literals_per_refill * max_code_bits + literal_root_bits <= bits_after_refill,
              "one refill covers three literals and the next lookup");
// After a refill: a whole length/distance pair, whose bits are counted...
constexpr uint32_t max_pair_bits = 2 * max_code_bits + max_length_extra_bits + max_distance_extra_bits;
static_assert(max_pair_bits <= bits_after_refill, "one refill covers a whole length/distance pair");
// ...and then the lookup of the next code before the copy, from the bits
// held though not counted.
static_assert(max_pair_bits + literal_root_bits <= bits_held_after_refill,
              "the bits of a refill still hold the next lookup after a pair");
static_assert(max_code_bits + literal_root_bits <= bits_after_refill,
              "a sub-table literal leaves the next lookup");

// Between two checks of its limits the fast path refills at most twice (at
// the top of a round, and before a length that follows literals), and writes
// at most two literals and a match, or three literals.
constexpr uint32_t refills_between_checks = 2;
constexpr uint32_t output_between_checks = 2 + max_match_length;
static_assert(literals_per_refill <= output_between_checks, "three literals are a round's output too");

// Input: the last of those refills still loads all its 8 bytes inside the
// piece.
constexpr int32_t fast_input_bytes =
    int32_t((refills_between_checks - 1) * refill_advance_bytes + refill_load_bytes);

// Output: the fast path runs while the output is inside the round; its last
// round, and a match of the careful path that starts inside the round, may
// run past the round's end by less than a round's output, and the last word
// copy by copy_overrun_bytes more, all inside the slack.
static_assert(output_between_checks - 1 + copy_overrun_bytes <= window_slack,
              "a round of the fast path that starts inside the round ends inside the slack");
static_assert(max_match_length - 1 + copy_overrun_bytes <= window_slack,
              "a match of the careful path that starts inside the round ends inside the slack");
static_assert(inflate_fast_read_ahead == uint32_t(fast_input_bytes) - 1, "the read-ahead inflate.h states");
static_assert(inflate_fast_overrun == output_between_checks - 1 + copy_overrun_bytes, "the overrun inflate.h states");

// The fast loop's result at a limit: input short of a round, or the output
// at its end (the engine's window_pos may then be window_size or more). 0
// and 1 are the end of the block and invalid data, as inflate_stream has them.
constexpr int leave_fast_path = -1;

// Refill: the bits above the counted ones are zero or already the stream's,
// so the 8 bytes at `in` are ORed in above the counted ones, and `in` moves
// on by the whole bytes that now fit below bit 64. Only the low byte of
// `count` counts (a consume subtracts the whole entry, whose low byte is
// what it consumes), and x86 shifts use only the low bits of their count.
#define REFILL()                                        \
    do {                                                \
        bits |= load_le64(in) << (count & 63);          \
        in += (~count & 63) >> 3;                       \
        count |= bits_after_refill;                     \
    } while (0)

#define CONSUME(entry)                                  \
    do {                                                \
        bits >>= (entry) & 63;                          \
        count -= (entry);                               \
    } while (0)

// See inflate_fast_symbols in inflate.h; this is its inlined body. Filled:
// floor lies a window or more behind out, so any distance up to the window
// is sound. Otherwise a match must stay at or above floor. The record's
// fields are taken into locals and put back at the end, since the output's
// byte stores may alias it.
template <bool Filled>
[[gnu::always_inline]] static inline int fast_symbols(inflate_fast_run* run, const uint32_t* literal_table,
                                                      const uint32_t* distance_table, uint32_t literal_mask,
                                                      uint32_t distance_mask)
{
    uint64_t bits = run->bits;
    uint32_t count = run->count;
    const uint32_t size = run->window;
    const uint8_t* const floor = run->floor;
    const uint8_t* in = run->in;
    const uint8_t* const in_limit = run->in_end;
    uint8_t* out = run->out;
    uint8_t* const out_limit = run->out_end;
    int result = leave_fast_path;

    REFILL();
    uint32_t entry = literal_table[bits & literal_mask];
    do {
        // Here the entry of the next code has been looked up.
        REFILL();
        if (entry & entry_literal) {
            // Literals come in runs: up to three on one refill.
            CONSUME(entry);
            *out++ = uint8_t(entry_value(entry));
            entry = literal_table[bits & literal_mask];
            if (entry & entry_literal) {
                CONSUME(entry);
                *out++ = uint8_t(entry_value(entry));
                entry = literal_table[bits & literal_mask];
                if (entry & entry_literal) {
                    CONSUME(entry);
                    *out++ = uint8_t(entry_value(entry));
                    entry = literal_table[bits & literal_mask];
                    continue;
                }
            }
            REFILL();
        }
        if (entry & entry_exceptional) {
            while (entry & entry_link) {
                CONSUME(entry);
                entry = literal_table[entry_value(entry) + low_bits(bits, entry_code_bits(entry))];
            }
            if (entry & entry_literal) {
                CONSUME(entry);
                *out++ = uint8_t(entry_value(entry));
                entry = literal_table[bits & literal_mask];
                continue;
            }
            if (entry & entry_exceptional) {
                if (entry & entry_end_of_block) {
                    CONSUME(entry);
                    result = inflate_ok;
                } else {
                    result = inflate_bad_data;
                }
                break;
            }
        }

        // A length, then its distance.
        uint32_t length = entry_value(entry) + extra_value(bits, entry);
        CONSUME(entry);
        entry = distance_table[bits & distance_mask];
        if (entry & entry_exceptional) {
            while (entry & entry_link) {
                CONSUME(entry);
                entry = distance_table[entry_value(entry) + low_bits(bits, entry_code_bits(entry))];
            }
            if (entry & entry_exceptional) {
                result = inflate_bad_data;
                break;
            }
        }
        uint32_t distance = entry_value(entry) + extra_value(bits, entry);
        CONSUME(entry);

        // The next code's entry is looked up before the copy, so that its
        // load overlaps the copy's work.
        entry = literal_table[bits & literal_mask];

        // Only output of this stream may be copied: nothing before its first
        // byte, nothing older than a window.
        const uint8_t* from = out - distance;
        if (Filled ? distance > size : from < floor) {
            result = inflate_bad_data;
            break;
        }
        copy_words(out, from, length);
        out += length;
    } while (in < in_limit && out < out_limit);

    count &= 63;
    run->bits = bits & ((uint64_t(1) << count) - 1);
    run->count = count;
    run->in = in;
    run->out = out;
    return result;
}

// The fast path is built twice on x86-64: for any such processor, and for
// those with BMI2, whose shifts take their count from any register and
// whose bit-field extract cuts a length's or distance's extra bits in one
// step (the plain build needs several, through CL). The choice is made once.
template <bool Filled>
[[gnu::noinline]] static int fast_symbols_plain(inflate_fast_run* run, const uint32_t* literal_table,
                                                const uint32_t* distance_table, uint32_t literal_mask,
                                                uint32_t distance_mask)
{
    return fast_symbols<Filled>(run, literal_table, distance_table, literal_mask, distance_mask);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define INFLATE_BMI2 1
template <bool Filled>
__attribute__((noinline, target("bmi2"))) static int fast_symbols_bmi2(inflate_fast_run* run,
                                                                      const uint32_t* literal_table,
                                                                      const uint32_t* distance_table,
                                                                      uint32_t literal_mask, uint32_t distance_mask)
{
    return fast_symbols<Filled>(run, literal_table, distance_table, literal_mask, distance_mask);
}

static bool has_bmi2()
{
    static const bool supported = __builtin_cpu_supports("bmi2");
    return supported;
}
#else
#define INFLATE_BMI2 0
static bool has_bmi2() { return false; }
#endif

// Tests and benchmarks may ask for the plain build. Set before any thread
// runs the fast loop, and only read while threads do.
static std::atomic<bool> bmi2_wanted{true};

bool use_bmi2_fast_path(bool wanted)
{
    bmi2_wanted.store(wanted, std::memory_order_relaxed);
    return wanted && has_bmi2();
}

static int run_fast(inflate_fast_run* run, bool filled, const uint32_t* literal_table,
                    const uint32_t* distance_table, uint32_t literal_mask, uint32_t distance_mask)
{
#if INFLATE_BMI2
    if (bmi2_wanted.load(std::memory_order_relaxed) && has_bmi2())
        return filled ? fast_symbols_bmi2<true>(run, literal_table, distance_table, literal_mask, distance_mask)
                      : fast_symbols_bmi2<false>(run, literal_table, distance_table, literal_mask, distance_mask);
#endif
    return filled ? fast_symbols_plain<true>(run, literal_table, distance_table, literal_mask, distance_mask)
                  : fast_symbols_plain<false>(run, literal_table, distance_table, literal_mask, distance_mask);
}

int inflate_fast_symbols(inflate_fast_run* run, const uint32_t* literal_table, const uint32_t* distance_table,
                         uint32_t literal_bits, uint32_t distance_bits)
{
    const bool filled = run->out - run->floor >= ptrdiff_t(run->window);
    return run_fast(run, filled, literal_table, distance_table, (uint32_t(1) << literal_bits) - 1,
                    (uint32_t(1) << distance_bits) - 1);
}

// The engine's fast path: the piece at hand while it holds enough input for
// a round, into the round while the output is inside it, on the module's
// bit state and window position. Whole bytes taken ahead go back to the
// piece afterwards, so the byte take resumes at the first byte whose bits
// have not been received.
static int run_fast_path(inflate_port* port, const uint32_t* literal_table, const uint32_t* distance_table,
                         uint32_t literal_mask, uint32_t distance_mask)
{
    const uint32_t size = port->window_size;
    uint8_t* const round = round_start(port);
    inflate_fast_run run;
    run.in = port->cursor;
    run.in_end = port->cursor + (port->count - (fast_input_bytes - 1));
    run.bits = bit_buffer;
    run.count = bit_count;
    run.out = round + window_pos;
    run.out_end = round + size;
    run.floor = window_filled ? port->window : round;
    run.window = size;
    int result = run_fast(&run, window_filled, literal_table, distance_table, literal_mask, distance_mask);

    const uint8_t* in = run.in;
    uint32_t count = run.count;
    uint32_t back = count >> 3;
    if (back > uint32_t(in - piece_start)) back = uint32_t(in - piece_start);
    in -= back;
    count -= back * 8;
    bit_buffer = run.bits & ((uint64_t(1) << count) - 1);
    bit_count = count;
    window_pos = uint32_t(run.out - round);
    port->count -= int32_t(in - port->cursor);
    port->cursor = const_cast<uint8_t*>(in);
    return result;
}

// ---------------------------------------------------------------------------
// Blocks

// Literals and matches up to the end-of-block code, through the two codes:
// through decode_fast while the piece holds enough input, otherwise one
// symbol at a time with the byte take, which fetches a byte only when bits
// are missing. A full round is flushed as soon as it is full.
static int decode_symbols(inflate_port* port, const uint32_t* literal_table, const uint32_t* distance_table,
                          uint32_t literal_bits, uint32_t distance_bits)
{
    const uint32_t literal_mask = (uint32_t(1) << literal_bits) - 1;
    const uint32_t distance_mask = (uint32_t(1) << distance_bits) - 1;
    const uint32_t size = port->window_size;
    leave_window_start(port);

    for (;;) {
        if (port->count >= fast_input_bytes) {
            int result = run_fast_path(port, literal_table, distance_table, literal_mask, distance_mask);
            if (window_pos >= size) finish_rounds(port);
            if (result != leave_fast_path) return result;
            if (port->count >= fast_input_bytes) continue;
        }

        uint64_t bits = bit_buffer;
        uint32_t count = bit_count;
        uint32_t pos = window_pos;
        uint8_t* const round = round_start(port);

        NEED_BITS(literal_bits);
        uint32_t entry = literal_table[bits & literal_mask];
        while (entry & entry_link) {
            DROP_BITS(entry_consumed(entry));
            uint32_t index_bits = entry_code_bits(entry);
            NEED_BITS(index_bits);
            entry = literal_table[entry_value(entry) + low_bits(bits, index_bits)];
        }

        if (entry & entry_literal) {
            DROP_BITS(entry_consumed(entry));
            round[pos++] = uint8_t(entry_value(entry));
        } else if (entry & entry_exceptional) {
            if (!(entry & entry_end_of_block)) return inflate_bad_data;
            DROP_BITS(entry_consumed(entry));
            bit_buffer = bits;
            bit_count = count;
            return inflate_ok;
        } else {
            NEED_BITS(entry_consumed(entry));
            uint32_t length = entry_value(entry) + extra_value(bits, entry);
            DROP_BITS(entry_consumed(entry));

            NEED_BITS(distance_bits);
            entry = distance_table[bits & distance_mask];
            while (entry & entry_link) {
                DROP_BITS(entry_consumed(entry));
                uint32_t index_bits = entry_code_bits(entry);
                NEED_BITS(index_bits);
                entry = distance_table[entry_value(entry) + low_bits(bits, index_bits)];
            }
            if (entry & entry_exceptional) return inflate_bad_data;
            NEED_BITS(entry_consumed(entry));
            uint32_t distance = entry_value(entry) + extra_value(bits, entry);
            DROP_BITS(entry_consumed(entry));

            // Only output of this stream may be copied: nothing before its
            // first byte, nothing older than a window.
            if (distance > (window_filled ? size : pos)) return inflate_bad_data;
            copy_words(round + pos, round + pos - distance, length);
            pos += length;
        }

        bit_buffer = bits;
        bit_count = count;
        window_pos = pos;
        if (pos >= size) finish_rounds(port);
    }
}

static int decode_stored_block(inflate_port* port)
{
    uint64_t bits = bit_buffer;
    uint32_t count = bit_count;
    DROP_BITS(count & 7);
    NEED_BITS(16);
    uint32_t length = uint32_t(bits & 0xFFFF);
    DROP_BITS(16);
    NEED_BITS(16);
    if ((~uint32_t(bits) & 0xFFFF) != length) return inflate_bad_data;
    DROP_BITS(16);

    const uint32_t size = port->window_size;
    // Whole bytes still in the bit buffer come first.
    while (length > 0 && count >= 8) {
        if (window_pos == 0) round_at_start = true;
        stored_round_base(port)[window_pos++] = uint8_t(bits);
        DROP_BITS(8);
        length--;
        if (window_pos == size) finish_stored_round(port);
    }
    // Then straight from the source, piece by piece.
    while (length > 0) {
        if (window_pos == 0) round_at_start = true;
        uint8_t* const base = stored_round_base(port);
        if (port->count <= 0) {
            int byte;
            TAKE_BYTE(byte);
            base[window_pos++] = uint8_t(byte);
            length--;
        } else {
            uint32_t chunk = uint32_t(port->count);
            if (chunk > length) chunk = length;
            if (chunk > size - window_pos) chunk = size - window_pos;
            std::memcpy(base + window_pos, port->cursor, chunk);
            port->cursor += chunk;
            port->count -= int32_t(chunk);
            window_pos += chunk;
            length -= chunk;
        }
        if (window_pos == size) finish_stored_round(port);
    }

    bit_buffer = bits;
    bit_count = count;
    return inflate_ok;
}

static int decode_fixed_block(inflate_port* port)
{
    if (!fixed_literal_table) {
        uint32_t v = 0;
        for (; v < 144; v++) fixed_lengths[v] = 8;
        for (; v < 256; v++) fixed_lengths[v] = 9;
        for (; v < 280; v++) fixed_lengths[v] = 7;
        for (; v < 288; v++) fixed_lengths[v] = 8;
        fixed_literal_bits = literal_root_bits;
        int result = build_decode_table(fixed_lengths, 288, 257, length_base, length_extra,
                                        &fixed_literal_table, &fixed_literal_bits);
        if (result != inflate_ok) {
            fixed_literal_table = nullptr;
            return result;
        }
        for (v = 0; v < 30; v++) fixed_lengths[v] = 5;
        fixed_distance_bits = distance_root_bits;
        // Incomplete by design: the two spare five-bit codes are invalid.
        result = build_decode_table(fixed_lengths, 30, 0, distance_base, distance_extra,
                                    &fixed_distance_table, &fixed_distance_bits);
        if (result > inflate_bad_data) {
            free_decode_tables(fixed_literal_table);
            fixed_literal_table = nullptr;
            fixed_distance_table = nullptr;
            return result;
        }
    }
    return decode_symbols(port, fixed_literal_table, fixed_distance_table, fixed_literal_bits,
                          fixed_distance_bits);
}

// Reads `total` code lengths into code_lengths through the code-length
// code. The root of that code is as wide as its longest code, so every entry
// is a symbol (the spare entry of a lone one-bit code repeats its symbol).
static int read_code_lengths(inflate_port* port, const uint32_t* table, uint32_t table_bits, uint32_t total)
{
    uint64_t bits = bit_buffer;
    uint32_t count = bit_count;
    const uint32_t mask = (uint32_t(1) << table_bits) - 1;
    uint32_t previous = 0;  // the length that symbol 16 repeats
    for (uint32_t i = 0; i < total;) {
        NEED_BITS(table_bits);
        uint32_t entry = table[bits & mask];
        DROP_BITS(entry_consumed(entry));
        uint32_t symbol = entry_value(entry);
        if (symbol < 16) {
            code_lengths[i++] = uint8_t(symbol);
            previous = symbol;
            continue;
        }
        uint32_t extra_bits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        NEED_BITS(extra_bits);
        uint32_t run = low_bits(bits, extra_bits) + (symbol == 18 ? 11 : 3);
        DROP_BITS(extra_bits);
        if (run > total - i) return inflate_bad_data;  // past the announced lengths
        uint32_t repeated = symbol == 16 ? previous : 0;
        while (run-- > 0) code_lengths[i++] = uint8_t(repeated);
        previous = repeated;
    }
    bit_buffer = bits;
    bit_count = count;
    return inflate_ok;
}

// The header of a dynamic block: the counts and the code-length code, whose
// table *table receives (null when the header fails).
static int read_dynamic_header(inflate_port* port, uint32_t* literals, uint32_t* distances,
                               const uint32_t** table, uint32_t* table_bits)
{
    uint64_t bits = bit_buffer;
    uint32_t count = bit_count;
    *table = nullptr;

    // Up to 288 and 32 lengths are taken: the codes beyond 285 and 29 get
    // invalid entries and are rejected only if the data uses them.
    NEED_BITS(14);
    *literals = 257 + uint32_t(bits & 31);
    *distances = 1 + uint32_t((bits >> 5) & 31);
    uint32_t code_length_count = 4 + uint32_t((bits >> 10) & 15);
    DROP_BITS(14);

    uint8_t order_lengths[19] = {};
    for (uint32_t i = 0; i < code_length_count; i++) {
        NEED_BITS(3);
        order_lengths[code_length_order[i]] = uint8_t(bits & 7);
        DROP_BITS(3);
    }
    bit_buffer = bits;
    bit_count = count;

    *table_bits = code_length_root_bits;
    int result = build_decode_table(order_lengths, 19, 19, nullptr, nullptr, table, table_bits);
    if (result == inflate_bad_data) {  // incomplete: rejected
        free_decode_tables(*table);
        *table = nullptr;
    }
    if (result != inflate_ok) return result;
    if (!*table) return inflate_bad_data;  // no code at all, yet lengths to read
    return inflate_ok;
}

static int decode_dynamic_block(inflate_port* port)
{
    uint32_t literals, distances, code_length_bits;
    const uint32_t* code_length_table;
    int result = read_dynamic_header(port, &literals, &distances, &code_length_table, &code_length_bits);
    if (result != inflate_ok) return result;
    result = read_code_lengths(port, code_length_table, code_length_bits, literals + distances);
    free_decode_tables(code_length_table);
    if (result != inflate_ok) return result;

    const uint32_t* literal_table;
    uint32_t literal_bits = literal_root_bits;
    result = build_decode_table(code_lengths, literals, 257, length_base, length_extra,
                                &literal_table, &literal_bits);
    if (result == inflate_bad_data) free_decode_tables(literal_table);  // incomplete: rejected
    if (result != inflate_ok) return result;
    if (!literal_table) return inflate_bad_data;  // not even an end-of-block code

    const uint32_t* distance_table;
    uint32_t distance_bits = distance_root_bits;
    result = build_decode_table(code_lengths + literals, distances, 0, distance_base,
                                distance_extra, &distance_table, &distance_bits);
    if (result > inflate_bad_data) {
        free_decode_tables(literal_table);
        return result;
    }

    result = decode_symbols(port, literal_table, distance_table ? distance_table : no_code_table,
                            literal_bits, distance_bits);
    free_decode_tables(literal_table);
    free_decode_tables(distance_table);
    return result;
}

// One block; *final is set from its header.
static int decode_block(inflate_port* port, bool* final)
{
    uint64_t bits = bit_buffer;
    uint32_t count = bit_count;
    NEED_BITS(3);
    *final = (bits & 1) != 0;
    uint32_t type = uint32_t(bits >> 1) & 3;
    DROP_BITS(3);
    bit_buffer = bits;
    bit_count = count;

    switch (type) {
    case 0: return decode_stored_block(port);
    case 1: return decode_fixed_block(port);
    case 2: return decode_dynamic_block(port);
    default: return inflate_bad_block;
    }
}

int inflate_stream(inflate_port* port)
{
    bit_buffer = 0;
    bit_count = 0;
    window_pos = 0;
    window_filled = false;
    round_at_start = false;
    piece_start = port->cursor;

    bool final = false;
    while (!final) {
        int result = decode_block(port, &final);
        if (result != inflate_ok) return result;
    }

    // Whole bytes taken ahead go back to the piece, so the next take is the
    // first byte after the final block.
    uint32_t give_back = bit_count >> 3;
    if (give_back > uint32_t(port->cursor - piece_start)) give_back = uint32_t(port->cursor - piece_start);
    port->cursor -= give_back;
    port->count += int32_t(give_back);
    bit_buffer = 0;
    bit_count = 0;

    if (window_pos > 0) {
        if (!round_at_start) std::memcpy(port->window, round_start(port), window_pos);
        port->sink(port, window_pos);
    }
    return inflate_ok;
}
