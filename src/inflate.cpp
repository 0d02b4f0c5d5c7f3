// inflate: the DEFLATE engine. See inflate.h for the contract.
//
// Entry points: inflate_stream (once per zlib stream, between zstream_begin
// and zstream_end); build_decode_table and free_decode_tables (used here for
// every code and open to tests); release_fixed_tables (at exit).
//
// Never reads the window where this stream has not written (a distance that
// reaches there is invalid data), never hands out output but a full window
// or the final rest, and never keeps a whole compressed byte beyond the final
// block: bytes that were taken ahead are given back to the chunk buffer.
//
// Speed: most symbols go through decode_fast, which reads the chunk buffer
// 8 bytes at a time and writes the window without a check per byte; it runs
// while the piece and the window have room for any symbol. The rest (the end
// of a piece, the last bytes before a flush, block headers) takes one byte at
// a time and only when bits are missing, which is what keeps the trailer's
// first byte untouched.
#include "inflate.h"

#include <cstring>
#include <new>


// ---------------------------------------------------------------------------
// Constant tables of RFC 1951 section 3.2.5. Codes 286, 287 and distance
// codes 30, 31 carry the extra-bit count 99, which makes them decode as
// invalid entries.

const uint16_t length_base[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const uint16_t length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const uint16_t distance_base[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25, 33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
const uint16_t distance_extra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};

// Entry n is 2^n - 1: cuts n bits out of the bit buffer.
static const uint32_t bit_mask[17] = {0,     1,     3,     7,     15,    31,    63,   127,   255,
                                      511,   1023,  2047,  4095,  8191,  16383, 32767, 65535};

// The order in which a dynamic block lists its code-length code lengths.
static const uint8_t code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// ---------------------------------------------------------------------------
// Module state, one instance for the run.

static uint16_t value_list[288];          // values of the code being built, by length
static uint64_t bit_buffer;               // bits taken and not consumed, next bit in bit 0
static uint32_t bit_count;                // valid bits in bit_buffer
static uint32_t window_pos;               // where the next output byte goes
static bool window_filled;                // every window position holds output of this stream
static const uint8_t* piece_start;        // first byte of the piece under buffer_cursor
static const decode_entry* fixed_literal_table;   // kept fixed literal/length code, or null
static const decode_entry* fixed_distance_table;  // kept fixed distance code, or null
static uint32_t fixed_literal_bits;       // root width of the kept literal/length code
static uint32_t fixed_distance_bits;      // root width of the kept distance code
static uint8_t code_lengths[320];         // lengths read by a dynamic block
static uint8_t fixed_lengths[288];        // lengths of the fixed codes while they are built

// Stands in for a code without any codes: every lookup meets an invalid
// entry, so data that needs the code is rejected without touching a table.
static const decode_entry no_code_table[1] = {{op_invalid, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Tables

void free_decode_tables(const decode_entry* root)
{
    while (root) {
        const decode_entry* header = root - 1;
        const decode_entry* next = header->table;
        delete[] header;
        root = next;
    }
}

int build_decode_table(const uint8_t* lengths, uint32_t count, uint32_t simple_count,
                       const uint16_t* base, const uint16_t* extra,
                       const decode_entry** root, uint32_t* lookup_bits)
{
    if (count < 1 || count > 288 || simple_count > count) return inflate_bad_block;

    // The table that holds the end-of-block code must end where that code
    // ends, so the decoder never fetches bits beyond the block.
    uint32_t eob_length = count > 256 ? lengths[256] : 16;

    uint32_t length_count[17] = {};
    for (uint32_t v = 0; v < count; v++) {
        if (lengths[v] > 16) return inflate_bad_block;
        length_count[lengths[v]]++;
    }
    if (length_count[0] == count) {
        *root = nullptr;
        *lookup_bits = 0;
        return inflate_ok;
    }

    uint32_t shortest = 1;
    while (length_count[shortest] == 0) shortest++;
    uint32_t longest = 16;
    while (length_count[longest] == 0) longest--;
    uint32_t root_bits = *lookup_bits;
    if (root_bits < shortest) root_bits = shortest;
    if (root_bits > longest) root_bits = longest;

    // Room left in the code space; negative means more codes than fit.
    int32_t room = int32_t(1) << shortest;
    for (uint32_t length = shortest; length < longest; length++) {
        room -= int32_t(length_count[length]);
        if (room < 0) return inflate_bad_block;
        room <<= 1;
    }
    room -= int32_t(length_count[longest]);
    if (room < 0) return inflate_bad_block;
    uint32_t real_codes = count - length_count[0];
    uint32_t spare_codes = uint32_t(room);

    // Values ordered by length, then by value: the canonical code order.
    uint32_t offset[17];
    offset[shortest] = 0;
    for (uint32_t length = shortest; length < longest; length++)
        offset[length + 1] = offset[length] + length_count[length];
    for (uint32_t v = 0; v < count; v++)
        if (lengths[v] != 0) value_list[offset[lengths[v]]++] = uint16_t(v);
    // Spare codes are laid out after the real ones, as invalid entries.
    length_count[longest] += spare_codes;

    decode_entry* table_at[17];        // open tables, root at level 0
    uint32_t width_at[17];             // index width of each open table
    uint32_t prefix_at[17];            // code bits above each open table
    int level = -1;                    // deepest open table
    uint32_t w = 0;                    // code bits consumed above that table
    uint32_t code = 0;                 // current code, bit-reversed
    uint32_t placed = 0;               // values of value_list placed so far
    uint16_t last_value = 0;           // value of the entry made last
    const decode_entry** pending = root;  // where the next table gets chained
    *root = nullptr;

    for (uint32_t length = shortest; length <= longest; length++) {
        for (uint32_t left = length_count[length]; left > 0; left--) {
            while (length > w + (level >= 0 ? width_at[level] : 0)) {
                if (level >= 0) w += width_at[level];
                level++;
                uint32_t limit = longest - w < root_bits ? longest - w : root_bits;
                uint32_t j = length - w;
                if ((uint32_t(1) << j) > left) {
                    // Widen while longer codes would leave the table sparse.
                    uint32_t room_left = (uint32_t(1) << j) - left;
                    if (j < limit) {
                        while (++j < limit) {
                            room_left <<= 1;
                            if (length_count[w + j] >= room_left) break;
                            room_left -= length_count[w + j];
                        }
                    }
                }
                if (w < eob_length && eob_length < w + j) j = eob_length - w;

                decode_entry* block = new (std::nothrow) decode_entry[(size_t(1) << j) + 1];
                if (!block) {
                    free_decode_tables(*root);
                    *root = nullptr;
                    return inflate_no_memory;
                }
                block[0] = decode_entry{0, 0, 0, nullptr};
                *pending = block + 1;
                pending = &block[0].table;
                table_at[level] = block + 1;
                width_at[level] = j;
                prefix_at[level] = code & bit_mask[w];
                if (level > 0) {
                    uint32_t parent_bits = width_at[level - 1];
                    uint32_t index = (code & bit_mask[w]) >> (w - parent_bits);
                    table_at[level - 1][index] =
                        decode_entry{uint8_t(op_literal + j), uint8_t(parent_bits), 0, block + 1};
                }
            }

            decode_entry entry{op_invalid, uint8_t(length - w), last_value, nullptr};
            if (placed < real_codes) {
                uint32_t v = value_list[placed++];
                if (v < simple_count) {
                    entry.op = v < 256 ? op_literal : op_end_of_block;
                    entry.value = uint16_t(v);
                } else {
                    entry.op = uint8_t(extra[v - simple_count]);
                    entry.value = base[v - simple_count];
                }
            }
            last_value = entry.value;

            decode_entry* table = table_at[level];
            uint32_t size = uint32_t(1) << width_at[level];
            for (uint32_t i = code >> w; i < size; i += uint32_t(1) << (length - w)) table[i] = entry;

            // Next code in canonical order, bit-reversed.
            uint32_t bit = uint32_t(1) << (length - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code |= bit;

            while (level > 0 && (code & bit_mask[w]) != prefix_at[level]) {
                level--;
                w -= width_at[level];
            }
        }
    }

    *lookup_bits = width_at[0];
    return spare_codes > 0 && longest != 1 ? inflate_bad_data : inflate_ok;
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
// loaded from the module state on entry and stored back on success.

// The byte take: from the piece at hand, else from the next piece.
#define TAKE_BYTE(byte)                                 \
    do {                                                \
        if (--buffer_count >= 0) {                      \
            (byte) = *buffer_cursor++;                  \
        } else {                                        \
            (byte) = next_compressed_byte();            \
            if ((byte) < 0) return (byte);              \
            piece_start = buffer_cursor - 1;            \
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

// ---------------------------------------------------------------------------
// Output

// Hands on the full window and starts it again from position 0.
static inline void window_full()
{
    flush_window(window_size);
    window_filled = true;
}

// Copies a match of `length` bytes from `distance` back, as a byte-by-byte
// copy through the circular window would, in chunks split at the window's
// end on both sides so that most of it moves as blocks. The distance has
// been checked against the output this stream has made.
static uint32_t copy_match(uint32_t pos, uint32_t distance, uint32_t length)
{
    uint8_t* win = window;
    uint32_t size = window_size;
    uint32_t source = pos - distance;
    while (length > 0) {
        source &= size - 1;
        uint32_t chunk = size - (source > pos ? source : pos);
        if (chunk > length) chunk = length;
        length -= chunk;
        if (pos - source >= chunk) {
            // Source before and clear of the destination, or above it, where
            // a forward move reads every byte before it is overwritten.
            std::memmove(win + pos, win + source, chunk);
        } else {
            for (uint32_t i = 0; i < chunk; i++) win[pos + i] = win[source + i];
        }
        pos += chunk;
        source += chunk;
        if (pos == size) {
            window_full();
            pos = 0;
        }
    }
    return pos;
}

// ---------------------------------------------------------------------------
// Blocks

// Eight input bytes as one number, the first in the low bits.
static inline uint64_t load_le64(const uint8_t* p)
{
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
           uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

static inline void copy8(uint8_t* to, const uint8_t* from)
{
    uint64_t word;
    std::memcpy(&word, from, 8);
    std::memcpy(to, &word, 8);
}

static inline void copy4(uint8_t* to, const uint8_t* from)
{
    uint32_t word;
    std::memcpy(&word, from, 4);
    std::memcpy(to, &word, 4);
}

// The budgets of the fast path, from the limits of DEFLATE itself.
constexpr uint32_t max_code_bits = 15;            // longest Huffman code of either alphabet
constexpr uint32_t max_length_extra_bits = 5;     // extra bits of a length code
constexpr uint32_t max_distance_extra_bits = 13;  // extra bits of a distance code
constexpr uint32_t max_match_length = 258;        // longest match
// A length and its distance, whole: two codes and their extra bits.
constexpr uint32_t max_symbol_bits = 2 * max_code_bits + max_length_extra_bits + max_distance_extra_bits;

// A refill loads 8 bytes and moves on by whole bytes only, so it keeps at
// least 56 bits: a whole length/distance pair, or two literals and the start
// of the next code.
constexpr uint32_t refill_load_bytes = 8;
constexpr uint32_t refill_advance_bytes = refill_load_bytes - 1;
constexpr uint32_t bits_after_refill = 8 * refill_advance_bytes;
static_assert(max_symbol_bits <= bits_after_refill, "one refill covers a whole length/distance pair");
static_assert(2 * max_code_bits <= bits_after_refill, "one refill covers two literals");

// Between two checks of its limits the fast path refills at most three
// times (before the first code, before a length that follows a literal,
// before the code after a match), and writes at most a literal and a match.
constexpr uint32_t refills_between_checks = 3;
constexpr uint32_t output_between_checks = 1 + max_match_length;

// Input: the last of those refills still loads all its 8 bytes inside the
// piece.
constexpr int32_t fast_input_bytes = int32_t((refills_between_checks - 1) * refill_advance_bytes + refill_load_bytes);
// Output: a round that starts inside the limit ends before the window's last
// byte, because filling the window (and flushing it) is left to the careful
// path.
constexpr uint32_t fast_output_room = output_between_checks + 1;
static_assert(output_between_checks < fast_output_room, "a round never fills the window");

// The low n bits of the bit buffer, n at most 16.
static inline uint32_t low_bits(uint64_t bits, uint32_t n)
{
    return uint32_t(bits) & ((uint32_t(1) << n) - 1);
}

// Literals and matches through the two codes while the piece holds enough
// input and the window enough room. The bit buffer is refilled 8 bytes at a
// time (a refill leaves at least 56 bits, enough for a whole literal/length
// code, its extra bits, the distance code and its extra bits) and nothing is
// checked per bit or per output byte. Works on the module's bit state and
// window position. Returns 0 at the end of the block, 1 on invalid data, or
// leave_fast_path when input or room runs short. Either way whole bytes taken
// ahead go back to the chunk buffer, so the byte take resumes at the first
// byte whose bits have not been received.
constexpr int leave_fast_path = -1;

static int decode_fast(const decode_entry* literal_table, const decode_entry* distance_table,
                       uint64_t literal_mask, uint64_t distance_mask)
{
    uint64_t bits = bit_buffer;
    uint32_t count = bit_count;
    uint8_t* const win = window;
    const uint32_t size = window_size;
    const uint8_t* in = buffer_cursor;
    const uint8_t* const in_limit = buffer_cursor + (buffer_count - (fast_input_bytes - 1));
    uint8_t* out = win + window_pos;
    uint8_t* const out_limit = win + (size - fast_output_room);
    int result = leave_fast_path;

    while (in < in_limit && out < out_limit) {
        bits |= load_le64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
        const decode_entry* entry = literal_table + (bits & literal_mask);

    have_entry:  // entered here too after a match, with the next entry looked up
        if (entry->op == op_literal) {
            // Literals come in runs: a second one fits in the bits left, a
            // length code after it gets a fresh refill.
            bits >>= entry->bits;
            count -= entry->bits;
            *out++ = uint8_t(entry->value);
            entry = literal_table + (bits & literal_mask);
            if (entry->op == op_literal) {
                bits >>= entry->bits;
                count -= entry->bits;
                *out++ = uint8_t(entry->value);
                continue;
            }
            bits |= load_le64(in) << count;
            in += (63 - count) >> 3;
            count |= 56;
        }
        while (entry->op > op_literal) {
            if (entry->op == op_invalid) return inflate_bad_data;
            bits >>= entry->bits;
            count -= entry->bits;
            entry = entry->table + low_bits(bits, entry->op - op_literal);
        }
        bits >>= entry->bits;
        count -= entry->bits;
        if (entry->op == op_literal) {
            *out++ = uint8_t(entry->value);
            continue;
        }
        if (entry->op == op_end_of_block) {
            result = inflate_ok;
            break;
        }

        uint32_t length = entry->value + low_bits(bits, entry->op);
        bits >>= entry->op;
        count -= entry->op;
        entry = distance_table + (bits & distance_mask);
        while (entry->op > op_literal) {
            if (entry->op == op_invalid) return inflate_bad_data;
            bits >>= entry->bits;
            count -= entry->bits;
            entry = entry->table + low_bits(bits, entry->op - op_literal);
        }
        bits >>= entry->bits;
        count -= entry->bits;
        uint32_t distance = entry->value + low_bits(bits, entry->op);
        bits >>= entry->op;
        count -= entry->op;

        // The next code's entry is looked up before the copy, so that its
        // load overlaps the copy's work.
        bits |= load_le64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
        const decode_entry* next = literal_table + (bits & literal_mask);

        // The destination ends before the window does (the room checked
        // above); the source may lie in the window's previous round, above
        // the destination.
        uint32_t at = uint32_t(out - win);
        const uint8_t* from;
        uint32_t gap;  // how far the source lies from the destination
        if (distance <= at) {
            from = out - distance;
            gap = distance;
        } else {
            if (!window_filled || distance > size) return inflate_bad_data;
            gap = size - distance;
            from = out + gap;
            if (gap < 8 || length > size - at - gap) {
                out = win + copy_match(at, distance, length);
                if (in >= in_limit || out >= out_limit) break;
                entry = next;
                goto have_entry;
            }
        }
        if (gap >= 8) {
            // Each 8-byte load reads only bytes this copy no longer changes.
            if (length >= 8) {
                uint32_t done = 0;
                do {
                    copy8(out + done, from + done);
                    done += 8;
                } while (done + 8 <= length);
                copy8(out + length - 8, from + length - 8);
            } else if (length >= 4) {
                copy4(out, from);
                copy4(out + length - 4, from + length - 4);
            } else {
                out[0] = from[0];
                out[1] = from[1];
                out[2] = from[2];
            }
        } else if (gap == 1) {
            // A run of one byte.
            uint64_t run = 0x0101010101010101u * from[0];
            if (length >= 8) {
                uint32_t done = 0;
                do {
                    std::memcpy(out + done, &run, 8);
                    done += 8;
                } while (done + 8 <= length);
                std::memcpy(out + length - 8, &run, 8);
            } else {
                for (uint32_t i = 0; i < length; i++) out[i] = from[0];
            }
        } else {
            // A short period: its first round one byte at a time, the rest
            // in words from a whole number of periods (8 bytes or more) back.
            uint32_t period = gap * ((7 + gap) / gap);
            uint32_t first = length < period ? length : period;
            for (uint32_t i = 0; i < first; i++) out[i] = from[i];
            uint32_t done = first;
            while (done + 8 <= length) {
                copy8(out + done, out + done - period);
                done += 8;
            }
            for (; done < length; done++) out[done] = out[done - period];
        }
        out += length;
        if (in >= in_limit || out >= out_limit) break;
        entry = next;
        goto have_entry;
    }

    uint32_t back = count >> 3;
    if (back > uint32_t(in - piece_start)) back = uint32_t(in - piece_start);
    in -= back;
    count -= back * 8;
    bit_buffer = bits & ((uint64_t(1) << count) - 1);
    bit_count = count;
    window_pos = uint32_t(out - win);
    buffer_count -= int32_t(in - buffer_cursor);
    buffer_cursor = const_cast<uint8_t*>(in);
    return result;
}

// Literals and matches up to the end-of-block code, through the two codes:
// through decode_fast while it can, otherwise one symbol at a time with the
// byte take, which fetches a byte only when bits are missing.
static int decode_symbols(const decode_entry* literal_table, const decode_entry* distance_table,
                          uint32_t literal_bits, uint32_t distance_bits)
{
    const uint64_t literal_mask = bit_mask[literal_bits];
    const uint64_t distance_mask = bit_mask[distance_bits];
    uint8_t* win = window;
    const uint32_t size = window_size;

    for (;;) {
        if (buffer_count >= fast_input_bytes && size - window_pos > fast_output_room) {
            int result = decode_fast(literal_table, distance_table, literal_mask, distance_mask);
            if (result != leave_fast_path) return result;
        }

        uint64_t bits = bit_buffer;
        uint32_t count = bit_count;
        uint32_t pos = window_pos;

        NEED_BITS(literal_bits);
        const decode_entry* entry = literal_table + (bits & literal_mask);
        while (entry->op > op_literal) {
            if (entry->op == op_invalid) return inflate_bad_data;
            DROP_BITS(entry->bits);
            uint32_t index_bits = entry->op - op_literal;
            NEED_BITS(index_bits);
            entry = entry->table + (bits & bit_mask[index_bits]);
        }
        DROP_BITS(entry->bits);

        if (entry->op == op_literal) {
            win[pos++] = uint8_t(entry->value);
            if (pos == size) {
                window_full();
                pos = 0;
            }
        } else if (entry->op != op_end_of_block) {
            uint32_t extra_bits = entry->op;
            NEED_BITS(extra_bits);
            uint32_t length = entry->value + uint32_t(bits & bit_mask[extra_bits]);
            DROP_BITS(extra_bits);

            NEED_BITS(distance_bits);
            entry = distance_table + (bits & distance_mask);
            while (entry->op > op_literal) {
                if (entry->op == op_invalid) return inflate_bad_data;
                DROP_BITS(entry->bits);
                uint32_t index_bits = entry->op - op_literal;
                NEED_BITS(index_bits);
                entry = entry->table + (bits & bit_mask[index_bits]);
            }
            DROP_BITS(entry->bits);
            extra_bits = entry->op;
            NEED_BITS(extra_bits);
            uint32_t distance = entry->value + uint32_t(bits & bit_mask[extra_bits]);
            DROP_BITS(extra_bits);

            // Only output of this stream may be copied: nothing before its
            // first byte, nothing older than a window.
            if (distance > (window_filled ? size : pos)) return inflate_bad_data;
            pos = copy_match(pos, distance, length);
        }

        bit_buffer = bits;
        bit_count = count;
        window_pos = pos;
        if (entry->op == op_end_of_block) return inflate_ok;
    }
}

static int decode_stored_block()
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

    uint8_t* win = window;
    uint32_t size = window_size;
    uint32_t pos = window_pos;
    // Whole bytes still in the bit buffer come first.
    while (length > 0 && count >= 8) {
        win[pos++] = uint8_t(bits);
        DROP_BITS(8);
        length--;
        if (pos == size) {
            window_full();
            pos = 0;
        }
    }
    // Then straight from the chunk buffer, piece by piece.
    while (length > 0) {
        if (buffer_count <= 0) {
            int byte;
            TAKE_BYTE(byte);
            win[pos++] = uint8_t(byte);
            length--;
        } else {
            uint32_t chunk = uint32_t(buffer_count);
            if (chunk > length) chunk = length;
            if (chunk > size - pos) chunk = size - pos;
            std::memcpy(win + pos, buffer_cursor, chunk);
            buffer_cursor += chunk;
            buffer_count -= int32_t(chunk);
            pos += chunk;
            length -= chunk;
        }
        if (pos == size) {
            window_full();
            pos = 0;
        }
    }

    bit_buffer = bits;
    bit_count = count;
    window_pos = pos;
    return inflate_ok;
}

static int decode_fixed_block()
{
    if (!fixed_literal_table) {
        uint32_t v = 0;
        for (; v < 144; v++) fixed_lengths[v] = 8;
        for (; v < 256; v++) fixed_lengths[v] = 9;
        for (; v < 280; v++) fixed_lengths[v] = 7;
        for (; v < 288; v++) fixed_lengths[v] = 8;
        fixed_literal_bits = 7;
        int result = build_decode_table(fixed_lengths, 288, 257, length_base, length_extra,
                                        &fixed_literal_table, &fixed_literal_bits);
        if (result != inflate_ok) {
            fixed_literal_table = nullptr;
            return result;
        }
        for (v = 0; v < 30; v++) fixed_lengths[v] = 5;
        fixed_distance_bits = 5;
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
    return decode_symbols(fixed_literal_table, fixed_distance_table, fixed_literal_bits,
                          fixed_distance_bits);
}

// Reads `total` code lengths into code_lengths through the code-length
// code. The root of that code is as wide as its longest code, so every entry
// is a symbol (the spare entry of a lone one-bit code repeats its symbol).
static int read_code_lengths(const decode_entry* table, uint32_t table_bits, uint32_t total)
{
    uint64_t bits = bit_buffer;
    uint32_t count = bit_count;
    uint32_t previous = 0;  // the length that symbol 16 repeats
    for (uint32_t i = 0; i < total;) {
        NEED_BITS(table_bits);
        const decode_entry& entry = table[bits & bit_mask[table_bits]];
        DROP_BITS(entry.bits);
        uint32_t symbol = entry.value;
        if (symbol < 16) {
            code_lengths[i++] = uint8_t(symbol);
            previous = symbol;
            continue;
        }
        uint32_t extra_bits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        NEED_BITS(extra_bits);
        uint32_t run = uint32_t(bits & bit_mask[extra_bits]) + (symbol == 18 ? 11 : 3);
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
static int read_dynamic_header(uint32_t* literals, uint32_t* distances, const decode_entry** table,
                               uint32_t* table_bits)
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

    *table_bits = 7;
    int result = build_decode_table(order_lengths, 19, 19, nullptr, nullptr, table, table_bits);
    if (result == inflate_bad_data) {  // incomplete: rejected
        free_decode_tables(*table);
        *table = nullptr;
    }
    if (result != inflate_ok) return result;
    if (!*table) return inflate_bad_data;  // no code at all, yet lengths to read
    return inflate_ok;
}

static int decode_dynamic_block()
{
    uint32_t literals, distances, code_length_bits;
    const decode_entry* code_length_table;
    int result = read_dynamic_header(&literals, &distances, &code_length_table, &code_length_bits);
    if (result != inflate_ok) return result;
    result = read_code_lengths(code_length_table, code_length_bits, literals + distances);
    free_decode_tables(code_length_table);
    if (result != inflate_ok) return result;

    const decode_entry* literal_table;
    uint32_t literal_bits = 9;
    result = build_decode_table(code_lengths, literals, 257, length_base, length_extra,
                                &literal_table, &literal_bits);
    if (result == inflate_bad_data) free_decode_tables(literal_table);  // incomplete: rejected
    if (result != inflate_ok) return result;
    if (!literal_table) return inflate_bad_data;  // not even an end-of-block code

    const decode_entry* distance_table;
    uint32_t distance_bits = 6;
    result = build_decode_table(code_lengths + literals, distances, 0, distance_base,
                                distance_extra, &distance_table, &distance_bits);
    if (result > inflate_bad_data) {
        free_decode_tables(literal_table);
        return result;
    }

    result = decode_symbols(literal_table, distance_table ? distance_table : no_code_table,
                            literal_bits, distance_bits);
    free_decode_tables(literal_table);
    free_decode_tables(distance_table);
    return result;
}

// One block; *final is set from its header.
static int decode_block(bool* final)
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
    case 0: return decode_stored_block();
    case 1: return decode_fixed_block();
    case 2: return decode_dynamic_block();
    default: return inflate_bad_block;
    }
}

int inflate_stream()
{
    bit_buffer = 0;
    bit_count = 0;
    window_pos = 0;
    window_filled = false;
    piece_start = buffer_cursor;

    bool final = false;
    while (!final) {
        int result = decode_block(&final);
        if (result != inflate_ok) return result;
    }

    // Whole bytes taken ahead go back to the chunk buffer, so the next take
    // is the first byte after the final block.
    uint32_t give_back = bit_count >> 3;
    if (give_back > uint32_t(buffer_cursor - piece_start)) give_back = uint32_t(buffer_cursor - piece_start);
    buffer_cursor -= give_back;
    buffer_count += int32_t(give_back);
    bit_buffer = 0;
    bit_count = 0;

    if (window_pos > 0) flush_window(window_pos);
    return inflate_ok;
}
