// Valid streams: the engine's output equals the system zlib's for streams of
// every block kind, window size and piece size; output leaves the window a
// whole window at a time; after the final block the next take is the first
// trailer byte.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "harness.h"
#include "inflate.h"

namespace {

// Runs the stream at each piece size and checks everything a valid stream
// must give. expected: the output (zlib's when empty and zlib accepts it).
void expect_decodes(const bytes& stream, const bytes& expected,
                    std::initializer_list<size_t> pieces = {1, 7, 8192})
{
    for (size_t piece : pieces) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        engine_run run = run_engine(stream, {.piece = piece});
        ASSERT_EQ(run.fault, "");
        ASSERT_EQ(run.result, 0);
        ASSERT_TRUE(run.output == expected) << "output differs, " << run.output.size() << " bytes of "
                                            << expected.size();
        // Whole windows, then at most one partial flush; none when empty.
        for (size_t i = 0; i + 1 < run.flushes.size(); i++) ASSERT_EQ(run.flushes[i], run.window_size);
        size_t windows = expected.size() / run.window_size, rest = expected.size() % run.window_size;
        ASSERT_EQ(run.flushes.size(), windows + (rest ? 1 : 0));
        ASSERT_EQ(run.next_offset, stream.size() - 4);
        ASSERT_EQ(run.next_byte, stream[stream.size() - 4]);
    }
}

// Runs the rest of a scope on one build of the fast path (the BMI2 one only
// where the processor has it), then goes back to the best one.
struct fast_path_build {
    explicit fast_path_build(bool bmi2) : runs_bmi2(use_bmi2_fast_path(bmi2)) {}
    ~fast_path_build() { use_bmi2_fast_path(true); }
    const char* name() const { return runs_bmi2 ? "BMI2 fast path" : "plain fast path"; }
    bool runs_bmi2;
};

bytes zlib_output(const bytes& stream)
{
    bytes out;
    EXPECT_TRUE(zlib_inflate_raw(stream, &out));
    return out;
}

TEST(InflateStreams, MatchZlibForEveryWindowKindAndLevel)
{
    struct setting { const char* name; int level, strategy; } settings[] = {
        {"stored", 0, Z_DEFAULT_STRATEGY}, {"level 1", 1, Z_DEFAULT_STRATEGY},
        {"level 6", 6, Z_DEFAULT_STRATEGY}, {"level 9", 9, Z_DEFAULT_STRATEGY},
        {"fixed codes", 6, Z_FIXED},        {"Huffman only", 6, Z_HUFFMAN_ONLY},
        {"runs", 6, Z_RLE},
    };
    bytes (*const kinds[])(size_t, uint32_t) = {random_bytes, text_like, image_like};
    for (bool bmi2 : {false, true}) {
        fast_path_build build(bmi2);
        SCOPED_TRACE(build.name());
        for (int bits = 8; bits <= 15; bits++) {
            size_t w = size_t(1) << bits;
            for (size_t size : {w, w + 1, 5 * w + 123}) {
                for (int kind = 0; kind < 3; kind++) {
                    bytes data = kinds[kind](size, uint32_t(bits * 10 + kind));
                    for (const setting& s : settings) {
                        SCOPED_TRACE("window " + std::to_string(w) + ", " + std::to_string(size) +
                                     " bytes, kind " + std::to_string(kind) + ", " + s.name);
                        bytes stream = zlib_deflate(data, s.level, bits, s.strategy);
                        ASSERT_EQ(stream[0] >> 4, bits - 8);
                        expect_decodes(stream, data);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Literals and matches drawn at random, with every distance the window
// allows (up to exactly its size) and lengths up to 258, so that sources and
// destinations run over the window's end in every way.
bytes random_tokens(deflate_writer& w, std::mt19937& rng, uint32_t window, size_t produced, size_t target,
                    bytes* output)
{
    while (output->size() < produced + target) {
        uint32_t reach = uint32_t(std::min<size_t>(output->size(), window));
        if (reach == 0 || rng() % 3 == 0) {
            uint8_t b = uint8_t(rng() % 4 == 0 ? rng() : 'a' + rng() % 3);
            w.symbol(b);
            output->push_back(b);
            continue;
        }
        // The whole reach, short periods (runs of 1 to 9 bytes), or any.
        uint32_t pick = rng() % 4;
        uint32_t distance = pick == 0   ? reach
                            : pick == 1 ? 1 + rng() % std::min<uint32_t>(reach, 9)
                                        : 1 + rng() % reach;
        int length = rng() % 5 == 0 ? 258 : 3 + int(rng() % 60);
        w.match(length, int(distance));
        for (int i = 0; i < length; i++) output->push_back((*output)[output->size() - distance]);
    }
    return *output;
}

TEST(InflateStreams, MatchesAcrossTheWindowEnd)
{
    std::mt19937 rng(258);
    for (bool bmi2 : {false, true}) {
        fast_path_build build(bmi2);
        SCOPED_TRACE(build.name());
        for (int cinfo : {0, 2, 7}) {
            uint32_t window = 256u << cinfo;
            for (int round = 0; round < 6; round++) {
                SCOPED_TRACE("window " + std::to_string(window) + ", round " + std::to_string(round));
                deflate_writer w;
                bytes expected;
                // A fixed block, then a dynamic block whose codes cover every
                // literal, length and distance, then a stored block and a last
                // fixed block, so each block starts where the last one left off.
                w.fixed(false);
                random_tokens(w, rng, window, 0, window * 3 + rng() % 700, &expected);
                w.end_block();
                std::vector<uint8_t> literal(286, 9), distance(30, 5);
                for (int v = 0; v < 226; v++) literal[size_t(v)] = 8;  // 226/256 + 60/512 = 1
                distance[0] = distance[1] = 4;                        // 2/16 + 28/32 = 1
                w.dynamic(false, literal, distance);
                random_tokens(w, rng, window, expected.size(), window * 2 + rng() % 300, &expected);
                w.end_block();
                bytes raw = random_bytes(rng() % 400, rng());
                w.stored(false, raw);
                expected.insert(expected.end(), raw.begin(), raw.end());
                w.fixed(true);
                random_tokens(w, rng, window, expected.size(), 1 + rng() % 500, &expected);
                w.end_block();
                bytes stream = zlib_wrap(cinfo, w.finish());
                ASSERT_EQ(zlib_output(stream), expected);  // the writer itself is sound
                expect_decodes(stream, expected);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Hand-made streams for the edges of the output and the byte take.
TEST(InflateStreams, Edges)
{
    struct edge { const char* name; int cinfo; bytes deflate; bytes expected; };
    std::vector<edge> cases;
    auto add = [&](const char* name, int cinfo, deflate_writer& w, bytes expected) {
        cases.push_back({name, cinfo, w.finish(), std::move(expected)});
    };
    {
        deflate_writer w;
        w.fixed(true);
        w.end_block();
        add("no output at all", 0, w, {});
    }
    {
        deflate_writer w;
        w.stored(false, {});
        w.stored(true, {});
        add("stored blocks of length 0", 0, w, {});
    }
    {
        deflate_writer w;
        w.fixed(true);
        w.symbol('q');
        w.match(258, 1);
        w.end_block();
        add("distance 1, length 258", 0, w, bytes(259, 'q'));
    }
    {
        // 256 bytes fill a 256-byte window; a match of the window's size
        // copies the bytes still in place, twice over the window's end.
        deflate_writer w;
        w.fixed(true);
        bytes first = random_bytes(256, 7), expected = first;
        w.literals(first);
        w.match(258, 256);
        w.match(200, 256);
        w.end_block();
        for (int i = 0; i < 458; i++) expected.push_back(expected[expected.size() - 256]);
        add("distance equal to the window", 0, w, expected);
    }
    {
        // The final block ends in the middle of a byte; a 1-bit end-of-block
        // code leaves the literal/length root one bit wide.
        deflate_writer w;
        std::vector<uint8_t> literal(257, 0), distance(1, 1);
        literal[256] = 1;
        literal['a'] = 2;
        literal['b'] = 2;
        w.dynamic(true, literal, distance);
        w.literals({'a', 'b', 'a'});
        w.end_block();
        add("short end-of-block code", 0, w, {'a', 'b', 'a'});
    }
    {
        // 288 literal/length and 32 distance lengths; a single one-bit
        // distance code; the code-length sequence starts with a repeat
        // (zeros) and a run ends exactly on the last length.
        deflate_writer w;
        std::vector<uint8_t> cl(19, 0);
        for (int s : {1, 8, 9, 16, 17, 18}) cl[size_t(s)] = 3;
        cl[0] = 3;
        cl[2] = 3;
        std::vector<std::pair<int, int>> symbols = {{16, 3}};  // six zeros: values 0..5
        for (int v = 6; v < 236; v++) symbols.push_back({8, 0});   // 230/256
        for (int v = 236; v < 288; v++) symbols.push_back({9, 0}); // + 52/512 = 1
        symbols.push_back({1, 0});   // distance 0: one bit
        symbols.push_back({18, 20}); // 31 zeros, ending on the last length
        w.dynamic_raw(true, 288, 32, 19, cl, symbols);
        w.literal_lengths.assign(288, 0);
        for (int v = 6; v < 236; v++) w.literal_lengths[size_t(v)] = 8;
        for (int v = 236; v < 288; v++) w.literal_lengths[size_t(v)] = 9;
        w.literal_codes = canonical_codes(w.literal_lengths);
        w.distance_lengths.assign(32, 0);
        w.distance_lengths[0] = 1;
        w.distance_codes = canonical_codes(w.distance_lengths);
        w.literals({'x', 'y'});
        w.match(3, 1);
        w.end_block();
        add("all 288 and 32 lengths", 1, w, {'x', 'y', 'y', 'y', 'y'});
    }
    {
        // A repeat (16) right after a run of zeros repeats zero, not the
        // length sent before the run: 'a' has 2 bits, a run of zeros and a
        // repeat of three follow, then the second literal. Repeating the
        // 'a''s 2 instead would oversubscribe the code.
        struct repeat_case { const char* name; std::vector<std::pair<int, int>> lengths; uint8_t second; };
        const repeat_case repeats[] = {
            // zeros for 0..96, 'a', zeros for 'b'..'d' (17), three more, 'h', 151 zeros
            {"repeat after a short run of zeros",
             {{18, 86}, {2, 0}, {17, 0}, {16, 0}, {2, 0}, {18, 127}, {17, 7}, {17, 0}}, 'h'},
            // zeros for 0..96, 'a', zeros for 'b'..'l' (18), three more, 'p', 143 zeros
            {"repeat after a long run of zeros",
             {{18, 86}, {2, 0}, {18, 0}, {16, 0}, {2, 0}, {18, 127}, {17, 2}}, 'p'},
        };
        for (const repeat_case& r : repeats) {
            deflate_writer w;
            std::vector<uint8_t> cl(19, 0);
            cl[1] = cl[2] = cl[16] = 2;
            cl[17] = cl[18] = 3;
            std::vector<std::pair<int, int>> symbols = r.lengths;
            // End of block and length 3 with 2 bits, the one distance code with 1.
            symbols.insert(symbols.end(), {{2, 0}, {2, 0}, {1, 0}});
            w.dynamic_raw(true, 258, 1, 19, cl, symbols);
            w.literal_lengths.assign(258, 0);
            w.literal_lengths['a'] = w.literal_lengths[r.second] = w.literal_lengths[256] = w.literal_lengths[257] = 2;
            w.literal_codes = canonical_codes(w.literal_lengths);
            w.distance_lengths = {1};
            w.distance_codes = canonical_codes(w.distance_lengths);
            w.literals({'a', r.second, 'a'});
            w.match(3, 1);
            w.end_block();
            const bytes expected = {'a', r.second, 'a', 'a', 'a', 'a'};
            // The system zlib reads the same stream the same way.
            bytes by_zlib;
            deflate_writer copy = w;
            EXPECT_TRUE(zlib_inflate_raw(zlib_wrap(0, copy.finish()), &by_zlib) && by_zlib == expected) << r.name;
            add(r.name, 0, w, expected);
        }
    }
    {
        // A stored block right after a fixed block that ended mid-byte.
        deflate_writer w;
        w.fixed(false);
        w.literals({'1', '2'});
        w.end_block();
        w.stored(true, {'3', '4', '5'});
        add("stored after fixed", 0, w, {'1', '2', '3', '4', '5'});
    }
    {
        // Stored data that starts a round is written where the round is
        // flushed from; a fixed block that goes on within the next round
        // reaches back into that one and into its own stored part.
        deflate_writer w;
        bytes expected = random_bytes(256 + 100, 11);
        w.stored(false, expected);
        w.fixed(true);
        for (auto [length, distance] : {std::pair{10, 50}, {20, 256}, {30, 150}, {258, 1}, {40, 256}}) {
            w.match(length, distance);
            for (int i = 0; i < length; i++) expected.push_back(expected[expected.size() - size_t(distance)]);
        }
        w.end_block();
        add("matches into stored data that started a round", 0, w, expected);
    }
    for (const edge& c : cases) {
        SCOPED_TRACE(c.name);
        expect_decodes(zlib_wrap(c.cinfo, c.deflate), c.expected);
    }
}

TEST(InflateStreams, TextPieceStartingInsideItsBuffer)
{
    bytes data = text_like(3000, 4);
    for (int level : {0, 9}) {
        bytes stream = zlib_deflate(data, level, 15);
        for (size_t piece : {5, 8192}) {
            engine_run run = run_engine(stream, {.piece = piece, .first_offset = 37});
            EXPECT_EQ(run.fault, "");
            ASSERT_EQ(run.result, 0);
            EXPECT_EQ(run.output, data);
            EXPECT_EQ(run.next_offset, stream.size() - 4);
        }
    }
}

TEST(InflateStreams, FixedTablesAreBuiltOncePerRun)
{
    bytes stream = zlib_deflate(text_like(5000, 1), 6, 15, Z_FIXED);
    release_fixed_tables();
    long before = table_allocations;
    ASSERT_EQ(run_engine(stream).result, 0);
    EXPECT_EQ(table_allocations - before, 2);  // one block per code
    before = table_allocations;
    ASSERT_EQ(run_engine(stream).result, 0);
    EXPECT_EQ(table_allocations - before, 0);
}

}  // namespace
