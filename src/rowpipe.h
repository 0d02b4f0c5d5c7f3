// rowpipe: the rows on a second thread. While the engine inflates the image
// data on the conversion's thread, the windows it flushes are copied into a
// ring of slots and handed, in order, to a worker that sums and
// reconstructs them (the owner's take), so that inflating and un-filtering
// and writing rows overlap. Nothing the user can see changes: the rows, pass
// files, warnings, error lines and statuses are those of calling the take
// in place, in the same order.
//
// What makes that so: the worker alone calls the take, window after window;
// the conversion's thread waits until the worker has caught up before
// anything it would print (at the diagnostics' warning gate) or end on
// (stop_row_pipe), so the worker's warnings of earlier rows come first; and
// where a row could not be written, the owner stops where it would have
// stopped in place, at the end of the input piece whose window failed
// (failed_piece), printing nothing of what lies beyond: a warning of the
// conversion's thread that comes after a failed take is dropped at the gate.
//
// Entry points, in call order per stream of image data: start_row_pipe,
// pipe_window (from the window sink, for each window, with the number of
// the input piece it came from), stop_row_pipe (waits for the last window
// and ends the worker), then failed_piece; release_row_pipe after any
// result.
//
// Uses gorv.h, platform (a thread started without interrupts) and the
// standard library's threads. Never runs the take on two threads at once;
// the worker never reads the input, never touches the engine's window, and
// starts with interrupts blocked, so that their handler always runs on the
// conversion's thread.
#pragma once

#include <cstdint>

#include "gorv.h"

// What the worker does with each window, and the status of what it did:
// 0 until a window fails, and from then on the window's status.
using window_take = void (*)(const uint8_t* data, uint32_t count);
using take_status = int (*)();

// Starts the worker with slots for windows of up to window_size bytes: 0,
// or 2 when there is no memory or no thread to be had (the owner then calls
// the take in place).
int start_row_pipe(uint32_t window_size, window_take take, take_status status);
// The window's bytes go to the worker; waits while every slot is full.
void pipe_window(const uint8_t* data, uint32_t count, uint64_t piece);
void stop_row_pipe();
// The input piece of the first window whose take failed (once the take has
// failed and the pipe has stopped).
uint64_t failed_piece();
void release_row_pipe();

// ---------------------------------------------------------------------------
// For tests and the fuzz target, which hold the two ways against each other.

// False keeps every window in place (start_row_pipe then gives 2).
void allow_row_pipe(bool allowed);
