// output: the output file, which appears whole or not at all. It is written
// under a temporary name made exclusively in its own directory (which
// becomes the conversion's work directory) and takes the output's name only
// once complete, with the mode a newly made file gets; a conversion that
// fails, or is interrupted, deletes the temporary file, and a file that had
// the output's name keeps its bytes. A name that is a symbolic link is
// followed, as for any file the user names: the file it leads to is the
// one replaced, and the link stays. An output that is not a regular file
// (a device, a FIFO, a socket, or standard output, named "-") cannot be
// replaced whole: it is spooled, made in the temporary file as any output is
// (the current directory being the work directory then) and sent to its
// destination only once complete, so that a conversion that fails sends
// nothing at all.
//
// Before a run converts, find_output_entry tells where each of its outputs
// lands, so that same_output_entry finds two files of the run that would
// write one output.
//
// Entry points, in call order per conversion: plan_output, before anything
// is made (refusals: the input itself, a directory, a file the user may not
// write); begin_output_file; then, once the writer is done with the stream
// and it is closed, complete_output, which gives it its name (or sends it)
// or deletes it; release_output after any result. find_output_entry,
// same_output_entry and release_output_entry, at any time.
//
// Uses gorv.h, platform (every call to the system, and the rules of names
// that split the output's directory from its own name), streams and workdir
// (the work directory, its lock and the interrupt's table). Never prints: a failure is noted with the output's
// name for the error line. Never deletes or writes through a file it did
// not make, and sends nothing to a spooled output's destination but the
// whole output.
#pragma once

#include <cstdio>

#include "gorv.h"
#include "platform.h"

// The output name that stands for standard output: "-".
bool is_standard_output_name(const char* name);

// Where an output lands: the directory its file is made in (after any
// symbolic links standing at its name, as plan_output follows them) and its
// own name there, and the file standing at the name, where one does.
struct output_entry {
    bool known;               // the directory could be told (standard output: never)
    file_identity directory;  // the directory the output's file is made in
    char* leaf;               // the output's own name there, a copy, or null
    bool exists;              // a file stands at the output's name
    file_identity file;       // that file, links followed
};
// 0, or 2 without memory; release_output_entry gives the copy back.
int find_output_entry(const char* name, output_entry* entry);
// The two outputs are one: the same name in the same directory, or the same
// existing file.
bool same_output_entry(const output_entry& a, const output_entry& b);
void release_output_entry(output_entry* entry);

// The output's name against the open input: 0; 4 with the reason noted when
// it is the input (the same file, also through a link), a directory, a
// regular file the user may not write, or a name the system refuses; 2
// without memory. Enters the output's directory as the work directory (for
// a spooled output, the current directory stays it).
int plan_output(const char* name, int input_descriptor);
// The stream the writer writes, or null, with the failure noted, when it
// cannot be made: always the temporary file's. A spooled output's
// destination is opened first (a FIFO's open waits for its reader, with
// interrupts free to end the wait). Takes the work directory's lock. The name must stay
// valid until complete_output.
std::FILE* begin_output_file(const char* name);
// A descriptor of the temporary file of its own (its offset apart from the
// stream's), open for reading and writing, for the rows to be written
// straight into it; -1 when the file at the temporary name is no longer the
// one made.
int reopen_output(std::FILE* stream);
// After the stream is closed: a written output takes its name, or a spooled
// one is sent to its destination (0, or 4 with the failure noted, 2 without
// memory); any other result deletes the temporary file, sends nothing, and
// comes back unchanged. A named destination is closed either way.
int complete_output(int status);
// Forgets the conversion's output.
void release_output();
