// tempfile: the seven pass files pngpass0.tmp to pngpass6.tmp, one per Adam7
// pass (slot 0 also holds every row of a non-interlaced image, and at other
// times a zTXt text).
//
// Entry points, in call order per slot: create_pass_file, close_pass_files,
// reopen_pass_file, remove_pass_files. clear_pass_files forgets every slot at
// the start of a run. Names are built on a slot's first use and kept.
#pragma once

#include <cstdio>

constexpr int pass_slot_count = 7;

extern std::FILE* pass_streams[pass_slot_count];  // open stream per slot, or null
extern char* pass_names[pass_slot_count];         // file name per slot, or null

void clear_pass_files();
int create_pass_file(int slot);
int reopen_pass_file(int slot);
void close_pass_files();
void remove_pass_files();
