// zchunks: framing, scanline reconstruction, image assembly and chunk stores.
// See zchunks.h for the contract.
//
// Failures of the byte source travel as negative numbers beside the byte
// values 0 to 255 and are also kept in source_status, so that the owners can
// tell a short input (3), a bad chunk header (5) or missing image data (10)
// from the engine's own results. zstream_end reads the trailer only after
// the engine has finished the stream: anywhere else the next four bytes are
// not the trailer, and a failed source has nothing more to give.
#include "zchunks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "inflate.h"
#include "tempfile.h"

#define check(condition) GORV_CHECK("zchunks", condition)

uint8_t* window;
uint32_t window_size;
uint32_t inflated_count;
uint16_t adler_s1;
uint16_t adler_s2;

uint8_t* current_row;
uint8_t* previous_row;
uint32_t row_position;
uint32_t row_byte_count;
int32_t filter_type;
int32_t filter_bytes_per_pixel;
int32_t pass_number;
uint32_t image_row;

static int source_status;     // status of the byte source's failure in this stream, 0 while it delivers
static bool stream_inflated;  // the engine reached the end of the final block: the trailer comes next

constexpr uint32_t tag_idat = chunk_tag("IDAT");
constexpr uint32_t tag_ztxt = chunk_tag("zTXt");
constexpr uint32_t tag_text = chunk_tag("tEXt");

// Adam7, passes numbered from 0.
static const uint32_t pass_start_row[7] = {0, 0, 4, 0, 2, 0, 1};
static const uint32_t pass_start_column[7] = {0, 4, 0, 2, 0, 1, 0};
static const uint32_t pass_row_step[7] = {8, 8, 8, 4, 4, 2, 2};
static const uint32_t pass_column_step[7] = {8, 8, 4, 4, 2, 2, 1};

static const char data_file_name[] = "pngdata.tmp";
static const char extra_file_name[] = "pngextra.tmp";

static const char* const text_keywords[5] = {"Author", "Copyright", "Software", "Source", "Title"};

void clear_zchunks_state()
{
    window = nullptr;
    window_size = 0;
    inflated_count = 0;
    adler_s1 = 1;
    adler_s2 = 0;
    current_row = previous_row = nullptr;
    row_position = row_byte_count = 0;
    filter_type = 255;
    filter_bytes_per_pixel = 0;
    pass_number = 0;
    image_row = 0;
    source_status = status_ok;
    stream_inflated = false;
}

static char* copy_of(const char* text)
{
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// ---------------------------------------------------------------------------
// Compressed stream framing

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

int next_compressed_byte()
{
    check(chunk_buffer != nullptr);
    check(buffer_count == -1);
    check(chunk_type == tag_idat || chunk_type == tag_ztxt);
    while (chunk_remaining == 0) {
        // A zTXt text must end inside its own chunk.
        if (chunk_type == tag_ztxt) return source_failure(status_bad_format);
        int status = check_chunk_crc();
        if (status != status_ok) return source_failure(status);
        status = read_chunk_header();
        if (status != status_ok) return source_failure(status);
        if (chunk_type != tag_idat) return source_failure(status_incomplete_idat);
    }
    // read_chunk_data counts the piece against chunk_remaining and into chunk_crc.
    uint32_t got = read_chunk_data(chunk_remaining);
    if (got == 0) {
        buffer_count = -1;
        return source_failure(status_read_failure);
    }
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
    adler_s1 = 1;
    adler_s2 = 0;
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
    inflated_count = 0;
    return status_ok;
}

// Adler-32 over data. 5552 is the largest run after which s2 still fits 32
// bits when both sums start just below 65521, so one modulo per run suffices.
// With SSE2, whole 16-byte blocks are summed four lanes at a time: a block
// adds its byte sum to s1, and to s2 sixteen times the s1 before it plus its
// bytes weighted 16 down to 1.
static void add_to_adler(const uint8_t* data, uint32_t count)
{
    uint32_t s1 = adler_s1, s2 = adler_s2;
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
    adler_s1 = uint16_t(s1);
    adler_s2 = uint16_t(s2);
}

void flush_window(uint32_t count)
{
    check(window != nullptr);
    check(count >= 1 && count <= window_size);
    check(chunk_type == tag_idat || chunk_type == tag_ztxt);
    check(adler_s1 <= 65520 && adler_s2 <= 65520);
    add_to_adler(window, count);
    inflated_count += count;
    if (chunk_type == tag_ztxt) {
        check(pass_streams[0] != nullptr);
        // A short write shows up when the text is read back.
        (void)std::fwrite(window, 1, count, pass_streams[0]);
    } else {
        scanline_bytes(window, count);
    }
}

// The engine run of both owners: notes whether the stream was inflated to
// its end, which is what lets zstream_end read the trailer.
static int inflate_whole_stream()
{
    int result = inflate_stream();
    stream_inflated = result == inflate_ok;
    return result;
}

void zstream_end()
{
    if (window == nullptr) return;
    std::free(window);
    window = nullptr;
    if (!stream_inflated) return;
    check(input_stream != nullptr && chunk_buffer != nullptr);
    int trailer[4];
    for (int& b : trailer) {
        b = take_byte();
        // A trailer cut off: source_status tells the owner why.
        if (b < 0) return;
    }
    if (uint32_t(trailer[2] * 256 + trailer[3]) != adler_s1 ||
        uint32_t(trailer[0] * 256 + trailer[1]) != adler_s2)
        report_warning(warning_adler);
}

// ---------------------------------------------------------------------------
// Scanline reconstruction

static bool usable_layout(const image_info* image)
{
    switch (image->bit_depth) {
    case 1:
    case 2:
    case 4: return image->channels == 1;
    case 8:
    case 16: return image->channels >= 1 && image->channels <= 4;
    default: return false;
    }
}

// Bytes of a row of n pixels, in 64 bits so that callers can refuse rows whose
// count does not fit the 32-bit row arithmetic.
static uint64_t row_bytes_of(const image_info* image, uint64_t pixels)
{
    if (pixels == 0) return 0;
    if (image->bit_depth < 8) return ((pixels - 1) * uint64_t(image->bit_depth)) / 8 + 1;
    return pixels * uint64_t(image->channels) * uint64_t(image->bit_depth / 8);
}

static uint32_t pass_pixels(const image_info* image, uint32_t start_column, uint32_t column_step)
{
    if (image->width <= start_column) return 0;
    return (image->width - start_column - 1) / column_step + 1;
}

uint32_t pass_row_bytes(const image_info* image, uint32_t start_column, uint32_t column_step)
{
    check(image != nullptr);
    check(column_step != 0 && start_column <= 7);
    check(usable_layout(image));
    uint64_t bytes = row_bytes_of(image, pass_pixels(image, start_column, column_step));
    // start_image_data refuses images whose full rows do not fit.
    check(bytes <= UINT32_MAX);
    return uint32_t(bytes);
}

// The Paeth predictor of the PNG standard, with its tie-breaks: a before b
// before c. The choice is made with masks instead of tests, since noisy
// images defeat branch prediction here: b replaces a only when strictly
// nearer, c only when strictly nearer than both.
static inline int paeth_predictor(int a, int b, int c)
{
    int to_a = b - c;        // p - a, where p = a + b - c
    int to_b = a - c;        // p - b
    int to_c = to_a + to_b;  // p - c
    int pa = to_a < 0 ? -to_a : to_a;
    int pb = to_b < 0 ? -to_b : to_b;
    int pc = to_c < 0 ? -to_c : to_c;
    int take_b = -int(pb < pa);
    int predictor = a ^ ((a ^ b) & take_b);
    int nearest = pa ^ ((pa ^ pb) & take_b);
    int take_c = -int(pc < nearest);
    return predictor ^ ((predictor ^ c) & take_c);
}

// Reconstructs current_row[start, end), which holds filtered bytes, in place;
// the bytes before start are already reconstructed.
static void unfilter_run(uint32_t start, uint32_t end)
{
    uint8_t* row = current_row;
    const uint8_t* above = previous_row;
    uint32_t n = uint32_t(filter_bytes_per_pixel);
    // Below n there is no pixel to the left: a and c are 0.
    uint32_t left_edge = start < n ? (end < n ? end : n) : start;
    uint32_t i = start;
    switch (filter_type) {
    case 0: break;
    case 1:
        i = left_edge;
        if (n == 1 && i < end) {
            // The byte just made is the next one's left neighbour: it stays
            // in a register instead of going through memory.
            uint8_t a = row[i - 1];
            for (; i < end; i++) row[i] = a = uint8_t(row[i] + a);
        }
        for (; i < end; i++) row[i] = uint8_t(row[i] + row[i - n]);
        break;
    case 2:
        for (; i < end; i++) row[i] = uint8_t(row[i] + above[i]);
        break;
    case 3:
        for (; i < left_edge; i++) row[i] = uint8_t(row[i] + (above[i] >> 1));
        if (n == 1 && i < end) {
            uint32_t a = row[i - 1];
            for (; i < end; i++) row[i] = uint8_t(a = uint8_t(row[i] + ((a + above[i]) >> 1)));
        }
        for (; i < end; i++) row[i] = uint8_t(row[i] + ((row[i - n] + above[i]) >> 1));
        break;
    case 4:
        // With a and c zero the predictor is b.
        for (; i < left_edge; i++) row[i] = uint8_t(row[i] + above[i]);
        if (n == 1 && i < end) {
            int a = row[i - 1], c = above[i - 1];
            for (; i < end; i++) {
                int b = above[i];
                a = uint8_t(row[i] + paeth_predictor(a, b, c));
                row[i] = uint8_t(a);
                c = b;
            }
        }
        for (; i < end; i++) row[i] = uint8_t(row[i] + paeth_predictor(row[i - n], above[i], above[i - n]));
        break;
    default: check(false);
    }
}

// The widened samples of every packed byte at one depth, so that a row moves
// a whole byte's samples at once.
static uint8_t widen_table[256][8];  // samples of byte n, first pixel first
static uint32_t widen_table_depth;   // depth widen_table holds; 0 until built

static void build_widen_table(uint32_t depth)
{
    const uint32_t mask = (1u << depth) - 1;
    const uint32_t scale = 255 / mask;  // 255, 85 or 17: exact for these depths
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t j = 0;
        for (int shift = int(8 - depth); shift >= 0; shift -= int(depth))
            widen_table[n][j++] = uint8_t(((n >> shift) & mask) * scale);
        while (j < 8) widen_table[n][j++] = 0;
    }
    widen_table_depth = depth;
}

// Samples below 8 bits leave as one byte each, v * 255 / (2^depth - 1); the
// padding bits of the last byte are dropped. A short write ends the program
// like that of any other row: a pass file cut short would be filled with
// 0xFF by the assembly and pass for a whole image.
static void write_widened_row(std::FILE* out)
{
    const uint32_t depth = uint32_t(png_image->bit_depth);
    if (widen_table_depth != depth) build_widen_table(depth);
    const uint32_t per_byte = 8 / depth;
    const uint32_t pixels = png_image->interlace
                                ? pass_pixels(png_image, pass_start_column[pass_number], pass_column_step[pass_number])
                                : png_image->width;
    const uint32_t whole = pixels / per_byte, left = pixels % per_byte;
    check(whole + (left != 0) <= row_byte_count);

    // Every byte's eight table bytes are copied; only its samples count.
    uint8_t widened[4096];
    uint32_t filled = 0;
    for (uint32_t at = 0; at < whole + (left != 0); at++) {
        std::memcpy(widened + filled, widen_table[current_row[at]], 8);
        filled += at < whole ? per_byte : left;
        if (filled > sizeof widened - 8) {
            if (std::fwrite(widened, 1, filled, out) != filled) fail(status_write_failure);
            filled = 0;
        }
    }
    if (filled > 0 && std::fwrite(widened, 1, filled, out) != filled) fail(status_write_failure);
}

// Moves on to the next pass that holds data. After pass 6 it stays at pass 6,
// so bytes beyond the image become further rows of that pass.
static void next_pass()
{
    for (;;) {
        pass_number++;
        if (pass_number > 6) {
            pass_number = 6;
            return;
        }
        image_row = pass_start_row[pass_number];
        row_byte_count = pass_row_bytes(png_image, pass_start_column[pass_number], pass_column_step[pass_number]);
        if (row_byte_count == 0 || image_row >= png_image->height) continue;
        std::memset(previous_row, 0, row_byte_count);
        return;
    }
}

// current_row is complete: write it to its pass file and ready the next row.
static void finish_row()
{
    check(pass_number >= 0 && pass_number <= 6);
    std::FILE* out = pass_streams[pass_number];
    check(out != nullptr);
    if (png_image->bit_depth >= 8) {
        if (std::fwrite(current_row, 1, row_byte_count, out) != row_byte_count) fail(status_write_failure);
    } else {
        write_widened_row(out);
    }
    filter_type = 255;
    row_position = 0;
    uint8_t* finished = current_row;
    current_row = previous_row;
    previous_row = finished;
    if (!png_image->interlace) {
        image_row++;  // rows past the height are kept as well
        return;
    }
    image_row += pass_row_step[pass_number];
    if (image_row < png_image->height) return;
    next_pass();
}

static void start_row(uint8_t type)
{
    filter_type = type;
    if (type > 4) {
        report_warning(warning_unknown_filter);
        filter_type = 0;
    }
}

// Inflated image data enter here, a window at a time. Each run of a row is
// copied in and reconstructed in one loop per filter; the rows, pass files
// and warnings are those of taking the bytes one at a time, and a row that
// the stream leaves unfinished is never written.
void scanline_bytes(const uint8_t* data, uint32_t count)
{
    check(current_row != nullptr && previous_row != nullptr && png_image != nullptr);
    check(row_byte_count > 0);
    while (count > 0) {
        if (filter_type == 255) {
            start_row(*data++);
            count--;
            continue;
        }
        uint32_t run = row_byte_count - row_position;
        if (run > count) run = count;
        std::memcpy(current_row + row_position, data, run);
        unfilter_run(row_position, row_position + run);
        row_position += run;
        data += run;
        count -= run;
        if (row_position == row_byte_count) finish_row();
    }
}

// ---------------------------------------------------------------------------
// Image data pipeline

// Rows still held in the streams' buffers reach the pass files here, where a
// full disk shows.
static int flush_pass_files()
{
    int status = status_ok;
    for (int slot = 0; slot < pass_slot_count; slot++)
        if (pass_streams[slot] != nullptr && std::fflush(pass_streams[slot]) != 0) status = status_write_failure;
    return status;
}

static int engine_status(int result)
{
    if (result == inflate_ok) return status_ok;
    if (result == inflate_bad_data || result == inflate_bad_block) return status_decompression;
    if (result == inflate_no_memory) return status_no_memory;
    // Anything else is a byte-source failure passed through unchanged.
    check(result < 0 && -result == source_status);
    return -result;
}

int start_image_data()
{
    check(png_image != nullptr && input_stream != nullptr && chunk_buffer != nullptr);
    image_info* image = png_image;
    // Nothing runs on a header that the row arithmetic cannot describe.
    if (!usable_layout(image)) return status_bad_format;
    if (image->width == 0 || image->height == 0) return status_inconsistent;
    // A full row is the largest row of any pass, and the assembly row is no
    // larger; both must fit 32 bits.
    if (row_bytes_of(image, image->width) > UINT32_MAX) return status_no_memory;

    if (image->is_palette && image->palette_count == 0) {
        report_warning(warning_no_palette);
        image->is_color = 0;
        image->is_palette = 0;
    }
    image_data_seen = true;
    source_status = status_ok;
    filter_bytes_per_pixel = (image->bit_depth < 8 ? 1 : image->bit_depth / 8) * image->channels;
    row_byte_count = pass_row_bytes(image, 0, 1);
    current_row = static_cast<uint8_t*>(std::calloc(row_byte_count, 1));
    previous_row = static_cast<uint8_t*>(std::calloc(row_byte_count, 1));

    int status = status_ok;
    if (current_row == nullptr || previous_row == nullptr) status = status_no_memory;
    if (status == status_ok) {
        row_position = 0;
        pass_number = 0;
        image_row = 0;
        filter_type = 255;
        // The first take loads the first piece of this IDAT chunk.
        buffer_count = 0;
        buffer_cursor = chunk_buffer;
        status = zstream_begin();
    }
    if (status == status_ok) status = create_pass_file(0);
    if (status == status_ok && image->interlace) {
        for (int slot = 1; slot < pass_slot_count && status == status_ok; slot++) status = create_pass_file(slot);
        row_byte_count = pass_row_bytes(image, 0, 8);
    }
    if (status == status_ok) status = engine_status(inflate_whole_stream());
    // Every row is in its pass file: the row buffers are not needed for the
    // assembly.
    std::free(current_row);
    std::free(previous_row);
    current_row = previous_row = nullptr;
    if (status == status_ok) {
        status = flush_pass_files();
        close_pass_files();
        if (status == status_ok) status = assemble_image_file();
    }
    zstream_end();
    // A trailer cut off by the end of the image data is incomplete image data
    // too; the chunk walk cannot go on from a header the source has read.
    if (status == status_ok) status = source_status;
    return status;
}

// Copies every byte of the pass file into out, in large blocks.
static int copy_pass_file(std::FILE* in, std::FILE* out)
{
    const size_t block_size = 65536;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(block_size));
    if (block == nullptr) return status_no_memory;
    int status = status_ok;
    size_t got;
    while (status == status_ok && (got = std::fread(block, 1, block_size, in)) > 0)
        if (std::fwrite(block, 1, got, out) != got) status = status_write_failure;
    std::free(block);
    return status;
}

// Puts the pixels of b bytes each from packed into to, stride bytes apart.
// Each pixel size gets its own copy of the loop, where the copy of one pixel
// is a fixed-size move rather than a call.
__attribute__((always_inline)) static inline void scatter_fixed(uint8_t* to, const uint8_t* packed,
                                                                uint32_t pixels, uint32_t stride, uint32_t b)
{
    for (uint32_t j = 0; j < pixels; j++) std::memcpy(to + size_t(j) * stride, packed + size_t(j) * b, b);
}

static void scatter_pixels(uint8_t* to, const uint8_t* packed, uint32_t pixels, uint32_t stride, uint32_t b)
{
    switch (b) {
    case 1: scatter_fixed(to, packed, pixels, stride, 1); break;
    case 2: scatter_fixed(to, packed, pixels, stride, 2); break;
    case 3: scatter_fixed(to, packed, pixels, stride, 3); break;
    case 4: scatter_fixed(to, packed, pixels, stride, 4); break;
    case 6: scatter_fixed(to, packed, pixels, stride, 6); break;
    case 8: scatter_fixed(to, packed, pixels, stride, 8); break;
    default: check(false);
    }
}

// Rows of one pass file read ahead in whole rows, so that the rows of a
// narrow image do not cost a call each.
struct pass_reader {
    std::FILE* stream;  // the pass file, read strictly in order
    uint32_t bytes;     // bytes in a row of the pass; 0 for an empty pass
    uint8_t* stage;     // rows read ahead, or null when rows are wide
    uint32_t capacity;  // bytes of whole rows the stage takes at a time
    uint32_t held;      // bytes in the stage
    uint32_t taken;     // bytes of the stage already handed out
};

// The next row of the pass: in the stage where it holds the whole row, else
// read into spare. A pass file that runs out gives 0xFF bytes, as a read of
// each row by itself would. Once at its end a file is not asked again: a
// large read would go to the system each time.
static const uint8_t* next_pass_row(pass_reader* pass, uint8_t* spare)
{
    const bool ended = std::feof(pass->stream) || std::ferror(pass->stream);
    uint32_t got = 0;
    if (pass->stage == nullptr) {
        if (!ended) got = uint32_t(std::fread(spare, 1, pass->bytes, pass->stream));
    } else {
        if (pass->taken == pass->held && !ended) {
            pass->held = uint32_t(std::fread(pass->stage, 1, pass->capacity, pass->stream));
            pass->taken = 0;
        }
        const uint8_t* row = pass->stage + pass->taken;
        got = pass->held - pass->taken < pass->bytes ? pass->held - pass->taken : pass->bytes;
        pass->taken += got;
        if (got == pass->bytes) return row;
        std::memcpy(spare, row, got);
    }
    std::memset(spare + got, 0xFF, pass->bytes - got);
    return spare;
}

// Builds each image row from the pass rows that cover it: every pass file is
// still read strictly in order, so whole pass rows can be read at once. A
// pass file that runs out gives 0xFF bytes. Finished rows leave in blocks.
static int merge_pass_files(std::FILE* out)
{
    const image_info* image = png_image;
    const uint32_t b = uint32_t(image->channels) * (image->bit_depth == 16 ? 2 : 1);
    // start_image_data has made sure that a full row fits 32 bits.
    const uint32_t row_size = image->width * b;

    // The filler that the pass files' shortfall would put in the image.
    pass_reader passes[7] = {};
    uint64_t filler = 0;
    for (int p = 0; p < 7; p++) {
        uint32_t pixels = pass_pixels(image, pass_start_column[p], pass_column_step[p]);
        if (pixels == 0 || image->height <= pass_start_row[p]) continue;
        passes[p].stream = pass_streams[p];
        passes[p].bytes = pixels * b;
        uint64_t rows = (image->height - pass_start_row[p] + pass_row_step[p] - 1) / pass_row_step[p];
        uint64_t expected = rows * passes[p].bytes;
        long size = work_file_size(pass_streams[p]);
        if (size < 0) return status_read_failure;
        if (expected > uint64_t(size)) filler += expected - uint64_t(size);
    }
    if (filler > filler_limit) return status_incomplete_idat;

    // Which passes cover a row depends only on its place among eight rows:
    // every pass starts within its first step, and each step divides 8.
    uint8_t passes_of_row[8] = {};
    for (int p = 0; p < 7; p++)
        for (uint32_t k = 0; k < 8; k++)
            if (passes[p].bytes != 0 && k % pass_row_step[p] == pass_start_row[p]) passes_of_row[k] |= 1 << p;

    const uint32_t stage_size = 8192;
    const uint32_t block_rows = row_size >= 65536 ? 1 : 65536 / row_size;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(block_rows) * row_size));
    uint8_t* pass_row = static_cast<uint8_t*>(std::malloc(row_size));
    uint8_t* stages = static_cast<uint8_t*>(std::malloc(7 * stage_size));
    int status = block == nullptr || pass_row == nullptr || stages == nullptr ? status_no_memory : status_ok;
    for (int p = 0; p < 7 && status == status_ok; p++) {
        if (passes[p].bytes == 0 || passes[p].bytes > stage_size / 2) continue;
        passes[p].stage = stages + p * stage_size;
        passes[p].capacity = stage_size / passes[p].bytes * passes[p].bytes;
    }

    uint32_t rows_held = 0;
    for (uint32_t r = 0; r < image->height && status == status_ok; r++) {
        uint8_t* row = block + size_t(rows_held) * row_size;
        uint32_t filled = 0;
        for (int p = 0; p < 7; p++) {
            if (!(passes_of_row[r % 8] >> p & 1)) continue;
            const uint8_t* packed = next_pass_row(&passes[p], pass_row);
            scatter_pixels(row + pass_start_column[p] * b, packed, passes[p].bytes / b, pass_column_step[p] * b, b);
            filled += passes[p].bytes;
        }
        check(filled == row_size);
        if (++rows_held == block_rows || r + 1 == image->height) {
            const size_t size = size_t(rows_held) * row_size;
            if (std::fwrite(block, 1, size, out) != size) status = status_write_failure;
            rows_held = 0;
        }
    }
    std::free(block);
    std::free(pass_row);
    std::free(stages);
    return status;
}

int assemble_image_file()
{
    check(chunk_buffer != nullptr && png_image != nullptr);
    image_info* image = png_image;
    // A second run of image data reuses the name of the first.
    if (image->data_file == nullptr) {
        image->data_file = copy_of(data_file_name);
        if (image->data_file == nullptr) return status_no_memory;
    }
    // The rows of a non-interlaced image already are the image file: the
    // pass file takes its name, which leaves the same file as a copy would.
    // Where the name cannot be taken over, the copy below says why.
    if (!image->interlace && pass_names[0] != nullptr && std::rename(pass_names[0], image->data_file) == 0) {
        remove_pass_files();
        return status_ok;
    }
    std::FILE* out = open_stream(image->data_file, "wb");
    if (out == nullptr) return status_write_failure;

    int status = status_ok;
    if (!image->interlace) {
        status = reopen_pass_file(0);
        if (status == status_ok) status = copy_pass_file(pass_streams[0], out);
    } else {
        for (int slot = 0; slot < pass_slot_count && status == status_ok; slot++) status = reopen_pass_file(slot);
        if (status == status_ok) status = merge_pass_files(out);
    }
    // The writers take a short "pngdata.tmp" for missing rows, so a write
    // that fails must not pass unnoticed.
    if (std::fclose(out) != 0 && status == status_ok) status = status_write_failure;
    if (status != status_ok) return status;
    remove_pass_files();
    return status_ok;
}

// ---------------------------------------------------------------------------
// Extra and text stores

static bool write_all(std::FILE* out, const void* data, size_t count)
{
    return std::fwrite(data, 1, count, out) == count;
}

int store_extra_chunk()
{
    check(chunk_buffer != nullptr && png_image != nullptr);
    check(buffer_count >= 0 && uint32_t(buffer_count) <= chunk_buffer_size);
    image_info* image = png_image;
    uint64_t length = uint64_t(uint32_t(buffer_count)) + chunk_remaining;
    check(length <= UINT32_MAX);

    // The first chunk of a run starts the file afresh: one left by an earlier
    // conversion must not stand in front of what the writers take.
    bool first = image->extra_file == nullptr;
    if (first) {
        image->extra_file = copy_of(extra_file_name);
        if (image->extra_file == nullptr) return status_no_memory;
    }
    std::FILE* out = open_stream(image->extra_file, first ? "wb" : "ab");
    if (out == nullptr) return status_write_failure;

    uint8_t header[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                         uint8_t(chunk_type >> 24), uint8_t(chunk_type >> 16), uint8_t(chunk_type >> 8),
                         uint8_t(chunk_type)};
    bool written = write_all(out, header, 8);
    uint32_t crc = crc32_accumulate(0xFFFFFFFFu, header + 4, 4);
    if (written && buffer_count > 0) {
        crc = crc32_accumulate(crc, chunk_buffer, uint32_t(buffer_count));
        written = write_all(out, chunk_buffer, uint32_t(buffer_count));
    }
    while (written && chunk_remaining > 0) {
        uint32_t got = read_chunk_data(chunk_remaining);
        if (got == 0) {
            std::fclose(out);
            return status_read_failure;
        }
        crc = crc32_accumulate(crc, chunk_buffer, got);
        written = write_all(out, chunk_buffer, got);
    }
    crc = ~crc;
    uint8_t trailer[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    written = written && write_all(out, trailer, 4);
    // Closing flushes the buffered bytes, so its failure is a short write too.
    if (std::fclose(out) != 0) written = false;
    // extra_length counts the file in 32 bits, as the writers take it.
    if (!written || uint64_t(image->extra_length) + 12 + length > UINT32_MAX) return status_write_failure;
    image->extra_length += uint32_t(12 + length);
    return status_ok;
}

// The slot whose keyword, followed by a zero byte, opens data; -1 for none.
static int match_keyword(const uint8_t* data, uint32_t count)
{
    for (int slot = 0; slot < 5; slot++) {
        size_t k = std::strlen(text_keywords[slot]);
        if (count > k && std::memcmp(data, text_keywords[slot], k) == 0 && data[k] == 0) return slot;
    }
    return -1;
}

// Reads the rest of the current chunk's data, counted into its CRC; 3 if the
// file ends first.
static int pass_over_chunk_rest()
{
    while (chunk_remaining > 0)
        if (read_chunk_data(chunk_remaining) == 0) return status_read_failure;
    return status_ok;
}

// tEXt: the text is the rest of the first piece after the keyword's zero byte
// (from offset start), then every further piece of the chunk.
static int read_plain_text(uint32_t piece, uint32_t start, char** text)
{
    uint64_t length = uint64_t(piece - start) + chunk_remaining;
    // The string grows with the data actually read, up to the declared
    // length, so that a damaged length cannot claim gigabytes up front.
    uint64_t capacity = length < 65536 ? length : 65536;
    char* copy = static_cast<char*>(std::malloc(size_t(capacity) + 1));
    if (copy == nullptr) return status_no_memory;
    std::memcpy(copy, chunk_buffer + start, piece - start);
    uint64_t at = piece - start;
    while (chunk_remaining > 0) {
        uint32_t got = read_chunk_data(chunk_remaining);
        if (got == 0) {
            std::free(copy);
            return status_read_failure;
        }
        check(at + got <= length);
        if (at + got > capacity) {
            uint64_t larger = capacity * 2 < length ? capacity * 2 : length;
            if (larger < at + got) larger = at + got;
            char* moved = static_cast<char*>(std::realloc(copy, size_t(larger) + 1));
            if (moved == nullptr) {
                std::free(copy);
                return status_no_memory;
            }
            copy = moved;
            capacity = larger;
        }
        std::memcpy(copy + at, chunk_buffer, got);
        at += got;
    }
    copy[at] = '\0';
    *text = copy;
    return status_ok;
}

// zTXt: the compressed text from offset start of the first piece is inflated
// into pass file 0 and read back whole.
static int read_compressed_text(uint32_t piece, uint32_t start, char** text)
{
    if (piece <= start) return chunk_remaining > 0 ? status_read_failure : status_bad_format;
    if (chunk_buffer[start] != 0) return status_bad_format;  // compression method
    buffer_cursor = chunk_buffer + start + 1;
    buffer_count = int32_t(piece - start - 1);
    int status = create_pass_file(0);
    if (status != status_ok) return status;
    status = zstream_begin();
    if (status != status_ok) return status;
    // A text that fails to inflate keeps what came out before the fault, and
    // the warning says that it was not checked whole.
    (void)inflate_whole_stream();
    zstream_end();
    if (!stream_inflated || source_status != status_ok) report_warning(warning_adler);
    // Data after the end of the stream are passed over.
    status = pass_over_chunk_rest();
    if (status != status_ok) return status;
    status = reopen_pass_file(0);
    if (status != status_ok) return status;

    uint32_t length = inflated_count;
    char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
    if (copy == nullptr) return status_no_memory;
    if (std::fread(copy, 1, length, pass_streams[0]) != length) {
        std::free(copy);
        return status_read_failure;
    }
    copy[length] = '\0';
    *text = copy;
    return status_ok;
}

int store_text_chunk()
{
    check(input_stream != nullptr && chunk_buffer != nullptr && png_image != nullptr);
    check(chunk_type == tag_text || chunk_type == tag_ztxt);
    uint32_t piece = read_chunk_data(chunk_remaining);
    int slot = match_keyword(chunk_buffer, piece);
    int status;
    if (slot < 0) {
        status = store_extra_chunk();
    } else {
        uint32_t start = uint32_t(std::strlen(text_keywords[slot])) + 1;
        char* text = nullptr;
        status = chunk_type == tag_text ? read_plain_text(piece, start, &text)
                                        : read_compressed_text(piece, start, &text);
        if (status == status_ok) {
            // The last chunk with a keyword wins; nothing else holds the old string.
            std::free(png_image->text[slot]);
            png_image->text[slot] = text;
        }
    }
    close_pass_files();
    return status;
}
