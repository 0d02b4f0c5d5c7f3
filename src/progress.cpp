// progress: the share of each input read. See progress.h for the contract.
//
// Only the conversion's thread reads the input, so only it advances the
// share; the rows' second thread may print a warning meanwhile. Every draw
// and the state of the line drawn in place are therefore under standard
// error's own lock, which the diagnostics take for their lines too.
#include "progress.h"

#include <cstdint>

#include "platform.h"

static bool progress_enabled;   // the user asked for it
static bool on_terminal;        // standard error is a terminal: one line redrawn in place
static const char* input_name;  // the input being shown, or null when nothing is
static uint64_t input_size;     // its bytes, never 0 while it is shown
static unsigned shown;          // the percentage last shown
static uint64_t next_at;        // the bytes read at which the share shown moves next
static bool line_open;          // a line drawn in place has not been ended (under stderr's lock)

// A terminal shows every whole percent, a log every tenth.
static unsigned step() { return on_terminal ? 1 : 10; }

// With size = 100q + r, size * percent / 100 rounded up is q * percent
// plus (r * percent) / 100 rounded up: no product exceeds the size.
uint64_t bytes_for_percent(uint64_t size, unsigned percent)
{
    return size / 100 * percent + (size % 100 * percent + 99) / 100;
}

// The share is the largest percentage whose fewest bytes have been read:
// done * 100 >= size * p exactly when done >= bytes_for_percent(size, p).
// A search over 0 to 99, each step exact at any size.
unsigned percent_read(uint64_t done, uint64_t size)
{
    if (done >= size) return 100;
    unsigned low = 0, high = 99;  // bytes_for_percent(size, low) <= done always
    while (low < high) {
        const unsigned middle = (low + high + 1) / 2;
        if (bytes_for_percent(size, middle) <= done)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

static unsigned percent_of(uint64_t done) { return percent_read(done, input_size); }

// The fewest bytes read whose share reaches the percentage.
static uint64_t bytes_for(unsigned percent) { return bytes_for_percent(input_size, percent); }

static void show(unsigned percent)
{
    lock_error_stream();
    if (on_terminal) {
        // The name stays and the number only grows, so the new text covers the old.
        std::fprintf(stderr, "\r%s: %u%%", input_name, percent);
        line_open = true;
    } else {
        std::fprintf(stderr, "%s: %u%%\n", input_name, percent);
    }
    std::fflush(stderr);
    unlock_error_stream();
    shown = percent;
    next_at = percent >= 100 ? UINT64_MAX : bytes_for(percent + step());
}

void enable_progress()
{
    progress_enabled = true;
    on_terminal = error_is_terminal();
}

void start_progress(const char* name, uint64_t size)
{
    input_name = nullptr;
    if (!progress_enabled || name == nullptr || size == 0) return;
    input_name = name;
    input_size = size;
    shown = 0;
    if (on_terminal)
        show(0);
    else
        next_at = bytes_for(step());
}

void advance_progress(uint64_t done)
{
    if (input_name == nullptr || done < next_at) return;
    show(percent_of(done) / step() * step());
}

bool progress_shown() { return input_name != nullptr; }

void finish_progress(bool whole)
{
    if (input_name == nullptr) return;
    if (whole && shown < 100) show(100);
    lock_error_stream();
    end_progress_line();
    std::fflush(stderr);
    unlock_error_stream();
    input_name = nullptr;
}

void end_progress_line()
{
    if (!line_open) return;
    std::fputc('\n', stderr);
    line_open = false;
}
