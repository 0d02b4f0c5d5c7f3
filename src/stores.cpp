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

// Whether the metadata blocks are read (the TIFF writer carries them) or
// their chunks travel on as any other chunk.
static bool blocks_kept = true;

static bool write_all(std::FILE* out, const void* data, size_t count)
{
    return std::fwrite(data, 1, count, out) == count;
}

int store_extra_chunk(image_info* image)
{
    check(chunk_buffer != nullptr && image != nullptr);
    check(chunk_piece <= chunk_buffer_size);
    uint64_t length = uint64_t(chunk_piece) + chunk_remaining;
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
    if (written && chunk_piece > 0) {
        crc = crc32_accumulate(crc, chunk_buffer, chunk_piece);
        written = write_all(out, chunk_buffer, chunk_piece);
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

// The sink of a stream inside a chunk: its bytes, or those before its first
// zero byte, go to the work file the store opened, one stream at a time.
static std::FILE* sink_file;  // the store's work file
static const char* sink_name; // its name, for the error line
static bool sink_up_to_zero;  // only the bytes before the stream's first zero byte go out
static bool sink_zero_seen;   // that zero byte has come: nothing more goes out
static bool sink_failed;      // a write to sink_file fell short
static uint64_t sink_kept;    // bytes written to sink_file

static void write_window(inflate_port* port, uint32_t count)
{
    zstream_sum(port->window, count);
    if (sink_zero_seen || sink_failed) return;
    uint32_t wanted = count;
    if (sink_up_to_zero) {
        const void* zero = std::memchr(port->window, 0, count);
        if (zero != nullptr) {
            wanted = uint32_t(static_cast<const uint8_t*>(zero) - port->window);
            sink_zero_seen = true;
        }
    }
    if (wanted == 0) return;
    // The sink fails at once: a short stream may have all its input in hand
    // already and never ask the byte take again.
    if (std::fwrite(port->window, 1, wanted, sink_file) != wanted) {
        note_system_failure(sink_name);
        sink_failed = true;
    }
    sink_kept += wanted;
}

static int write_status(const inflate_port*) { return sink_failed ? status_write_failure : status_ok; }

// A zlib stream from the cursor on, inflated into out, the work file of
// that name (with up_to_zero, only the bytes before its first zero byte);
// data after the end of the stream are read under the CRC and passed over.
// A stream that breaks off keeps what came out before the fault, and
// warning 13 says that it was not checked whole; *whole tells the caller.
// 0, or 2, 3, 4, 5 or 9.
static int inflate_to_file(data_cursor cursor, std::FILE* out, const char* name, bool up_to_zero, uint64_t* length,
                           bool* whole)
{
    sink_file = out;
    sink_name = name;
    sink_up_to_zero = up_to_zero;
    sink_zero_seen = sink_failed = false;
    sink_kept = 0;
    inflate_port port{};
    port.sink = write_window;
    port.sink_status = write_status;
    int status = zstream_begin(&port, chunk_buffer + cursor.at, cursor.piece - cursor.at, reach_chunk);
    if (status == status_ok) (void)zstream_inflate(&port);
    zstream_end(&port);
    if (status != status_ok) return status;
    // A file that cannot be written is not a fault of the stream.
    if (sink_failed) return status_write_failure;
    *whole = stream_whole();
    if (!*whole) report_warning(warning_adler);
    *length = sink_kept;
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

static int store_block_text(image_info* image, int keyword, data_cursor cursor);
static int match_block_keyword(const uint8_t* data, uint32_t count);

int store_text_chunk(image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
    check(chunk_type == tag_text || chunk_type == tag_ztxt || chunk_type == tag_itxt);
    data_cursor cursor{read_chunk_data(chunk_remaining), 0};
    const int slot = match_keyword(chunk_buffer, cursor.piece);
    if (slot < 0) {
        const int keyword = blocks_kept ? match_block_keyword(chunk_buffer, cursor.piece) : -1;
        return keyword < 0 ? store_extra_chunk(image) : store_block_text(image, keyword, cursor);
    }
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

static int keep_block(image_info* image, int slot, const char* name, uint64_t length, bool from_chunk);

int store_profile_chunk(image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
    check(chunk_type == tag_iccp);
    // Only the first profile is read: a profile dropped below must never
    // take the file of one that the record names, but for a raw profile
    // text's, which it replaces.
    check(image->profile_file == nullptr || image->profile_from_text != 0);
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
        // A raw profile text's profile was in the same file.
        return keep_block(image, -1, profile_file_name, 0, true);
    }
    status = name_in_record(&image->profile_file, profile_file_name);
    if (status == status_ok) image->profile_length = length;
    image->profile_from_text = 0;
    return status;
}

// ---------------------------------------------------------------------------
// Metadata blocks

void keep_metadata_blocks(bool keep) { blocks_kept = keep; }

// The text keywords of the metadata blocks: the XMP packet of an iTXt
// chunk, and the raw profiles that one common toolchain writes as hex in
// text chunks of any kind.
enum : int { xmp_packet, raw_exif, raw_iptc, raw_xmp, raw_icc, raw_icm, block_keyword_count };
static const char* const block_keywords[block_keyword_count] = {
    "XML:com.adobe.xmp",     "Raw profile type exif", "Raw profile type iptc",
    "Raw profile type xmp",  "Raw profile type icc",  "Raw profile type icm"};
// The record's block slot of each keyword; -1 for the ICC profile's.
static const int block_slots[block_keyword_count] = {block_xmp, block_exif, block_iptc, block_xmp, -1, -1};

// The keyword, followed by a zero byte, that opens data; -1 for none. The
// XMP packet counts only in an iTXt chunk.
static int match_block_keyword(const uint8_t* data, uint32_t count)
{
    for (int keyword = 0; keyword < block_keyword_count; keyword++) {
        const size_t k = std::strlen(block_keywords[keyword]);
        if (count > k && std::memcmp(data, block_keywords[keyword], k) == 0 && data[k] == 0)
            return keyword == xmp_packet && chunk_type != tag_itxt ? -1 : keyword;
    }
    return -1;
}

// The block's file and length, or none: a block that cannot be used leaves
// no file behind, since the writer deletes only the files the record names.
static int keep_block(image_info* image, int slot, const char* name, uint64_t length, bool from_chunk)
{
    if (length == 0) {
        remove_work_file(name);
        if (slot < 0) {
            std::free(image->profile_file);
            image->profile_file = nullptr;
            image->profile_length = 0;
            image->profile_from_text = 0;
        } else {
            std::free(image->block_file[slot]);
            image->block_file[slot] = nullptr;
            image->block_length[slot] = 0;
            image->block_from_chunk[slot] = 0;
        }
        return status_ok;
    }
    if (slot < 0) {
        const int status = name_in_record(&image->profile_file, name);
        if (status != status_ok) return status;
        image->profile_length = length;
        image->profile_from_text = 1;
        return status_ok;
    }
    const int status = name_in_record(&image->block_file[slot], name);
    if (status != status_ok) return status;
    image->block_length[slot] = length;
    image->block_from_chunk[slot] = from_chunk ? 1 : 0;
    return status_ok;
}

// A raw profile declaring more bytes than this is not one: no TIFF value
// is longer, and the length's digits stop being read before they overflow.
constexpr uint64_t raw_profile_max_bytes = uint64_t(1) << 32;

static bool is_space(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

static int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A raw profile's text, in the hex file: a line with the profile's name,
// its length in bytes as a decimal number, then that many bytes as pairs of
// hex digits, broken into lines. The bytes go to the work file of that
// name; *length is 0 when the text is not of that form (the file is then
// of no use). 0, 3 or 4.
static int decode_raw_profile(const char* name, uint64_t* length)
{
    *length = 0;
    std::FILE* in;
    int status = open_work_file(hex_file_name, &in);
    if (status != status_ok) return status;
    std::FILE* out = create_work_file(name);
    if (out == nullptr) {
        close_work_file(in);
        return status_write_failure;
    }
    int c = std::getc(in);
    while (is_space(c)) c = std::getc(in);
    while (c != EOF && !is_space(c)) c = std::getc(in);  // the name
    while (is_space(c)) c = std::getc(in);
    uint64_t declared = 0;
    bool sound = c != EOF && hex_value(c) >= 0 && hex_value(c) <= 9;
    for (; sound && c != EOF && !is_space(c); c = std::getc(in)) {
        const int digit = hex_value(c);
        // No block a file can hold is longer: more digits are not a length.
        if (digit < 0 || digit > 9 || declared > raw_profile_max_bytes / 10) sound = false;
        declared = declared * 10 + uint64_t(digit);
    }
    uint64_t made = 0;
    while (sound && made < declared) {
        const int high = hex_value(c = std::getc(in));
        if (is_space(c)) continue;
        const int low = hex_value(std::getc(in));
        if (high < 0 || low < 0) {
            sound = false;
            break;
        }
        if (std::putc(high << 4 | low, out) == EOF) break;
        made++;
    }
    if (close_work_file(in) != status_ok) {
        // The text was not read whole: what was made of it means nothing.
        std::fclose(out);
        return status_read_failure;
    }
    remove_work_file(hex_file_name);
    if (!sound) report_warning(warning_unknown_value);
    if (std::ferror(out) != 0) note_system_failure(name);
    status = close_written(out, name, status_ok);
    if (status == status_ok && sound && made == declared) *length = declared;
    return status;
}

// A text chunk with one of the block keywords, the cursor past the
// keyword's zero byte. A block that cannot be read (a field missing, an
// unknown compression, a stream that is not zlib's or breaks off, a raw
// profile that is not hex) is warned about and left out: it never ends the
// conversion. A raw profile gives way to the block of a chunk of its own
// (an iCCP profile, an iTXt XMP packet, an eXIf chunk), wherever that
// stands in the file; of several of one kind, the last one counts.
static int store_block_text(image_info* image, int keyword, data_cursor cursor)
{
    const int slot = block_slots[keyword];
    const bool raw = keyword != xmp_packet;
    const bool superseded = slot < 0 ? image->profile_file != nullptr && image->profile_from_text == 0
                                     : raw && image->block_from_chunk[slot] != 0;
    cursor.at = uint32_t(std::strlen(block_keywords[keyword])) + 1;
    if (superseded) return pass_over_chunk_rest();

    int status = status_ok;
    bool compressed = chunk_type == tag_ztxt;
    if (compressed) status = read_compression_method(&cursor);
    if (chunk_type == tag_itxt) {
        const int flag = next_data_byte(&cursor);
        if (flag < 0) return -flag;
        compressed = flag == 1;
        status = read_compression_method(&cursor);
        if (status == status_ok && flag > 1) status = status_bad_format;
        if (status == status_ok) status = skip_past_zero(&cursor);
        if (status == status_ok) status = skip_past_zero(&cursor);
    }
    if (status == status_bad_format) {
        report_warning(warning_unknown_value);
        return pass_over_chunk_rest();
    }
    if (status != status_ok) return status;

    // A raw profile's hex goes to the hex file first, the XMP packet
    // straight to its own.
    const char* name = slot < 0 ? profile_file_name : block_file_names[slot];
    const char* text_name = raw ? hex_file_name : name;
    std::FILE* out = create_work_file(text_name);
    if (out == nullptr) return status_write_failure;
    uint64_t length = 0;
    bool whole = true;
    status = compressed ? inflate_to_file(cursor, out, text_name, true, &length, &whole)
                        : copy_plain_text(cursor, out, text_name, &length);
    status = close_written(out, text_name, status);
    // A stream that is not zlib's, or that the chunk ends before its header.
    if (status == status_bad_zlib_header || status == status_bad_format) {
        report_warning(warning_unknown_value);
        whole = false;
        status = pass_over_chunk_rest();
    }
    if (status != status_ok) return status;
    if (!whole) {
        // Warned about as it broke off: a block cut short is of no use.
        remove_work_file(text_name);
        length = 0;
    } else if (raw) {
        status = decode_raw_profile(name, &length);
        if (status != status_ok) return status;
    }
    return keep_block(image, slot, name, length, !raw);
}

int store_exif_chunk(image_info* image)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && image != nullptr);
    if (!blocks_kept) return store_extra_chunk(image);
    if (image->block_from_chunk[block_exif] != 0) {
        report_warning(warning_recoverable);
        return pass_over_chunk_rest();
    }
    const char* name = block_file_names[block_exif];
    std::FILE* out = create_work_file(name);
    if (out == nullptr) return status_write_failure;
    const uint64_t length = chunk_remaining;
    int status = status_ok;
    while (status == status_ok && chunk_remaining > 0) {
        const uint32_t got = read_chunk_data(chunk_remaining);
        if (got == 0) status = status_read_failure;
        else if (!write_all(out, chunk_buffer, got)) {
            note_system_failure(name);
            status = status_write_failure;
        }
    }
    status = close_written(out, name, status);
    if (status != status_ok) return status;
    // An empty chunk still counts as the file's Exif block: the writer
    // warns that it is no TIFF structure.
    const int kept = name_in_record(&image->block_file[block_exif], name);
    image->block_length[block_exif] = length;
    image->block_from_chunk[block_exif] = 1;
    return kept;
}
