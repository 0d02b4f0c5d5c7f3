// The engine's fast loop as the parallel decode runs it (inflate_fast_symbols)
// against zlib and against plain copies: whole streams of fixed blocks
// decoded through input and output limits of every size, which must give
// zlib's output and stop at the stream's last bit; and matches right at the
// bounds of a floor and a window, which must pass or fail as the engine's
// checks have it. The compressed bytes and the output each sit in a block of
// exactly what the loop may touch (its read-ahead, its overrun), so the
// address sanitizer catches a read or write beyond them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "harness.h"
#include "inflate.h"

namespace {

// The fixed codes, built by the engine's builder.
struct fixed_codes {
    const uint32_t* literal = nullptr;
    const uint32_t* distance = nullptr;
    uint32_t literal_bits = 10, distance_bits = 8;
    fixed_codes()
    {
        uint8_t lengths[288];
        uint32_t v = 0;
        for (; v < 144; v++) lengths[v] = 8;
        for (; v < 256; v++) lengths[v] = 9;
        for (; v < 280; v++) lengths[v] = 7;
        for (; v < 288; v++) lengths[v] = 8;
        EXPECT_EQ(build_decode_table(lengths, 288, 257, length_base, length_extra, &literal, &literal_bits), 0);
        for (v = 0; v < 30; v++) lengths[v] = 5;
        EXPECT_EQ(build_decode_table(lengths, 30, 0, distance_base, distance_extra, &distance, &distance_bits), 1);
    }
    ~fixed_codes()
    {
        free_decode_tables(literal);
        free_decode_tables(distance);
    }
};

// The record positioned at bit `bit` of data, nothing loaded ahead.
void place(inflate_fast_run* run, const uint8_t* data, uint64_t bit)
{
    run->in = data + bit / 8 + 1;
    run->count = 8 - uint32_t(bit % 8);
    run->bits = data[bit / 8] >> (bit % 8);
}

uint64_t bit_position(const inflate_fast_run& run, const uint8_t* data)
{
    return uint64_t(run.in - data) * 8 - run.count;
}

TEST(FastLoop, FixedBlocksThroughEveryLimitEqualZlib)
{
    fixed_codes codes;
    const bytes data = image_like(150000, 35);
    const bytes stream = zlib_deflate(data, 6, 15, Z_FIXED);
    const size_t deflate_size = stream.size() - 6;
    // The raw data and zeros behind it, in a block that ends where the
    // loop's reads must end.
    const size_t padded = deflate_size + 64;
    std::unique_ptr<uint8_t[]> in_block(new uint8_t[padded]());
    std::memcpy(in_block.get(), stream.data() + 2, deflate_size);
    const uint8_t* const in_data = in_block.get();
    const uint8_t* const in_last = in_data + padded - inflate_fast_read_ahead;

    struct limits {
        size_t in_step, out_step;
    };
    for (limits l : {limits{1, 1}, limits{1, 300}, limits{7, 3}, limits{15, 1000}, limits{4096, 50000},
                     limits{padded, data.size()}}) {
        SCOPED_TRACE("input steps of " + std::to_string(l.in_step) + ", output steps of " + std::to_string(l.out_step));
        // One byte of room past the data, so that the end-of-block code is
        // read inside the loop's output limit.
        std::unique_ptr<uint8_t[]> out_block(new uint8_t[data.size() + 1 + inflate_fast_overrun]);
        uint8_t* const out_data = out_block.get();
        inflate_fast_run run{};
        run.floor = out_data;
        run.window = 32768;
        run.out = out_data;
        uint64_t bit = 0;
        bool final = false;
        while (!final) {
            place(&run, in_data, bit);
            uint32_t header = uint32_t(run.bits) & 7;
            ASSERT_EQ(header >> 1, 1u) << "zlib wrote a block other than a fixed one";
            final = header & 1;
            place(&run, in_data, bit + 3);
            int result;
            do {
                run.in_end = std::min(run.in + l.in_step, in_last);
                run.out_end = std::min(run.out + l.out_step, out_data + data.size() + 1);
                ASSERT_LT(run.in, run.in_end);
                ASSERT_LT(run.out, run.out_end);
                result = inflate_fast_symbols(&run, codes.literal, codes.distance, codes.literal_bits,
                                              codes.distance_bits);
                ASSERT_LT(run.count, 64u);
                ASSERT_EQ(run.bits >> run.count, 0u) << "bits above the count";
            } while (result == -1);
            ASSERT_EQ(result, 0);
            bit = bit_position(run, in_data);
        }
        EXPECT_EQ((bit + 7) / 8, deflate_size);
        ASSERT_EQ(size_t(run.out - out_data), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out_data));
    }
}

TEST(FastLoop, MatchesAtTheFloorAndTheWindow)
{
    fixed_codes codes;
    struct match_case {
        uint32_t behind;    // output before the block, all of it at or above the floor
        uint32_t window;
        int distance;       // of a match of 10 after the block's three literals
        int result;         // 0 decoded, 1 rejected
    };
    const match_case cases[] = {
        {0, 32768, 3, 0},      {0, 32768, 4, 1},        // the first bytes of a stream: back to the floor
        {100, 32768, 103, 0},  {100, 32768, 104, 1},
        {256, 256, 256, 0},    {256, 256, 257, 1},      // a window behind: back a window, not to the floor
        {1000, 256, 256, 0},   {1000, 256, 257, 1},
        {32768, 32768, 32768, 0},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE("behind " + std::to_string(c.behind) + ", window " + std::to_string(c.window) +
                     ", distance " + std::to_string(c.distance));
        deflate_writer w;
        w.fixed(true);
        w.literals({'a', 'b', 'c'});
        w.match(10, c.distance);
        w.end_block();
        bytes block = w.finish();
        block.resize(block.size() + 64);
        std::unique_ptr<uint8_t[]> in_block(new uint8_t[block.size()]);
        std::memcpy(in_block.get(), block.data(), block.size());

        const size_t room = c.behind + 13;
        std::unique_ptr<uint8_t[]> out_block(new uint8_t[room + 1 + inflate_fast_overrun]);
        bytes expected(room);
        for (uint32_t i = 0; i < c.behind; i++) expected[i] = out_block[i] = uint8_t(i * 7 + 1);
        expected[c.behind] = 'a', expected[c.behind + 1] = 'b', expected[c.behind + 2] = 'c';
        if (c.result == 0)
            for (size_t i = c.behind + 3; i < room; i++) expected[i] = expected[i - size_t(c.distance)];

        inflate_fast_run run{};
        place(&run, in_block.get(), 3);
        run.in_end = in_block.get() + block.size() - inflate_fast_read_ahead;
        run.floor = out_block.get();
        run.window = c.window;
        run.out = out_block.get() + c.behind;
        run.out_end = out_block.get() + room + 1;
        int result = inflate_fast_symbols(&run, codes.literal, codes.distance, codes.literal_bits,
                                          codes.distance_bits);
        ASSERT_EQ(result, c.result);
        if (result == 0) {
            ASSERT_EQ(run.out, out_block.get() + room);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out_block.get()));
        }
    }
}

}  // namespace
