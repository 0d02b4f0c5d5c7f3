// tempfile: every work file of a conversion. See tempfile.h for the contract.
//
// A slot's name is built once and kept for the conversion, so a slot that is
// created again reuses it, and remove_pass_files knows exactly which files
// this conversion made.
#include "tempfile.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#define check(condition) GORV_CHECK("tempfile", condition)

const char data_file_name[] = "pngdata.tmp";
const char extra_file_name[] = "pngextra.tmp";
const char* const text_file_names[5] = {"pngtext0.tmp", "pngtext1.tmp", "pngtext2.tmp", "pngtext3.tmp",
                                        "pngtext4.tmp"};
const char profile_file_name[] = "pngiccp.tmp";

static std::FILE* pass_streams[pass_slot_count];  // open stream per slot, or null
static char* pass_names[pass_slot_count];         // file name per slot once used, or null

// Slot 0 holds a whole non-interlaced image; of an interlaced one, each later
// pass holds about twice the rows of the one before, and so gets twice the
// buffer, so that all seven together stay small.
static constexpr size_t pass_buffer_sizes[pass_slot_count] = {stream_buffer_size, 4096, 4096, 8192,
                                                              16384, 32768, 65536};
// The stdio buffers of the seven slots, one after another; a slot has one
// stream open at a time.
static char pass_buffer_space[stream_buffer_size + 4096 + 4096 + 8192 + 16384 + 32768 + 65536];

static char read_buffer[stream_buffer_size];  // stdio buffer of a work file being read
static std::FILE* read_buffer_owner;          // the stream using read_buffer, or null

std::FILE* open_stream(const char* name, const char* mode)
{
    std::FILE* stream = std::fopen(name, mode);
#if defined(__GLIBC__)
    if (stream != nullptr) __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
    return stream;
}

// ---------------------------------------------------------------------------
// Pass files

static void give_buffer(int slot)
{
    size_t start = 0;
    for (int k = 0; k < slot; k++) start += pass_buffer_sizes[k];
    std::setvbuf(pass_streams[slot], pass_buffer_space + start, _IOFBF, pass_buffer_sizes[slot]);
}

int create_pass_file(int slot)
{
    check(slot >= 0 && slot < pass_slot_count);
    check(pass_streams[slot] == nullptr);
    if (pass_names[slot] == nullptr) {
        // "pngpass%d.tmp" with one digit: 12 characters and the terminator.
        char name[16];
        int length = std::snprintf(name, sizeof name, "pngpass%d.tmp", slot);
        check(length > 0 && size_t(length) < sizeof name);
        char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
        if (copy == nullptr) return status_no_memory;
        std::memcpy(copy, name, size_t(length) + 1);
        pass_names[slot] = copy;
    }
    pass_streams[slot] = open_stream(pass_names[slot], "wb");
    if (pass_streams[slot] == nullptr) return status_write_failure;
    give_buffer(slot);
    return status_ok;
}

int reopen_pass_file(int slot)
{
    check(slot >= 0 && slot < pass_slot_count);
    check(pass_names[slot] != nullptr);
    // Closing first flushes a writing stream, so every byte written is read back.
    if (pass_streams[slot] != nullptr) std::fclose(pass_streams[slot]);
    pass_streams[slot] = open_stream(pass_names[slot], "rb");
    if (pass_streams[slot] == nullptr) return status_read_failure;
    give_buffer(slot);
    return status_ok;
}

std::FILE* pass_stream(int slot)
{
    check(slot >= 0 && slot < pass_slot_count);
    return pass_streams[slot];
}

const char* pass_name(int slot)
{
    check(slot >= 0 && slot < pass_slot_count);
    return pass_names[slot];
}

int flush_pass_files()
{
    int status = status_ok;
    for (std::FILE* stream : pass_streams)
        if (stream != nullptr && std::fflush(stream) != 0) status = status_write_failure;
    return status;
}

void close_pass_files()
{
    for (std::FILE*& stream : pass_streams) {
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
    }
}

void remove_pass_files()
{
    close_pass_files();
    for (const char* name : pass_names)
        if (name != nullptr) std::remove(name);
}

bool pass_file_becomes(int slot, const char* name)
{
    check(slot >= 0 && slot < pass_slot_count);
    check(pass_streams[slot] == nullptr && name != nullptr);
    return pass_names[slot] != nullptr && std::rename(pass_names[slot], name) == 0;
}

// ---------------------------------------------------------------------------
// The image and extra chunk files

std::FILE* create_work_file(const char* name)
{
    check(name != nullptr);
    return open_stream(name, "wb");
}

std::FILE* append_work_file(const char* name)
{
    check(name != nullptr);
    return open_stream(name, "ab");
}

long work_file_size(std::FILE* file)
{
    check(file != nullptr);
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

int open_work_file(const char* name, std::FILE** stream)
{
    check(name != nullptr && stream != nullptr);
    *stream = open_stream(name, "rb");
    if (*stream == nullptr) return status_read_failure;
    // Nothing has been read yet, so the buffer can still change.
    if (read_buffer_owner == nullptr) {
        std::setvbuf(*stream, read_buffer, _IOFBF, sizeof read_buffer);
        read_buffer_owner = *stream;
    }
    return status_ok;
}

int check_filler(std::FILE* file, uint64_t expected)
{
    long size = work_file_size(file);
    if (size < 0) return status_read_failure;
    if (expected > uint64_t(size) && expected - uint64_t(size) > filler_limit) return status_incomplete_idat;
    return status_ok;
}

void read_work_bytes(std::FILE* file, uint8_t* into, size_t n)
{
    const size_t got = std::fread(into, 1, n, file);
    if (got < n) std::memset(into + got, 0xFF, n - got);
}

void close_work_file(std::FILE* file)
{
    check(file != nullptr);
    if (file == read_buffer_owner) read_buffer_owner = nullptr;
    std::fclose(file);
}

void remove_work_file(const char* name)
{
    check(name != nullptr);
    std::remove(name);
}

void remove_work_files(const image_info* image)
{
    check(image != nullptr);
    if (image->data_file != nullptr) std::remove(image->data_file);
    if (image->extra_length != 0) {
        check(image->extra_file != nullptr);
        std::remove(image->extra_file);
    }
}

void release_work_files()
{
    close_pass_files();
    // A writer that stopped part-way may still hold a work file open.
    if (read_buffer_owner != nullptr) std::fclose(read_buffer_owner);
    read_buffer_owner = nullptr;
    for (char*& name : pass_names) {
        std::free(name);
        name = nullptr;
    }
}
