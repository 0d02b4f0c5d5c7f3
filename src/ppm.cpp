// ppm: the PPM writer. See ppm.h for the contract.
#include "ppm.h"

#include <cinttypes>
#include <cstring>

#include "platform.h"
#include "rows.h"
#include "tempfile.h"

#define check(condition) GORV_CHECK("ppm", condition)

// Pixels in transit from the work file to the output; a whole number of
// pixels of up to 8 bytes (16-bit red, green, blue, alpha) fits.
static uint8_t pixel_block[1 << 16];

// The work files of the texts, the profile and the blocks: a PPM has no place for them,
// but they go when the others do.
static void remove_metadata_files(const image_info* image)
{
    for (const char* name : image->text_file)
        if (name != nullptr) remove_work_file(name);
    if (image->profile_file != nullptr) remove_work_file(image->profile_file);
    for (const char* name : image->block_file)
        if (name != nullptr) remove_work_file(name);
}

// The two lines that explain a refusal, on standard output.
static int refuse(std::FILE* data, image_info* image, const char* kind)
{
    report_refusal(kind);
    if (data != nullptr) close_work_file(data);
    remove_work_files(image);
    remove_metadata_files(image);
    return status_bad_format;
}

// The header, whose length is where the raster starts.
static int header_of(const image_info* image, char* into, size_t room)
{
    return std::snprintf(into, room, "P6\n%" PRIu32 " %" PRIu32 "\n%d\n", image->width, image->height,
                         image->bit_depth == 16 ? 65535 : 255);
}

uint64_t ppm_rows_offset(const image_info* image, row_form* rows)
{
    check(image != nullptr && rows != nullptr);
    *rows = plain_row_form();
    // Rows without alpha are the raster as they stand; rows held whole with
    // alpha leave it behind.
    const bool alpha = image->channels == 4 && rows_held_whole(image);
    if (image->is_palette || !image->is_color || (image->channels != 3 && !alpha) ||
        (image->bit_depth != 8 && image->bit_depth != 16)) {
        rows->kind = form_none;
        return 0;
    }
    if (alpha) {
        const uint32_t sample = image->bit_depth == 16 ? 2 : 1;
        rows->kind = form_no_alpha;
        rows->bit_depth = image->bit_depth;
        rows->pixels = image->width;
        rows->png_row_bytes = image->width * 4 * sample;
        rows->work_row_bytes = rows->png_row_bytes;
        rows->out_row_bytes = image->width * 3 * sample;
    }
    char header[64];
    const int length = header_of(image, header, sizeof header);
    return length > 0 && size_t(length) < sizeof header ? uint64_t(length) : 0;
}

// The rows already stand after the header's place: the header goes before
// them and the rows the image data lacked after them, as 0xFF bytes.
static int write_placed(std::FILE* output, image_info* image)
{
    const uint64_t expected = uint64_t(image->width) * image->height * 3 * (image->bit_depth == 16 ? 2 : 1);
    // The filler is measured in the image file's pixels, alpha and all, as
    // a short image file measures it; the rows stand whole.
    const uint64_t missing = expected > image->rows_length ? expected - image->rows_length : 0;
    if ((image->channels == 4 ? missing / 3 * 4 : missing) > filler_limit) return status_incomplete_idat;
    // Rows of a larger image an earlier header declared are cut off.
    const uint64_t rows = image->rows_length < expected ? image->rows_length : expected;
    char header[64];
    const int length = header_of(image, header, sizeof header);
    check(length > 0 && uint64_t(length) == image->rows_offset);
    if (std::fwrite(header, 1, size_t(length), output) != size_t(length) || std::fflush(output) != 0 ||
        !cut_file(descriptor_of(output), image->rows_offset + rows) ||
        !seek_stream(output, int64_t(image->rows_offset + rows), SEEK_SET))
        return status_write_failure;
    std::memset(pixel_block, 0xFF, sizeof pixel_block);
    for (uint64_t left = expected - rows; left > 0;) {
        const size_t n = left < sizeof pixel_block ? size_t(left) : sizeof pixel_block;
        if (std::fwrite(pixel_block, 1, n, output) != n) return status_write_failure;
        left -= n;
    }
    remove_work_files(image);
    remove_metadata_files(image);
    if (std::fflush(output) != 0 || std::ferror(output)) return status_write_failure;
    return status_ok;
}

int ppm_write(std::FILE* output, image_info* image)
{
    check(output != nullptr && image != nullptr && (image->data_file != nullptr || image->rows_offset != 0));
    if (image->rows_offset != 0) {
        // Placed only where the image is one to write.
        check(image->is_color && !image->is_palette);
        return write_placed(output, image);
    }
    std::FILE* data;
    int status = open_work_file(image->data_file, &data);
    if (status != status_ok) return status;

    if (image->is_palette) return refuse(data, image, "PALETTE");
    if (!image->is_color) return refuse(data, image, "GRAY");

    // A colour image that is not a palette is red, green, blue and maybe
    // alpha, at 8 or 16 bits (the reader refuses colour below 8 bits).
    check(image->channels == 3 || image->channels == 4);
    check(image->bit_depth == 8 || image->bit_depth == 16);
    const uint32_t sample_bytes = image->bit_depth == 16 ? 2 : 1;
    const uint32_t in_pixel = uint32_t(image->channels) * sample_bytes;
    const uint32_t out_pixel = 3 * sample_bytes;
    status = check_filler(data, uint64_t(image->width) * image->height * in_pixel);
    if (status != status_ok) {
        close_work_file(data);
        return status;
    }

    std::fprintf(output, "P6\n%" PRIu32 " %" PRIu32 "\n%d\n", image->width, image->height,
                 image->bit_depth == 16 ? 65535 : 255);

    // Exactly height rows: rows the work file holds beyond them are left
    // unread, and rows it lacks come out as 0xFF bytes, so the raster always
    // matches the header. Rows follow each other without gaps on both
    // sides, so the pixels can move in blocks that ignore row boundaries.
    const uint64_t block_pixels = sizeof pixel_block / in_pixel;
    uint64_t pixels_left = uint64_t(image->width) * image->height;
    // Without alpha, the raster is the work file's bytes as they stand,
    // which the system copies from file to file where it can.
    int copied = status_ok;
    if (in_pixel == out_pixel) {
        copied = copy_work_bytes(data, output, pixels_left * in_pixel);
        pixels_left = 0;
    }
    while (pixels_left != 0) {
        const uint64_t pixels = pixels_left < block_pixels ? pixels_left : block_pixels;
        const size_t wanted = size_t(pixels * in_pixel);
        read_work_bytes(data, pixel_block, wanted);
        if (in_pixel != out_pixel) {
            // Drop the alpha sample; pixel p moves down to p x out_pixel,
            // never past bytes still to be read.
            uint8_t* to = pixel_block;
            const uint8_t* from = pixel_block;
            for (uint64_t p = 0; p < pixels; p++, to += out_pixel, from += in_pixel)
                for (uint32_t b = 0; b < out_pixel; b++) to[b] = from[b];
        }
        std::fwrite(pixel_block, 1, size_t(pixels * out_pixel), output);
        pixels_left -= pixels;
    }

    const int closed = close_work_file(data);
    // A work file that could not be read stays for the user to see.
    if (closed != status_ok) return closed;
    remove_work_files(image);
    remove_metadata_files(image);
    // The bytes still sit in the stream's buffer; a flush that fails here
    // would otherwise leave a truncated file behind a success.
    if (copied != status_ok) return copied;
    if (std::fflush(output) != 0 || std::ferror(output)) return status_write_failure;
    return status_ok;
}
