// Invalid data gives its result (1 invalid data, 2 block type 3 or
// oversubscribed lengths), a failing byte source passes its status through,
// and damaged streams never crash, hang or read outside what they were given.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <random>

#include "harness.h"
#include "inflate.h"

namespace {

// A complete literal/length code of 8- and 9-bit codes for all 288 values
// and a complete distance code of 5-bit codes for all 32.
std::vector<uint8_t> every_literal()
{
    std::vector<uint8_t> l(288, 8);
    // 224 codes of 8 bits and 64 of 9 fill the code space exactly: 224 / 256 + 64 / 512 = 1.
    for (int v = 224; v < 288; v++) l[size_t(v)] = 9;
    return l;
}

// The complete code-length code of deflate_writer::dynamic, in value order.
std::vector<uint8_t> plain_code_lengths()
{
    std::vector<uint8_t> cl(19, 4);
    for (int v : {0, 1, 2, 3, 17, 18}) cl[size_t(v)] = 5;
    return cl;
}

// Code-length symbols that send these lengths as plain symbols.
std::vector<std::pair<int, int>> plain(const std::vector<uint8_t>& lengths)
{
    std::vector<std::pair<int, int>> s;
    for (uint8_t l : lengths) s.push_back({l, 0});
    return s;
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(InflateInvalid, ResultsOfInvalidData)
{
    struct invalid { const char* name; int cinfo; std::function<void(deflate_writer&)> write; int result; };
    const std::vector<uint8_t> full_distance(32, 5), small_literal = [] {
        std::vector<uint8_t> l(258, 0);
        // One code of 1 bit and two of 2 bits make a complete code, so the cases that use it fail
        // on their distance code and not on this one.
        l[256] = 1;
        l['a'] = 2;
        l[257] = 2;  // length 3
        return l;
    }();
    invalid cases[] = {
        {"block type 3", 7, [](deflate_writer& w) { w.bits(1, 1); w.bits(3, 2); }, 2},
        {"NLEN not the complement of LEN", 7,
         [](deflate_writer& w) { w.stored_header(true, 5, 0xFFFF ^ 4); w.bits(0, 32); w.bits(0, 8); }, 1},
        {"oversubscribed code-length code", 7,
         [](deflate_writer& w) {
             std::vector<uint8_t> cl(19, 0);
             // Three codes of 1 bit claim 3 / 2 of the code space, hence result 2; the three 2-bit
             // codes of the next case fill 3 / 4 and give 1.
             cl[0] = cl[1] = cl[2] = 1;
             w.dynamic_raw(true, 257, 1, 19, cl, {});
         }, 2},
        {"incomplete code-length code", 7,
         [](deflate_writer& w) {
             std::vector<uint8_t> cl(19, 0);
             cl[0] = cl[1] = cl[2] = 2;
             w.dynamic_raw(true, 257, 1, 19, cl, {});
         }, 1},
        {"code-length code without codes", 7,
         [](deflate_writer& w) { w.dynamic_raw(true, 257, 1, 4, std::vector<uint8_t>(19, 0), {}); }, 1},
        {"oversubscribed literal/length code", 7,
         [](deflate_writer& w) {
             // One code too many: 257 codes of 8 bits where 256 fit. The 1 joined on is the length
             // of the single distance code.
             std::vector<uint8_t> l(257, 8);
             w.dynamic_raw(true, 257, 1, 19, plain_code_lengths(), plain(join(l, {1})));
         }, 2},
        {"incomplete literal/length code", 7,
         [](deflate_writer& w) {
             std::vector<uint8_t> l(257, 9);
             w.dynamic_raw(true, 257, 1, 19, plain_code_lengths(), plain(join(l, {1})));
         }, 1},
        {"literal/length code without codes", 7,
         [](deflate_writer& w) {
             w.dynamic_raw(true, 257, 1, 19, plain_code_lengths(), plain(std::vector<uint8_t>(258, 0)));
         }, 1},
        {"oversubscribed distance code", 7,
         [&](deflate_writer& w) {
             w.dynamic_raw(true, 258, 3, 19, plain_code_lengths(), plain(join(small_literal, {1, 1, 1})));
         }, 2},
        {"repeat 16 past the announced lengths", 7,
         [](deflate_writer& w) {
             auto s = plain(std::vector<uint8_t>(256, 8));
             s.push_back({16, 0});  // three more where two are left
             w.dynamic_raw(true, 257, 1, 19, plain_code_lengths(), s);
         }, 1},
        {"repeat 17 past the announced lengths", 7,
         [](deflate_writer& w) {
             auto s = plain(std::vector<uint8_t>(256, 8));
             s.push_back({17, 0});
             w.dynamic_raw(true, 257, 1, 19, plain_code_lengths(), s);
         }, 1},
        {"repeat 18 past the announced lengths", 7,
         [](deflate_writer& w) {
             // Each 18 with 127 stands for 138 zeros, so the first leaves 120 of the 258 announced
             // lengths and the second already runs over.
             w.dynamic_raw(true, 257, 1, 19, plain_code_lengths(), {{18, 127}, {18, 127}, {18, 7}});
         }, 1},
        {"fixed code 286", 7, [](deflate_writer& w) { w.fixed(true); w.symbol(286); }, 1},
        {"fixed code 287", 7, [](deflate_writer& w) { w.fixed(true); w.symbol(287); }, 1},
        {"fixed distance 30", 7,
         [](deflate_writer& w) { w.fixed(true); w.literals({1, 2}); w.symbol(257); w.distance_symbol(30); }, 1},
        {"fixed distance 31", 7,
         [](deflate_writer& w) { w.fixed(true); w.literals({1, 2}); w.symbol(257); w.distance_symbol(31); }, 1},
        {"dynamic code 287", 7,
         [](deflate_writer& w) { w.dynamic(true, every_literal(), std::vector<uint8_t>(32, 5)); w.symbol(287); }, 1},
        {"dynamic distance 31", 7,
         [](deflate_writer& w) {
             w.dynamic(true, every_literal(), std::vector<uint8_t>(32, 5));
             w.literals({1, 2, 3});
             w.symbol(257);
             w.distance_symbol(31);
         }, 1},
        {"the spare code of an incomplete distance code", 7,
         [](deflate_writer& w) {
             // Lengths 2, 2, 2 give the codes 00, 01 and 10. Such a header is accepted, as
             // ValidNeighbours shows; the error comes when 11 is read.
             w.dynamic(true, every_literal(), {2, 2, 2});
             w.literals({1, 2, 3});
             w.symbol(257);
             w.huffman(3, 2);  // 11: no value
         }, 1},
        {"the other bit of a one-bit distance code", 7,
         [&](deflate_writer& w) {
             w.dynamic(true, small_literal, {1});
             w.symbol('a');
             w.symbol(257);
             w.huffman(1, 1);
         }, 1},
        {"a length with no distance code", 7,
         [&](deflate_writer& w) {
             // A single distance length of 0 is a valid header for a block of literals; what fails
             // is the length symbol that needs a distance.
             w.dynamic(true, small_literal, {0});
             w.symbol('a');
             w.symbol(257);
         }, 1},
        {"distance before the first byte", 7,
         [](deflate_writer& w) { w.fixed(true); w.literals({1, 2, 3, 4}); w.match(3, 5); w.end_block(); }, 1},
        {"distance 1 with no output yet", 7, [](deflate_writer& w) { w.fixed(true); w.match(3, 1); }, 1},
        {"distance beyond a full 256-byte window", 0,
         [](deflate_writer& w) {
             // cinfo 0 gives a 256-byte window, so distance 257 is one too far although 1000 bytes
             // have been written.
             w.fixed(true);
             w.literals(random_bytes(1000, 3));
             w.match(3, 257);
             w.end_block();
         }, 1},
        {"distance beyond the window in a later block", 1,
         [](deflate_writer& w) {
             // The window is 512 bytes and this block more than fills it. History carries over
             // into the next block, so distance 513 fails on the window size and not on the block
             // boundary.
             w.stored(false, random_bytes(600, 3));
             w.fixed(true);
             w.match(10, 513);
             w.end_block();
         }, 1},
    };
    for (const invalid& c : cases) {
        SCOPED_TRACE(c.name);
        deflate_writer w;
        c.write(w);
        w.bits(0, 32);  // room for any lookahead, never a valid end
        bytes stream = zlib_wrap(c.cinfo, w.finish());
        // Pieces of one byte force a refill at every take, while 8192 bytes hold each of these
        // streams whole; both must give the same result.
        for (size_t piece : {1, 8192}) {
            engine_run run = run_engine(stream, {.piece = piece});
            EXPECT_EQ(run.fault, "");
            EXPECT_EQ(run.result, c.result) << "pieces of " << piece;
        }
    }
}

// Sound variants of the invalid cases: what just passes must still pass.
TEST(InflateInvalid, ValidNeighbours)
{
    deflate_writer w;
    // Only literals: a distance code without codes is fine.
    std::vector<uint8_t> literal(257, 0);
    literal[256] = 1;
    literal['z'] = 1;
    w.dynamic(false, literal, {0});
    w.literals({'z', 'z'});
    w.end_block();
    // An incomplete distance code whose real codes are used.
    w.dynamic(false, every_literal(), {2, 2, 2});
    // Two bytes are out, so the match overlaps its own output and adds four more z; distance 2
    // uses one of the three real codes.
    w.match(4, 2);
    w.end_block();
    // A distance that reaches exactly the first byte of the stream.
    w.fixed(true);
    // Six bytes are out by now, so 6 is the largest distance allowed here.
    w.match(3, 6);
    w.end_block();
    bytes stream = zlib_wrap(7, w.finish());
    engine_run run = run_engine(stream);
    EXPECT_EQ(run.fault, "");
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(run.output, (bytes{'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'}));
}

TEST(InflateInvalid, ByteSourceFailurePassesThrough)
{
    // This is more than two windows of 32768 bytes, so a run cut near the end has already flushed
    // full windows, and run_engine checks that no partial one follows the failure.
    bytes data = image_like(70000, 9);
    for (int level : {0, 1, 9}) {
        bytes stream = zlib_deflate(data, level, 15);
        // 2 leaves the header alone and 3 adds one byte of DEFLATE data; the last cut drops the
        // 4-byte Adler-32 and the final byte of the data, which the engine still needs.
        for (size_t cut : {size_t(2), size_t(3), stream.size() / 2, stream.size() - 5}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", cut at " + std::to_string(cut));
            bytes truncated(stream.begin(), stream.begin() + long(cut));
            for (size_t piece : {1, 8192}) {
                engine_run run = run_engine(truncated, {.piece = piece});
                // Each cut is tried twice: as a stream that ends there, giving -10, and as a whole
                // stream whose source fails there, giving -3. The engine must return either
                // unchanged.
                EXPECT_EQ(run.result, -10);
                run = run_engine(stream, {.piece = piece, .fail_at = cut, .fail_status = -3});
                EXPECT_EQ(run.result, -3);
                EXPECT_EQ(run.fault, "");
            }
        }
    }
}

TEST(InflateInvalid, OutOfMemoryWhileBuildingTables)
{
    // A dynamic block builds three codes; the first fixed block builds two.
    bytes dynamic_stream = zlib_deflate(text_like(4000, 2), 9, 15);
    bytes fixed_stream = zlib_deflate(text_like(4000, 2), 9, 15, Z_FIXED);
    for (long k : {0L, 1L, 2L}) {
        // k allocations succeed and the next one fails, so each table in turn is the one that
        // cannot be built.
        fail_after = k;
        engine_run run = run_engine(dynamic_stream);
        fail_after = -1;
        EXPECT_EQ(run.result, 3) << "dynamic, failing allocation " << k;
    }
    for (long k : {0L, 1L}) {
        // Fixed tables are kept from one run to the next, so without this release the run could
        // find them ready and never reach the failing allocation.
        release_fixed_tables();
        fail_after = k;
        engine_run run = run_engine(fixed_stream);
        fail_after = -1;
        EXPECT_EQ(run.result, 3) << "fixed, failing allocation " << k;
        // The next fixed block builds both tables again and succeeds.
        run = run_engine(fixed_stream);
        EXPECT_EQ(run.result, 0);
    }
}

// Damaged streams: bits flipped, bytes replaced, cut short, or random from
// the start. Whatever zlib accepts the engine decodes the same way; nothing
// breaks a contract; the address sanitizer watches every read.
TEST(InflateInvalid, DamagedStreamsAgreeWithZlib)
{
    // With the fixed seed a build repeats the same rounds, so the round number in a trace is
    // enough to find a failing stream again.
    std::mt19937 rng(404);
    bytes (*const kinds[])(size_t, uint32_t) = {random_bytes, text_like, image_like};
    int both_ok = 0;
    for (int round = 0; round < 1500; round++) {
        bytes stream;
        if (round % 10 == 9) {
            stream = zlib_wrap(7, random_bytes(10 + rng() % 2000, rng()));
        } else {
            bytes data = kinds[rng() % 3](1 + rng() % 40000, rng());
            int level = int(rng() % 10);
            int strategy = rng() % 4 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY;
            stream = zlib_deflate(data, level, 15, strategy);
            int damage = 1 + int(rng() % 4);
            for (int d = 0; d < damage; d++) {
                // Damage starts at offset 2, so the header stays intact and with it the 32768-byte
                // window, the size zlib_inflate_raw uses too. Hits in the Adler-32 do not make a
                // stream invalid there, as raw inflation ignores it.
                size_t at = 2 + rng() % (stream.size() - 2);
                if (rng() % 2) stream[at] ^= uint8_t(1u << (rng() % 8));
                else stream[at] = uint8_t(rng());
            }
            // One damaged stream in five is also cut, to a length from 2 up to one less than
            // before, so the header remains.
            if (rng() % 5 == 0) stream.resize(2 + rng() % (stream.size() - 2));
        }
        size_t piece = rng() % 3 == 0 ? 1 + rng() % 20 : 8192;
        engine_run run = run_engine(stream, {.piece = piece});
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(run.fault, "");
        // Results 3, out of memory, and -3 are not allowed, as no such failure is set up here; -10
        // is the end of a stream that stops too early.
        ASSERT_TRUE(run.result == 0 || run.result == 1 || run.result == 2 || run.result == -10)
            << run.result;
        bytes reference;
        // The comparison runs one way: a stream zlib accepts must decode to the same bytes, while
        // for one it rejects only the checks above apply.
        if (zlib_inflate_raw(stream, &reference)) {
            ASSERT_EQ(run.result, 0);
            ASSERT_TRUE(run.output == reference);
            both_ok++;
        }
    }
    EXPECT_GT(both_ok, 50);  // the damage leaves enough streams sound to compare
}

}  // namespace
