// tempfile: the pass-file registry. See tempfile.h for the contract.
//
// A slot's name is built once and kept for the run, so a slot that is created
// again (slot 0 serves the image and every zTXt text) reuses it, and
// remove_pass_files knows exactly which files this run made.
#include "tempfile.h"

#include <cstdlib>
#include <cstring>

#include "gorv.h"

#define check(condition) GORV_CHECK("tempfile", condition)

std::FILE* pass_streams[pass_slot_count];
char* pass_names[pass_slot_count];

// Slot 0 holds a whole non-interlaced image; of an interlaced one, each later
// pass holds about twice the rows of the one before, and so gets twice the
// buffer, so that all seven together stay small.
static constexpr size_t pass_buffer_sizes[pass_slot_count] = {stream_buffer_size, 4096, 4096, 8192,
                                                              16384, 32768, 65536};
// The stdio buffers of the seven slots, one after another; a slot has one
// stream open at a time.
static char pass_buffer_space[stream_buffer_size + 4096 + 4096 + 8192 + 16384 + 32768 + 65536];

static void give_buffer(int slot)
{
    size_t start = 0;
    for (int k = 0; k < slot; k++) start += pass_buffer_sizes[k];
    std::setvbuf(pass_streams[slot], pass_buffer_space + start, _IOFBF, pass_buffer_sizes[slot]);
}

void clear_pass_files()
{
    // Forgets slots of an earlier run without touching them: a new run never
    // closes or deletes what it did not make.
    for (int slot = 0; slot < pass_slot_count; slot++) {
        pass_streams[slot] = nullptr;
        pass_names[slot] = nullptr;
    }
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

void close_pass_files()
{
    for (int slot = 0; slot < pass_slot_count; slot++) {
        if (pass_streams[slot] != nullptr) std::fclose(pass_streams[slot]);
        pass_streams[slot] = nullptr;
    }
}

void remove_pass_files()
{
    close_pass_files();
    for (int slot = 0; slot < pass_slot_count; slot++)
        if (pass_names[slot] != nullptr) std::remove(pass_names[slot]);
}
