// workdir: the working directory's lock and the table of files made. See
// workdir.h for the contract.
//
// Forgetting the whole table at the end of a conversion is one store per
// entry.
#include "workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#define check(condition) GORV_CHECK("tempfile", condition)

// The table of files made.
static char made_names[made_capacity][made_name_size];  // name per entry in use
static volatile sig_atomic_t made_in_use[made_capacity]; // 1: the entry's file exists and is this conversion's

// The working directory's lock: none tried yet in this conversion, held, or
// refused by the file system (the conversion then goes on without it).
enum lock_state : int { lock_untried, lock_held, lock_unavailable };
static lock_state directory_lock_state;  // where this conversion stands
static int directory_descriptor = -1;    // the working directory, open while its lock is held
// The directory entered for this conversion, or AT_FDCWD. A signal handler
// reads it: it changes only while nothing is listed.
static volatile sig_atomic_t entered_directory = AT_FDCWD;
// The output's temporary file in it, which an interrupt deletes, or null.
static std::atomic<const char*> output_begun;
static_assert(std::atomic<const char*>::is_always_lock_free, "a signal handler reads output_begun");

sigset_t interrupting_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupting_signals) sigaddset(&set, signal_number);
    return set;
}

bool enter_work_directory(const char* path)
{
    check(path != nullptr && entered_directory == AT_FDCWD);
    int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Files can be made in a directory that cannot be read: held by its
    // path alone, it cannot be locked.
    if (descriptor < 0 && errno == EACCES) descriptor = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    entered_directory = descriptor;
    return true;
}

int work_directory() { return entered_directory; }

void lock_working_directory()
{
    if (directory_lock_state != lock_untried) return;
    directory_lock_state = lock_unavailable;
    const int descriptor = entered_directory != AT_FDCWD ? fcntl(entered_directory, F_DUPFD_CLOEXEC, 0)
                                                         : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    int result;
    do result = flock(descriptor, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // ENOLCK, EOPNOTSUPP, EINVAL: a file system without locks.
        close(descriptor);
        return;
    }
    directory_descriptor = descriptor;
    directory_lock_state = lock_held;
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

static int made_entry(const char* name)
{
    for (int k = 0; k < made_capacity; k++)
        if (made_in_use[k] && std::strcmp(made_names[k], name) == 0) return k;
    return -1;
}

bool made_here(const char* name) { return made_entry(name) >= 0; }

void remember_made(const char* name)
{
    if (made_entry(name) >= 0) return;
    check(std::strlen(name) < made_name_size);
    int k = 0;
    while (k < made_capacity && made_in_use[k]) k++;
    check(k < made_capacity);
    std::memcpy(made_names[k], name, std::strlen(name) + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    made_in_use[k] = 1;
}

void forget_made(const char* name)
{
    const int k = made_entry(name);
    if (k >= 0) made_in_use[k] = 0;
}

void delete_made(const char* name)
{
    hold_interrupts();
    unlinkat(entered_directory, name, 0);
    forget_made(name);
    release_interrupts();
}

void remember_output(const char* name) { output_begun.store(name); }
void forget_output() { output_begun.store(nullptr); }

void remove_files_of_interrupted_run()
{
    for (int k = 0; k < made_capacity; k++)
        if (made_in_use[k]) unlinkat(entered_directory, made_names[k], 0);
    const char* output = output_begun.load();
    if (output != nullptr) unlinkat(entered_directory, output, 0);
}

static void give_lock_back()
{
    if (directory_lock_state == lock_held) close(directory_descriptor);
    directory_descriptor = -1;
    directory_lock_state = lock_untried;
}

void release_workdir()
{
    for (volatile sig_atomic_t& in_use : made_in_use) in_use = 0;
    // A directory entered keeps its lock until the conversion leaves it.
    if (entered_directory == AT_FDCWD) give_lock_back();
}

void leave_work_directory()
{
    release_workdir();
    output_begun.store(nullptr);
    give_lock_back();
    if (entered_directory != AT_FDCWD) close(entered_directory);
    entered_directory = AT_FDCWD;
}
