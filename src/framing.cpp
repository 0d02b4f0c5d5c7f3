// framing: the zlib framing around the inflate engine. See framing.h for
// the contract.
//
// Failures of the byte source travel as negative numbers beside the byte
// values 0 to 255 and are also kept in source_status, so that the owners can
// tell a short input (3), a bad chunk header (5), missing image data (10) or
// a sink that could not take its windows (4) from the engine's own results.
// zstream_end reads the trailer only after the engine has finished the
// stream: anywhere else the next four bytes are not the trailer, and a
// failed source has nothing more to give.
#include "framing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "chunkio.h"
#include "crc32.h"
#include "parinflate.h"
#include "platform.h"

#define check(condition) GORV_CHECK("zchunks", condition)

// Framing state, one instance per stream.
static uint8_t* window_block;   // the window allocated for the stream under way, or null
static stream_reach reach;      // how far the byte take may go
static uint32_t stream_adler;   // Adler-32 of the bytes the sink took: high sum << 16 | low sum
static int source_status;       // status of the byte source's failure in this stream, 0 while it delivers
static bool stream_inflated;    // the engine reached the end of the final block: the trailer comes next
static uint64_t pieces_taken;   // pieces of input the byte take has loaded in this stream

// The run of IDAT chunks the parallel decode reads, one entry a chunk.
struct run_chunk {
    uint64_t header;  // file offset of the chunk's length field
    int64_t base;     // stream offset of its first data byte (the first chunk's: -2, its header before 0)
    uint32_t length;  // its data bytes
};
// Chunks a run may have: beyond it (chunks of a few bytes each) the image
// data are decoded on one thread. 24 bytes an entry: at most 6 MiB, for a
// run of a quarter of a million chunks.
constexpr uint32_t run_chunks_most = 1u << 18;
static run_chunk* run_table;      // the run's chunks, in file order, or null
static uint32_t run_count;        // entries in run_table
static uint64_t run_stream_size;  // stream bytes after the header: the run's data less its two
static int run_descriptor;        // the input's descriptor, read by position
static uint64_t run_end_offset;   // after the parallel decode's success: the first stream byte after the final block

constexpr uint32_t tag_idat = chunk_tag("IDAT");

static void release_run();

static int source_failure(int status)
{
    source_status = status;
    return -status;
}

// The byte take of zstream_begin and zstream_end; the engine has its own copy.
static inline int take_byte(inflate_port* port)
{
    if (--port->count >= 0) return *port->cursor++;
    return port->refill(port);
}

// The port's refill.
static int next_piece(inflate_port* port)
{
    check(chunk_buffer != nullptr);
    check(port->count == -1);
    check(reach == reach_chunk || chunk_type == tag_idat);
    // A sink that can no longer take its windows ends the stream here,
    // before anything more of the input is read.
    int sink = port->sink_status(port);
    if (sink != status_ok) return source_failure(sink);
    while (chunk_remaining == 0) {
        // Only the image data go on into the next chunk: any other stream
        // must end inside its own.
        if (reach != reach_idat_run) return source_failure(status_bad_format);
        int status = check_chunk_crc();
        if (status != status_ok) return source_failure(status);
        // A warning on the way may have found the sink failed.
        if ((sink = port->sink_status(port)) != status_ok) return source_failure(sink);
        status = read_chunk_header();
        if (status != status_ok) return source_failure(status);
        if ((sink = port->sink_status(port)) != status_ok) return source_failure(sink);
        if (chunk_type != tag_idat) return source_failure(status_incomplete_idat);
    }
    // read_chunk_data counts the piece against chunk_remaining and into chunk_crc.
    uint32_t got = read_chunk_data(chunk_remaining);
    if (got == 0) {
        port->count = -1;
        return source_failure(status_read_failure);
    }
    pieces_taken++;
    port->cursor = chunk_buffer;
    port->count = int32_t(got) - 1;
    return *port->cursor++;
}

int zstream_begin(inflate_port* port, uint8_t* first, uint32_t count, stream_reach how_far)
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    check(port != nullptr && port->sink != nullptr && port->sink_status != nullptr);
    check(first >= chunk_buffer && count <= chunk_buffer_size - uint32_t(first - chunk_buffer));
    // Every stream ends with zstream_end, which releases the window.
    check(window_block == nullptr);
    reach = how_far;
    source_status = status_ok;
    stream_inflated = false;
    stream_adler = 1;
    pieces_taken = 0;
    port->cursor = first;
    port->count = int32_t(count);
    port->refill = next_piece;
    port->window = nullptr;
    port->window_size = 0;
    int cmf = take_byte(port);
    if (cmf < 0) return -cmf;
    int flg = take_byte(port);
    if (flg < 0) return -flg;
    uint32_t cinfo = uint32_t(cmf) >> 4;
    if (cinfo > 7 || (cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (flg & 0x20) != 0)
        return status_bad_zlib_header;
    const uint32_t size = 1u << (cinfo + 8);
    window_block = static_cast<uint8_t*>(std::malloc(window_bytes(size)));
    if (window_block == nullptr) return status_no_memory;
    port->window = window_block;
    port->window_size = size;
    return status_ok;
}

int zstream_inflate(inflate_port* port)
{
    check(window_block != nullptr && port->window == window_block);
    const int result = inflate_stream(port);
    stream_inflated = result == inflate_ok;
    return result;
}

int zstream_fail(int status)
{
    check(status > status_ok && status < warning_crc);
    stream_inflated = false;
    return source_failure(status);
}

void zstream_sum(const uint8_t* data, uint32_t count) { stream_adler = adler32_accumulate(stream_adler, data, count); }

uint64_t zstream_pieces() { return pieces_taken; }

// 5552 is the largest run after which s2 still fits 32 bits when both sums
// start just below 65521, so one modulo per run suffices.
// With SSE2, whole 16-byte blocks are summed four lanes at a time: a block
// adds its byte sum to s1, and to s2 sixteen times the s1 before it plus its
// bytes weighted 16 down to 1.
uint32_t adler32_accumulate(uint32_t adler, const uint8_t* data, uint32_t count)
{
    uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    while (count > 0) {
        uint32_t run = count < 5552 ? count : 5552;
        count -= run;
#if defined(__SSE2__)
        const uint32_t blocks = run / 16;
        if (blocks > 0) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i weights_high = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
            const __m128i weights_low = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
            __m128i byte_sum = zero, earlier_sums = zero, weighted = zero;
            for (uint32_t b = 0; b < blocks; b++, data += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
                earlier_sums = _mm_add_epi32(earlier_sums, byte_sum);
                byte_sum = _mm_add_epi32(byte_sum, _mm_sad_epu8(v, zero));
                weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_high));
                weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_low));
            }
            uint32_t lanes[3][4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[0]), byte_sum);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[1]), earlier_sums);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
            const uint64_t sum = uint64_t(lanes[0][0]) + lanes[0][2];
            const uint64_t earlier = uint64_t(lanes[1][0]) + lanes[1][2];
            const uint64_t weight = uint64_t(lanes[2][0]) + lanes[2][1] + lanes[2][2] + lanes[2][3];
            s2 = uint32_t((s2 + 16 * (uint64_t(blocks) * s1 + earlier) + weight) % 65521);
            s1 = uint32_t((s1 + sum) % 65521);
            run -= blocks * 16;
        }
#endif
        for (; run >= 4; run -= 4, data += 4) {
            s1 += data[0];
            s2 += s1;
            s1 += data[1];
            s2 += s1;
            s1 += data[2];
            s2 += s1;
            s1 += data[3];
            s2 += s1;
        }
        for (; run > 0; run--) {
            s1 += *data++;
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
    }
    return s2 << 16 | s1;
}

// The four bytes after the final block, held against the sums.
static void check_trailer(inflate_port* port)
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    int trailer[4];
    for (int& b : trailer) {
        b = take_byte(port);
        // A trailer cut off: source_status tells the owner why.
        if (b < 0) return;
    }
    const uint32_t stored = uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 | uint32_t(trailer[2]) << 8 |
                            uint32_t(trailer[3]);
    if (stored != stream_adler) report_warning(warning_adler);
}

void zstream_end(inflate_port* port)
{
    release_run();
    if (window_block == nullptr) return;
    std::free(window_block);
    window_block = nullptr;
    port->window = nullptr;
    if (stream_inflated) check_trailer(port);
}

bool stream_whole() { return stream_inflated && source_status == status_ok; }
int stream_source_status() { return source_status; }

static void release_run()
{
    std::free(run_table);
    run_table = nullptr;
    run_count = 0;
    run_stream_size = 0;
}

void release_zstream()
{
    release_run();
    std::free(window_block);
    window_block = nullptr;
    source_status = status_ok;
    stream_inflated = false;
}

// ---------------------------------------------------------------------------
// The parallel decode's run

// n bytes at the offset, all of them: false on a read that fails or ends.
static bool read_fully(int descriptor, uint8_t* into, uint32_t n, uint64_t offset)
{
    while (n > 0) {
        const int64_t got = read_at(descriptor, into, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        offset += uint64_t(got);
        n -= uint32_t(got);
    }
    return true;
}

// The CRC of the chunk at `header` (type and data) against the one stored
// after its data, read through block.
static bool chunk_crc_matches(const run_chunk& c, uint8_t* block, uint32_t block_size)
{
    uint32_t crc = 0xFFFFFFFFu;
    const uint64_t end = c.header + 8 + c.length;
    for (uint64_t at = c.header + 4; at < end;) {
        const uint32_t n = uint32_t(end - at < block_size ? end - at : block_size);
        if (!read_fully(run_descriptor, block, n, at)) return false;
        crc = crc32_accumulate(crc, block, n);
        at += n;
    }
    uint8_t stored[4];
    return read_fully(run_descriptor, stored, 4, end) && load_be32(stored) == ~crc;
}

// Blocks in which the scan reads the chunks for their CRCs.
constexpr uint32_t scan_block_bytes = 1u << 16;

bool zstream_parallel_ready(const inflate_port* port, uint64_t least_bytes)
{
    check(port != nullptr && window_block != nullptr && input_stream != nullptr);
    release_run();
    // The header and nothing else was taken, from the first piece of the
    // chunk at hand.
    if (reach != reach_idat_run || chunk_type != tag_idat || pieces_taken != 1 || chunk_piece < 2 ||
        port->count != int32_t(chunk_piece) - 2)
        return false;
    run_descriptor = descriptor_of(input_stream);
    file_facts facts;
    if (run_descriptor < 0 || !facts_of_file(run_descriptor, &facts) || facts.kind != file_regular) return false;
    const int64_t position = stream_position(input_stream);
    if (position < int64_t(chunk_piece) + 8) return false;
    const uint32_t first_length = chunk_remaining + chunk_piece;
    // A length the walk warns about leaves the run to it.
    if (first_length > 2147483647u) return false;

    // The headers first: a run too short to pay is not read any further.
    uint32_t capacity = 64;
    run_table = static_cast<run_chunk*>(std::malloc(capacity * sizeof(run_chunk)));
    if (run_table == nullptr) return false;
    run_table[0] = run_chunk{uint64_t(position) - chunk_piece - 8, -2, first_length};
    run_count = 1;
    int64_t stream_end = int64_t(first_length) - 2;
    for (;;) {
        const run_chunk& last = run_table[run_count - 1];
        const uint64_t next = last.header + 12 + last.length;
        uint8_t header[8];
        if (next + 8 > facts.size || !read_fully(run_descriptor, header, 8, next)) break;
        if (load_be32(header + 4) != tag_idat) break;
        const uint32_t length = load_be32(header);
        // A chunk past the file's end, or of a length the walk warns about,
        // leaves the run to the sequential decode.
        if (length > 2147483647u || next + 12 + length > facts.size || run_count == run_chunks_most) {
            release_run();
            return false;
        }
        if (run_count == capacity) {
            capacity *= 2;
            run_chunk* grown = static_cast<run_chunk*>(std::realloc(run_table, capacity * sizeof(run_chunk)));
            if (grown == nullptr) {
                release_run();
                return false;
            }
            run_table = grown;
        }
        run_table[run_count++] = run_chunk{next, stream_end, length};
        stream_end += length;
    }
    if (uint64_t(stream_end) < least_bytes || run_table[0].header + 12 + first_length > facts.size) {
        release_run();
        return false;
    }
    // Then every chunk's CRC: a warning on the way leaves the run to the
    // sequential decode, which says it where it meets it.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(scan_block_bytes));
    bool sound = block != nullptr;
    for (uint32_t i = 0; i < run_count && sound; i++) sound = chunk_crc_matches(run_table[i], block, scan_block_bytes);
    std::free(block);
    if (!sound) {
        release_run();
        return false;
    }
    run_stream_size = uint64_t(stream_end);
    return true;
}

// The last chunk whose data start at or before stream offset `offset`.
static uint32_t chunk_at(uint64_t offset)
{
    uint32_t low = 0, high = run_count;  // run_table[low].base <= offset < run_table[high].base
    while (high - low > 1) {
        const uint32_t mid = low + (high - low) / 2;
        if (run_table[mid].base <= int64_t(offset)) low = mid;
        else high = mid;
    }
    return low;
}

// The parallel decode's source: stream bytes, from the chunks' data.
static int64_t read_run(void*, uint64_t offset, uint8_t* to, uint32_t count)
{
    if (offset >= run_stream_size) return 0;
    if (count > run_stream_size - offset) count = uint32_t(run_stream_size - offset);
    uint32_t i = chunk_at(offset), done = 0;
    while (done < count) {
        check(i < run_count);
        const run_chunk& c = run_table[i];
        const uint64_t in_chunk = offset + done - uint64_t(c.base);
        if (in_chunk >= c.length) {
            i++;
            continue;
        }
        const uint32_t n = uint32_t(c.length - in_chunk < count - done ? c.length - in_chunk : count - done);
        if (!read_fully(run_descriptor, to + done, n, c.header + 8 + in_chunk)) return -status_read_failure;
        done += n;
    }
    return int64_t(done);
}

int zstream_inflate_parallel(const inflate_port* port, const parinflate_options& options, const parinflate_sink& take)
{
    check(port != nullptr && port->window == window_block && run_table != nullptr);
    // More than the run is what the chunk after it cannot give: the byte
    // take would end there with missing image data, or worse, which the
    // owner's sequential decode then finds.
    const parinflate_source source{read_run, nullptr, run_stream_size, -status_incomplete_idat};
    parinflate_options run_options = options;
    run_options.window_size = port->window_size;
    parinflate_report report;
    const int result = parinflate_stream(source, take, run_options, &report);
    run_end_offset = report.end_offset;
    return result;
}

int zstream_resume_after_parallel(inflate_port* port)
{
    check(port != nullptr && run_table != nullptr && run_end_offset > 0 && run_end_offset <= run_stream_size);
    // The piece of the last byte taken, as the byte take loads pieces: a
    // chunk's data from its start, chunk_buffer_size bytes at a time.
    const uint64_t last = run_end_offset - 1;
    const uint32_t i = chunk_at(last);
    const run_chunk& c = run_table[i];
    const uint64_t in_chunk = last - uint64_t(c.base);
    check(in_chunk < c.length);
    const uint32_t piece_start = uint32_t(in_chunk / chunk_buffer_size * chunk_buffer_size);
    uint64_t pieces = 0;
    for (uint32_t k = 0; k < i; k++) pieces += (uint64_t(run_table[k].length) + chunk_buffer_size - 1) / chunk_buffer_size;
    pieces += piece_start / chunk_buffer_size + 1;
    const uint32_t piece = c.length - piece_start < chunk_buffer_size ? c.length - piece_start : chunk_buffer_size;
    int status = status_ok;
    // The first piece is the one at hand still; any other is read afresh.
    if (i != 0 || piece_start != 0) {
        status = resume_chunk_at(c.header, tag_idat, c.length, piece_start);
        if (status == status_ok && read_chunk_data(piece) != piece) status = status_read_failure;
    }
    release_run();
    if (status != status_ok) {
        port->count = -1;
        return source_failure(status);
    }
    pieces_taken = pieces;
    const uint32_t used = uint32_t(in_chunk + 1 - piece_start);
    port->cursor = chunk_buffer + used;
    port->count = int32_t(piece - used);
    stream_inflated = true;
    return inflate_ok;
}
