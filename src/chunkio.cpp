// chunkio: the reader state and the chunk operations. See chunkio.h for the
// contract.
#include "chunkio.h"

#include <cstdlib>

#include "crc32.h"

#define check(condition) GORV_CHECK("gorv", condition)

std::FILE* input_stream;
uint8_t* chunk_buffer;
uint32_t chunk_type;
uint32_t chunk_remaining;
uint32_t chunk_crc;
int32_t buffer_count;
uint8_t* buffer_cursor;

static bool is_ascii_letter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int start_chunk_reader(std::FILE* input)
{
    check(input != nullptr);
    release_chunk_reader();
    input_stream = input;
    chunk_buffer = static_cast<uint8_t*>(std::malloc(chunk_buffer_size));
    return chunk_buffer == nullptr ? status_no_memory : status_ok;
}

void release_chunk_reader()
{
    std::free(chunk_buffer);
    chunk_buffer = nullptr;
    input_stream = nullptr;
    chunk_type = chunk_remaining = chunk_crc = 0;
    buffer_count = 0;
    buffer_cursor = nullptr;
}

int read_chunk_header()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    if (std::fread(chunk_buffer, 1, 8, input_stream) != 8) return status_read_failure;
    chunk_remaining = load_be32(chunk_buffer);
    chunk_type = load_be32(chunk_buffer + 4);
    buffer_count = 0;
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
    buffer_count = int32_t(got);
    check(got <= chunk_remaining);
    chunk_remaining -= got;
    chunk_crc = crc32_accumulate(chunk_crc, chunk_buffer, got);
    return got;
}

int check_chunk_crc()
{
    check(input_stream != nullptr && chunk_buffer != nullptr);
    if (std::fread(chunk_buffer, 1, 4, input_stream) != 4) return status_read_failure;
    if (load_be32(chunk_buffer) != ~chunk_crc) report_warning(warning_crc);
    return status_ok;
}

int skip_chunk()
{
    while (chunk_remaining > 0 && read_chunk_data(chunk_remaining) > 0) {
    }
    return status_ok;
}
