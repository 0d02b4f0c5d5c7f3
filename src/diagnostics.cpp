// diagnostics: the message table and the three ways the converter speaks:
// report_warning, fail and assert_failure (declared in gorv.h).
//
// Every line goes to standard error and is flushed at once, so that warnings
// appear in the order issued and before a following error. Uses gorv.h and
// the C library's stdio only; holds no state.
#include <cstdio>
#include <cstdlib>

#include "gorv.h"

#define check(condition) GORV_CHECK("gorv", condition)

static const char* const message_table[24] = {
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
};

void report_warning(int status)
{
    check(status >= 0 && status <= 23);
    std::fprintf(stderr, "WARNING: %s.\n", message_table[status]);
    std::fflush(stderr);
}

void fail(int status)
{
    const char* text = (status >= 0 && status <= 23) ? message_table[status] : message_table[0];
    std::fprintf(stderr, "ERROR: %s.\n", text);
    std::fflush(stderr);
    std::exit(status == 0 ? 1 : status);
}

void assert_failure(const char* module, int line)
{
    std::fprintf(stderr, "ASSERTION FAILURE: Line %d of file \"%s\".\n", line, module);
    std::fflush(stderr);
    std::exit(2);
}
