// output: the output file, which appears whole or not at all. It is written
// under a temporary name made exclusively in its own directory (which
// becomes the conversion's work directory) and takes the output's name only
// once complete, with the mode a newly made file gets; a conversion that
// fails, or is interrupted, deletes the temporary file, and a file that had
// the output's name keeps its bytes. A name that is a symbolic link is
// followed, as for any file the user names: the file it leads to is the
// one replaced, and the link stays. A name that stands for a device, a FIFO
// or a socket has no whole to wait for: it is written in place, the current
// directory being the work directory then.
//
// Entry points, in call order per conversion: plan_output, before anything
// is made (refusals: the input itself, a directory, a file the user may not
// write); begin_output_file; then, once the writer is done with the stream
// and it is closed, complete_output, which gives it its name or deletes it;
// release_output after any result.
//
// Uses gorv.h, platform (every call to the system, and the rules of names
// that split the output's directory from its own name), streams and workdir
// (the work directory, its lock and the interrupt's table). Never prints: a failure is noted with the output's
// name for the error line. Never deletes or writes through a file it did
// not make, but the output written in place.
#pragma once

#include <cstdio>

#include "gorv.h"

// The output's name against the open input: 0; 4 with the reason noted when
// it is the input (the same file, also through a link), a directory, a
// regular file the user may not write, or a name the system refuses; 2
// without memory. Enters the output's directory as the work directory.
int plan_output(const char* name, int input_descriptor);
// The stream the writer writes, or null, with the failure noted, when it
// cannot be made. Takes the work directory's lock first. The name must stay
// valid until complete_output.
std::FILE* begin_output_file(const char* name);
// A descriptor of the temporary file of its own (its offset apart from the
// stream's), open for reading and writing, for the rows to be written
// straight into it; -1 for an output written in place, or when the file at
// the temporary name is no longer the one made.
int reopen_output(std::FILE* stream);
// After the stream is closed: a written output takes its name (0, or 4 with
// the failure noted); any other result deletes the temporary file and
// comes back unchanged.
int complete_output(int status);
// Forgets the conversion's output.
void release_output();
