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
    // 13 has said that it broke off), and an empty one is none at all. A
    // raw profile text's profile, in a file of its own, stays.
    if (!whole || length == 0) {
        if (whole) report_warning(warning_recoverable);
        remove_work_file(profile_file_name);
        return status_ok;
    }
    return keep_block(image, -1, profile_file_name, length, true);
}

// ---------------------------------------------------------------------------
// Metadata blocks

void keep_metadata_blocks(bool keep) { blocks_kept = keep; }

// The text keywords of the metadata blocks: the XMP packet of an iTXt
// chunk, and the raw profiles that one common toolchain writes as hex in
// text chunks of any kind.
// The "APP1" profile is the older name of a JPEG segment's: an Exif block
// or an XMP packet, told apart by the marker its bytes begin with.
enum : int { xmp_packet, raw_exif, raw_iptc, raw_xmp, raw_icc, raw_icm, raw_app1, block_keyword_count };
static const char* const block_keywords[block_keyword_count] = {
    "XML:com.adobe.xmp",     "Raw profile type exif", "Raw profile type iptc", "Raw profile type xmp",
    "Raw profile type icc",  "Raw profile type icm",  "Raw profile type APP1"};
// The record's block slot of each keyword; -1 for the ICC profile's, and
// -2 for the APP1 profile's, which its bytes decide.
constexpr int slot_of_its_bytes = -2;
static const int block_slots[block_keyword_count] = {block_xmp, block_exif, block_iptc, block_xmp,
                                                     -1,        -1,         slot_of_its_bytes};

// The keyword, followed by a zero byte, that opens data; -1 for none.
static int match_block_keyword(const uint8_t* data, uint32_t count)
{
    for (int keyword = 0; keyword < block_keyword_count; keyword++) {
        const size_t k = std::strlen(block_keywords[keyword]);
        if (count > k && std::memcmp(data, block_keywords[keyword], k) == 0 && data[k] == 0) return keyword;
    }
    return -1;
}

// Whether the block of the slot (-1: the ICC profile) came from a chunk of
// its own, which no raw profile text replaces.
static bool held_from_chunk(const image_info* image, int slot)
{
    return slot < 0 ? image->profile_file != nullptr && image->profile_from_text == 0
                    : image->block_from_chunk[slot] != 0;
}

// The block's file and length, or none: a block that cannot be used leaves
// no file behind, since the writer deletes only the files the record names.
// A profile kept in the other profile file replaces the one the record
// named, whose file goes.
static int keep_block(image_info* image, int slot, const char* name, uint64_t length, bool from_chunk)
{
    char** field = slot < 0 ? &image->profile_file : &image->block_file[slot];
    // The name may be the record's own, which goes with the file it names.
    const bool own_name = *field == name;
    if (*field != nullptr && (length == 0 || std::strcmp(*field, name) != 0)) {
        remove_work_file(*field);
        std::free(*field);
        *field = nullptr;
    }
    if (length == 0) {
        if (!own_name) remove_work_file(name);
    } else {
        const int status = name_in_record(field, name);
        if (status != status_ok) return status;
    }
    if (slot < 0) {
        image->profile_length = length;
        image->profile_from_text = length != 0 && !from_chunk ? 1 : 0;
        return status_ok;
    }
    image->block_length[slot] = length;
    image->block_from_chunk[slot] = length != 0 && from_chunk ? 1 : 0;
    if (slot == block_iptc) image->iptc_offset = image->photoshop_length = 0;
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

// The next byte of a raw profile's hex digits, past white space: 0 to 255,
// or -1 where two hex digits do not follow.
static int next_hex_byte(std::FILE* in)
{
    int c = std::getc(in);
    while (is_space(c)) c = std::getc(in);
    const int high = hex_value(c);
    const int low = hex_value(std::getc(in));
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

// The markers a JPEG segment's bytes begin with: an Exif block's, which its
// reader passes over itself, and an XMP packet's (with its zero byte),
// which is no part of the packet.
static const uint8_t exif_marker[6] = {'E', 'x', 'i', 'f', 0, 0};
static const char xmp_marker[] = "http://ns.adobe.com/xap/1.0/";
constexpr uint32_t xmp_marker_bytes = sizeof xmp_marker;
// Bytes of an APP1 profile held before its kind is known.
constexpr uint32_t app1_head_bytes = xmp_marker_bytes;
static_assert(app1_head_bytes >= sizeof exif_marker, "the head shows either marker");

// What a raw profile's text was decoded to.
struct raw_profile {
    int slot;          // the record's slot of the block, -1 for the ICC profile
    const char* name;  // the work file holding its bytes, or null when none was made
    uint64_t length;   // bytes of the block in it; 0 when the text is no raw profile or is cut short
    bool travels;      // an APP1 profile of neither kind: its text travels as any other
};

// A raw profile's text, in the hex file: a line with the profile's name,
// its length in bytes as a decimal number, then that many bytes as pairs of
// hex digits, broken into lines. The bytes go to the work file of the
// keyword's block (an APP1 profile's to the Exif block's or, past its
// marker, the XMP packet's, as its first bytes say; one whose block came
// from a chunk of its own is dropped); a text that is not of that form is
// warned about (23) and gives no bytes. An APP1 text of neither kind leaves
// the hex file to the caller, without a warning. 0, 3 or 4.
static int decode_raw_profile(const image_info* image, int keyword, raw_profile* made)
{
    *made = raw_profile{block_slots[keyword], nullptr, 0, false};
    std::FILE* in;
    int status = open_work_file(hex_file_name, &in);
    if (status != status_ok) return status;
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
    uint8_t head[app1_head_bytes];
    uint32_t held = 0;
    while (sound && held < app1_head_bytes && held < declared) {
        const int byte = next_hex_byte(in);
        if (byte < 0) sound = false;
        else head[held++] = uint8_t(byte);
    }
    uint32_t marker = 0;
    if (made->slot == slot_of_its_bytes) {
        if (sound && held >= sizeof exif_marker && std::memcmp(head, exif_marker, sizeof exif_marker) == 0) {
            made->slot = block_exif;
        } else if (sound && held == xmp_marker_bytes && std::memcmp(head, xmp_marker, xmp_marker_bytes) == 0) {
            made->slot = block_xmp;
            marker = xmp_marker_bytes;
        } else {
            made->travels = true;
            return close_work_file(in);
        }
        if (held_from_chunk(image, made->slot)) {
            status = close_work_file(in);
            remove_work_file(hex_file_name);
            return status;
        }
    }
    const char* name = made->slot < 0 ? raw_profile_file_name : block_file_names[made->slot];
    std::FILE* out = create_work_file(name);
    if (out == nullptr) {
        close_work_file(in);
        return status_write_failure;
    }
    made->name = name;
    uint64_t decoded = held;
    if (held > marker) std::fwrite(head + marker, 1, held - marker, out);
    while (sound && decoded < declared) {
        const int byte = next_hex_byte(in);
        if (byte < 0) {
            sound = false;
            break;
        }
        if (std::putc(byte, out) == EOF) break;
        decoded++;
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
    if (status == status_ok && sound && decoded == declared) made->length = declared - marker;
    return status;
}

// Bytes a text chunk's data may hold, as PNG counts a chunk's length.
constexpr uint64_t chunk_data_max_bytes = 0x7FFFFFFFu;

// An APP1 profile of neither kind travels as the extra store keeps any
// text: a tEXt chunk of its keyword and its text, which the hex file
// holds, copied through the chunk buffer into the extra file. A text too
// long for one chunk is warned about (23) and left out. 0, 3 or 4.
static int text_travels(image_info* image, const char* keyword, uint64_t text_bytes)
{
    const uint32_t k = uint32_t(std::strlen(keyword)) + 1;
    if (text_bytes > chunk_data_max_bytes - k) {
        report_warning(warning_unknown_value);
        remove_work_file(hex_file_name);
        return status_ok;
    }
    const uint64_t length = k + text_bytes;
    std::FILE* in;
    int status = open_work_file(hex_file_name, &in);
    if (status != status_ok) return status;
    const bool first = image->extra_file == nullptr;
    if (first) {
        image->extra_file = copy_of(extra_file_name);
        if (image->extra_file == nullptr) {
            close_work_file(in);
            return status_no_memory;
        }
    }
    std::FILE* out = first ? create_work_file(image->extra_file) : append_work_file(image->extra_file);
    if (out == nullptr) {
        close_work_file(in);
        return status_write_failure;
    }
    const uint8_t header[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                               't', 'E', 'X', 't'};
    bool written = write_all(out, header, 8) && write_all(out, keyword, k);
    uint32_t crc = crc32_accumulate(0xFFFFFFFFu, header + 4, 4);
    crc = crc32_accumulate(crc, reinterpret_cast<const uint8_t*>(keyword), k);
    // The chunk is read whole: its buffer is free for the copy.
    for (uint64_t left = text_bytes; written && left > 0;) {
        const uint32_t n = left < chunk_buffer_size ? uint32_t(left) : chunk_buffer_size;
        read_work_bytes(in, chunk_buffer, n);
        crc = crc32_accumulate(crc, chunk_buffer, n);
        written = write_all(out, chunk_buffer, n);
        left -= n;
    }
    crc = ~crc;
    const uint8_t trailer[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    written = written && write_all(out, trailer, 4);
    if (!written) note_system_failure(image->extra_file);
    status = close_work_file(in);
    if (std::fclose(out) != 0) {
        note_system_failure(image->extra_file);
        written = false;
    }
    remove_work_file(hex_file_name);
    if (status != status_ok) return status;
    if (!written || uint64_t(image->extra_length) + 12 + length > UINT32_MAX) return status_write_failure;
    image->extra_length += uint32_t(12 + length);
    return status_ok;
}

// Photoshop's image resources, the form in which several toolchains carry
// IPTC records: a run of resources, each "8BIM", a 2-byte number, a name
// (a length byte and that many bytes, padded with the length byte to an
// even count), a 4-byte size and that many bytes of data, padded to an even
// count (the last resource's pad may be missing). Resource 0x0404 holds
// the IPTC records.
constexpr uint16_t iptc_resource = 0x0404;
static const uint8_t resource_signature[4] = {'8', 'B', 'I', 'M'};

// What the walk of a resource block found.
struct resource_walk {
    bool resources;       // the block opens with a resource's signature
    bool sound;           // every resource's length fits what is left of the block
    uint64_t iptc_at;     // where the first 0x0404's data start
    uint64_t iptc_bytes;  // and their count; 0 without one
    bool others;          // another resource than the first 0x0404
};

// n bytes of the resource block passed over, read through the chunk
// buffer (the chunk is read whole).
static void pass_over_bytes(std::FILE* in, uint64_t n)
{
    for (uint64_t left = n; left > 0;) {
        const uint32_t step = left < chunk_buffer_size ? uint32_t(left) : chunk_buffer_size;
        read_work_bytes(in, chunk_buffer, step);
        left -= step;
    }
}

// Walks the IPTC file's length bytes, checking each length against what is
// left before it is used: 0, or 3 when the file cannot be read or holds
// less than the record says.
static int walk_resources(const char* name, uint64_t length, resource_walk* walk)
{
    *walk = resource_walk{};
    std::FILE* in;
    int status = open_work_file(name, &in);
    if (status != status_ok) return status;
    const long size = work_file_size(in);
    if (size < 0 || uint64_t(size) < length) {
        close_work_file(in);
        return status_read_failure;
    }
    uint8_t field[6];
    uint64_t at = 0;
    walk->sound = true;
    while (walk->sound && at < length) {
        // The signature, the number and the name's length byte.
        if (length - at < 7) {
            walk->sound = false;
            break;
        }
        read_work_bytes(in, field, 6);
        if (std::memcmp(field, resource_signature, 4) != 0) {
            walk->sound = false;
            break;
        }
        if (at == 0) walk->resources = true;
        const uint16_t number = uint16_t(field[4] << 8 | field[5]);
        read_work_bytes(in, field, 1);
        const uint32_t name_bytes = (uint32_t(field[0]) + 2) & ~1u;  // with the length byte
        at += 6;
        if (length - at < uint64_t(name_bytes) + 4) {
            walk->sound = false;
            break;
        }
        pass_over_bytes(in, name_bytes - 1);
        read_work_bytes(in, field, 4);
        at += name_bytes + 4;
        const uint64_t data_bytes = load_be32(field);
        if (data_bytes > length - at) {
            walk->sound = false;
            break;
        }
        if (number == iptc_resource && walk->iptc_at == 0) {
            walk->iptc_at = at;
            walk->iptc_bytes = data_bytes;
        } else {
            walk->others = true;
        }
        const uint64_t step = data_bytes + (data_bytes & 1) <= length - at ? data_bytes + (data_bytes & 1) : data_bytes;
        pass_over_bytes(in, step);
        at += step;
    }
    return close_work_file(in);
}

// The IPTC block just kept, read as what it is: bare IIM records stay as
// they are; a resource block gives the records of its 0x0404 and, when it
// holds other resources too, is kept whole for the Photoshop tag; a
// damaged one is warned about (23) and left out. 0, 2 or 3.
static int read_iptc_block(image_info* image)
{
    const char* name = image->block_file[block_iptc];
    resource_walk walk;
    const int status = walk_resources(name, image->block_length[block_iptc], &walk);
    if (status != status_ok || !walk.resources) return status;
    if (!walk.sound) report_warning(warning_unknown_value);
    if (!walk.sound || (walk.iptc_bytes == 0 && !walk.others)) return keep_block(image, block_iptc, name, 0, false);
    image->photoshop_length = walk.others ? image->block_length[block_iptc] : 0;
    image->iptc_offset = walk.iptc_at;
    image->block_length[block_iptc] = walk.iptc_bytes;
    return status_ok;
}

// A text chunk with one of the block keywords, the cursor past the
// keyword's zero byte. A block that cannot be read (a field missing, an
// unknown compression, a stream that is not zlib's or breaks off, a raw
// profile that is not hex) is warned about and left out: it never ends the
// conversion. A raw profile gives way to the block of a chunk of its own
// (an iCCP profile, an XMP text, an eXIf chunk), wherever that stands in
// the file; of several of one kind, the last one counts.
static int store_block_text(image_info* image, int keyword, data_cursor cursor)
{
    const int slot = block_slots[keyword];
    const bool raw = keyword != xmp_packet;
    const bool superseded = raw && slot != slot_of_its_bytes && held_from_chunk(image, slot);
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
    const char* text_name = raw ? hex_file_name : block_file_names[block_xmp];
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
    if (!raw) return keep_block(image, slot, text_name, whole ? length : 0, true);
    if (!whole) {
        // Warned about as it broke off: a block cut short is of no use. An
        // APP1 profile's kind is not known: no block of the record goes.
        if (slot == slot_of_its_bytes) {
            remove_work_file(text_name);
            return status_ok;
        }
        return keep_block(image, slot, text_name, 0, false);
    }
    raw_profile made;
    status = decode_raw_profile(image, keyword, &made);
    if (status != status_ok) return status;
    if (made.travels) return text_travels(image, block_keywords[keyword], length);
    // Dropped for the block of a chunk of its own.
    if (made.name == nullptr) return status_ok;
    status = keep_block(image, made.slot, made.name, made.length, false);
    if (status == status_ok && made.slot == block_iptc && made.length > 0) status = read_iptc_block(image);
    return status;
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
