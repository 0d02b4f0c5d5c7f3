// output: the output file. See output.h for the contract.
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        struct stat status;
        if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length < 0) return path;
        target[length] = '\0';
        const char* slash = std::strrchr(path, '/');
        char* next;
        if (target[0] == '/' || slash == nullptr) {
            next = copy_of(target);
        } else {
            // A relative target is taken in the link's own directory.
            const size_t directory_length = size_t(slash - path) + 1;
            next = static_cast<char*>(std::malloc(directory_length + size_t(length) + 1));
            if (next != nullptr) {
                std::memcpy(next, path, directory_length);
                std::memcpy(next + directory_length, target, size_t(length) + 1);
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

int plan_output(const char* name, int input_descriptor)
{
    check(name != nullptr && kind == output_unplanned);
    struct stat input_status, output_status;
    if (stat(name, &output_status) == 0) {
        if (fstat(input_descriptor, &input_status) == 0 && input_status.st_dev == output_status.st_dev &&
            input_status.st_ino == output_status.st_ino) {
            note_failure_reason(name, "the input file itself");
            return status_write_failure;
        }
        if (S_ISDIR(output_status.st_mode)) return refuse(name, EISDIR);
        if (!S_ISREG(output_status.st_mode)) {
            kind = output_in_place;
            return status_ok;
        }
        // A file the user may not write stays as it is, although a rename
        // in its directory could replace it.
        if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return refuse(name, errno);
    } else if (errno != ENOENT) {
        return refuse(name, errno);
    }
    final_path = follow_links(name);
    if (final_path == nullptr) return status_no_memory;
    char* slash = std::strrchr(final_path, '/');
    final_leaf = slash != nullptr ? slash + 1 : final_path;
    if (final_leaf[0] == '\0') return refuse(name, EISDIR);
    bool entered;
    if (slash == nullptr) {
        entered = enter_work_directory(".");
    } else if (slash == final_path) {
        entered = enter_work_directory("/");
    } else {
        *slash = '\0';
        entered = enter_work_directory(final_path);
        *slash = '/';
    }
    if (!entered) return refuse(name, errno);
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
            std::snprintf(temporary_name, sizeof temporary_name, "pngout%ld.tmp", long(getpid()));
        else
            std::snprintf(temporary_name, sizeof temporary_name, "pngout%ld-%d.tmp", long(getpid()), k);
        hold_interrupts();
        descriptor = openat(work_directory(), temporary_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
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
    unlinkat(work_directory(), temporary_name, 0);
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
    std::FILE* stream = unlocked_stream(fdopen(descriptor, "wb"));
    if (stream == nullptr) {
        note_system_failure(name);
        close(descriptor);
        delete_temporary_file();
    }
    return stream;
}

int reopen_output(std::FILE* stream)
{
    check(stream != nullptr);
    if (kind != output_replaced || !temporary_made) return -1;
    const int descriptor =
        openat(work_directory(), temporary_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct stat opened, made;
    if (fstat(descriptor, &opened) != 0 || fstat(fileno(stream), &made) != 0 || opened.st_dev != made.st_dev ||
        opened.st_ino != made.st_ino) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

int complete_output(int status)
{
    if (kind != output_replaced || !temporary_made) return status;
    if (status == status_ok) {
        hold_interrupts();
        const bool renamed = renameat(work_directory(), temporary_name, work_directory(), final_leaf) == 0;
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
