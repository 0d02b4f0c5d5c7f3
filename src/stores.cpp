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

constexpr uint32_t tag_text = chunk_tag("tEXt");
constexpr uint32_t tag_ztxt = chunk_tag("zTXt");
constexpr uint32_t tag_itxt = chunk_tag("iTXt");
constexpr uint32_t tag_iccp = chunk_tag("iCCP");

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

// Where the reading of a chunk's data stands: the fields before a text or a
// profile are read through it, one piece of the chunk buffer at a time.
struct data_cursor {
    uint32_t piece;  // bytes of the chunk buffer read from the chunk
    uint32_t at;     // the next of them not yet taken, at most piece
};

// The next piece of the chunk into the chunk buffer: 0, 5 when the chunk has
// no more data, 3 when the file ends first.
static int next_piece(data_cursor* cursor)
{
    if (chunk_remaining == 0) return status_bad_format;
    cursor->piece = read_chunk_data(chunk_remaining);
    cursor->at = 0;
    return cursor->piece == 0 ? status_read_failure : status_ok;
}

// The next data byte, or the negated status of next_piece.
static int next_data_byte(data_cursor* cursor)
{
    if (cursor->at == cursor->piece) {
        const int status = next_piece(cursor);
        if (status != status_ok) return -status;
    }
    return chunk_buffer[cursor->at++];
}

// Moves the cursor past the next zero byte: 0, or the status of next_piece
// when there is none.
static int skip_past_zero(data_cursor* cursor)
{
    for (;;) {
        const uint8_t* from = chunk_buffer + cursor->at;
        const void* zero = std::memchr(from, 0, cursor->piece - cursor->at);
        if (zero != nullptr) {
            cursor->at += uint32_t(static_cast<const uint8_t*>(zero) - from) + 1;
            return status_ok;
        }
        const int status = next_piece(cursor);
        if (status != status_ok) return status;
    }
}

// The compression method byte, which must be 0 (zlib's deflate): 0, or 5,
// or 3 when the file ends first.
static int read_compression_method(data_cursor* cursor)
{
    const int method = next_data_byte(cursor);
    if (method < 0) return -method;
    return method == 0 ? status_ok : status_bad_format;
}

// An uncompressed text, from the cursor to the end of the chunk: the bytes
// before its first zero byte go to out, the work file of that name, and the
// rest of the chunk is read under its CRC all the same. 0, 3 or 4.
static int copy_plain_text(data_cursor cursor, std::FILE* out, const char* name, uint64_t* length)
{
    uint64_t kept = 0;
    for (;;) {
        const uint8_t* from = chunk_buffer + cursor.at;
        const void* zero = std::memchr(from, 0, cursor.piece - cursor.at);
        const uint32_t n = zero != nullptr ? uint32_t(static_cast<const uint8_t*>(zero) - from)
                                           : cursor.piece - cursor.at;
        if (n > 0 && std::fwrite(from, 1, n, out) != n) {
            note_system_failure(name);
            return status_write_failure;
        }
        kept += n;
        if (zero != nullptr || chunk_remaining == 0) break;
        if (next_piece(&cursor) != status_ok) return status_read_failure;
    }
    *length = kept;
    return pass_over_chunk_rest();
}

// A zlib stream from the cursor on, inflated into out, the work file of
// that name (with up_to_zero, only the bytes before its first zero byte);
// data after the end of the stream are read under the CRC and passed over.
// A stream that breaks off keeps what came out before the fault, and
// warning 13 says that it was not checked whole; *whole tells the caller.
// 0, or 2, 3, 4, 5 or 9.
static int inflate_to_file(data_cursor cursor, std::FILE* out, const char* name, bool up_to_zero, uint64_t* length,
                           bool* whole)
{
    buffer_cursor = chunk_buffer + cursor.at;
    buffer_count = int32_t(cursor.piece - cursor.at);
    zstream_to_file(out, name, up_to_zero);
    int status = zstream_begin();
    if (status == status_ok) (void)inflate_whole_stream();
    zstream_end();
    if (status != status_ok) return status;
    // A file that cannot be written is not a fault of the stream.
    if (stream_source_status() == status_write_failure) return status_write_failure;
    *whole = stream_whole();
    if (!*whole) report_warning(warning_adler);
    *length = kept_bytes();
    return pass_over_chunk_rest();
}

// Closes out, the work file of that name. Closing flushes the buffered
// bytes, so its failure is a short write too, as is any write that failed
// before (which was noted when it failed).
static int close_written(std::FILE* out, const char* name, int status)
{
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0) {
        note_system_failure(name);
        return status == status_ok ? status_write_failure : status;
    }
    if (failed && status == status_ok) return status_write_failure;
    return status;
}

// The record names a kept work file by a copy of its name: 0, or 2.
static int name_in_record(char** field, const char* name)
{
    if (*field == nullptr) *field = copy_of(name);
    return *field == nullptr ? status_no_memory : status_ok;
}

int store_text_chunk(image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
    check(chunk_type == tag_text || chunk_type == tag_ztxt || chunk_type == tag_itxt);
    data_cursor cursor{read_chunk_data(chunk_remaining), 0};
    const int slot = match_keyword(chunk_buffer, cursor.piece);
    if (slot < 0) return store_extra_chunk(image);
    cursor.at = uint32_t(std::strlen(text_keywords[slot])) + 1;

    int status = status_ok;
    bool compressed = chunk_type == tag_ztxt;
    if (compressed) status = read_compression_method(&cursor);
    if (chunk_type == tag_itxt) {
        // A compression flag of 0 or 1 and the method, then the language tag
        // and the translated keyword, each ended by a zero byte; neither of
        // them is kept.
        const int flag = next_data_byte(&cursor);
        if (flag < 0) return -flag;
        compressed = flag == 1;
        status = read_compression_method(&cursor);
        if (status == status_ok && flag > 1) status = status_bad_format;
        if (status == status_ok) status = skip_past_zero(&cursor);
        if (status == status_ok) status = skip_past_zero(&cursor);
    }
    if (status != status_ok) return status;

    // The last chunk with a keyword wins: its text replaces the file's. The
    // file holds the text's TIFF value: the text and a terminator.
    const char* name = text_file_names[slot];
    std::FILE* out = create_work_file(name);
    if (out == nullptr) return status_write_failure;
    uint64_t length = 0;
    bool whole = false;
    status = compressed ? inflate_to_file(cursor, out, name, true, &length, &whole)
                        : copy_plain_text(cursor, out, name, &length);
    if (status == status_ok && std::fputc(0, out) == EOF) {
        note_system_failure(name);
        status = status_write_failure;
    }
    status = close_written(out, name, status);
    if (status == status_ok) status = name_in_record(&image->text_file[slot], name);
    if (status == status_ok) image->text_length[slot] = length + 1;
    return status;
}

int store_profile_chunk(image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
    check(chunk_type == tag_iccp);
    // Only the first profile is read: a profile dropped below must never
    // take the file of one that the record names.
    check(image->profile_file == nullptr);
    // The profile's name, ended by a zero byte, and the compression method.
    data_cursor cursor{read_chunk_data(chunk_remaining), 0};
    int status = skip_past_zero(&cursor);
    if (status == status_ok) status = read_compression_method(&cursor);
    if (status != status_ok) return status;

    std::FILE* out = create_work_file(profile_file_name);
    if (out == nullptr) return status_write_failure;
    uint64_t length = 0;
    bool whole = false;
    status = close_written(out, profile_file_name, inflate_to_file(cursor, out, profile_file_name, false, &length, &whole));
    if (status != status_ok) return status;
    // Unlike a text, a profile cut short is of no use to a reader (warning
    // 13 has said that it broke off), and an empty one is none at all.
    if (!whole || length == 0) {
        if (whole) report_warning(warning_recoverable);
        remove_work_file(profile_file_name);
        return status_ok;
    }
    status = name_in_record(&image->profile_file, profile_file_name);
    if (status == status_ok) image->profile_length = length;
    return status;
}
