// parinflate: one raw DEFLATE stream decoded over several threads, the
// output handed over in order and byte for byte what inflate_stream gives.
//
// Owns: the split of the stream into parts of a compressed size fixed at
// the start (from the stream's size and the density of the first 32 KiB's
// output), the
// block finder (where a part's first block starts), the marker decoder (a
// part decoded while the 32 KiB before it are unknown, each byte taken from
// there written as a marker naming it), the resolution of the markers once
// the part before hands over its last 32 KiB, and the threads.
//
// Entry point: parinflate_stream. The stream's bytes come through a source
// that reads any byte range (a buffer in memory, or a file read by
// position); the output goes to a sink on the calling thread, a window of
// window_size bytes at a time and the rest at the end, exactly as the
// engine's sink sees it. The result is the engine's: on a stream the engine
// rejects, the same result with the same output before it (a stream the
// parallel decode has any doubt about is decoded again by inflate_stream
// from its start, the output already delivered passed over).
//
// Uses inflate.h for its table builder, its constants, its fast loop
// (inflate_fast_symbols, for the byte output of Huffman blocks) and, on
// doubt, inflate_stream itself; std::thread and its locks. Never runs beside
// inflate_stream on another thread (both build their codes through the
// engine's builder, whose scratch is the engine's own), never calls the
// sink from a worker, and never holds more than the budget below.
//
// Memory: each part in flight holds its compressed bytes (a read's worth
// and the finder's look-ahead) and one room of parinflate_part_room bytes
// for its output: 16-bit values while the 32 KiB before it may still be
// named, then, once its last 32 KiB came free of markers, a window and
// bytes behind them; the markers are resolved into bytes where they stand.
// A part that outgrows its room stops and is finished by the head. At most
// threads + parinflate_spare_slots parts are in flight (decoded ahead, or
// waiting for their markers to be resolved and handed over): about
// 5.3 MiB each (parinflate_slot_bytes), and 1.3 MiB for the head
// (parinflate_head_bytes): 23 MiB over 2 threads, 55 MiB over 8. A room
// is touched only as far as its part's output reaches, and a part takes
// the first free slot, so that fewer rooms are touched than there are.
#pragma once

#include <cstdint>

// Compressed bytes of a part at most: large enough that most of a part of
// photo-like data decodes into bytes (its markers clear only after 0.4 to
// 1.1 MB of its output), and that finding its first block (half a block
// of scanning on average) is small beside decoding it.
constexpr uint32_t parinflate_part_bytes = 1024 * 1024;
// Compressed bytes of a part at least, where a short stream is cut into
// smaller parts so that every thread gets some (a stream is cut into at
// least four parts a thread while they stay above this).
constexpr uint32_t parinflate_least_part_bytes = 256 * 1024;
// Compressed bytes a decoder reads at a time (and searches for a part's
// first block in): small beside a part, so that the bytes stay in the
// cache and few pages are touched, large beside a read's cost.
constexpr uint32_t parinflate_read_bytes = 128 * 1024;
// Past what it searches a decoder's buffer holds this much more, so that
// the finder can confirm a candidate near its end (the longest stored
// block and the header after it).
constexpr uint32_t parinflate_lookahead_bytes = 72 * 1024;
// A part's output room, in bytes: 32 KiB of markers naming the window
// before it and the part's 16-bit values (two bytes each) while that
// window may still be named, then a window of bytes and the byte output.
constexpr uint32_t parinflate_part_room = 5 * 1024 * 1024;
// Marker output the part sizing leaves room for before a part's markers
// clear: more than the 1.1 MB measured on photo-like data.
constexpr uint32_t parinflate_marker_allowance = 1280 * 1024;
// Parts in flight beyond one a thread: decoded parts wait while the head
// resolves and hands over those before them.
constexpr unsigned parinflate_spare_slots = 2;
// What one part in flight holds (its compressed bytes, its room, the window
// before it), and what the head holds besides (its decoder's bytes, its
// window, a window staged for the sink, its own output and history).
constexpr uint64_t parinflate_slot_bytes =
    (parinflate_read_bytes + parinflate_lookahead_bytes) + uint64_t(parinflate_part_room) + 32768;
constexpr uint64_t parinflate_head_bytes =
    (parinflate_read_bytes + parinflate_lookahead_bytes) + 32768 + 32768 + 32768 + 1024 * 1024;
static_assert(parinflate_slot_bytes <= uint64_t(53) * 1024 * 1024 / 10, "a part in flight stays within 5.3 MiB");
static_assert(parinflate_head_bytes <= uint64_t(13) * 1024 * 1024 / 10, "the head stays within 1.3 MiB");
static_assert((2 + parinflate_spare_slots) * parinflate_slot_bytes + parinflate_head_bytes <= 23 * 1024 * 1024,
              "two threads stay within 23 MiB");
static_assert((8 + parinflate_spare_slots) * parinflate_slot_bytes + parinflate_head_bytes <= 55 * 1024 * 1024,
              "eight threads stay within 55 MiB");
static_assert(parinflate_least_part_bytes <= parinflate_part_bytes, "the least part is no larger than the largest");

// Where the compressed bytes come from. read may be called from several
// threads at once, each time for a range of its own.
struct parinflate_source {
    // Copies up to count bytes from stream offset `offset` to `to`; returns
    // the bytes copied (fewer only at the end of the data) or a negative
    // status, which the decode returns unchanged if it needs those bytes.
    int64_t (*read)(void* owner, uint64_t offset, uint8_t* to, uint32_t count);
    void* owner;
    uint64_t size;   // bytes the stream may take at most (its data and what follows it)
    int end_status;  // negative: the result once all size bytes are taken and the stream wants more
};

// Where the output goes: on the calling thread, in order, windows of
// window_size bytes and the rest at the end.
struct parinflate_sink {
    void (*take)(void* owner, const uint8_t* bytes, uint32_t count);
    void* owner;
};

struct parinflate_options {
    uint32_t window_size = 32768;               // a power of two, 256 to 32768, as the engine's port has it
    unsigned threads = 1;                       // threads that decode, the calling one among them
    uint32_t part_bytes = parinflate_part_bytes;  // smaller parts, for tests and fuzzing: 64 and up
    // How the workers are started: runs start (which starts them all) and
    // returns its result, e.g. with the caller's interrupts kept off them;
    // null runs start as it is. False: the head decodes alone.
    bool (*start_workers)(bool (*start)(void* context), void* context) = nullptr;
    // What each worker does first, on its own thread (e.g. lowers its
    // priority); null does nothing.
    void (*worker_begins)() = nullptr;
};

// What a decode did besides its result.
struct parinflate_report {
    uint64_t end_offset = 0;     // after success: the offset of the first byte after the final block
    uint32_t parts = 0;          // parts the stream was split into
    uint32_t parts_confirmed = 0;  // parts whose guessed start the part before ended at
    bool restarted = false;      // decoded again by inflate_stream from the start
};

// Decodes the stream; returns what inflate_stream returns for it.
int parinflate_stream(const parinflate_source& source, const parinflate_sink& sink,
                      const parinflate_options& options, parinflate_report* report);

// ---------------------------------------------------------------------------
// For tests, benchmarks and the fuzz targets.

// The block finder: the first bit position in [from_bit, to_bit) of
// data[0, size) where a block starts that is not the final one, by trial:
// a dynamic block whose three codes are complete (a lone distance code of
// one bit allowed), with an end-of-block code, whose first symbols decode;
// or a stored block whose padding is zero, whose LEN and NLEN agree and
// after which the next header passes the same trial. Fixed blocks are no
// candidates. A trial never reads past data + size. Returns UINT64_MAX when
// there is none.
uint64_t find_block_start(const uint8_t* data, uint64_t size, uint64_t from_bit, uint64_t to_bit);

// The marker decoder alone: decodes from bit `start_bit` of data[0, size)
// with the 32 KiB before it unknown, up to the end of the final block or
// through the first block that ends at or past stop_bit; out receives one
// value per output byte (a byte, or 256 + i for byte i of the 32768 before
// the start). Returns false on data it cannot decode; *end_bit is where it
// stopped.
bool decode_with_markers(const uint8_t* data, uint64_t size, uint64_t start_bit, uint64_t stop_bit,
                         uint16_t* out, uint64_t capacity, uint64_t* out_count, uint64_t* end_bit);

// Releases the fixed codes kept between decodes, so that a test can look
// for leaks.
void parinflate_release_fixed_tables();
