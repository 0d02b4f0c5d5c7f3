// output: the output file. See output.h for the contract.
#include "output.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "streams.h"
#include "workdir.h"

#define check(condition) GORV_CHECK("tempfile", condition)

// A chain of links longer than this ends in ELOOP, as the system's own walk does.
constexpr int link_hop_limit = 40;
// Names tried for the temporary file before giving up: "pngout<pid>.tmp",
// then with "-1" to "-99" after the pid, past stale files of an earlier
// process of the same number.
constexpr int temporary_name_tries = 100;

// Blocks a spooled output is sent in where the system cannot copy it.
constexpr size_t spool_block_size = size_t(1) << 16;
static_assert(spool_block_size <= stream_buffer_size, "sending a spooled output takes no more memory than a stream");

enum output_kind : int { output_unplanned, output_replaced, output_spooled };
static output_kind kind;                             // how this conversion writes its output
static std::FILE* destination_stream;                // a spooled output's file the user named, open for writing, or null
static int destination = -1;                         // the descriptor a spooled output is sent to, or -1
static char* final_path;                             // the file the output becomes: the name, or where its links lead
static const char* final_leaf;                       // its own name within its directory, inside final_path
static char temporary_name[made_name_size];          // the temporary file's name in the work directory
static bool temporary_made;                          // the temporary file exists and is this conversion's
static const char* output_name;                      // the output's name as the user gave it, for the notes

// The file a chain of symbolic links leads to, whether or not it exists; a
// new string, or null without memory.
static char* follow_links(const char* name)
{
    char* path = copy_of(name);
    for (int hop = 0; path != nullptr && hop < link_hop_limit; hop++) {
        char target[link_target_room];
        if (!symbolic_link_target(path, target, sizeof target)) return path;
        const size_t length = std::strlen(target);
        const char* separator = last_name_separator(path);
        char* next;
        if (is_absolute_name(target) || separator == nullptr) {
            next = copy_of(target);
        } else {
            // A relative target is taken in the link's own directory.
            const size_t directory_length = size_t(separator - path) + 1;
            next = static_cast<char*>(std::malloc(directory_length + length + 1));
            if (next != nullptr) {
                std::memcpy(next, path, directory_length);
                std::memcpy(next + directory_length, target, length + 1);
            }
        }
        std::free(path);
        path = next;
    }
    return path;
}

static int refuse(const char* name, int reason)
{
    errno = reason;
    note_system_failure(name);
    return status_write_failure;
}

// A drive letter's ':' stands at path[at] (Windows' "C:"; never on POSIX).
static bool drive_separator_at(const char* path, size_t at) { return path[at] == ':' && is_name_separator(path, at); }

// Enters the directory named by the first `length` characters of the path,
// up to and with its last separator, as the work directory (the current
// directory when there are none). The separator itself is left out but for
// a root ("/", or on Windows "\\" and "C:\\") and a drive letter's ':'
// ("C:", that drive's current directory). False with errno when the
// directory cannot be held.
static bool enter_directory_of(char* path, size_t length)
{
    if (length == 0) return enter_work_directory(".");
    size_t end = length;
    if (length > 1 && !drive_separator_at(path, length - 1) && !drive_separator_at(path, length - 2)) end--;
    const char kept = path[end];
    path[end] = '\0';
    const bool entered = enter_work_directory(path);
    path[end] = kept;
    return entered;
}

bool is_standard_output_name(const char* name) { return std::strcmp(name, "-") == 0; }

// The name of the directory that the first `length` characters of the path
// name, up to and with its last separator, as enter_directory_of takes it;
// a new string, or null without memory.
static char* directory_part(const char* path, size_t length)
{
    if (length == 0) return copy_of(".");
    size_t end = length;
    if (length > 1 && !drive_separator_at(path, length - 1) && !drive_separator_at(path, length - 2)) end--;
    char* directory = static_cast<char*>(std::malloc(end + 1));
    if (directory == nullptr) return nullptr;
    std::memcpy(directory, path, end);
    directory[end] = '\0';
    return directory;
}

int find_output_entry(const char* name, output_entry* entry)
{
    check(name != nullptr && entry != nullptr);
    *entry = output_entry{};
    if (is_standard_output_name(name)) return status_ok;
    file_facts facts;
    if (facts_of_name(name, &facts)) {
        entry->exists = true;
        entry->file = facts.identity;
    }
    char* path = follow_links(name);
    if (path == nullptr) return status_no_memory;
    const char* separator = last_name_separator(path);
    const char* leaf = separator != nullptr ? separator + 1 : path;
    char* directory = directory_part(path, size_t(leaf - path));
    entry->leaf = copy_of(leaf);
    const int status = directory == nullptr || entry->leaf == nullptr ? status_no_memory : status_ok;
    if (status == status_ok && facts_of_name(directory, &facts) && facts.kind == file_directory) {
        entry->known = true;
        entry->directory = facts.identity;
    }
    std::free(directory);
    std::free(path);
    return status;
}

bool same_output_entry(const output_entry& a, const output_entry& b)
{
    if (a.exists && b.exists && same_file(a.file, b.file)) return true;
    return a.known && b.known && same_file(a.directory, b.directory) && std::strcmp(a.leaf, b.leaf) == 0;
}

void release_output_entry(output_entry* entry)
{
    std::free(entry->leaf);
    *entry = output_entry{};
}

int plan_output(const char* name, int input_descriptor)
{
    check(name != nullptr && kind == output_unplanned);
    file_facts input, output;
    if (is_standard_output_name(name)) {
        // Whatever standard output is, the output is spooled to it; the work
        // directory is the current one.
        const int standard = standard_output_file();
        if (standard < 0) return refuse(name, errno);
        if (facts_of_file(standard, &output) && facts_of_file(input_descriptor, &input) &&
            same_file(input.identity, output.identity)) {
            note_failure_reason(name, "the input file itself");
            return status_write_failure;
        }
        kind = output_spooled;
        return status_ok;
    }
    if (facts_of_name(name, &output)) {
        if (facts_of_file(input_descriptor, &input) && same_file(input.identity, output.identity)) {
            note_failure_reason(name, "the input file itself");
            return status_write_failure;
        }
        if (output.kind == file_directory) return refuse(name, EISDIR);
        if (output.kind != file_regular) {
            kind = output_spooled;
            return status_ok;
        }
        // A file the user may not write stays as it is, although a rename
        // in its directory could replace it.
        if (!may_write(name)) return refuse(name, errno);
    } else if (errno != ENOENT) {
        return refuse(name, errno);
    }
    final_path = follow_links(name);
    if (final_path == nullptr) return status_no_memory;
    const char* separator = last_name_separator(final_path);
    final_leaf = separator != nullptr ? separator + 1 : final_path;
    if (final_leaf[0] == '\0') return refuse(name, EISDIR);
    if (!enter_directory_of(final_path, size_t(final_leaf - final_path))) return refuse(name, errno);
    kind = output_replaced;
    return status_ok;
}

// The temporary file, made exclusively and never through a link, with the
// mode of a new file (0666 less the umask); a descriptor, or -1 with errno
// telling why.
static int make_temporary_file()
{
    lock_working_directory();
    int descriptor = -1;
    for (int k = 0; k < temporary_name_tries && descriptor < 0; k++) {
        if (k == 0)
            std::snprintf(temporary_name, sizeof temporary_name, "pngout%" PRId64 ".tmp", process_id());
        else
            std::snprintf(temporary_name, sizeof temporary_name, "pngout%" PRId64 "-%d.tmp", process_id(), k);
        hold_interrupts();
        descriptor = make_file(work_directory(), temporary_name, 0666);
        if (descriptor >= 0) {
            temporary_made = true;
            remember_output(temporary_name);
        }
        const int reason = errno;
        release_interrupts();
        errno = reason;
        if (descriptor < 0 && errno != EEXIST) break;
    }
    return descriptor;
}

static void delete_temporary_file()
{
    if (!temporary_made) return;
    hold_interrupts();
    delete_file(work_directory(), temporary_name);
    temporary_made = false;
    forget_output();
    release_interrupts();
}

std::FILE* begin_output_file(const char* name)
{
    check(name != nullptr && kind != output_unplanned);
    output_name = name;
    if (kind == output_spooled) {
        // Opened first, so that a refusal comes before any work; and not with
        // interrupts held: opening a FIFO waits for its reader, and an
        // interrupt must still end that wait.
        if (is_standard_output_name(name)) {
            destination = standard_output_file();
        } else {
            destination_stream = open_stream(name, "wb");
            if (destination_stream != nullptr) destination = descriptor_of(destination_stream);
        }
        if (destination < 0) {
            note_system_failure(name);
            return nullptr;
        }
    }
    const int descriptor = make_temporary_file();
    if (descriptor < 0) {
        note_system_failure(name);
        return nullptr;
    }
    std::FILE* stream = unlocked_stream(stream_on_file(descriptor, "wb"));
    if (stream == nullptr) {
        note_system_failure(name);
        close_file(descriptor);
        delete_temporary_file();
    }
    return stream;
}

int reopen_output(std::FILE* stream)
{
    check(stream != nullptr);
    if (kind == output_unplanned || !temporary_made) return -1;
    const int descriptor = open_file(work_directory(), temporary_name, access_read_write);
    if (descriptor < 0) return -1;
    file_facts opened, made;
    if (!facts_of_file(descriptor, &opened) || !facts_of_file(descriptor_of(stream), &made) ||
        !same_file(opened.identity, made.identity)) {
        close_file(descriptor);
        return -1;
    }
    return descriptor;
}

// Every byte of the spooled output, written by its own descriptor, goes to
// the destination; where the destination is a regular file (standard output
// sent to one), the system copies what it can at the destination's offset,
// which then moves past it. 0, 4 with the failure noted, or 2.
static int send_spooled_output()
{
    const int from = open_file(work_directory(), temporary_name, access_read);
    file_facts spooled, to;
    if (from < 0 || !facts_of_file(from, &spooled)) {
        note_system_failure(output_name);
        close_file(from);
        return status_write_failure;
    }
    uint64_t from_offset = 0;
    const int64_t to_at = facts_of_file(destination, &to) && to.kind == file_regular ? file_offset(destination) : -1;
    if (to_at >= 0) {
        uint64_t to_offset = uint64_t(to_at);
        if (system_copy(from, &from_offset, destination, &to_offset, spooled.size) != 0 &&
            !set_file_offset(destination, to_offset)) {
            note_system_failure(output_name);
            close_file(from);
            return status_write_failure;
        }
    }
    uint8_t* block = from_offset < spooled.size ? static_cast<uint8_t*>(std::malloc(spool_block_size)) : nullptr;
    int status = from_offset < spooled.size && block == nullptr ? status_no_memory : status_ok;
    while (status == status_ok && from_offset < spooled.size) {
        const uint64_t left = spooled.size - from_offset;
        const int64_t got = read_at(from, block, left < spool_block_size ? size_t(left) : spool_block_size, from_offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the spooled file is shorter than it was a moment ago
            note_system_failure(output_name);
            status = status_write_failure;
            break;
        }
        for (int64_t sent = 0; sent < got;) {
            const int64_t wrote = write_some(destination, block + sent, size_t(got - sent));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                note_system_failure(output_name);
                status = status_write_failure;
                break;
            }
            sent += wrote;
        }
        from_offset += uint64_t(got);
    }
    std::free(block);
    close_file(from);
    return status;
}

// A spooled output's destination is done with: a named one is closed (a
// close that fails on a conversion that succeeded is its failure), standard
// output stays open.
static int close_destination(int status)
{
    if (destination_stream != nullptr && std::fclose(destination_stream) != 0 && status == status_ok) {
        note_system_failure(output_name);
        status = status_write_failure;
    }
    destination_stream = nullptr;
    destination = -1;
    return status;
}

int complete_output(int status)
{
    if (kind == output_unplanned || !temporary_made) return close_destination(status);
    if (status == status_ok && kind == output_spooled) {
        // Lines printed on standard output before the image stay before it.
        std::fflush(stdout);
        status = close_destination(send_spooled_output());
    } else if (status == status_ok) {
        hold_interrupts();
        const bool renamed = rename_file(work_directory(), temporary_name, final_leaf);
        const int reason = errno;
        if (renamed) {
            temporary_made = false;
            forget_output();
        }
        release_interrupts();
        if (renamed) return status_ok;
        errno = reason;
        note_system_failure(output_name);
        status = status_write_failure;
    }
    delete_temporary_file();
    return close_destination(status);
}

void release_output()
{
    delete_temporary_file();
    close_destination(status_ok);
    std::free(final_path);
    final_path = nullptr;
    final_leaf = nullptr;
    output_name = nullptr;
    kind = output_unplanned;
}
