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

#include <cstdlib>

#include "chunkio.h"

#define check(condition) GORV_CHECK("zchunks", condition)

// Framing state, one instance per stream.
static uint8_t* window_block;   // the window allocated for the stream under way, or null
static stream_reach reach;      // how far the byte take may go
static uint32_t stream_adler;   // Adler-32 of the bytes the sink took: high sum << 16 | low sum
static int source_status;       // status of the byte source's failure in this stream, 0 while it delivers
static bool stream_inflated;    // the engine reached the end of the final block: the trailer comes next
static uint64_t pieces_taken;   // pieces of input the byte take has loaded in this stream

constexpr uint32_t tag_idat = chunk_tag("IDAT");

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
    if (window_block == nullptr) return;
    std::free(window_block);
    window_block = nullptr;
    port->window = nullptr;
    if (stream_inflated) check_trailer(port);
}

bool stream_whole() { return stream_inflated && source_status == status_ok; }
int stream_source_status() { return source_status; }

void release_zstream()
{
    std::free(window_block);
    window_block = nullptr;
    source_status = status_ok;
    stream_inflated = false;
}
