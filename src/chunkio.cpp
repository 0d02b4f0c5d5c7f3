// chunkio: the reader state and the chunk operations. See chunkio.h for the
// contract.
#include "chunkio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "platform.h"
#include "progress.h"

#define check(condition) GORV_CHECK("gorv", condition)

std::FILE* input_stream;
uint8_t* chunk_buffer;
uint32_t chunk_type;
uint32_t chunk_remaining;
uint32_t chunk_crc;
uint32_t chunk_piece;

static uint64_t input_taken;       // bytes of the input read through these operations
static char input_end_text[48];    // where the input ended too soon, or empty

// A read of got bytes of the n wanted is counted into the progress shown
// (a read that meets the input's end has read all of it); true when the
// input's end cut it short and no earlier read has said where it ended.
static bool ended_short(size_t got, size_t n)
{
    input_taken += got;
    const bool at_end = got < n && std::feof(input_stream);
    advance_progress(at_end ? UINT64_MAX : input_taken);
    return at_end && input_end_text[0] == '\0';
}

// The letters of a chunk whose data or CRC the input's end cut short: the
// header that named them has been checked to hold letters only.
static void ended_inside_chunk()
{
    const char letters[5] = {char(chunk_type >> 24), char(chunk_type >> 16), char(chunk_type >> 8),
                             char(chunk_type), '\0'};
    std::snprintf(input_end_text, sizeof input_end_text, "the file ends inside chunk %s", letters);
}

static bool is_ascii_letter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int start_chunk_reader(std::FILE* input)
{
    check(input != nullptr);
    release_chunk_reader();
    input_stream = input;
    input_taken = 0;
    input_end_text[0] = '\0';
    chunk_buffer = static_cast<uint8_t*>(std::malloc(chunk_buffer_size));
    return chunk_buffer == nullptr ? status_no_memory : status_ok;
}

const char* input_end_reason() { return input_end_text[0] != '\0' ? input_end_text : nullptr; }

void release_chunk_reader()
{
    std::free(chunk_buffer);
    chunk_buffer = nullptr;
    input_stream = nullptr;
    chunk_type = chunk_remaining = chunk_crc = chunk_piece = 0;
}

int read_chunk_header()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    const size_t got = std::fread(chunk_buffer, 1, 8, input_stream);
    if (ended_short(got, 8))
        std::snprintf(input_end_text, sizeof input_end_text, "%s",
                      got == 0 ? "the file ends before chunk IEND" : "the file ends inside a chunk header");
    if (got != 8) return status_read_failure;
    chunk_remaining = load_be32(chunk_buffer);
    chunk_type = load_be32(chunk_buffer + 4);
    chunk_piece = 0;
    if (chunk_remaining > 2147483647u) report_warning(warning_recoverable);
    for (int i = 4; i < 8; i++)
        if (!is_ascii_letter(chunk_buffer[i])) return status_bad_format;
    chunk_crc = crc32_accumulate(0xFFFFFFFFu, chunk_buffer + 4, 4);
    return status_ok;
}

uint32_t read_chunk_data(uint32_t wanted)
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    uint32_t n = wanted < chunk_buffer_size ? wanted : chunk_buffer_size;
    uint32_t got = uint32_t(std::fread(chunk_buffer, 1, n, input_stream));
    if (ended_short(got, n)) ended_inside_chunk();
    chunk_piece = got;
    check(got <= chunk_remaining);
    chunk_remaining -= got;
    chunk_crc = crc32_accumulate(chunk_crc, chunk_buffer, got);
    return got;
}

int check_chunk_crc()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    const size_t got = std::fread(chunk_buffer, 1, 4, input_stream);
    if (ended_short(got, 4)) ended_inside_chunk();
    if (got != 4) return status_read_failure;
    if (load_be32(chunk_buffer) != ~chunk_crc) report_warning(warning_crc);
    return status_ok;
}

int skip_chunk()
{
    while (chunk_remaining > 0 && read_chunk_data(chunk_remaining) > 0) {
    }
    return status_ok;
}

// The scan reads the rest of the input in blocks of this many bytes, each
// after the last three bytes of the one before, so a name across two
// blocks is seen.
constexpr size_t scan_block_size = size_t(1) << 16;

bool no_later_chunk_named(const char (*names)[5], int count)
{
    check(input_stream != nullptr && names != nullptr && count > 0);
    const int descriptor = descriptor_of(input_stream);
    file_facts facts;
    if (descriptor < 0 || !facts_of_file(descriptor, &facts) || facts.kind != file_regular) return false;
    const int64_t from = stream_position(input_stream);
    if (from < 0) return false;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(scan_block_size + 3));
    if (block == nullptr) return false;
    bool absent = true;
    size_t kept = 0;  // bytes of the block before carried over
    for (uint64_t at = uint64_t(from); absent;) {
        const int64_t got = read_at(descriptor, block + kept, scan_block_size, at);
        if (got < 0) absent = false;
        if (got <= 0) break;
        const size_t filled = kept + size_t(got);
        for (int k = 0; k < count && absent; k++)
            absent = find_bytes(block, filled, reinterpret_cast<const uint8_t*>(names[k]), 4) == nullptr;
        at += uint64_t(got);
        kept = filled < 3 ? filled : 3;
        std::memmove(block, block + filled - kept, kept);
    }
    std::free(block);
    return absent;
}

int resume_chunk_at(uint64_t header, uint32_t type, uint32_t length, uint32_t at)
{
    check(input_stream != nullptr && chunk_buffer != nullptr && at <= length);
    const int descriptor = descriptor_of(input_stream);
    const int64_t from = stream_position(input_stream);
    const uint64_t to = header + 8 + at;
    if (descriptor < 0 || from < 0 || uint64_t(from) > to) return status_read_failure;
    uint8_t letters[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
    uint32_t crc = crc32_accumulate(0xFFFFFFFFu, letters, 4);
    // The chunk buffer is free here: the caller has taken what it held.
    for (uint32_t done = 0; done < at;) {
        const uint32_t n = at - done < chunk_buffer_size ? at - done : chunk_buffer_size;
        const int64_t got = read_at(descriptor, chunk_buffer, n, header + 8 + done);
        if (got <= 0) return status_read_failure;
        crc = crc32_accumulate(crc, chunk_buffer, uint32_t(got));
        done += uint32_t(got);
    }
    if (!seek_stream(input_stream, int64_t(to), SEEK_SET)) return status_read_failure;
    input_taken += to - uint64_t(from);
    advance_progress(input_taken);
    chunk_type = type;
    chunk_remaining = length - at;
    chunk_crc = crc;
    chunk_piece = 0;
    return status_ok;
}
