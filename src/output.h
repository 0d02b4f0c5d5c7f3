// output: the output file. It is created or truncated as the user named it
// (a link standing there is followed, as for any file the user names), and
// an interrupt deletes it from the moment it is opened until it is complete.
//
// Entry points, in call order per conversion: begin_output_file, then
// output_complete once the writer is done with it and it is closed, written
// or left as far as it got.
//
// Uses gorv.h, streams and workdir (the interrupt's table). Never prints: a
// failure to open it is noted with its name for the error line.
#pragma once

#include <cstdio>

#include "gorv.h"

// The output's stream, or null, with the failure noted, when it cannot be
// opened. The name must stay valid until output_complete.
std::FILE* begin_output_file(const char* name);
// No longer the interrupt's to delete.
void output_complete();
