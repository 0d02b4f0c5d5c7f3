// The parallel decode against the engine it must equal: the same result,
// the same flushes and the same end on every stream, valid or not, over 1,
// 2, 3 and 8 threads and parts small enough that a stream has many; the
// block finder against the block boundaries zlib reports; the marker
// decoder against zlib's output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "parinflate.h"

namespace {

// The raw DEFLATE data of a zlib stream and what follows it (the trailer),
// served from memory; a read at or past fail_at fails with fail_status.
struct memory_source {
    const uint8_t* data;
    uint64_t size;
    uint64_t fail_at = UINT64_MAX;
    int fail_status = -3;

    static int64_t read(void* owner, uint64_t offset, uint8_t* to, uint32_t count)
    {
        auto* m = static_cast<memory_source*>(owner);
        if (offset >= m->fail_at) return m->fail_status;
        if (offset >= m->size) return 0;
        uint64_t n = std::min<uint64_t>({uint64_t(count), m->size - offset, m->fail_at - offset});
        std::memcpy(to, m->data + offset, n);
        return int64_t(n);
    }
};

struct parallel_run {
    int result = 0;
    bytes output;
    std::vector<uint32_t> flushes;
    parinflate_report report;
};

void keep(void* owner, const uint8_t* data, uint32_t count)
{
    auto* run = static_cast<parallel_run*>(owner);
    run->flushes.push_back(count);
    run->output.insert(run->output.end(), data, data + count);
}

// Runs the parallel decode over a zlib stream (past its 2-byte header).
parallel_run run_parallel(const bytes& stream, unsigned threads, uint32_t part_bytes,
                          uint64_t fail_at = UINT64_MAX, int fail_status = -3, void (*worker_begins)() = nullptr)
{
    parallel_run run;
    memory_source memory{stream.data() + 2, stream.size() - 2, fail_at, fail_status};
    parinflate_source source{memory_source::read, &memory, memory.size, -10};
    parinflate_sink sink{keep, &run};
    parinflate_options options;
    options.window_size = uint32_t(1) << ((stream[0] >> 4) + 8);
    options.threads = threads;
    options.part_bytes = part_bytes;
    options.worker_begins = worker_begins;
    run.result = parinflate_stream(source, sink, options, &run.report);
    return run;
}

// Both decodes of one stream agree in everything the sink and the caller see.
void expect_same(const bytes& stream, unsigned threads, uint32_t part_bytes, const std::string& what)
{
    engine_run engine = run_engine(stream);
    ASSERT_EQ(engine.fault, "") << what;
    parallel_run parallel = run_parallel(stream, threads, part_bytes);
    ASSERT_EQ(parallel.result, engine.result) << what;
    ASSERT_EQ(parallel.output.size(), engine.output.size()) << what;
    ASSERT_TRUE(parallel.output == engine.output) << what;
    ASSERT_EQ(parallel.flushes, engine.flushes) << what;
    if (engine.result == 0) {
        ASSERT_EQ(parallel.report.end_offset + 2, engine.next_offset) << what;
    }
}

// A stream whose blocks are of every kind: zlib switched between stored,
// fixed and dynamic blocks every `stride` input bytes.
bytes mixed_blocks(const bytes& data, size_t stride)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    bytes out(deflateBound(&z, uLong(data.size())) + 4096);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    static const int levels[] = {6, 0, 6, 1, 9};
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
    size_t at = 0;
    for (int i = 0; at < data.size(); i++) {
        deflateParams(&z, levels[i % 5], strategies[i % 5]);
        size_t n = std::min(stride, data.size() - at);
        z.next_in = const_cast<uint8_t*>(data.data() + at);
        z.avail_in = uInt(n);
        deflate(&z, Z_NO_FLUSH);
        at += n;
    }
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The block boundaries of a zlib stream's raw data (bit positions, with the
// output offset there), as zlib's inflate reports them.
struct boundary {
    uint64_t bit;
    uint64_t output;
    int type;  // of the block that starts there
};

std::vector<boundary> boundaries(const bytes& stream)
{
    std::vector<boundary> found;
    z_stream z{};
    inflateInit2(&z, -15);
    const bytes raw(stream.begin() + 2, stream.end());
    bytes out(1 << 16);
    z.next_in = const_cast<uint8_t*>(raw.data());
    z.avail_in = uInt(raw.size());
    for (;;) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) break;
        if ((z.data_type & 128) && !(z.data_type & 64)) {
            uint64_t bit = uint64_t(z.total_in) * 8 - uint64_t(z.data_type & 7);
            if (found.empty() || found.back().bit != bit) {
                int type = int((raw[bit >> 3] | raw[std::min<uint64_t>((bit >> 3) + 1, raw.size() - 1)] << 8) >>
                               (bit & 7)) >> 1 & 3;
                found.push_back({bit, z.total_out, type});
            }
        }
    }
    inflateEnd(&z);
    return found;
}

bytes photo(size_t size, uint32_t seed) { return image_like(size, seed); }

// Dense output, as a palette image or a scanned page gives: runs of `run`
// equal bytes and now and then a stray one; runs of 29 give some ten bytes
// of output a compressed byte.
bytes dense(size_t size, uint32_t seed, size_t run = 29)
{
    const bytes values = random_bytes(4096, seed), strays = random_bytes(size / 997 + 1, seed + 1);
    bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = i % 997 == 0 ? strays[i / 997] : values[(i / run) % values.size()];
    return out;
}

}  // namespace

// Valid streams of every shape: every thread count, parts of several sizes.
TEST(ParallelInflate, EqualsTheEngineOnValidStreams)
{
    struct shape {
        const char* name;
        bytes data;
        int level;
        int strategy;
    };
    const std::vector<shape> shapes = {
        {"image level 1", photo(1 << 20, 1), 1, Z_DEFAULT_STRATEGY},
        {"image level 6", photo(1 << 20, 2), 6, Z_DEFAULT_STRATEGY},
        {"image level 9", photo(1 << 20, 3), 9, Z_DEFAULT_STRATEGY},
        {"text level 6", text_like(1 << 20, 4), 6, Z_DEFAULT_STRATEGY},
        {"random (stored blocks)", random_bytes(600000, 5), 6, Z_DEFAULT_STRATEGY},
        {"stored only", photo(400000, 6), 0, Z_DEFAULT_STRATEGY},
        {"fixed blocks", photo(400000, 7), 6, Z_FIXED},
        {"run lengths", photo(400000, 8), 6, Z_RLE},
        {"empty", bytes(), 6, Z_DEFAULT_STRATEGY},
        {"one byte", bytes(1, 42), 6, Z_DEFAULT_STRATEGY},
        {"tiny", text_like(300, 9), 9, Z_DEFAULT_STRATEGY},
        {"zeros", bytes(3 << 20, 0), 9, Z_DEFAULT_STRATEGY},
        {"dense", dense(12 << 20, 10), 6, Z_DEFAULT_STRATEGY},
    };
    for (const shape& s : shapes) {
        bytes stream = zlib_deflate(s.data, s.level, 15, s.strategy);
        for (unsigned threads : {1u, 2u, 3u, 8u})
            for (uint32_t part : {4096u, 65536u, parinflate_part_bytes})
                expect_same(stream, threads, part,
                            std::string(s.name) + ", " + std::to_string(threads) + " threads, parts of " +
                                std::to_string(part));
    }
}

// The parallel path is taken, not only the head's: guesses are confirmed
// on streams of dynamic blocks. (In a stream of stored blocks the rows
// stand as they are, and the finder meets false headers in them first.)
TEST(ParallelInflate, ConfirmsGuessedParts)
{
    for (int level : {1, 6, 9}) {
        bytes stream = zlib_deflate(photo(2 << 20, 11), level, 15);
        parallel_run run = run_parallel(stream, 3, 32768);
        EXPECT_EQ(run.result, 0);
        EXPECT_FALSE(run.report.restarted);
        EXPECT_GT(run.report.parts_confirmed, run.report.parts / 2) << "level " << level;
    }
    // Dense output gets parts sized to fit their room (on threads enough to
    // pay for them): smaller than the least a short stream is cut into.
    bytes stream = zlib_deflate(dense(32 << 20, 31, 100), 6, 15);
    parallel_run run = run_parallel(stream, 8, parinflate_part_bytes);
    EXPECT_EQ(run.result, 0);
    EXPECT_GT(run.report.parts, (stream.size() - 2) / parinflate_least_part_bytes + 1);
    EXPECT_GT(run.report.parts_confirmed, run.report.parts / 2);
    // A stream a few parts long is cut for every thread: four parts each.
    stream = zlib_deflate(photo(6 << 20, 32), 6, 15);
    for (unsigned threads : {2u, 4u}) {
        run = run_parallel(stream, threads, parinflate_part_bytes);
        EXPECT_EQ(run.result, 0);
        EXPECT_GE(run.report.parts, std::min<uint64_t>(4 * threads, (stream.size() - 2) / parinflate_least_part_bytes))
            << threads << " threads";
        EXPECT_GT(run.report.parts_confirmed, run.report.parts / 2) << threads << " threads";
    }
}

// Workers that get no time for a while (a batch keeping every core busy):
// the head does their work itself meanwhile, for the same output.
std::atomic<unsigned> workers_begun;
void stall_every_worker() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
void stall_the_first_worker()
{
    if (workers_begun.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
}
void stall_every_other_worker()
{
    if (workers_begun.fetch_add(1) % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

TEST(ParallelInflate, StalledWorkersChangeNoByte)
{
    struct stall {
        const char* name;
        void (*begins)();
    };
    const stall stalls[] = {
        {"every worker stalled", stall_every_worker},
        {"the first worker stalled", stall_the_first_worker},
        {"every other worker stalled", stall_every_other_worker},
    };
    const bytes streams[] = {zlib_deflate(photo(2 << 20, 41), 6, 15), mixed_blocks(photo(1 << 20, 42), 20000)};
    for (const stall& st : stalls)
        for (const bytes& stream : streams)
            for (unsigned threads : {2u, 4u}) {
                const std::string what = std::string(st.name) + ", " + std::to_string(threads) + " threads";
                engine_run engine = run_engine(stream);
                ASSERT_EQ(engine.fault, "") << what;
                workers_begun = 0;
                parallel_run run = run_parallel(stream, threads, 16384, UINT64_MAX, -3, st.begins);
                ASSERT_EQ(run.result, engine.result) << what;
                ASSERT_TRUE(run.output == engine.output) << what;
                ASSERT_EQ(run.flushes, engine.flushes) << what;
                ASSERT_EQ(run.report.end_offset + 2, engine.next_offset) << what;
                EXPECT_FALSE(run.report.restarted) << what;
            }
}

// Parts that start on every kind of block and in the middle of blocks:
// stored, fixed and dynamic blocks mixed, parts of sizes that fall
// everywhere, and a 512-byte window.
TEST(ParallelInflate, PartsStartOnEveryKindOfBlock)
{
    const bytes data = photo(1500000, 12);
    bytes stream = mixed_blocks(data, 20000);
    std::vector<boundary> blocks = boundaries(stream);
    int kinds[3] = {};
    for (const boundary& b : blocks) kinds[b.type]++;
    ASSERT_GT(kinds[0], 3);
    ASSERT_GT(kinds[1], 3);
    ASSERT_GT(kinds[2], 3);
    for (uint32_t part : {1000u, 7919u, 30011u})
        for (unsigned threads : {2u, 8u})
            expect_same(stream, threads, part, "mixed blocks, parts of " + std::to_string(part));
    bytes small_window = zlib_deflate(photo(300000, 13), 6, 9);
    expect_same(small_window, 3, 2000, "512-byte window");
}

// The finder, started anywhere after a block boundary, names the next block
// that is dynamic or stored (fixed blocks are no candidates).
TEST(BlockFinder, FindsTheNextDynamicOrStoredBlock)
{
    for (const bytes& stream : {mixed_blocks(photo(1500000, 14), 20000), zlib_deflate(photo(1 << 20, 15), 6, 15),
                                zlib_deflate(random_bytes(300000, 16), 6, 15)}) {
        const uint8_t* raw = stream.data() + 2;
        const uint64_t size = stream.size() - 2;
        std::vector<boundary> blocks = boundaries(stream);
        ASSERT_GT(blocks.size(), 4u);
        // A stored block counts only with a header that passes after it.
        auto candidate = [&](size_t j) {
            return blocks[j].type == 2 || (blocks[j].type == 0 && j + 1 < blocks.size() && blocks[j + 1].type != 1);
        };
        for (size_t i = 0; i + 1 < blocks.size(); i++) {
            size_t next = i + 1;
            while (next < blocks.size() && !candidate(next)) next++;
            if (next + 1 >= blocks.size()) break;  // the final block is no candidate
            // A stored header reads the same from any zero bit before its
            // LEN's byte: stored blocks are known by that byte.
            auto length_byte = [](uint64_t bit) { return (bit + 3 + 7) / 8; };
            uint64_t from = blocks[i].type == 0 ? length_byte(blocks[i].bit) * 8 + 1 : blocks[i].bit + 1;
            uint64_t found = find_block_start(raw, size, from, size * 8);
            if (blocks[next].type == 0) {
                EXPECT_EQ(length_byte(found), length_byte(blocks[next].bit)) << "after block " << i;
            } else if (found < blocks[next].bit) {
                // Before it only inside a stored block's bytes, which are
                // the data as it stands and may hold anything.
                size_t j = next;
                while (j > 0 && blocks[j].bit > found) j--;
                EXPECT_EQ(blocks[j].type, 0) << "after block " << i << ": " << found;
            } else {
                EXPECT_EQ(found, blocks[next].bit) << "after block " << i;
                EXPECT_EQ(find_block_start(raw, size, blocks[next].bit, blocks[next].bit + 1), blocks[next].bit);
            }
        }
    }
}

// A false header in the data: a stored block whose bytes hold a stored
// header with its LEN, NLEN and a following header, which the finder
// takes; the decode discards the guess and stays exact.
TEST(BlockFinder, FalseHeaderIsDiscarded)
{
    deflate_writer w;
    bytes inner;
    inner.push_back(0x00);  // a non-final stored header at a byte start, zero padding
    inner.push_back(4);
    inner.push_back(0);
    inner.push_back(0xFB);
    inner.push_back(0xFF);
    for (int i = 0; i < 4; i++) inner.push_back(uint8_t('a' + i));
    inner.push_back(0x01);  // the final stored block after it, empty
    inner.push_back(0);
    inner.push_back(0);
    inner.push_back(0xFF);
    inner.push_back(0xFF);
    bytes payload = random_bytes(3000, 17);
    payload[99] = 0xFF;  // no candidate just before the false one
    payload.insert(payload.begin() + 100, inner.begin(), inner.end());
    w.stored(false, payload);
    w.stored(false, random_bytes(20000, 18));
    w.stored(true, random_bytes(20000, 19));
    bytes raw = w.finish();
    bytes stream = zlib_wrap(7, raw);

    // The false block starts at byte 5 + 100 of the raw data.
    EXPECT_EQ(find_block_start(raw.data(), raw.size(), 64, raw.size() * 8), (5 + 100) * 8u);
    for (unsigned threads : {2u, 3u, 8u}) expect_same(stream, threads, 64, "false header");
}

// The marker decoder from a boundary in the middle of a stream: every byte
// zlib gives there, a byte or the marker of the window byte it copies.
TEST(MarkerDecoder, ResolvesToZlibsOutput)
{
    for (int level : {1, 6, 9}) {
        const bytes data = photo(600000, 20 + level);
        bytes stream = zlib_deflate(data, level, 15);
        std::vector<boundary> blocks = boundaries(stream);
        ASSERT_GT(blocks.size(), 3u);
        for (size_t i : {size_t(1), blocks.size() / 2, blocks.size() - 1}) {
            const boundary& b = blocks[i];
            std::vector<uint16_t> values(data.size());
            uint64_t count = 0, end = 0;
            ASSERT_TRUE(decode_with_markers(stream.data() + 2, stream.size() - 2, b.bit, b.bit + 1, values.data(),
                                            values.size(), &count, &end));
            ASSERT_GT(count, 0u);
            ASSERT_LE(b.output + count, data.size());
            ASSERT_EQ(end, i + 1 < blocks.size() ? blocks[i + 1].bit : end);
            size_t markers = 0;
            for (uint64_t j = 0; j < count; j++) {
                uint32_t v = values[j];
                uint8_t resolved = v < 256 ? uint8_t(v) : data[b.output - 32768 + (v - 256)];
                markers += v >= 256;
                if (resolved != data[b.output + j]) {
                    FAIL() << "level " << level << ", block " << i << ", byte " << j;
                }
            }
            if (i == 1 && b.output >= 32768) {
                EXPECT_GT(markers, 0u);
            }
        }
    }
}

// Damaged streams: bytes changed in the first part, the middle and the last
// part, cut short, and a source that fails; each gives the engine's result
// and exactly the output the engine flushed before it.
TEST(ParallelInflate, DamagedStreamsGiveTheEnginesResult)
{
    const bytes good = zlib_deflate(photo(800000, 30), 6, 15);
    std::vector<std::pair<std::string, bytes>> damaged;
    for (size_t at : {size_t(40), good.size() / 3, good.size() / 2, good.size() - 200}) {
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0xFF)}) {
            bytes b = good;
            for (size_t j = 0; j < 16; j++) b[at + j] ^= mask;
            damaged.push_back({"changed at " + std::to_string(at) + " mask " + std::to_string(mask), b});
        }
    }
    for (size_t cut : {size_t(3), size_t(100), good.size() / 2, good.size() - 5}) {
        bytes b(good.begin(), good.begin() + cut);
        damaged.push_back({"cut to " + std::to_string(cut), b});
    }
    {
        bytes b = good;
        // A block type 3 right where a part begins: the byte at a part's start.
        b[2 + 4096 * 5] = 0xFF;
        damaged.push_back({"0xFF at a part's start", b});
    }
    for (const auto& [name, stream] : damaged)
        for (unsigned threads : {2u, 8u})
            for (uint32_t part : {4096u, 65536u}) expect_same(stream, threads, part, name);

    // A source that fails in the middle: the failure's status.
    engine_run engine = run_engine(good, source_options{8192, 0, 8192 * 20, -7});
    ASSERT_EQ(engine.result, -7);
    for (unsigned threads : {1u, 2u, 8u}) {
        parallel_run run = run_parallel(good, threads, 4096, 8192 * 20 - 2, -7);
        EXPECT_EQ(run.result, engine.result);
        EXPECT_TRUE(run.output == engine.output);
        EXPECT_EQ(run.flushes, engine.flushes);
    }
}

// Matches at the bounds of the stream's start and of its window, decoded by
// the head's byte decoder: the first window of the stream (where a match
// reaches back only to the first byte) and the windows after it, for a
// window of 32 KiB and one of 256 bytes, on whichever side of the bound.
TEST(ParallelInflate, MatchesAtTheStreamsStartAndTheWindowGiveTheEnginesResult)
{
    struct match_case {
        int cinfo;     // the window: 2^(8 + cinfo)
        int literals;  // before the match
        int distance;
    };
    std::vector<match_case> cases = {
        {7, 3, 3},         {7, 3, 4},         {7, 1000, 1000},   {7, 1000, 1001},
        {7, 32766, 32766}, {7, 32766, 32767}, {7, 32767, 32768}, {7, 40000, 32768},
    };
    for (int literals : {254, 255, 256, 257, 258, 300})
        for (int distance : {literals - 1, literals, 256, 257}) cases.push_back({0, literals, distance});
    for (const match_case& c : cases) {
        deflate_writer w;
        w.fixed(true);
        w.literals(text_like(size_t(c.literals), uint32_t(c.literals)));
        w.match(10, c.distance);
        w.literals(text_like(2000, 7));
        w.end_block();
        const bytes stream = zlib_wrap(c.cinfo, w.finish());
        for (unsigned threads : {1u, 2u})
            expect_same(stream, threads, 4096,
                        "window " + std::to_string(256 << c.cinfo) + ", " + std::to_string(c.literals) +
                            " literals, then a distance of " + std::to_string(c.distance) + ", " +
                            std::to_string(threads) + " threads");
    }
}
