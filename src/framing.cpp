// framing: the zlib framing around the inflate engine. See framing.h for
// the contract.
//
// Failures of the byte source travel as negative numbers beside the byte
// values 0 to 255 and are also kept in source_status, so that the owners can
// tell a short input (3), a bad chunk header (5), missing image data (10) or
// a row or chunk stream that could not be written (4) from the engine's own
// results.
// zstream_end reads the trailer only after the engine has finished the
// stream: anywhere else the next four bytes are not the trailer, and a
// failed source has nothing more to give.
#include "framing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>

#include "chunkio.h"
#include "rowpipe.h"
#include "rows.h"

#define check(condition) GORV_CHECK("zchunks", condition)

// Framing state, one instance per stream; the window is the engine's port.
uint8_t* window;                // the engine's output window, or null
uint32_t window_size;           // 1 << (CINFO + 8), 256 to 32768
static uint32_t stream_adler;   // Adler-32 of the bytes flushed: high sum << 16 | low sum
static int source_status;       // status of the byte source's failure in this stream, 0 while it delivers
static bool stream_inflated;    // the engine reached the end of the final block: the trailer comes next
// The sink of a stream inside one chunk (any chunk but IDAT).
static std::FILE* side_output;  // the owner's work file, or null outside such a stream
static const char* side_name;   // its name, for the error line
static bool side_up_to_zero;    // only the bytes before the stream's first zero byte go out
static bool side_zero_seen;     // that zero byte has come: nothing more goes out
static bool side_failed;        // a write to side_output fell short
static uint64_t side_kept;      // bytes written to side_output
static uint64_t pieces_taken;   // pieces of input the byte take has loaded in this stream

constexpr uint32_t tag_idat = chunk_tag("IDAT");

static int source_failure(int status)
{
    source_status = status;
    return -status;
}

// The byte take of zstream_begin and zstream_end; the engine has its own copy.
static inline int take_byte()
{
    if (--buffer_count >= 0) return *buffer_cursor++;
    return next_compressed_byte();
}

// A failure of the image data's source, as the conversion would have seen
// it with the rows in place: where the rows' second thread finds a row that
// failed in a window of an earlier piece, the stream ended there instead.
static int image_source_failure(int status)
{
    if (side_output == nullptr && row_pipe_running() && !pipe_settled()) return source_failure(rows_status());
    return source_failure(status);
}

int next_compressed_byte()
{
    check(chunk_buffer != nullptr);
    check(buffer_count == -1);
    check(chunk_type == tag_idat || side_output != nullptr);
    // Rows or a work file that can no longer be written end the stream here,
    // before anything more of the input is read.
    if (chunk_type == tag_idat && rows_status() != status_ok) return source_failure(rows_status());
    if (chunk_type != tag_idat && side_failed) return source_failure(status_write_failure);
    while (chunk_remaining == 0) {
        // Only the image data go on into the next chunk: any other stream
        // must end inside its own.
        if (chunk_type != tag_idat) return source_failure(status_bad_format);
        int status = check_chunk_crc();
        if (status != status_ok) return image_source_failure(status);
        // A warning on the way may have found a failed row.
        if (rows_status() != status_ok) return source_failure(rows_status());
        status = read_chunk_header();
        if (status != status_ok) return image_source_failure(status);
        if (rows_status() != status_ok) return source_failure(rows_status());
        if (chunk_type != tag_idat) return image_source_failure(status_incomplete_idat);
    }
    // read_chunk_data counts the piece against chunk_remaining and into chunk_crc.
    uint32_t got = read_chunk_data(chunk_remaining);
    if (got == 0) {
        buffer_count = -1;
        return image_source_failure(status_read_failure);
    }
    pieces_taken++;
    buffer_cursor = chunk_buffer;
    buffer_count--;
    return *buffer_cursor++;
}

int zstream_begin()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    // Every stream ends with zstream_end, which releases the window.
    check(window == nullptr);
    source_status = status_ok;
    stream_inflated = false;
    stream_adler = 1;
    pieces_taken = 0;
    int cmf = take_byte();
    if (cmf < 0) return -cmf;
    int flg = take_byte();
    if (flg < 0) return -flg;
    uint32_t cinfo = uint32_t(cmf) >> 4;
    if (cinfo > 7 || (cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (flg & 0x20) != 0)
        return status_bad_zlib_header;
    window_size = 1u << (cinfo + 8);
    window = static_cast<uint8_t*>(std::malloc(window_bytes(window_size)));
    if (window == nullptr) return status_no_memory;
    return status_ok;
}

void zstream_to_file(std::FILE* out, const char* name, bool up_to_zero)
{
    check(out != nullptr && name != nullptr && window == nullptr);
    side_output = out;
    side_name = name;
    side_up_to_zero = up_to_zero;
    side_zero_seen = side_failed = false;
    side_kept = 0;
}

// A chunk's stream: its bytes, or those before its first zero byte, go to
// the owner's file.
static void write_side(uint32_t count)
{
    check(side_output != nullptr);
    if (side_zero_seen || side_failed) return;
    uint32_t wanted = count;
    if (side_up_to_zero) {
        const void* zero = std::memchr(window, 0, count);
        if (zero != nullptr) {
            wanted = uint32_t(static_cast<const uint8_t*>(zero) - window);
            side_zero_seen = true;
        }
    }
    if (wanted == 0) return;
    // The stream is marked failed at once: a short stream may have all its
    // input in hand already and never ask the byte take again.
    if (std::fwrite(window, 1, wanted, side_output) != wanted) {
        note_system_failure(side_name);
        side_failed = true;
        source_status = status_write_failure;
    }
    side_kept += wanted;
}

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

// A window of image data: summed, then to the rows. On the rows' second
// thread while it runs, which alone touches stream_adler then.
static void take_image_window(const uint8_t* data, uint32_t count)
{
    stream_adler = adler32_accumulate(stream_adler, data, count);
    scanline_bytes(data, count);
}

void flush_window(uint32_t count)
{
    check(window != nullptr);
    check(count >= 1 && count <= window_size);
    if (side_output != nullptr) {
        stream_adler = adler32_accumulate(stream_adler, window, count);
        write_side(count);
    } else if (row_pipe_running()) {
        pipe_window(window, count, pieces_taken);
    } else {
        take_image_window(window, count);
    }
}

int inflate_whole_stream()
{
    check(window != nullptr);
    // The image data's windows go to a second thread where one can be had,
    // and are taken in place where not.
    if (side_output == nullptr) start_row_pipe(window_size, take_image_window, rows_status);
    int result = inflate_stream();
    if (row_pipe_running() && !pipe_settled() && result > 0 && failed_piece() < pieces_taken) {
        // The engine failed in a piece the conversion would not have taken
        // with the rows in place: a row of an earlier piece failed first.
        result = source_failure(rows_status());
    }
    release_row_pipe();
    // Rows that failed in the last flush end the stream as a failed source
    // would: its trailer is not read.
    if (result == inflate_ok && side_output == nullptr && rows_status() != status_ok)
        result = source_failure(rows_status());
    stream_inflated = result == inflate_ok;
    return result;
}

// The four bytes after the final block, held against the sums.
static void check_trailer()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    int trailer[4];
    for (int& b : trailer) {
        b = take_byte();
        // A trailer cut off: source_status tells the owner why.
        if (b < 0) return;
    }
    const uint32_t stored = uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 | uint32_t(trailer[2]) << 8 |
                            uint32_t(trailer[3]);
    if (stored != stream_adler) report_warning(warning_adler);
}

void zstream_end()
{
    if (window != nullptr) {
        std::free(window);
        window = nullptr;
        if (stream_inflated) check_trailer();
    }
    // The owner closes its file; the count stays for it to read.
    side_output = nullptr;
    side_name = nullptr;
}

uint64_t kept_bytes() { return side_kept; }
bool stream_whole() { return stream_inflated && source_status == status_ok; }
int stream_source_status() { return source_status; }

void release_zstream()
{
    release_row_pipe();
    std::free(window);
    window = nullptr;
    window_size = 0;
    source_status = status_ok;
    stream_inflated = false;
    side_output = nullptr;
    side_name = nullptr;
    side_up_to_zero = side_zero_seen = side_failed = false;
    side_kept = 0;
}

// ---------------------------------------------------------------------------
