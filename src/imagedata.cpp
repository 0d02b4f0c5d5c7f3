// imagedata: the run of IDAT chunks and the image assembly. See imagedata.h
// for the contract.
#include "imagedata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunkio.h"
#include "framing.h"
#include "pipeline.h"
#include "rowform.h"
#include "rows.h"
#include "tempfile.h"

#define check(condition) GORV_CHECK("zchunks", condition)

static int engine_status(int result)
{
    if (result == inflate_ok) return status_ok;
    if (result == inflate_bad_data || result == inflate_bad_block) return status_decompression;
    if (result == inflate_no_memory) return status_no_memory;
    // Anything else is a byte-source failure passed through unchanged.
    check(result < 0 && -result == stream_source_status());
    return -result;
}

// Where the rows go in the output, or 0. Rows of a form that cannot be
// taken back into the image file go there only when no header can follow
// to change the image (a palette after the image data cannot: the one
// before it, which a palette expanded needs, stays).
static uint64_t place_of_rows(const image_info* image)
{
    const uint64_t place = rows_place(image);
    if (place == 0 || row_form_taken_back(placed_form())) return place;
    static const char header[1][5] = {"IHDR"};
    return no_later_chunk_named(header, 1) ? place : 0;
}

int start_image_data(image_info* image)
{
    check(image != nullptr && input_stream != nullptr && chunk_buffer != nullptr);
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
    int status = start_rows(image);
    if (status == status_ok) status = open_image_stream();
    // A plain image's rows go straight to their place in the output where
    // the writer takes them; else to pass file 0.
    const uint64_t place = status == status_ok && !image->interlace ? place_of_rows(image) : 0;
    if (status == status_ok) status = place != 0 ? place_pass_file(place) : create_pass_file(0);
    if (status == status_ok) status = start_formed_rows(image);
    for (int slot = 1; image->interlace && slot < pass_slot_count && status == status_ok; slot++)
        status = create_pass_file(slot);
    if (status == status_ok) status = engine_status(inflate_image_stream(image));
    // A stream that ends before the last row leaves rows to the filler.
    const bool rows_missing = status == status_ok && !rows_complete(image);
    // The rows still held go to their pass files, which a failed
    // conversion leaves as far as they got; then the row blocks are not
    // needed for the assembly.
    const int rows_written = finish_rows(image);
    if (status == status_ok) status = rows_written;
    release_rows();
    if (status == status_ok) {
        status = flush_pass_files();
        close_pass_files();
        if (status == status_ok) status = assemble_image_file(image);
    }
    close_image_stream();
    // Said once the stream's end is known to be sound, after its sum (13);
    // the rows that are missing become filler all the same.
    if (rows_missing && stream_whole()) report_warning(warning_missing_rows);
    // A trailer cut off by the end of the image data is incomplete image data
    // too; the chunk walk cannot go on from a header the source has read.
    if (status == status_ok) status = stream_source_status();
    return status;
}

// Copies every byte of pass file 0 into the image file, as the writers copy
// a work file into their output.
static int copy_pass_file(std::FILE* in, std::FILE* out, const char* out_name)
{
    const int64_t size = work_file_size(in);
    int status = size < 0 ? status_read_failure : copy_work_bytes(in, out, uint64_t(size));
    if (status == status_write_failure) note_system_failure(out_name);
    // The file was sized first: only a read that failed can have come short
    // of its end.
    if (status == status_ok && std::ferror(in)) status = status_read_failure;
    if (status == status_read_failure) note_system_failure(pass_name(0));
    return status;
}

// Bytes that a move of one pixel may read or write past it: a pixel of 3 or
// 6 bytes moves as one of 4 or 8.
constexpr uint32_t pixel_move_slack = 2;

// Builds `columns` pixels of b bytes of an image row, in column order, from
// the passes' packed pixels: the pixel at column c comes from
// from[c % 8] + (c / 8) * advance[c % 8]. Built left to right, a pixel of 3
// or 6 bytes can move as a word of 4 or 8: the byte too many is the next
// pixel's, written next. The last columns move exactly, so nothing is written
// past the row; the sources may be read up to pixel_move_slack bytes past a
// pixel.
template <uint32_t b>
[[gnu::always_inline]] static inline void gather_fixed(uint8_t* row, uint32_t columns, const uint8_t* const from[8],
                                                       const uint32_t advance[8])
{
    constexpr uint32_t move = b == 3 ? 4 : b == 6 ? 8 : b;
    static_assert(move - b <= pixel_move_slack);
    const uint32_t word_groups = columns >= 8 ? (columns - 1) / 8 : 0;
    for (uint32_t g = 0; g < word_groups; g++) {
        uint8_t* to = row + size_t(g) * 8 * b;
        for (uint32_t k = 0; k < 8; k++) std::memcpy(to + k * b, from[k] + size_t(g) * advance[k], move);
    }
    for (uint32_t c = word_groups * 8; c < columns; c++)
        std::memcpy(row + size_t(c) * b, from[c % 8] + size_t(c / 8) * advance[c % 8], b);
}

static void gather_pixels(uint8_t* row, uint32_t columns, const uint8_t* const from[8], const uint32_t advance[8],
                          uint32_t b)
{
    switch (b) {
    case 1: gather_fixed<1>(row, columns, from, advance); break;
    case 2: gather_fixed<2>(row, columns, from, advance); break;
    case 3: gather_fixed<3>(row, columns, from, advance); break;
    case 4: gather_fixed<4>(row, columns, from, advance); break;
    case 6: gather_fixed<6>(row, columns, from, advance); break;
    case 8: gather_fixed<8>(row, columns, from, advance); break;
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

// The next n bytes of the pass: a row in the stage where it holds the whole
// row, else read into spare (a row, or the part of one under a segment). A
// pass file that runs out gives 0xFF bytes, as a read of each row by itself
// would. Once at its end a file is not asked again: a large read would go to
// the system each time.
static const uint8_t* next_pass_bytes(pass_reader* pass, uint32_t n, uint8_t* spare)
{
    const bool ended = std::feof(pass->stream) || std::ferror(pass->stream);
    uint32_t got = 0;
    if (pass->stage == nullptr) {
        if (!ended) got = uint32_t(std::fread(spare, 1, n, pass->stream));
    } else {
        // Staged rows are handed out whole.
        check(n == pass->bytes);
        if (pass->taken == pass->held && !ended) {
            pass->held = uint32_t(std::fread(pass->stage, 1, pass->capacity, pass->stream));
            pass->taken = 0;
        }
        const uint8_t* row = pass->stage + pass->taken;
        got = pass->held - pass->taken < n ? pass->held - pass->taken : n;
        pass->taken += got;
        if (got == n) return row;
        std::memcpy(spare, row, got);
    }
    std::memset(spare + got, 0xFF, n - got);
    return spare;
}

// Image rows leave the merge in blocks of about this many bytes, written
// by the file's descriptor straight from where they were built.
constexpr uint32_t merge_block_bytes = uint32_t(1) << 18;

// Builds each image row from the pass rows that cover it: every pass file is
// still read strictly in order, so whole pass rows can be read at once. A
// pass file that runs out gives 0xFF bytes. Finished rows leave in blocks.
// A row longer than a segment is built and written a segment at a time:
// segments span a multiple of 8 columns, so each begins at a pixel of
// every pass, and each pass gives its next pixels under the segment.
// Merged rows in the output's form leave in writes of at least this many bytes.
constexpr uint32_t formed_block_least = uint32_t(1) << 17;

// Merged image rows into the output in a form of the writer's: each packed
// again below 8 bits (in place), then formed into `formed`, which goes out
// whenever the next row might not fit. False when a write falls short.
struct formed_out {
    const row_form* form;  // the output's form of the rows
    uint8_t* block;        // formed rows not yet written
    uint32_t capacity;     // bytes of block
    uint32_t fill;         // bytes of formed rows in it
    uint64_t rows;         // rows formed so far: where the pad bytes fall
};

static bool write_formed(formed_out* formed, std::FILE* out)
{
    const bool written = formed->fill == 0 || write_work_bytes(out, formed->block, formed->fill);
    formed->fill = 0;
    return written;
}

static bool write_merged_rows(const image_info* image, uint8_t* rows, uint32_t count, uint32_t row_size,
                              formed_out* formed, std::FILE* out)
{
    for (uint32_t k = 0; k < count; k++) {
        uint8_t* row = rows + size_t(k) * row_size;
        if (image->bit_depth < 8) pack_widened_row(row, image->width, image->bit_depth);
        if (formed->capacity - formed->fill < formed->form->out_row_bytes + 1 && !write_formed(formed, out))
            return false;
        formed->fill += uint32_t(form_row(*formed->form, formed->rows++, row, formed->block + formed->fill));
    }
    return write_formed(formed, out);
}

static int merge_pass_files(const image_info* image, std::FILE* out, const char* out_name, const row_form* form)
{
    const uint32_t b = uint32_t(image->channels) * (image->bit_depth == 16 ? 2 : 1);
    // start_image_data has made sure that a full row fits 32 bits.
    const uint32_t row_size = image->width * b;
    const uint32_t run_columns = segment_columns(image->width, b);
    const bool segmented = run_columns < image->width;

    // The filler that the pass files' shortfall would put in the image.
    pass_reader passes[7] = {};
    uint64_t filler = 0;
    for (int p = 0; p < 7; p++) {
        uint32_t pixels = pass_pixels(image, pass_start_column[p], pass_column_step[p]);
        if (pixels == 0 || image->height <= pass_start_row[p]) continue;
        passes[p].stream = pass_stream(p);
        passes[p].bytes = pixels * b;
        uint64_t rows = (image->height - pass_start_row[p] + pass_row_step[p] - 1) / pass_row_step[p];
        uint64_t expected = rows * passes[p].bytes;
        const int64_t size = work_file_size(passes[p].stream);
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
    const uint32_t segment_size = run_columns * b;
    const uint32_t block_rows = segmented || row_size >= merge_block_bytes ? 1 : merge_block_bytes / row_size;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(block_rows) * segment_size));
    // A form other than the plain one is made of rows held whole.
    formed_out formed{};
    if (form != nullptr && !is_plain_row_form(*form)) {
        check(!segmented && form->work_row_bytes == row_size);
        formed.form = form;
        formed.capacity = std::max(form->out_row_bytes + 1, formed_block_least);
        formed.block = static_cast<uint8_t*>(std::malloc(formed.capacity));
        if (formed.block == nullptr) {
            std::free(block);
            return status_no_memory;
        }
    }
    uint8_t* pass_row = static_cast<uint8_t*>(std::malloc(segment_size + pixel_move_slack));
    uint8_t* stages = static_cast<uint8_t*>(std::malloc(7 * stage_size + pixel_move_slack));
    int status = block == nullptr || pass_row == nullptr || stages == nullptr ? status_no_memory : status_ok;
    for (int p = 0; p < 7 && status == status_ok && !segmented; p++) {
        if (passes[p].bytes == 0 || passes[p].bytes > stage_size / 2) continue;
        passes[p].stage = stages + p * stage_size;
        passes[p].capacity = stage_size / passes[p].bytes * passes[p].bytes;
    }

    uint32_t rows_held = 0;
    for (uint32_t r = 0; r < image->height && status == status_ok; r++) {
        for (uint32_t x = 0; x < image->width && status == status_ok; x += run_columns) {
            const uint32_t columns = std::min(run_columns, image->width - x);
            uint8_t* segment = block + size_t(rows_held) * segment_size;
            uint32_t filled = 0;
            bool gathered = false;  // the row is built from several passes
            // Where each of the eight columns of a group takes its pixels.
            const uint8_t* from[8] = {};
            uint32_t advance[8] = {};
            for (int p = 0; p < 7; p++) {
                if (!(passes_of_row[r % 8] >> p & 1)) continue;
                // The pass's pixels from x / step on, at columns in [x, x + columns).
                const uint32_t step = pass_column_step[p], first = x / step;
                const uint32_t end = std::min(passes[p].bytes / b, (x + columns + step - 1 - pass_start_column[p]) / step);
                if (end <= first) continue;
                const uint32_t n = (end - first) * b;
                if (step == 1) {
                    // A pass of every column fills its part of the row as it is
                    // stored: it is read straight into place, or copied once
                    // from the stage.
                    const uint8_t* packed = next_pass_bytes(&passes[p], n, segment);
                    if (packed != segment) std::memcpy(segment, packed, n);
                } else {
                    // Each pass's pixels get their own place in the spare row.
                    const uint8_t* packed = next_pass_bytes(&passes[p], n, pass_row + filled);
                    for (uint32_t k = pass_start_column[p]; k < 8; k += step) {
                        from[k] = packed + (k - pass_start_column[p]) / step * b;
                        advance[k] = 8 / step * b;
                    }
                    gathered = true;
                }
                filled += n;
            }
            check(filled == columns * b);
            if (gathered) gather_pixels(segment, columns, from, advance, b);
            if (segmented || ++rows_held == block_rows || r + 1 == image->height) {
                const size_t size = segmented ? size_t(columns) * b : size_t(rows_held) * row_size;
                const bool written = formed.form != nullptr
                                         ? write_merged_rows(image, block, rows_held, row_size, &formed, out)
                                         : write_work_bytes(out, block, size);
                if (!written) {
                    note_system_failure(out_name);
                    status = status_write_failure;
                }
                rows_held = 0;
            }
        }
    }
    std::free(block);
    std::free(formed.block);
    std::free(pass_row);
    std::free(stages);
    return status;
}

// The merge into the output at the rows' place, which the record then gives
// in place of an image file.
static int merge_into_output(image_info* image, uint64_t place)
{
    int status = status_ok;
    for (int slot = 0; slot < pass_slot_count && status == status_ok; slot++) status = reopen_pass_file(slot);
    if (status != status_ok) return status;
    std::FILE* out = open_placed_rows(place);
    if (out == nullptr) return status_write_failure;
    status = merge_pass_files(image, out, placed_name(), &placed_form());
    uint64_t length = 0;
    const int closed = close_placed_rows(out, place, &length);
    if (status == status_ok) status = closed;
    if (status != status_ok) return status;
    remove_pass_files();
    if (image->data_file != nullptr) {
        remove_work_file(image->data_file);
        std::free(image->data_file);
        image->data_file = nullptr;
    }
    image->rows_offset = place;
    image->rows_length = length;
    return status_ok;
}

int assemble_image_file(image_info* image)
{
    check(chunk_buffer != nullptr && image != nullptr);
    // Rows placed in the output are the image: an image file of an earlier
    // run of image data is of no more use.
    if (pass_file_placed()) {
        if (image->data_file != nullptr) {
            remove_work_file(image->data_file);
            std::free(image->data_file);
            image->data_file = nullptr;
        }
        image->rows_length = placed_rows_length();
        image->rows_offset = placed_rows_offset();
        return status_ok;
    }
    image->rows_offset = 0;
    image->rows_length = 0;
    // The passes of an interlaced image are merged straight into the
    // output where the writer takes the rows as they stand.
    const uint64_t place = image->interlace ? place_of_rows(image) : 0;
    if (place != 0) return merge_into_output(image, place);
    // A second run of image data reuses the name of the first.
    if (image->data_file == nullptr) {
        image->data_file = copy_of(data_file_name);
        if (image->data_file == nullptr) return status_no_memory;
    }
    // The rows of a non-interlaced image already are the image file: the
    // pass file takes its name, which leaves the same file as a copy would.
    // Where the name cannot be taken over, the copy below says why.
    if (!image->interlace && pass_file_becomes(0, image->data_file)) {
        remove_pass_files();
        return status_ok;
    }
    std::FILE* out = create_work_file(image->data_file);
    if (out == nullptr) return status_write_failure;

    int status = status_ok;
    if (!image->interlace) {
        status = reopen_pass_file(0);
        if (status == status_ok) status = copy_pass_file(pass_stream(0), out, image->data_file);
    } else {
        for (int slot = 0; slot < pass_slot_count && status == status_ok; slot++) status = reopen_pass_file(slot);
        if (status == status_ok) status = merge_pass_files(image, out, image->data_file, nullptr);
    }
    // The writers take a short "pngdata.tmp" for missing rows, so a write
    // that fails must not pass unnoticed.
    if (std::fclose(out) != 0 && status == status_ok) {
        note_system_failure(image->data_file);
        status = status_write_failure;
    }
    if (status != status_ok) return status;
    remove_pass_files();
    return status_ok;
}
