// workdir: the working directory's lock and the table of files made. See
// workdir.h for the contract.
//
// Forgetting the whole table at the end of a conversion is one store per
// entry.
#include "workdir.h"

#include <atomic>
#include <cstring>

#include "platform.h"

#define check(condition) GORV_CHECK("tempfile", condition)

// The table of files made. The interrupt's cleanup reads it: its flags are
// lock-free atomics, which a signal handler and another thread alike may read.
static char made_names[made_capacity][made_name_size];  // name per entry in use
static std::atomic<int> made_in_use[made_capacity];     // 1: the entry's file exists and is this conversion's
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt's cleanup reads made_in_use");

// The working directory's lock: none tried yet in this conversion, held, or
// refused by the file system (the conversion then goes on without it).
enum lock_state : int { lock_untried, lock_held, lock_unavailable };
static lock_state directory_lock_state;  // where this conversion stands
static int directory_lock = -1;          // the lock while it is held
// The directory entered for this conversion, or current_directory. The
// interrupt's cleanup reads it: it changes only while nothing is listed.
static std::atomic<int> entered_directory = current_directory;
// The output's temporary file in it, which an interrupt deletes, or null.
static std::atomic<const char*> output_begun;
static_assert(std::atomic<const char*>::is_always_lock_free, "the interrupt's cleanup reads output_begun");

bool enter_work_directory(const char* path)
{
    check(path != nullptr && entered_directory == current_directory);
    const int directory = hold_directory(path);
    if (directory < 0) return false;
    entered_directory = directory;
    return true;
}

int work_directory() { return entered_directory; }

void lock_working_directory()
{
    if (directory_lock_state != lock_untried) return;
    directory_lock = lock_directory(entered_directory);
    directory_lock_state = directory_lock >= 0 ? lock_held : lock_unavailable;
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
    // The store of the flag comes after the name's, for a reader on the
    // same thread (a signal handler) and on another (the console's) alike.
    std::memcpy(made_names[k], name, std::strlen(name) + 1);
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
    delete_file(entered_directory, name);
    forget_made(name);
    release_interrupts();
}

void remember_output(const char* name) { output_begun.store(name); }
void forget_output() { output_begun.store(nullptr); }

void remove_files_of_interrupted_run()
{
    for (int k = 0; k < made_capacity; k++)
        if (made_in_use[k]) delete_file(entered_directory, made_names[k]);
    const char* output = output_begun.load();
    if (output != nullptr) delete_file(entered_directory, output);
}

static void give_lock_back()
{
    if (directory_lock_state == lock_held) unlock_directory(directory_lock);
    directory_lock = -1;
    directory_lock_state = lock_untried;
}

void release_workdir()
{
    for (std::atomic<int>& in_use : made_in_use) in_use = 0;
    // A directory entered keeps its lock until the conversion leaves it.
    if (entered_directory == current_directory) give_lock_back();
}

void leave_work_directory()
{
    release_workdir();
    output_begun.store(nullptr);
    give_lock_back();
    if (entered_directory != current_directory) release_directory(entered_directory);
    entered_directory = current_directory;
}
