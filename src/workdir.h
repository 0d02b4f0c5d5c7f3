// workdir: what a conversion holds in the directory it works in, and what an
// interrupt finds there. The lock on the working directory, which makes
// conversions there take turns (their work files have fixed names); the
// table of the files the conversion has made and not yet deleted, and of the
// output it has begun, which the interrupt handler deletes; and the one list
// of the signals that interrupt a run, for every module that names them.
//
// Entry points: lock_working_directory, before a conversion makes its first
// work file (later calls do nothing); around each step that makes or deletes
// a file together with its entry, hold_interrupts, then remember_made or
// forget_made (made_here tells whether a name is listed), then
// release_interrupts, or delete_made for the whole of a deletion;
// remember_output and forget_output around the writing of the output;
// remove_files_of_interrupted_run, from the signal handler; release_workdir
// at the end of each conversion.
//
// Uses gorv.h and POSIX calls (open, flock, unlink, sigprocmask). The table
// is a fixed array of names that a signal handler can walk without taking
// memory or a lock: an entry is listed only once its name is whole, and the
// handler calls nothing but unlink. Never deletes a file but on an interrupt
// or through delete_made, and never prints.
#pragma once

#include <signal.h>

#include <cstddef>

#include "gorv.h"

// The signals that interrupt a run: the driver's handler catches them, and
// the rows' second thread blocks them so that the handler always runs on
// the conversion's thread.
inline constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};
// The same as a set.
sigset_t interrupting_signal_set();

// One conversion at a time per working directory: a second one waits here.
// The lock needs no file of its own and goes with the process, however it
// ends; where the file system cannot lock, the conversion goes on without.
void lock_working_directory();

// Interrupts wait while a file is made or deleted together with its entry,
// so a handler never sees a file made but not listed, or a half-written name.
void hold_interrupts();
void release_interrupts();

// The table's room: names of fewer than made_name_size characters, at most
// made_capacity of them at once.
constexpr int made_capacity = 24;
constexpr size_t made_name_size = 32;
// With interrupts held.
void remember_made(const char* name);
void forget_made(const char* name);
// The name is that of a file this conversion made and has not deleted.
bool made_here(const char* name);
// Deletes the file and its entry; a failure leaves the file, as before.
void delete_made(const char* name);

// The output file being written, which an interrupt deletes; the name must
// stay valid until forget_output.
void remember_output(const char* name);
void forget_output();

// For a signal handler: deletes every file in the table and the output
// begun. Calls unlink and nothing else.
void remove_files_of_interrupted_run();

// Forgets the table and the output (files left by a conversion that failed
// stay for the user to see; the next conversion makes its own afresh) and
// gives the directory's lock back.
void release_workdir();
