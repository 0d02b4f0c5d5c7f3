// platform_posix: the platform layer on POSIX systems. See platform.h for
// the contract.
//
// Uses POSIX.1-2008 (the *at calls, pread, pwrite, ftruncate, flock,
// sigaction, pthread_sigmask) and, on Linux, copy_file_range and O_PATH; on
// glibc, __fsetlocking. State: the interrupt handler's cleanup. The held
// directory is its descriptor, current_directory stands for AT_FDCWD.
#if !defined(_WIN32)

#include "platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

// Every offset the interface gives fits the system's.
static_assert(sizeof(off_t) == 8, "the system's file offsets are 64 bits (_FILE_OFFSET_BITS=64 on 32-bit hosts)");

// ---------------------------------------------------------------------------
// The program

void platform_arguments(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
}

const char* error_text(int reason) { return std::strerror(reason); }

int64_t process_id() { return int64_t(getpid()); }

// ---------------------------------------------------------------------------
// Names

bool is_name_separator(const char* name, size_t at) { return name[at] == '/'; }

bool is_absolute_name(const char* name) { return name[0] == '/'; }

const char* last_name_separator(const char* name) { return std::strrchr(name, '/'); }

// ---------------------------------------------------------------------------
// What a file is

static void take_facts(const struct stat& status, file_facts* facts)
{
    facts->kind = S_ISREG(status.st_mode) ? file_regular : S_ISDIR(status.st_mode) ? file_directory : file_other;
    facts->size = S_ISREG(status.st_mode) && status.st_size > 0 ? uint64_t(status.st_size) : 0;
    facts->identity = {uint64_t(status.st_dev), uint64_t(status.st_ino)};
}

bool facts_of_name(const char* name, file_facts* facts)
{
    struct stat status;
    if (stat(name, &status) != 0) return false;
    take_facts(status, facts);
    return true;
}

bool facts_of_file(int descriptor, file_facts* facts)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0) return false;
    take_facts(status, facts);
    return true;
}

bool may_write(const char* name) { return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0; }

bool symbolic_link_target(const char* name, char* target, size_t room)
{
    struct stat status;
    if (room == 0 || lstat(name, &status) != 0 || !S_ISLNK(status.st_mode)) return false;
    const ssize_t length = readlink(name, target, room - 1);
    if (length < 0) return false;
    target[length] = '\0';
    return true;
}

#if defined(PATH_MAX)
static_assert(link_target_room == PATH_MAX, "a link's target is read as the system's own walk reads it");
#endif

// ---------------------------------------------------------------------------
// Directories

static int at(int directory) { return directory == current_directory ? AT_FDCWD : directory; }

int hold_directory(const char* path)
{
    int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(__linux__)
    // Files can be made in a directory that cannot be read: held by its
    // path alone, it cannot be locked.
    if (descriptor < 0 && errno == EACCES) descriptor = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    return descriptor;
}

void release_directory(int directory)
{
    if (directory >= 0) close(directory);
}

int lock_directory(int directory)
{
    const int descriptor = directory != current_directory ? fcntl(directory, F_DUPFD_CLOEXEC, 0)
                                                          : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    int result;
    do result = flock(descriptor, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // ENOLCK, EOPNOTSUPP, EINVAL: a file system without locks; EBADF:
        // a directory held by its path alone.
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// The lock goes with the last descriptor of its open directory.
void unlock_directory(int lock)
{
    if (lock >= 0) close(lock);
}

// ---------------------------------------------------------------------------
// Files

int make_file(int directory, const char* name, unsigned permissions)
{
    return openat(at(directory), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(permissions));
}

int open_file(int directory, const char* name, file_access access)
{
    const int flags = access == access_read         ? O_RDONLY
                      : access == access_write      ? O_WRONLY
                      : access == access_read_write ? O_RDWR
                                                    : O_WRONLY | O_APPEND;
    return openat(at(directory), name, flags | O_NOFOLLOW | O_CLOEXEC);
}

bool delete_file(int directory, const char* name) { return unlinkat(at(directory), name, 0) == 0; }

bool rename_file(int directory, const char* from, const char* to)
{
    return renameat(at(directory), from, at(directory), to) == 0;
}

void close_file(int descriptor)
{
    if (descriptor >= 0) close(descriptor);
}

int duplicate_file(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }

bool replace_descriptor(int source, int target) { return dup2(source, target) >= 0; }

static int standard_file(int descriptor) { return fcntl(descriptor, F_GETFD) >= 0 ? descriptor : -1; }

int standard_input_file() { return standard_file(STDIN_FILENO); }

int standard_output_file() { return standard_file(STDOUT_FILENO); }

int64_t read_at(int descriptor, void* into, size_t n, uint64_t offset)
{
    return int64_t(pread(descriptor, into, n, off_t(offset)));
}

int64_t write_at(int descriptor, const void* from, size_t n, uint64_t offset)
{
    return int64_t(pwrite(descriptor, from, n, off_t(offset)));
}

int64_t write_some(int descriptor, const void* from, size_t n) { return int64_t(write(descriptor, from, n)); }

int64_t file_offset(int descriptor) { return int64_t(lseek(descriptor, 0, SEEK_CUR)); }

bool set_file_offset(int descriptor, uint64_t offset) { return lseek(descriptor, off_t(offset), SEEK_SET) >= 0; }

bool cut_file(int descriptor, uint64_t size) { return ftruncate(descriptor, off_t(size)) == 0; }

#if defined(__linux__)
// copy_file_range takes at most this much per call; a larger copy loops.
constexpr uint64_t system_copy_step = uint64_t(1) << 30;
#endif

uint64_t system_copy(int from, uint64_t* from_offset, int to, uint64_t* to_offset, uint64_t n)
{
    uint64_t copied = 0;
#if defined(__linux__)
    off_t from_at = off_t(*from_offset), to_at = off_t(*to_offset);
    while (copied < n) {
        const size_t step = size_t(n - copied < system_copy_step ? n - copied : system_copy_step);
        const ssize_t got = copy_file_range(from, &from_at, to, &to_at, step, 0);
        if (got <= 0) break;
        copied += uint64_t(got);
    }
    *from_offset = uint64_t(from_at);
    *to_offset = uint64_t(to_at);
#else
    (void)from;
    (void)from_offset;
    (void)to;
    (void)to_offset;
    (void)n;
#endif
    return copied;
}

// ---------------------------------------------------------------------------
// Streams

std::FILE* stream_on_file(int descriptor, const char* mode) { return fdopen(descriptor, mode); }

int descriptor_of(std::FILE* stream) { return fileno(stream); }

std::FILE* open_named_stream(const char* name, const char* mode) { return std::fopen(name, mode); }

std::FILE* without_stream_lock(std::FILE* stream)
{
#if defined(__GLIBC__)
    if (stream != nullptr) __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
    return stream;
}

bool seek_stream(std::FILE* stream, int64_t offset, int origin) { return fseeko(stream, off_t(offset), origin) == 0; }

int64_t stream_position(std::FILE* stream) { return int64_t(ftello(stream)); }

// ---------------------------------------------------------------------------
// Standard error

bool error_is_terminal() { return isatty(STDERR_FILENO) != 0; }

void lock_error_stream() { flockfile(stderr); }

void unlock_error_stream() { funlockfile(stderr); }

// ---------------------------------------------------------------------------
// Interrupts

// The signals that interrupt a run; SIGPIPE too, so that an output pipe
// whose reader went away ends the run without its temporary files.
static constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
static void (*volatile interrupt_cleanup)();  // what an interrupt runs first, or null

static sigset_t interrupting_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupting_signals) sigaddset(&set, signal_number);
    return set;
}

// An interrupt ends the run as the signal would, once the cleanup has run:
// the signal's own action restored and the signal raised again, so the
// caller sees the usual status. Only calls that are safe in a handler.
static void on_interrupt(int signal_number)
{
    void (*cleanup)() = interrupt_cleanup;
    if (cleanup != nullptr) cleanup();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void catch_interrupts(void (*cleanup)())
{
    interrupt_cleanup = cleanup;
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    action.sa_mask = interrupting_signal_set();
    for (int signal_number : interrupting_signals) {
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

void hold_interrupts()
{
    const sigset_t set = interrupting_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts()
{
    const sigset_t set = interrupting_signal_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool without_interrupts(bool (*start)(void* context), void* context)
{
    const sigset_t blocked = interrupting_signal_set();
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &blocked, &before) != 0) return false;
    const bool started = start(context);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

#endif
