// progress: the share of each input read. See progress.h for the contract.
//
// Only the conversion's thread reads the input, so only it advances the
// share; the rows' second thread may print a warning meanwhile. Every draw
// and the state of the line drawn in place are therefore under standard
// error's own lock, which the diagnostics take for their lines too.
#include "progress.h"

#include <unistd.h>

#include <cstdint>

static bool progress_enabled;   // the user asked for it
static bool on_terminal;        // standard error is a terminal: one line redrawn in place
static const char* input_name;  // the input being shown, or null when nothing is
static uint64_t input_size;     // its bytes, never 0 while it is shown
static unsigned shown;          // the percentage last shown
static uint64_t next_at;        // the bytes read at which the share shown moves next
static bool line_open;          // a line drawn in place has not been ended (under stderr's lock)

// A terminal shows every whole percent, a log every tenth.
static unsigned step() { return on_terminal ? 1 : 10; }

// Products in 128 bits: a share of any file size, without overflow.
static unsigned percent_of(uint64_t done)
{
    if (done >= input_size) return 100;
    return unsigned(static_cast<unsigned __int128>(done) * 100 / input_size);
}

// The fewest bytes read whose share reaches the percentage.
static uint64_t bytes_for(unsigned percent)
{
    return uint64_t((static_cast<unsigned __int128>(input_size) * percent + 99) / 100);
}

static void show(unsigned percent)
{
    flockfile(stderr);
    if (on_terminal) {
        // The name stays and the number only grows, so the new text covers the old.
        std::fprintf(stderr, "\r%s: %u%%", input_name, percent);
        line_open = true;
    } else {
        std::fprintf(stderr, "%s: %u%%\n", input_name, percent);
    }
    std::fflush(stderr);
    funlockfile(stderr);
    shown = percent;
    next_at = percent >= 100 ? UINT64_MAX : bytes_for(percent + step());
}

void enable_progress()
{
    progress_enabled = true;
    on_terminal = isatty(STDERR_FILENO) != 0;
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

void finish_progress(bool whole)
{
    if (input_name == nullptr) return;
    if (whole && shown < 100) show(100);
    flockfile(stderr);
    end_progress_line();
    std::fflush(stderr);
    funlockfile(stderr);
    input_name = nullptr;
}

void end_progress_line()
{
    if (!line_open) return;
    std::fputc('\n', stderr);
    line_open = false;
}
