// rows: scanline reconstruction. See rows.h for the contract.
#include "rows.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters.h"
#include "rowform.h"
#include "streams.h"
#include "tempfile.h"

#define check(condition) GORV_CHECK("zchunks", condition)

const uint32_t pass_start_row[7] = {0, 0, 4, 0, 2, 0, 1};
const uint32_t pass_start_column[7] = {0, 4, 0, 2, 0, 1, 0};
const uint32_t pass_row_step[7] = {8, 8, 8, 4, 4, 2, 2};
const uint32_t pass_column_step[7] = {8, 8, 4, 4, 2, 2, 1};

// Finished rows wait in two blocks, filled in turn, and go to their pass
// file a block at a time, straight from where they were reconstructed: a
// row is never copied on its way out, and the row above the one being built
// stays in place while the other block fills. A block of rows of 8 or 16
// bits holds this many bytes; rows below 8 bits, widened on their way out,
// leave one at a time. A row longer than a segment (below) is never held
// whole.
constexpr uint32_t row_block_bytes = uint32_t(1) << 18;
static_assert(row_block_bytes > stream_buffer_size, "a block passes by the stream's buffer");

// A row longer than the segment is built a segment at a time, so memory
// stays the same at any width: the segment is copied in and reconstructed
// behind a lead of the eight bytes before it (the largest pixel, zeros at
// the row's start, which is how the filters see the left edge), the row
// above is read back from the pass file a segment at a time, and every
// finished segment goes out. A stream that ends inside such a row leaves
// its pass file cut back to the row's start.
constexpr uint32_t segment_lead = 8;
static_assert(row_segment_least > segment_lead, "a segment outlasts its lead");
static_assert(row_segment_default == row_block_bytes, "rows held whole fit a block");
static uint32_t segment_bytes = row_segment_default;  // bytes of a segment; tests lower it

// Formed rows leave in writes of at least this many bytes (or a row).
constexpr uint32_t formed_block_least = uint32_t(1) << 17;

// Row state, one set per run of image data.
static uint8_t* row_blocks[2];           // the two blocks of finished rows
static uint32_t block_capacity;          // bytes of each block
static int block_in_use;                 // the block current_row lies in
static uint32_t block_fill;              // bytes of finished rows in that block, not yet written
static uint8_t* current_row;             // row being reconstructed, after the finished ones
static uint8_t* previous_row;            // previous row of the same pass, or zeros before its first
static uint32_t row_position;            // next byte index in current_row
static uint32_t row_byte_count;          // bytes in a row of the current pass
static int32_t filter_type;              // filter of this row; 255: awaiting it
static uint32_t filter_bytes_per_pixel;  // distance to the pixel on the left
static int32_t pass_number;              // Adam7 pass, 0 to 6
static uint32_t image_row;               // image row of the row being built
// Rows built a segment at a time: current_row and previous_row then each
// hold the lead and one segment, at the start of the two blocks.
static bool segmented;                // this pass's rows are longer than a segment
static uint32_t segment_start;        // index in the row of the segment's first byte
static uint32_t segment_length;       // bytes of the segment
static uint32_t pass_file_row_bytes;  // bytes a row of this pass takes in its pass file
static uint64_t pass_file_bytes;      // bytes of this pass's finished rows in its pass file
static uint8_t previous_last_byte;    // the row above's last byte, padding bits and all
// Rows placed in the output in a form of the writer's (start_formed_rows):
// made there a row at a time, and written a block of formed rows at once.
static const row_form* formed;   // the form, or null: rows leave as they stand or widened
static uint8_t* formed_block;    // formed rows not yet written
static uint32_t formed_capacity; // bytes of formed_block
static uint32_t formed_fill;     // bytes of formed rows in it
static uint64_t formed_count;    // rows formed so far: where the pad bytes fall
// 4 once a row could not be written; later data are ignored. Atomic: the
// byte take reads it while the rows run on the rows' second thread.
static std::atomic<int> row_status;

bool usable_layout(const image_info* image)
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

uint64_t row_bytes_of(const image_info* image, uint64_t pixels)
{
    if (pixels == 0) return 0;
    if (image->bit_depth < 8) return ((pixels - 1) * uint64_t(image->bit_depth)) / 8 + 1;
    return pixels * uint64_t(image->channels) * uint64_t(image->bit_depth / 8);
}

uint32_t pass_pixels(const image_info* image, uint32_t start_column, uint32_t column_step)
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

// Pixels in a row of the current pass.
static uint32_t current_pass_pixels(const image_info* image)
{
    return image->interlace ? pass_pixels(image, pass_start_column[pass_number], pass_column_step[pass_number])
                            : image->width;
}

// Samples below 8 bits leave as one byte each, v * 255 / (2^depth - 1); the
// padding bits of the row's last byte are dropped. bytes holds the row's
// packed bytes from index first on, count of them. False when a write falls
// short.
static bool write_widened(const image_info* image, const uint8_t* bytes, uint32_t first, uint32_t count,
                          std::FILE* out)
{
    const uint32_t depth = uint32_t(image->bit_depth);
    if (widen_table_depth != depth) build_widen_table(depth);
    const uint32_t per_byte = 8 / depth;
    const uint32_t pixels = current_pass_pixels(image);
    const uint32_t whole = pixels / per_byte, left = pixels % per_byte;
    check(uint64_t(first) + count <= whole + (left != 0));

    // Every byte's eight table bytes are copied; only its samples count.
    uint8_t widened[4096];
    uint32_t filled = 0;
    for (uint32_t at = first; at < first + count; at++) {
        std::memcpy(widened + filled, widen_table[bytes[at - first]], 8);
        filled += at < whole ? per_byte : left;
        if (filled > sizeof widened - 8) {
            if (std::fwrite(widened, 1, filled, out) != filled) return false;
            filled = 0;
        }
    }
    return filled == 0 || std::fwrite(widened, 1, filled, out) == filled;
}

// The formed rows held go to the output: false when a write falls short.
static bool write_formed()
{
    const bool written = formed_fill == 0 || write_work_bytes(pass_stream(0), formed_block, formed_fill);
    formed_fill = 0;
    return written;
}

// Each finished row of the block, in the output's form.
static bool write_formed_rows(const uint8_t* block, uint32_t fill)
{
    const uint32_t most = formed->out_row_bytes + 1;  // a row and its pad byte
    for (uint32_t at = 0; at < fill; at += row_byte_count) {
        if (formed_capacity - formed_fill < most && !write_formed()) return false;
        formed_fill += uint32_t(form_row(*formed, formed_count++, block + at, formed_block + formed_fill));
    }
    return write_formed();
}

// The finished rows of the block in use, all of the current pass, go to its
// pass file, and the other block takes the next rows; the last row written
// stays where it is, as the row above the next. A write that falls short
// stops the rows: a pass file cut short would be filled with 0xFF by the
// assembly and pass for a whole image.
static void write_block(const image_info* image)
{
    if (block_fill == 0) return;
    check(pass_number >= 0 && pass_number <= 6);
    // Once a write has failed, the rows are dropped.
    if (row_status == status_ok) {
        const uint8_t* block = row_blocks[block_in_use];
        bool written;
        if (formed != nullptr) {
            written = write_formed_rows(block, block_fill);
        } else if (image->bit_depth >= 8) {
            written = write_work_bytes(pass_stream(pass_number), block, block_fill);
        } else {
            std::FILE* out = pass_stream(pass_number);
            check(out != nullptr);
            written = true;
            for (uint32_t at = 0; at < block_fill && written; at += row_byte_count)
                written = write_widened(image, block + at, 0, row_byte_count, out);
        }
        if (!written) {
            note_system_failure(pass_name(pass_number));
            row_status = status_write_failure;
        }
    }
    block_in_use ^= 1;
    block_fill = 0;
}

// ---------------------------------------------------------------------------
// Rows built a segment at a time

// The row above's bytes under the segment, read back from the pass file
// (zeros above the first row of a pass). Samples below 8 bits are packed
// again from their widened bytes, which hold every sample exactly; only the
// padding bits of the row's last byte are lost there, and that byte is kept
// aside.
static void load_previous_segment(const image_info* image)
{
    uint8_t* into = previous_row + segment_lead;
    if (pass_file_bytes == 0 || row_status != status_ok) {
        std::memset(into, 0, segment_length);
        return;
    }
    check(pass_file_bytes >= pass_file_row_bytes);
    const uint64_t row_at = pass_file_bytes - pass_file_row_bytes;
    int read;
    if (image->bit_depth >= 8) {
        read = read_pass_bytes(pass_number, row_at + segment_start, into, segment_length);
    } else {
        // A widened sample v * 255 / (2^depth - 1) holds v in its top bits.
        const uint32_t depth = uint32_t(image->bit_depth);
        const uint32_t per_byte = 8 / depth;
        const uint64_t first_pixel = uint64_t(segment_start) * per_byte;
        const uint64_t last_pixel = uint64_t(segment_start + segment_length) * per_byte;
        const uint64_t end_pixel = last_pixel < pass_file_row_bytes ? last_pixel : pass_file_row_bytes;
        uint8_t widened[4096];
        static_assert(sizeof widened % 8 == 0, "each read packs into whole bytes");
        uint8_t* to = into;
        read = status_ok;
        for (uint64_t pixel = first_pixel; pixel < end_pixel && read == status_ok; pixel += sizeof widened) {
            const uint32_t n = uint32_t(end_pixel - pixel < sizeof widened ? end_pixel - pixel : sizeof widened);
            read = read_pass_bytes(pass_number, row_at + pixel, widened, n);
            for (uint32_t k = 0; k < n; k += per_byte) {
                uint32_t packed = 0;
                for (uint32_t j = k; j < k + per_byte; j++)
                    packed = packed << depth | (j < n ? uint32_t(widened[j]) >> (8 - depth) : 0);
                *to++ = uint8_t(packed);
            }
        }
        check(read != status_ok || to == into + segment_length);
        if (segment_start + segment_length == row_byte_count) into[segment_length - 1] = previous_last_byte;
    }
    if (read != status_ok) {
        note_system_failure(pass_name(pass_number));
        row_status = read;
    }
}

// A row of the pass begins with its first segment, behind a lead of zeros.
static void begin_segmented_row(const image_info* image)
{
    segment_start = 0;
    segment_length = row_byte_count < segment_bytes ? row_byte_count : segment_bytes;
    std::memset(current_row, 0, segment_lead);
    std::memset(previous_row, 0, segment_lead);
    load_previous_segment(image);
}

// The segment is complete: it goes to the pass file, and the next one
// begins behind the last bytes of this one. Returns true when it ended the
// row.
static bool finish_segment(const image_info* image)
{
    if (row_status == status_ok) {
        const uint8_t* bytes = current_row + segment_lead;
        const bool written = image->bit_depth >= 8
                                 ? write_work_bytes(pass_stream(pass_number), bytes, segment_length)
                                 : write_widened(image, bytes, segment_start, segment_length, pass_stream(pass_number));
        if (!written) {
            note_system_failure(pass_name(pass_number));
            row_status = status_write_failure;
        }
    }
    if (segment_start + segment_length == row_byte_count) {
        previous_last_byte = current_row[segment_lead + segment_length - 1];
        pass_file_bytes += pass_file_row_bytes;
        return true;
    }
    std::memmove(current_row, current_row + segment_length, segment_lead);
    std::memmove(previous_row, previous_row + segment_length, segment_lead);
    segment_start += segment_length;
    const uint32_t rest = row_byte_count - segment_start;
    segment_length = rest < segment_bytes ? rest : segment_bytes;
    load_previous_segment(image);
    return false;
}

// ---------------------------------------------------------------------------
// Passes and rows

// A pass begins: its rows are held whole or built a segment at a time. A
// row held whole is built at the start of the block in use (empty), above a
// row of zeros at the start of the other, whose rows are written.
static void begin_pass_rows(const image_info* image)
{
    check(block_fill == 0);
    segmented = row_byte_count > segment_bytes;
    previous_row = row_blocks[block_in_use ^ 1];
    current_row = row_blocks[block_in_use];
    if (!segmented) {
        std::memset(previous_row, 0, row_byte_count);
        return;
    }
    pass_file_row_bytes = image->bit_depth < 8 ? current_pass_pixels(image) : row_byte_count;
    pass_file_bytes = 0;
    begin_segmented_row(image);
}

// Moves on to the next pass that holds data. After pass 6 it stays at pass
// 6, so bytes beyond the image become further rows of that pass.
static void next_pass(const image_info* image)
{
    for (;;) {
        pass_number++;
        if (pass_number > 6) {
            pass_number = 6;
            return;
        }
        image_row = pass_start_row[pass_number];
        row_byte_count = pass_row_bytes(image, pass_start_column[pass_number], pass_column_step[pass_number]);
        if (row_byte_count == 0 || image_row >= image->height) continue;
        return;
    }
}

// The row is complete: a row held whole joins the finished rows of its
// block, which go out when the block is full or the pass ends (a segmented
// row is out already), and the next row starts.
static void finish_row(const image_info* image)
{
    filter_type = 255;
    row_position = 0;
    if (!segmented) {
        previous_row = current_row;
        block_fill += row_byte_count;
    }
    if (!image->interlace) {
        image_row++;  // rows past the height are kept as well
    } else {
        image_row += pass_row_step[pass_number];
        // The pass file changes with the pass. Rows past pass 6 stay with
        // it, and fill blocks as its rows do; where pass 6 is empty they
        // follow pass 5's, as full rows above a row of zeros.
        if (image_row >= image->height && pass_number < 6) {
            write_block(image);
            next_pass(image);
            begin_pass_rows(image);
            return;
        }
    }
    if (segmented) {
        begin_segmented_row(image);
        return;
    }
    if (uint64_t(block_fill) + row_byte_count > block_capacity) write_block(image);
    current_row = row_blocks[block_in_use] + block_fill;
}

static void start_row(uint8_t type)
{
    filter_type = type;
    if (type > 4) {
        report_warning(warning_unknown_filter);
        filter_type = 0;
    }
}

// Inflated image data enter here, a window at a time. Each run of a row (or
// of a segment) is copied in and reconstructed in one loop per filter; the
// rows, pass files and warnings are those of taking the bytes one at a
// time, and a row that the stream leaves unfinished is never kept. Once a
// row could not be written, nothing more is taken.
void scanline_bytes(const image_info* image, const uint8_t* data, uint32_t count)
{
    check(current_row != nullptr && previous_row != nullptr);
    check(row_byte_count > 0);
    while (count > 0 && row_status == status_ok) {
        if (filter_type == 255) {
            start_row(*data++);
            count--;
            continue;
        }
        uint32_t run = row_byte_count - row_position;
        if (run > count) run = count;
        if (segmented) {
            // The lead keeps every index at least a pixel from the start.
            const uint32_t segment_end = segment_start + segment_length;
            if (run > segment_end - row_position) run = segment_end - row_position;
            const uint32_t at = segment_lead + (row_position - segment_start);
            std::memcpy(current_row + at, data, run);
            unfilter_row(current_row, previous_row, at, at + run, filter_bytes_per_pixel, filter_type);
            row_position += run;
            data += run;
            count -= run;
            if (row_position == segment_end && finish_segment(image)) finish_row(image);
            continue;
        }
        std::memcpy(current_row + row_position, data, run);
        unfilter_row(current_row, previous_row, row_position, row_position + run, filter_bytes_per_pixel,
                     filter_type);
        row_position += run;
        data += run;
        count -= run;
        if (row_position == row_byte_count) finish_row(image);
    }
}

void set_row_segment_bytes(uint32_t bytes)
{
    check(bytes >= row_segment_least);
    segment_bytes = bytes;
}


uint32_t segment_columns(uint32_t width, uint32_t pixel_bytes)
{
    check(pixel_bytes != 0);
    if (uint64_t(width) * pixel_bytes <= segment_bytes) return width;
    const uint32_t run = std::max(8u, segment_bytes / pixel_bytes / 8 * 8);
    return std::min(width, run);
}

bool rows_held_whole(const image_info* image)
{
    check(image != nullptr && usable_layout(image));
    // The rows are built whole where the full row fits a segment; the
    // merge's rows (a byte a sample below 8 bits) are taken whole where
    // their runs of columns, never fewer than 8, span the width.
    const uint32_t pixel_bytes = uint32_t(image->channels) * (image->bit_depth == 16 ? 2 : 1);
    return image->width != 0 && row_bytes_of(image, image->width) <= segment_bytes &&
           segment_columns(image->width, pixel_bytes) == image->width;
}

int start_rows(const image_info* image)
{
    check(image != nullptr && usable_layout(image));
    release_rows();
    filter_bytes_per_pixel = uint32_t(image->bit_depth < 8 ? 1 : image->bit_depth / 8) * uint32_t(image->channels);
    check(filter_bytes_per_pixel <= segment_lead);
    // Each block holds the longest row held whole: a full row (the largest
    // row of any pass) up to a segment, which with its lead fits as well.
    const uint32_t full_row = pass_row_bytes(image, 0, 1);
    const uint32_t held = full_row > segment_bytes ? segment_bytes : full_row;
    block_capacity = held > row_block_bytes ? held : row_block_bytes;
    for (uint8_t*& block : row_blocks) {
        block = static_cast<uint8_t*>(std::malloc(size_t(block_capacity) + segment_lead));
        if (block == nullptr) return status_no_memory;
    }
    row_position = 0;
    pass_number = 0;
    image_row = 0;
    filter_type = 255;
    row_status = status_ok;
    // Pass 0 of an interlaced image is never empty: it starts at column 0, row 0.
    row_byte_count = image->interlace ? pass_row_bytes(image, 0, 8) : full_row;
    block_in_use = 0;
    block_fill = 0;
    begin_pass_rows(image);
    return status_ok;
}

int start_formed_rows(const image_info* image)
{
    check(image != nullptr && row_blocks[0] != nullptr && formed == nullptr);
    if (!pass_file_placed() || is_plain_row_form(placed_form())) return status_ok;
    // The writer forms only rows held whole, of a plain image.
    check(!image->interlace && !segmented && placed_form().png_row_bytes == row_byte_count);
    formed = &placed_form();
    const uint32_t most = formed->out_row_bytes + 1;
    formed_capacity = most > formed_block_least ? most : formed_block_least;
    formed_block = static_cast<uint8_t*>(std::malloc(formed_capacity));
    formed_fill = 0;
    formed_count = 0;
    return formed_block == nullptr ? status_no_memory : status_ok;
}

int finish_rows(const image_info* image)
{
    if (row_blocks[0] == nullptr) return row_status;
    if (!segmented) {
        write_block(image);
    } else if (segment_start > 0 && row_status == status_ok) {
        // Segments of a row the stream left unfinished are out: the pass
        // file goes back to the rows before it.
        if (!cut_pass_file(pass_number, pass_file_bytes)) {
            note_system_failure(pass_name(pass_number));
            row_status = status_write_failure;
        }
    }
    return row_status;
}

int rows_status() { return row_status.load(); }

bool rows_complete(const image_info* image)
{
    // After its last row the image stays at pass 6 with image_row past the
    // height (a plain image counts on in pass 0).
    if (image_row < image->height) return false;
    return !image->interlace || pass_number == 6;
}

void release_rows()
{
    for (uint8_t*& block : row_blocks) {
        std::free(block);
        block = nullptr;
    }
    current_row = previous_row = nullptr;
    std::free(formed_block);
    formed_block = nullptr;
    formed = nullptr;
    block_fill = 0;
    segmented = false;
    segment_start = 0;
}
