// The decoding tables: their shapes (the root widths, the cut at the
// end-of-block code, the tables a code needs), the results 0 to 3, and that
// every code of a built table decodes to its value in exactly its own bits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "harness.h"
#include "inflate.h"

namespace {

// What a code decodes to through the tables: the entry reached, the bits
// consumed, and the most bits fetched for any index on the way.
struct walk {
    decode_entry entry;
    uint32_t consumed = 0;
    uint32_t fetched = 0;
};

// code: the canonical code, most significant bit first, of `length` bits,
// followed by `tail` further bits.
walk decode(const decode_entry* root, uint32_t root_bits, uint32_t code, uint32_t length, uint32_t tail)
{
    uint32_t stream = 0;  // the bits in arrival order, first in bit 0
    for (uint32_t i = 0; i < length; i++) stream |= ((code >> (length - 1 - i)) & 1) << i;
    stream |= tail << length;
    walk w;
    const decode_entry* entry = root + (stream & ((1u << root_bits) - 1));
    w.fetched = root_bits;
    while (entry->op > op_literal && entry->op != op_invalid) {
        w.consumed += entry->bits;
        uint32_t width = entry->op - op_literal;
        w.fetched = w.consumed + width;
        entry = entry->table + ((stream >> w.consumed) & ((1u << width) - 1));
    }
    w.consumed += entry->bits;
    w.entry = *entry;
    return w;
}

// Tables reached from the root through links, and their entry counts.
void count_tree(const decode_entry* table, uint32_t width, std::set<const decode_entry*>* seen,
                size_t* entries)
{
    if (!seen->insert(table).second) return;
    *entries += (size_t(1) << width) + 1;
    for (uint32_t i = 0; i < (1u << width); i++)
        if (table[i].op > op_literal && table[i].op != op_invalid)
            count_tree(table[i].table, table[i].op - op_literal, seen, entries);
}

size_t count_chain(const decode_entry* root)
{
    size_t n = 0;
    for (const decode_entry* t = root; t; t = t[-1].table) n++;
    return n;
}

enum code_kind { literal_code, distance_code, plain_code };

struct built {
    int result;
    const decode_entry* root = nullptr;
    uint32_t bits;
};

built build(const std::vector<uint8_t>& lengths, code_kind kind, uint32_t asked)
{
    built b;
    b.bits = asked;
    uint32_t count = uint32_t(lengths.size());
    if (kind == literal_code)
        b.result = build_decode_table(lengths.data(), count, 257, length_base, length_extra, &b.root, &b.bits);
    else if (kind == distance_code)
        b.result = build_decode_table(lengths.data(), count, 0, distance_base, distance_extra, &b.root, &b.bits);
    else
        b.result = build_decode_table(lengths.data(), count, count, nullptr, nullptr, &b.root, &b.bits);
    return b;
}

// Every code decodes to its value in exactly its length, whatever follows;
// the end-of-block code is found without fetching a bit beyond it; the
// chain from the root holds exactly the tables the links reach.
void check_decodes(const std::vector<uint8_t>& lengths, code_kind kind, const built& b)
{
    std::vector<uint32_t> codes = canonical_codes(lengths);
    for (size_t v = 0; v < lengths.size(); v++) {
        if (!lengths[v]) continue;
        for (uint32_t tail : {0u, 0xFFFFu, 0x5A5Au}) {
            walk w = decode(b.root, b.bits, codes[v], lengths[v], tail);
            SCOPED_TRACE("value " + std::to_string(v));
            ASSERT_EQ(w.consumed, lengths[v]);
            if (kind == plain_code || (kind == literal_code && v < 256)) {
                ASSERT_EQ(w.entry.op, op_literal);
                ASSERT_EQ(w.entry.value, v);
            } else if (kind == literal_code && v == 256) {
                ASSERT_EQ(w.entry.op, op_end_of_block);
                ASSERT_EQ(w.fetched, lengths[v]);
            } else {
                size_t i = kind == literal_code ? v - 257 : v;
                const uint16_t* base = kind == literal_code ? length_base : distance_base;
                const uint16_t* extra = kind == literal_code ? length_extra : distance_extra;
                ASSERT_EQ(w.entry.op, extra[i]);
                ASSERT_EQ(w.entry.value, base[i]);
            }
        }
    }
    std::set<const decode_entry*> seen;
    size_t entries = 0;
    count_tree(b.root, b.bits, &seen, &entries);
    EXPECT_EQ(count_chain(b.root), seen.size());
}

std::vector<uint8_t> fixed_literal_lengths()
{
    std::vector<uint8_t> l(288, 8);
    for (int v = 144; v < 256; v++) l[size_t(v)] = 9;
    for (int v = 256; v < 280; v++) l[size_t(v)] = 7;
    return l;
}

TEST(DecodeTables, ShapesAndResults)
{
    std::vector<uint8_t> eob_one_bit(257, 0);
    eob_one_bit[256] = 1;
    eob_one_bit[0] = 2;
    eob_one_bit[1] = 3;
    eob_one_bit[2] = 3;
    std::vector<uint8_t> all_288(288, 8);
    for (int v = 224; v < 288; v++) all_288[size_t(v)] = 9;

    struct shape {
        const char* name;
        std::vector<uint8_t> lengths;
        code_kind kind;
        uint32_t asked;
        int result;
        uint32_t root_bits;
        size_t tables;    // in the chain
        size_t entries;   // with their headers
    } cases[] = {
        {"no codes", std::vector<uint8_t>(19, 0), plain_code, 7, 0, 0, 0, 0},
        {"three one-bit codes", {1, 1, 1}, plain_code, 7, 2, 7, 0, 0},
        {"one one-bit code", {1}, distance_code, 6, 0, 1, 1, 3},
        {"three two-bit codes", {2, 2, 2}, plain_code, 7, 1, 2, 1, 5},
        {"fixed distance", std::vector<uint8_t>(30, 5), distance_code, 5, 1, 5, 1, 33},
        {"fixed literal/length", fixed_literal_lengths(), literal_code, 7, 0, 7, 105, 497},
        {"end of block in one bit", eob_one_bit, literal_code, 9, 0, 1, 2, 3 + 5},
        {"288 literal/length codes", all_288, literal_code, 9, 0, 9, 1, 513},
        {"32 distance codes", std::vector<uint8_t>(32, 5), distance_code, 6, 0, 5, 1, 33},
        // Complete, with sub-tables several levels deep; the count of tables
        // is left to the links (0: not pinned).
        {"one code of every length", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15},
         distance_code, 6, 0, 6, 0, 0},
    };

    for (const shape& c : cases) {
        SCOPED_TRACE(c.name);
        built b = build(c.lengths, c.kind, c.asked);
        ASSERT_EQ(b.result, c.result);
        if (b.result >= 2) continue;
        EXPECT_EQ(b.bits, c.root_bits);
        EXPECT_EQ(b.root == nullptr, c.root_bits == 0);  // no codes: no table at all
        if (c.tables) {
            std::set<const decode_entry*> seen;
            size_t entries = 0;
            if (b.root) count_tree(b.root, b.bits, &seen, &entries);
            EXPECT_EQ(count_chain(b.root), c.tables);
            EXPECT_EQ(entries, c.entries);
        }
        if (b.root) check_decodes(c.lengths, c.kind, b);
        free_decode_tables(b.root);
    }
}

TEST(DecodeTables, SpareCodesAndInvalidValues)
{
    // A lone one-bit code: the other index is invalid and repeats its value.
    built one = build({1}, distance_code, 6);
    EXPECT_EQ(one.root[0].op, 0);
    EXPECT_EQ(one.root[0].value, 1);
    EXPECT_EQ(one.root[1].op, op_invalid);
    EXPECT_EQ(one.root[1].value, 1);
    free_decode_tables(one.root);

    built three = build({2, 2, 2}, plain_code, 7);
    EXPECT_EQ(three.root[3].op, op_invalid);  // code 11, bit-reversed 11
    free_decode_tables(three.root);

    built fixed = build(std::vector<uint8_t>(30, 5), distance_code, 5);
    EXPECT_EQ(fixed.root[0x0F].op, op_invalid);  // code 11110, reversed 01111
    EXPECT_EQ(fixed.root[0x1F].op, op_invalid);  // code 11111
    free_decode_tables(fixed.root);

    // Lengths given to codes 286, 287 and distances 30, 31 make them invalid.
    std::vector<uint8_t> all_288(288, 8);
    for (int v = 224; v < 288; v++) all_288[size_t(v)] = 9;
    std::vector<uint32_t> codes = canonical_codes(all_288);
    built literal = build(all_288, literal_code, 9);
    for (int v : {286, 287})
        EXPECT_EQ(decode(literal.root, literal.bits, codes[size_t(v)], 9, 0).entry.op, op_invalid);
    free_decode_tables(literal.root);
    built distance = build(std::vector<uint8_t>(32, 5), distance_code, 6);
    for (uint32_t v : {30u, 31u})
        EXPECT_EQ(decode(distance.root, distance.bits, v, 5, 0).entry.op, op_invalid);
    free_decode_tables(distance.root);

    free_decode_tables(nullptr);  // allowed, does nothing
}

// Random codes, complete, incomplete and oversubscribed, of every kind the
// engine builds, at the widths it asks for.
TEST(DecodeTables, RandomCodesDecodeEveryValue)
{
    std::mt19937 rng(1951);
    struct kind_shape { code_kind kind; uint32_t min_count, max_count, asked, max_length; } kinds[] = {
        {plain_code, 19, 19, 7, 7},
        {literal_code, 257, 288, 9, 15},
        {distance_code, 1, 32, 6, 15},
        {literal_code, 257, 288, 7, 15},
    };
    for (int round = 0; round < 400; round++) {
        const kind_shape& k = kinds[round % 4];
        uint32_t count = k.min_count + rng() % (k.max_count - k.min_count + 1);
        std::vector<uint8_t> lengths(count, 0);
        // Random lengths, then lengthened until they fit; every third code
        // is made complete by shortening codes while room is left.
        for (auto& l : lengths)
            if (rng() % 3) l = uint8_t(1 + rng() % k.max_length);
        auto kraft = [&] {
            double sum = 0;
            for (auto l : lengths) if (l) sum += std::ldexp(1.0, -l);
            return sum;
        };
        while (kraft() > 1.0) {
            auto& l = lengths[rng() % count];
            if (l && l < k.max_length) l++;
        }
        bool oversubscribe = round % 7 == 3 && count >= 3;
        if (oversubscribe) {
            for (size_t i = 0; i < 3; i++) if (!lengths[i]) lengths[i] = 1;
            while (kraft() <= 1.0) {
                auto& l = lengths[rng() % count];
                if (l > 1) l--;
            }
        }
        double sum = kraft();
        int nonzero = 0, longest = 0;
        for (auto l : lengths) if (l) { nonzero++; longest = std::max<int>(longest, l); }

        SCOPED_TRACE("round " + std::to_string(round));
        built b = build(lengths, k.kind, k.asked);
        int expected = sum > 1.0 ? 2 : nonzero == 0 || sum == 1.0 || longest == 1 ? 0 : 1;
        ASSERT_EQ(b.result, expected);
        if (b.result < 2 && b.root) {
            if (k.kind == literal_code && lengths[256] && lengths[256] < k.asked) {
                EXPECT_LE(b.bits, lengths[256]);
            }
            check_decodes(lengths, k.kind, b);
        }
        if (b.result < 2) free_decode_tables(b.root);
    }
}

TEST(DecodeTables, OutOfMemoryLeavesNothing)
{
    std::vector<uint8_t> lengths = fixed_literal_lengths();
    for (long k : {0L, 1L, 50L, 104L}) {
        fail_after = k;
        built b = build(lengths, literal_code, 7);
        fail_after = -1;
        EXPECT_EQ(b.result, 3) << "after " << k;
    }
}

}  // namespace
