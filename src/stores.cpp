// stores: the text store and the extra chunk store. See stores.h for the
// contract.
#include "stores.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunkio.h"
#include "crc32.h"
#include "framing.h"
#include "tempfile.h"

#define check(condition) GORV_CHECK("zchunks", condition)

constexpr uint32_t tag_ztxt = chunk_tag("zTXt");
constexpr uint32_t tag_text = chunk_tag("tEXt");

static const char* const text_keywords[5] = {"Author", "Copyright", "Software", "Source", "Title"};

static char* copy_of(const char* text)
{
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

static bool write_all(std::FILE* out, const void* data, size_t count)
{
    return std::fwrite(data, 1, count, out) == count;
}

int store_extra_chunk(image_info* image)
{
    check(chunk_buffer != nullptr && image != nullptr);
    check(buffer_count >= 0 && uint32_t(buffer_count) <= chunk_buffer_size);
    uint64_t length = uint64_t(uint32_t(buffer_count)) + chunk_remaining;
    check(length <= UINT32_MAX);

    // The first chunk of a run starts the file afresh: one left by an earlier
    // conversion must not stand in front of what the writers take.
    bool first = image->extra_file == nullptr;
    if (first) {
        image->extra_file = copy_of(extra_file_name);
        if (image->extra_file == nullptr) return status_no_memory;
    }
    std::FILE* out = first ? create_work_file(image->extra_file) : append_work_file(image->extra_file);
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
    if (!written) note_system_failure(image->extra_file);
    // Closing flushes the buffered bytes, so its failure is a short write too.
    if (std::fclose(out) != 0) {
        note_system_failure(image->extra_file);
        written = false;
    }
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
    if (!stream_whole()) report_warning(warning_adler);
    // Data after the end of the stream are passed over.
    status = pass_over_chunk_rest();
    if (status != status_ok) return status;
    status = reopen_pass_file(0);
    if (status != status_ok) return status;

    uint32_t length = inflated_bytes();
    char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
    if (copy == nullptr) return status_no_memory;
    if (std::fread(copy, 1, length, pass_stream(0)) != length) {
        if (std::ferror(pass_stream(0))) note_system_failure(pass_name(0));
        std::free(copy);
        return status_read_failure;
    }
    copy[length] = '\0';
    *text = copy;
    return status_ok;
}

int store_text_chunk(image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
    check(chunk_type == tag_text || chunk_type == tag_ztxt);
    uint32_t piece = read_chunk_data(chunk_remaining);
    int slot = match_keyword(chunk_buffer, piece);
    int status;
    if (slot < 0) {
        status = store_extra_chunk(image);
    } else {
        uint32_t start = uint32_t(std::strlen(text_keywords[slot])) + 1;
        char* text = nullptr;
        status = chunk_type == tag_text ? read_plain_text(piece, start, &text)
                                        : read_compressed_text(piece, start, &text);
        if (status == status_ok) {
            // The last chunk with a keyword wins; nothing else holds the old string.
            std::free(image->text[slot]);
            image->text[slot] = text;
        }
    }
    close_pass_files();
    return status;
}
