// The decoding tables: their shapes (the root widths, the sub-table widths,
// the cut at the end-of-block code, the tables a code needs), the results 0
// to 3, and that every code of a built table decodes to its value in exactly
// its own bits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "harness.h"
#include "inflate.h"

namespace {

// What a code decodes to through the tables: the entry reached, the code
// bits consumed, the most bits fetched for any index on the way, and the
// tables looked up.
struct walk {
    uint32_t entry = 0;
    uint32_t consumed = 0;
    uint32_t fetched = 0;
    uint32_t lookups = 1;
};

uint32_t kind_of(uint32_t entry)
{
    return entry & (entry_literal | entry_exceptional | entry_link | entry_end_of_block);
}

// code: the canonical code, most significant bit first, of `length` bits,
// followed by `tail` further bits.
walk decode(const uint32_t* root, uint32_t root_bits, uint32_t code, uint32_t length, uint32_t tail)
{
    uint32_t stream = 0;  // the bits in arrival order, first in bit 0
    for (uint32_t i = 0; i < length; i++) stream |= ((code >> (length - 1 - i)) & 1) << i;
    stream |= tail << length;
    walk w;
    uint32_t entry = root[stream & ((1u << root_bits) - 1)];
    w.fetched = root_bits;
    while (entry & entry_link) {
        w.consumed += entry_consumed(entry);
        uint32_t width = entry_code_bits(entry);
        w.fetched = w.consumed + width;
        entry = root[entry_value(entry) + ((stream >> w.consumed) & ((1u << width) - 1))];
        w.lookups++;
    }
    w.consumed += entry_code_bits(entry);
    w.entry = entry;
    return w;
}

// The tables reached from the root through links: their count and entries.
// Each lies inside the block and none overlaps another or has a needless
// index bit: some entry of it (a spare code's too) consumes its whole width.
struct tree {
    size_t tables = 0;
    size_t entries = 0;
    std::vector<bool> used;
};

void walk_tree(const uint32_t* root, uint32_t at, uint32_t width, tree* t)
{
    uint32_t size = 1u << width;
    ASSERT_LE(at + size, root[-1]);
    for (uint32_t i = at; i < at + size; i++) {
        ASSERT_FALSE(t->used[i]) << "tables overlap at " << i;
        t->used[i] = true;
    }
    t->tables++;
    t->entries += size;
    bool full_width = false;
    for (uint32_t i = 0; i < size; i++) {
        uint32_t entry = root[at + i];
        if (entry & entry_link) {
            full_width = full_width || entry_consumed(entry) == width;
            walk_tree(root, entry_value(entry), entry_code_bits(entry), t);
        } else {
            full_width = full_width || entry_code_bits(entry) == width;
        }
    }
    EXPECT_TRUE(full_width || at == 0) << "a sub-table wider than its codes";
}

tree count_tree(const uint32_t* root, uint32_t root_bits)
{
    tree t;
    t.used.assign(root[-1], false);
    walk_tree(root, 0, root_bits, &t);
    return t;
}

enum code_kind { literal_code, distance_code, plain_code };

struct built {
    int result;
    const uint32_t* root = nullptr;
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
// the end-of-block code is found without fetching a bit beyond it; a code
// needs a third table only where the end-of-block code cut the second
// short; the block holds exactly the tables the links reach.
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
                ASSERT_EQ(kind_of(w.entry), entry_literal);
                ASSERT_EQ(entry_value(w.entry), v);
                ASSERT_EQ(entry_consumed(w.entry), entry_code_bits(w.entry));
            } else if (kind == literal_code && v == 256) {
                ASSERT_EQ(kind_of(w.entry), entry_exceptional | entry_end_of_block);
                ASSERT_EQ(w.fetched, lengths[v]);
            } else {
                size_t i = kind == literal_code ? v - 257 : v;
                const uint16_t* base = kind == literal_code ? length_base : distance_base;
                const uint16_t* extra = kind == literal_code ? length_extra : distance_extra;
                if (extra[i] == 99) {
                    ASSERT_EQ(kind_of(w.entry), entry_exceptional);
                } else {
                    ASSERT_EQ(kind_of(w.entry), 0u);
                    ASSERT_EQ(entry_consumed(w.entry) - entry_code_bits(w.entry), extra[i]);
                    ASSERT_EQ(entry_value(w.entry), base[i]);
                }
            }
            if (w.lookups > 2) {
                bool eob_cut = kind == literal_code && lengths.size() > 256 && lengths[256] &&
                               lengths[256] < lengths[v] &&
                               decode(b.root, b.bits, codes[256], lengths[256], 0).lookups >= 2;
                ASSERT_TRUE(eob_cut) << "three tables for a code without a cut";
            }
        }
    }
    tree t = count_tree(b.root, b.bits);
    EXPECT_EQ(t.entries, b.root[-1]);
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
        size_t tables;    // the root and its sub-tables
        size_t entries;   // in all of them
    } cases[] = {
        {"no codes", std::vector<uint8_t>(19, 0), plain_code, 7, 0, 0, 0, 0},
        {"three one-bit codes", {1, 1, 1}, plain_code, 7, 2, 7, 0, 0},
        {"one one-bit code", {1}, distance_code, 6, 0, 1, 1, 2},
        {"three two-bit codes", {2, 2, 2}, plain_code, 7, 1, 2, 1, 4},
        {"fixed distance", std::vector<uint8_t>(30, 5), distance_code, 5, 1, 5, 1, 32},
        // Cut to 7 bits by the end-of-block code: 76 one-bit sub-tables for
        // the 8-bit codes, 28 two-bit ones for the 9-bit codes.
        {"fixed literal/length", fixed_literal_lengths(), literal_code, 10, 0, 7, 105, 128 + 76 * 2 + 28 * 4},
        {"end of block in one bit", eob_one_bit, literal_code, 9, 0, 1, 2, 2 + 4},
        {"288 literal/length codes", all_288, literal_code, 9, 0, 9, 1, 512},
        {"32 distance codes", std::vector<uint8_t>(32, 5), distance_code, 6, 0, 5, 1, 32},
        // A 12-bit end-of-block code under a 10-bit root shares its first
        // 10 bits with two 15-bit codes: their sub-table is cut to 2 bits,
        // so those two need a third table of 3 bits.
        {"end of block inside a sub-table", [] {
             std::vector<uint8_t> l(260, 0);
             for (int v = 0; v < 254; v++) l[size_t(v)] = 8;
             l[254] = l[255] = 9;
             l[256] = 12;
             l[257] = 10;
             l[258] = l[259] = 15;
             return l;  // 11/4096 left: incomplete
         }(), literal_code, 10, 1, 10, 3, 1024 + 4 + 8},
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
            tree t = count_tree(b.root, b.bits);
            EXPECT_EQ(t.tables, c.tables);
            EXPECT_EQ(t.entries, c.entries);
        }
        if (b.root) check_decodes(c.lengths, c.kind, b);
        free_decode_tables(b.root);
    }
}

TEST(DecodeTables, SpareCodesAndInvalidValues)
{
    // A lone one-bit code: the other index is invalid and repeats its value
    // in as many bits.
    built one = build({1}, distance_code, 6);
    EXPECT_EQ(kind_of(one.root[0]), 0u);
    EXPECT_EQ(entry_value(one.root[0]), 1u);
    EXPECT_EQ(kind_of(one.root[1]), entry_exceptional);
    EXPECT_EQ(entry_value(one.root[1]), 1u);
    EXPECT_EQ(entry_consumed(one.root[1]), 1u);
    free_decode_tables(one.root);

    built three = build({2, 2, 2}, plain_code, 7);
    EXPECT_EQ(kind_of(three.root[3]), entry_exceptional);  // code 11, bit-reversed 11
    free_decode_tables(three.root);

    built fixed = build(std::vector<uint8_t>(30, 5), distance_code, 5);
    EXPECT_EQ(kind_of(fixed.root[0x0F]), entry_exceptional);  // code 11110, reversed 01111
    EXPECT_EQ(kind_of(fixed.root[0x1F]), entry_exceptional);  // code 11111
    free_decode_tables(fixed.root);

    // Lengths given to codes 286, 287 and distances 30, 31 make them invalid.
    std::vector<uint8_t> all_288(288, 8);
    for (int v = 224; v < 288; v++) all_288[size_t(v)] = 9;
    std::vector<uint32_t> codes = canonical_codes(all_288);
    built literal = build(all_288, literal_code, 9);
    for (int v : {286, 287})
        EXPECT_EQ(kind_of(decode(literal.root, literal.bits, codes[size_t(v)], 9, 0).entry), entry_exceptional);
    free_decode_tables(literal.root);
    built distance = build(std::vector<uint8_t>(32, 5), distance_code, 6);
    for (uint32_t v : {30u, 31u})
        EXPECT_EQ(kind_of(decode(distance.root, distance.bits, v, 5, 0).entry), entry_exceptional);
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

// A code is one block: when it cannot be had, nothing is handed out.
TEST(DecodeTables, OutOfMemoryLeavesNothing)
{
    std::vector<uint8_t> lengths = fixed_literal_lengths();
    fail_after = 0;
    built b = build(lengths, literal_code, 7);
    fail_after = -1;
    EXPECT_EQ(b.result, 3);
    EXPECT_EQ(b.root, nullptr);
    long before = table_allocations;
    b = build(lengths, literal_code, 7);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(table_allocations - before, 1);
    free_decode_tables(b.root);
}

}  // namespace
