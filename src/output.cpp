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

enum output_kind : int { output_unplanned, output_replaced, output_in_place };
static output_kind kind;                             // how this conversion writes its output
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

int plan_output(const char* name, int input_descriptor)
{
    check(name != nullptr && kind == output_unplanned);
    file_facts input, output;
    if (facts_of_name(name, &output)) {
        if (facts_of_file(input_descriptor, &input) && same_file(input.identity, output.identity)) {
            note_failure_reason(name, "the input file itself");
            return status_write_failure;
        }
        if (output.kind == file_directory) return refuse(name, EISDIR);
        if (output.kind != file_regular) {
            kind = output_in_place;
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
    if (kind == output_in_place) {
        // Not with interrupts held: opening a FIFO waits for its reader, and
        // an interrupt must still end that wait.
        std::FILE* stream = open_stream(name, "wb");
        if (stream == nullptr) note_system_failure(name);
        return stream;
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
    if (kind != output_replaced || !temporary_made) return -1;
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

int complete_output(int status)
{
    if (kind != output_replaced || !temporary_made) return status;
    if (status == status_ok) {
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
    return status;
}

void release_output()
{
    delete_temporary_file();
    std::free(final_path);
    final_path = nullptr;
    final_leaf = nullptr;
    output_name = nullptr;
    kind = output_unplanned;
}
