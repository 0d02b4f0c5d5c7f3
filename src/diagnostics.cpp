// diagnostics: the message table and the ways the converter speaks (declared
// in gorv.h): warnings, the error line of a conversion, the end of the
// program through fail, assertion failures and gorvppm's refusal lines; and
// the one copy of a name, copy_of.
//
// Every line goes out flushed at once, so that warnings appear in the order
// issued and before a following error, and under standard error's lock, so
// that a progress line drawn in place is ended first and nothing the rows'
// second thread prints lands inside it. State: the prefix of the lines and
// the first failure of the conversion (its file and errno, or a reason of
// the converter's own), which the error line names, and the gate a warning
// passes first. Uses gorv.h, progress, platform (standard error's lock and
// the text of a system's reason) and the C library's stdio, string and
// errno only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gorv.h"
#include "platform.h"
#include "progress.h"

#define check(condition) GORV_CHECK("gorv", condition)

static const char* const message_table[25] = {
    "Assertion failure or internal error",
    "Usage: gorv filename[.png]",
    "Could not allocate memory",
    "Failure reading input file",
    "Failure writing output file",
    "Input PNG file is incorrect format",
    "Input image failed consistency check",
    "Incompatible byte order",
    "No image data found",
    "Input PNG has invalid compression header",
    "Incomplete IDAT on input",
    "Decompression failure",
    "Input PNG file failed CRC check",
    "Uncompressed image data failed sum check",
    "Invalid (but recoverable) PNG file",
    "Extra bytes in PNG file ignored",
    "Palette appears in grayscale image",
    "Gamma value appears after palette",
    "Transparency chunk appears before palette",
    "No palette found for palette-based image",
    "More than one palette present",
    "More than one transparency chunk present",
    "Unknown prediction filter in input PNG",
    "Unknown value in PNG chunk",
    "Image data end before the last row",
};
constexpr int last_code = 24;

static const char* line_prefix;  // the argument every line starts with, or null
static bool (*warning_gate)();   // passed by every warning before it is printed, or null
static int failure_errno;        // errno of the first failed system call of the conversion; 0 for none
static char failure_reason[64];  // or the converter's own reason for the first failure; empty for none
static char* failure_file;       // the failure's file (a copy), or null when there is none or no copy
static char* failure_subject;    // a name that follows the converter's own reason (a copy), or null
static bool refusals_on_error;   // gorvppm's refusal lines go to standard error: standard output carries the image

// A line starts: standard error is locked (whichever stream the line goes
// to), a progress line drawn in place there is ended, and the prefix goes
// out. finish_line flushes the line and unlocks.
static void start_line(std::FILE* stream)
{
    lock_error_stream();
    end_progress_line();
    if (line_prefix != nullptr) std::fprintf(stream, "%s: ", line_prefix);
}

static void finish_line(std::FILE* stream)
{
    std::fflush(stream);
    unlock_error_stream();
}

void set_message_prefix(const char* prefix) { line_prefix = prefix; }

void forget_system_failure()
{
    std::free(failure_file);
    failure_file = nullptr;
    std::free(failure_subject);
    failure_subject = nullptr;
    failure_errno = 0;
    failure_reason[0] = '\0';
}

static bool failure_kept() { return failure_errno != 0 || failure_reason[0] != '\0'; }

// A name of any length is copied whole; without memory the reason alone is
// still worth printing.
static void keep_failure_file(const char* file)
{
    if (file != nullptr) failure_file = copy_of(file);
}

void note_system_failure(const char* file)
{
    const int reason = errno;
    if (failure_kept() || reason == 0) return;
    failure_errno = reason;
    keep_failure_file(file);
}

void note_failure_reason(const char* file, const char* reason)
{
    check(reason != nullptr && reason[0] != '\0' && std::strlen(reason) < sizeof failure_reason);
    if (failure_kept()) return;
    std::memcpy(failure_reason, reason, std::strlen(reason) + 1);
    keep_failure_file(file);
}

void note_failure_reason_naming(const char* file, const char* reason, const char* name)
{
    check(name != nullptr);
    if (failure_kept()) return;
    note_failure_reason(file, reason);
    failure_subject = copy_of(name);
}

char* copy_of(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

const char* message_text(int status)
{
    check(status >= 0 && status <= last_code);
    return message_table[status];
}

void set_warning_gate(bool (*gate)()) { warning_gate = gate; }

void report_warning(int status)
{
    check(status >= 0 && status <= last_code);
    if (warning_gate != nullptr && !warning_gate()) return;
    start_line(stderr);
    std::fprintf(stderr, "WARNING: %s.\n", message_table[status]);
    finish_line(stderr);
}

void report_error(int status)
{
    const char* text = (status >= 0 && status <= last_code) ? message_table[status] : message_table[0];
    // The text stays at the start of the line, where scripts match it; a
    // reason is added only to the failures it explains: the system's to a
    // read or write failure, the converter's own to those and to a usage error.
    const bool input_or_output = status == status_read_failure || status == status_write_failure;
    const char* reason = nullptr;
    if (failure_errno != 0 && input_or_output)
        reason = error_text(failure_errno);
    else if (failure_reason[0] != '\0' && (input_or_output || status == status_usage))
        reason = failure_reason;
    // A name after the converter's own reason, never after the system's.
    const bool named = reason == failure_reason && failure_subject != nullptr;
    const char* subject_gap = named ? " " : "";
    const char* subject = named ? failure_subject : "";
    start_line(stderr);
    if (reason == nullptr)
        std::fprintf(stderr, "ERROR: %s.\n", text);
    else if (failure_file != nullptr)
        std::fprintf(stderr, "ERROR: %s (%s: %s%s%s).\n", text, failure_file, reason, subject_gap, subject);
    else
        std::fprintf(stderr, "ERROR: %s (%s%s%s).\n", text, reason, subject_gap, subject);
    finish_line(stderr);
}

void fail(int status)
{
    report_error(status);
    std::exit(status == 0 ? 1 : status);
}

void assert_failure(const char* module, int line)
{
    start_line(stderr);
    std::fprintf(stderr, "ASSERTION FAILURE: Line %d of file \"%s\".\n", line, module);
    finish_line(stderr);
    std::exit(2);
}

void send_refusals_to_error_stream(bool on) { refusals_on_error = on; }

void report_refusal(const char* kind)
{
    check(kind != nullptr);
    std::FILE* stream = refusals_on_error ? stderr : stdout;
    start_line(stream);
    std::fprintf(stream, "Sorry, no support for %s PNG -> PPM/PGM\n", kind);
    finish_line(stream);
    start_line(stream);
    std::fprintf(stream, "Truecolor 24-Bit PNG only!\n");
    finish_line(stream);
}
