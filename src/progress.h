// progress: the share of each input read, shown on standard error when the
// user asks for it. On a terminal one line per file is redrawn in place
// ("\r<file>: 42%") whenever the whole percentage moves; anywhere else a
// line is printed each time the share passes a tenth ("<file>: 10%" to
// "<file>: 100%"), so that a log holds at most eleven lines a file.
//
// Entry points, in call order: enable_progress (once, before the first
// conversion); per conversion start_progress once its input is open,
// advance_progress from the chunk reader after every read, finish_progress
// when the reading is over. The diagnostics call end_progress_line before
// any line of their own, holding standard error's lock, so that no message
// is glued to a line drawn in place.
//
// Uses gorv.h, the C library's stdio and platform (whether standard error
// is a terminal, and its lock). Draws only when enabled:
// without the option, not a byte of output differs. Never fails: a line
// that cannot be printed is lost, as a warning would be.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gorv.h"

// Shows the progress of every conversion from here on.
void enable_progress();
// A conversion's input is open: name as the lines show it (kept by the
// caller until finish_progress), size its bytes; nothing is shown for a
// size of 0 (an empty file, or one whose size cannot be told). On a
// terminal the line starts at once, with 0%.
void start_progress(const char* name, uint64_t size);
// The input has been read up to byte `done`.
void advance_progress(uint64_t done);
// A conversion's progress is being shown (from start_progress to
// finish_progress).
bool progress_shown();
// The reading is over; whole: the input was read to its end, which shows
// 100%. A line drawn in place is ended.
void finish_progress(bool whole);
// A line drawn in place and not yet ended is ended here, on standard error,
// before another line goes out. With standard error's lock held.
void end_progress_line();

// The share shown: the whole percentage of size that done bytes are, 100
// from size on (size not 0); and the fewest bytes whose share reaches the
// percentage (0 to 100). Exact for any 64-bit size, in 64-bit arithmetic.
unsigned percent_read(uint64_t done, uint64_t size);
uint64_t bytes_for_percent(uint64_t size, unsigned percent);
