// tempfile: every work file of a conversion. See tempfile.h for the contract.
//
// A slot's name is built once and kept for the conversion, so a slot that is
// created again reuses it, and remove_pass_files knows exactly which files
// this conversion made.
//
// The files made and not yet deleted are also listed in the working
// directory's table (workdir), which the interrupt's cleanup walks: a file
// is made or deleted together with its entry while interrupts are held.
#include "tempfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "streams.h"
#include "workdir.h"

#define check(condition) GORV_CHECK("tempfile", condition)

const char data_file_name[] = "pngdata.tmp";
const char extra_file_name[] = "pngextra.tmp";
const char* const text_file_names[5] = {"pngtext0.tmp", "pngtext1.tmp", "pngtext2.tmp", "pngtext3.tmp",
                                        "pngtext4.tmp"};
const char profile_file_name[] = "pngiccp.tmp";
const char raw_profile_file_name[] = "pngiccraw.tmp";
const char* const block_file_names[block_kinds] = {"pngxmp.tmp", "pngexif.tmp", "pngiptc.tmp"};
const char hex_file_name[] = "pnghex.tmp";

static std::FILE* pass_streams[pass_slot_count];  // open stream per slot, or null
static char* pass_names[pass_slot_count];         // file name per slot once used, or null

// Rows straight to the output (place_rows_in_output).
static int placement_descriptor = -1;                           // the output, or -1: no placing
static rows_rule placement_rule;                               // the writer's place and form of an image's rows
static row_form placement_form;                                // the form the rule last gave
static const char* placement_name;                             // the output's name, for the notes
static bool slot_placed;                                       // slot 0 writes into the output
static uint64_t placed_base;                                   // from this offset on
static uint64_t placed_length;                                 // bytes of rows it took, once closed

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

// The work files open for reading, by stream, so that a read the system
// refuses names its file. A writer holds at most a few at once.
constexpr int reading_capacity = 4;
struct reading_entry {
    std::FILE* stream;  // open for reading, or null: the entry is free
    char* name;         // the file's name, owned
};
static reading_entry readings[reading_capacity];
static char* read_fault_name;  // for tests: reads of the work file of this name fail, or null

// Every work file of a conversion has an entry in the working directory's
// table at once: the pass files, the image and extra files, the five text
// files, the profile file, the three block files and the hex file.
static_assert(pass_slot_count + 2 + 5 + 1 + block_kinds + 1 <= made_capacity,
              "every work file of a conversion has an entry");

// Makes the work file afresh: whatever stands at the name (a stale work
// file, a link, a file of someone else's) is removed first and never
// followed, and the file is then created exclusively, readable by its owner
// alone, so nothing but a new file of this conversion is opened. A
// descriptor open for writing, or -1 with the failure noted.
static int create_afresh(const char* name)
{
    lock_working_directory();
    hold_interrupts();
    int descriptor = -1;
    if (!delete_file(work_directory(), name) && errno != ENOENT) {
        note_system_failure(name);
    } else {
        forget_made(name);
        // Read as well as written: the rows read the row above a wide row
        // back from its pass file.
        descriptor = make_file(work_directory(), name, 0600);
        if (descriptor < 0)
            note_system_failure(name);
        else
            remember_made(name);
    }
    release_interrupts();
    return descriptor;
}

// An existing work file, never through a link; -1 with the failure noted.
static int open_existing(const char* name, file_access access)
{
    const int descriptor = open_file(work_directory(), name, access);
    if (descriptor < 0) note_system_failure(name);
    return descriptor;
}

// The descriptor as a stream; on failure it is closed (and a file just made
// deleted) and the failure noted.
static std::FILE* stream_of(int descriptor, const char* mode, const char* name, bool made_now)
{
    if (descriptor < 0) return nullptr;
    std::FILE* stream = stream_on_file(descriptor, mode);
    if (stream == nullptr) {
        note_system_failure(name);
        close_file(descriptor);
        if (made_now) delete_made(name);
    }
    return unlocked_stream(stream);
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
    if (slot == 0) slot_placed = false;
    if (pass_names[slot] == nullptr) {
        // "pngpass%d.tmp" with one digit: 12 characters and the terminator.
        char name[16];
        int length = std::snprintf(name, sizeof name, "pngpass%d.tmp", slot);
        check(length > 0 && size_t(length) < sizeof name);
        pass_names[slot] = copy_of(name);
        if (pass_names[slot] == nullptr) return status_no_memory;
    }
    pass_streams[slot] = stream_of(create_afresh(pass_names[slot]), "wb", pass_names[slot], true);
    if (pass_streams[slot] == nullptr) return status_write_failure;
    give_buffer(slot);
    return status_ok;
}

int reopen_pass_file(int slot)
{
    check(slot >= 0 && slot < pass_slot_count);
    check(pass_names[slot] != nullptr);
    // Closing first flushes a writing stream, so every byte written is read
    // back; a write that failed on the way has lost some of them.
    if (pass_streams[slot] != nullptr) {
        const bool lost = std::ferror(pass_streams[slot]) != 0;
        const bool closed = std::fclose(pass_streams[slot]) == 0;
        pass_streams[slot] = nullptr;
        if (!closed) note_system_failure(pass_names[slot]);
        if (lost || !closed) return status_write_failure;
    }
    pass_streams[slot] = stream_of(open_existing(pass_names[slot], access_read), "rb", pass_names[slot], false);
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
    return slot == 0 && slot_placed ? placement_name : pass_names[slot];
}

void place_rows_in_output(int descriptor, rows_rule rule, const char* name)
{
    check(descriptor >= 0 && rule != nullptr && name != nullptr && placement_descriptor < 0);
    placement_descriptor = descriptor;
    placement_rule = rule;
    placement_name = name;
}

void stop_placing_rows()
{
    if (placement_descriptor >= 0) close_file(placement_descriptor);
    placement_descriptor = -1;
    placement_rule = nullptr;
    placement_name = nullptr;
}

uint64_t rows_place(const image_info* image)
{
    check(image != nullptr);
    placement_form = plain_row_form();
    if (placement_descriptor < 0) return 0;
    const uint64_t place = placement_rule(image, &placement_form);
    check(place == 0 || placement_form.kind != form_none);
    return place;
}

const row_form& placed_form() { return placement_form; }

int place_pass_file(uint64_t offset)
{
    check(placement_descriptor >= 0 && offset != 0 && pass_streams[0] == nullptr);
    slot_placed = true;
    placed_base = offset;
    placed_length = 0;
    // A stream of the slot's own, which closing the slot closes; its
    // descriptor shares the placement's offset, which is this slot's alone.
    pass_streams[0] = open_placed_rows(offset);
    if (pass_streams[0] == nullptr) return status_write_failure;
    give_buffer(0);
    return status_ok;
}

bool pass_file_placed() { return slot_placed; }

std::FILE* open_placed_rows(uint64_t offset)
{
    check(placement_descriptor >= 0 && offset != 0);
    const int descriptor = duplicate_file(placement_descriptor);
    if (descriptor < 0 || !set_file_offset(descriptor, offset) || !cut_file(descriptor, offset)) {
        note_system_failure(placement_name);
        close_file(descriptor);
        return nullptr;
    }
    return stream_of(descriptor, "wb", placement_name, false);
}

int close_placed_rows(std::FILE* stream, uint64_t offset, uint64_t* length)
{
    check(stream != nullptr && length != nullptr);
    // The merge writes by the descriptor: where it stands is where the rows end.
    const int64_t end = std::fflush(stream) == 0 ? file_offset(descriptor_of(stream)) : -1;
    const bool closed = std::fclose(stream) == 0;
    if (end < 0 || !closed) {
        note_system_failure(placement_name);
        return status_write_failure;
    }
    *length = uint64_t(end) > offset ? uint64_t(end) - offset : 0;
    return status_ok;
}

const char* placed_name() { return placement_name; }

uint64_t placed_rows_offset()
{
    check(slot_placed);
    return placed_base;
}

uint64_t placed_rows_length()
{
    check(slot_placed && pass_streams[0] == nullptr);
    return placed_length;
}

int flush_pass_files()
{
    int status = status_ok;
    for (int slot = 0; slot < pass_slot_count; slot++) {
        if (pass_streams[slot] == nullptr || std::fflush(pass_streams[slot]) == 0) continue;
        note_system_failure(pass_names[slot]);
        status = status_write_failure;
    }
    return status;
}

int read_pass_bytes(int slot, uint64_t offset, uint8_t* into, size_t n)
{
    check(slot >= 0 && slot < pass_slot_count && pass_streams[slot] != nullptr);
    // Bytes still in the stream's buffer reach the file first: a full disk
    // shows here.
    if (std::fflush(pass_streams[slot]) != 0) return status_write_failure;
    const int descriptor = descriptor_of(pass_streams[slot]);
    while (n > 0) {
        const int64_t got = read_at(descriptor, into, n, offset + (slot == 0 && slot_placed ? placed_base : 0));
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // the file is shorter than the rows written to it
        if (got <= 0) return status_read_failure;
        into += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return status_ok;
}

bool cut_pass_file(int slot, uint64_t size)
{
    check(slot >= 0 && slot < pass_slot_count && pass_streams[slot] != nullptr);
    std::FILE* stream = pass_streams[slot];
    if (slot == 0 && slot_placed) size += placed_base;
    // The descriptor's own writes and the stream's share one position: after
    // the seek both go on from the cut.
    return std::fflush(stream) == 0 && cut_file(descriptor_of(stream), size) &&
           seek_stream(stream, int64_t(size), SEEK_SET);
}

void close_pass_files()
{
    // The placed rows end where the slot's writes ended.
    if (slot_placed && pass_streams[0] != nullptr && std::fflush(pass_streams[0]) == 0) {
        const int64_t end = file_offset(descriptor_of(pass_streams[0]));
        placed_length = end > int64_t(placed_base) ? uint64_t(end) - placed_base : 0;
    }
    for (std::FILE*& stream : pass_streams) {
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
    }
}

void remove_pass_files()
{
    close_pass_files();
    for (int slot = 0; slot < pass_slot_count; slot++)
        if (pass_names[slot] != nullptr && !(slot == 0 && slot_placed) && made_here(pass_names[slot]))
            delete_made(pass_names[slot]);
}

bool pass_file_becomes(int slot, const char* name)
{
    check(slot >= 0 && slot < pass_slot_count);
    check(pass_streams[slot] == nullptr && name != nullptr);
    if (pass_names[slot] == nullptr) return false;
    hold_interrupts();
    const bool renamed = rename_file(work_directory(), pass_names[slot], name);
    if (renamed) {
        forget_made(pass_names[slot]);
        remember_made(name);
    }
    release_interrupts();
    return renamed;
}

// ---------------------------------------------------------------------------
// The image and extra chunk files

std::FILE* create_work_file(const char* name)
{
    check(name != nullptr);
    return stream_of(create_afresh(name), "wb", name, true);
}

std::FILE* append_work_file(const char* name)
{
    check(name != nullptr);
    return stream_of(open_existing(name, access_append), "ab", name, false);
}

bool write_work_bytes(std::FILE* file, const uint8_t* bytes, size_t n)
{
    check(file != nullptr);
    const int descriptor = descriptor_of(file);
    while (n > 0) {
        const int64_t written = write_some(descriptor, bytes, n);
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = EIO;  // no progress and no reason: a regular file never does this
        if (written <= 0) return false;
        bytes += written;
        n -= size_t(written);
    }
    return true;
}

int64_t work_file_size(std::FILE* file)
{
    check(file != nullptr);
    if (!seek_stream(file, 0, SEEK_END)) return -1;
    const int64_t size = stream_position(file);
    if (size < 0 || !seek_stream(file, 0, SEEK_SET)) return -1;
    return size;
}

// A read of the stream failed: its file is named for the error line.
static void note_read_failure(std::FILE* file)
{
    for (const reading_entry& entry : readings)
        if (entry.stream == file) note_system_failure(entry.name);
}

int open_work_file(const char* name, std::FILE** stream)
{
    check(name != nullptr && stream != nullptr);
    int slot = 0;
    while (slot < reading_capacity && readings[slot].stream != nullptr) slot++;
    check(slot < reading_capacity);
    char* kept = copy_of(name);
    if (kept == nullptr) return status_no_memory;
    *stream = stream_of(open_existing(name, access_read), "rb", name, false);
    if (*stream == nullptr) {
        std::free(kept);
        return status_read_failure;
    }
    readings[slot] = {*stream, kept};
    if (read_fault_name != nullptr && std::strcmp(name, read_fault_name) == 0) {
        // The same file behind a descriptor that cannot read: every read
        // is refused, as a failing disk refuses it.
        const int write_only = open_file(work_directory(), name, access_write);
        if (write_only >= 0) {
            replace_descriptor(write_only, descriptor_of(*stream));
            close_file(write_only);
        }
    }
    // Nothing has been read yet, so the buffer can still change.
    if (read_buffer_owner == nullptr) {
        std::setvbuf(*stream, read_buffer, _IOFBF, sizeof read_buffer);
        read_buffer_owner = *stream;
    }
    return status_ok;
}

int check_filler(std::FILE* file, uint64_t expected)
{
    const int64_t size = work_file_size(file);
    if (size < 0) return status_read_failure;
    if (expected > uint64_t(size) && expected - uint64_t(size) > filler_limit) return status_incomplete_idat;
    return status_ok;
}

void read_work_bytes(std::FILE* file, uint8_t* into, size_t n)
{
    const size_t got = std::fread(into, 1, n, file);
    if (got == n) return;
    if (std::ferror(file)) note_read_failure(file);
    std::memset(into + got, 0xFF, n - got);
}

// The blocks of the copy through this process.
constexpr size_t copy_block_size = size_t(1) << 18;
static_assert(copy_block_size > stream_buffer_size, "a block larger than the stream buffers passes by them");

// The first bytes of a copy, by the system between the two descriptors at
// the streams' positions, which then move past them. The bytes it copied;
// false when a stream cannot be set to its new position (the output's is
// then unknown). Stops at the input's end and at the first refusal: a
// system or a pair of files that cannot copy so leaves the rest to the
// blocks, and a write that truly fails fails again there, with its reason.
static bool copy_by_system(std::FILE* from, std::FILE* to, uint64_t n, uint64_t* copied)
{
    *copied = 0;
    if (std::fflush(to) != 0) return true;  // the blocks meet the same error
    const int64_t from_at = stream_position(from), to_at = stream_position(to);
    if (from_at < 0 || to_at < 0) return true;
    uint64_t from_offset = uint64_t(from_at), to_offset = uint64_t(to_at);
    *copied = system_copy(descriptor_of(from), &from_offset, descriptor_of(to), &to_offset, n);
    if (*copied == 0) return true;
    // The explicit offsets left both descriptors where they were: the
    // streams move on to the end of the copy.
    return seek_stream(from, int64_t(from_offset), SEEK_SET) && seek_stream(to, int64_t(to_offset), SEEK_SET);
}

int copy_work_bytes(std::FILE* from, std::FILE* to, uint64_t n)
{
    check(from != nullptr && to != nullptr);
    uint64_t copied;
    if (!copy_by_system(from, to, n, &copied)) return status_write_failure;
    if (copied == n) return status_ok;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(copy_block_size));
    if (block == nullptr) return status_no_memory;
    int status = status_ok;
    for (uint64_t left = n - copied; left > 0 && status == status_ok;) {
        const size_t step = left < copy_block_size ? size_t(left) : copy_block_size;
        read_work_bytes(from, block, step);
        if (std::ferror(from))
            status = status_read_failure;
        else if (std::fwrite(block, 1, step, to) != step)
            status = status_write_failure;
        left -= step;
    }
    std::free(block);
    return status;
}

int close_work_file(std::FILE* file)
{
    check(file != nullptr);
    if (file == read_buffer_owner) read_buffer_owner = nullptr;
    const bool failed = std::ferror(file) != 0;
    if (failed) note_read_failure(file);
    for (reading_entry& entry : readings) {
        if (entry.stream != file) continue;
        std::free(entry.name);
        entry = {nullptr, nullptr};
    }
    std::fclose(file);
    return failed ? status_read_failure : status_ok;
}

void fail_reads_of_work_file(const char* name)
{
    std::free(read_fault_name);
    read_fault_name = name != nullptr ? copy_of(name) : nullptr;
}

void remove_work_file(const char* name)
{
    check(name != nullptr);
    delete_made(name);
}

void remove_work_files(const image_info* image)
{
    check(image != nullptr);
    if (image->data_file != nullptr) delete_made(image->data_file);
    if (image->extra_length != 0) {
        check(image->extra_file != nullptr);
        delete_made(image->extra_file);
    }
}

void release_work_files()
{
    close_pass_files();
    // A writer that stopped part-way may still hold work files open.
    for (reading_entry& entry : readings) {
        if (entry.stream != nullptr) std::fclose(entry.stream);
        std::free(entry.name);
        entry = {nullptr, nullptr};
    }
    read_buffer_owner = nullptr;
    for (char*& name : pass_names) {
        std::free(name);
        name = nullptr;
    }
    slot_placed = false;
    // Files left by a conversion that failed stay for the user to see; the
    // next conversion makes its own afresh.
    release_workdir();
}

// The placed rows of a form other than the plain one, row by row, in the
// image file's form: every whole row the output holds.
static int unform_rows(const image_info* image, std::FILE* out)
{
    const row_form& form = placement_form;
    const uint64_t rows = formed_rows_in(form, image->rows_length);
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(form.out_row_bytes) + form.work_row_bytes));
    if (block == nullptr) return status_no_memory;
    uint8_t* work_row = block + form.out_row_bytes;
    int status = status_ok;
    for (uint64_t row = 0; row < rows && status == status_ok; row++) {
        const int64_t got =
            read_at(placement_descriptor, block, form.out_row_bytes, image->rows_offset + formed_row_start(form, row));
        if (got != int64_t(form.out_row_bytes)) {
            if (got >= 0) errno = EIO;
            note_system_failure(placement_name);
            status = status_write_failure;
            break;
        }
        unform_row(form, block, work_row);
        if (!write_work_bytes(out, work_row, form.work_row_bytes)) {
            note_system_failure(image->data_file);
            status = status_write_failure;
        }
    }
    std::free(block);
    return status;
}

int unplace_rows(image_info* image)
{
    check(image != nullptr && image->rows_offset != 0 && image->data_file == nullptr && placement_descriptor >= 0);
    // Such rows are placed only where the input holds no later header: one
    // that came all the same was written to the input while it was read.
    if (!row_form_taken_back(placement_form)) {
        note_failure_reason(nullptr, "the input changed while it was read");
        return status_read_failure;
    }
    image->data_file = copy_of(data_file_name);
    if (image->data_file == nullptr) return status_no_memory;
    std::FILE* out = create_work_file(image->data_file);
    if (out == nullptr) return status_write_failure;
    const bool plain = is_plain_row_form(placement_form);
    uint8_t* block = plain ? static_cast<uint8_t*>(std::malloc(copy_block_size)) : nullptr;
    int status = plain && block == nullptr ? status_no_memory : status_ok;
    if (!plain) status = unform_rows(image, out);
    for (uint64_t done = 0; plain && done < image->rows_length && status == status_ok;) {
        const uint64_t left = image->rows_length - done;
        const size_t n = left < copy_block_size ? size_t(left) : copy_block_size;
        const int64_t got = read_at(placement_descriptor, block, n, image->rows_offset + done);
        if (got != int64_t(n)) {
            if (got >= 0) errno = EIO;
            note_system_failure(placement_name);
            status = status_write_failure;
        } else if (!write_work_bytes(out, block, n)) {
            note_system_failure(image->data_file);
            status = status_write_failure;
        }
        done += n;
    }
    std::free(block);
    if (std::fclose(out) != 0 && status == status_ok) {
        note_system_failure(image->data_file);
        status = status_write_failure;
    }
    // The output holds nothing but what its writer writes from now on: the
    // rows left there would stand past the end of a smaller file.
    if (status == status_ok && !cut_file(placement_descriptor, 0)) {
        note_system_failure(placement_name);
        status = status_write_failure;
    }
    if (status == status_ok) {
        image->rows_offset = 0;
        image->rows_length = 0;
    }
    return status;
}
