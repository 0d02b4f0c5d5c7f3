// workdir: what a conversion holds in the directory it works in, and what an
// interrupt finds there. The directory itself, held open so that every work
// file is made, opened, renamed and deleted relative to it (a later change
// of the path to it, or of the current directory, never moves them); the
// lock on it, which makes conversions there take turns (their work files
// have fixed names); the table of the files the conversion has made and not
// yet deleted there, the output's temporary file among them, which the
// interrupt handler deletes.
//
// Entry points: enter_work_directory, once per conversion before its first
// file is made (without it, the current directory is the work directory);
// work_directory, the descriptor every name of a work file is taken
// relative to; lock_working_directory, before a conversion makes its first
// file (later calls do nothing); around each step that makes or deletes a
// file together with its entry, hold_interrupts (platform), then
// remember_made or forget_made (made_here tells whether a name is listed),
// then release_interrupts, or delete_made for the whole of a deletion;
// remember_output and forget_output around the life of the output's
// temporary file; remove_files_of_interrupted_run, the interrupt's cleanup;
// release_workdir when the work files' owner is done with them, and
// leave_work_directory at the end of each conversion.
//
// Uses gorv.h and platform (the held directory, its lock, the deletion).
// The table is a fixed array of names that the interrupt's cleanup can walk
// without taking memory or a lock: an entry is listed only once its name is
// whole, and the cleanup calls nothing but delete_file. Never deletes a
// file but on an interrupt or through delete_made, and never prints.
#pragma once

#include <cstddef>

#include "gorv.h"

// The directory the conversion's files go to, from now until
// release_workdir: true, or false with errno telling why it cannot be
// opened. A directory that can be searched but not read is held without its
// lock.
bool enter_work_directory(const char* path);
// The work directory, as the platform's calls take it: the directory
// entered, or current_directory.
int work_directory();

// One conversion at a time per working directory: a second one waits here.
// The lock goes with the process, however it ends; where the file system
// cannot lock, the conversion goes on without.
void lock_working_directory();

// Interrupts wait while a file is made or deleted together with its entry
// (hold_interrupts and release_interrupts, platform.h), so the cleanup never
// sees a file made but not listed, or a half-written name.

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

// The output's temporary file, in the work directory, which an interrupt
// deletes; the name must stay valid until forget_output.
void remember_output(const char* name);
void forget_output();

// The interrupt's cleanup: deletes every file in the table and the output's
// temporary file. Calls delete_file and nothing else.
void remove_files_of_interrupted_run();

// Forgets the table (files left by a conversion that failed
// stay for the user to see; the next conversion makes its own afresh) and,
// where no directory was entered, gives the lock back.
void release_workdir();
// The end of a conversion: the table and the output forgotten, the lock
// given back and the directory entered closed.
void leave_work_directory();
