// libFuzzer target: one whole conversion of arbitrary bytes into a TIFF
// file, through the driver's entry, in a private directory. The rows run in
// place, except for one input in eight (by its length), whose rows run on
// their second thread as in the program: the thread and its ring cost more
// than a small conversion does, and fuzz_crosscheck holds the two ways
// against each other for every input. An input declaring a
// decoded image over the cap of fuzz_support.h ends before it is
// converted. Every input must end in a status: a crash, a hang, a leak, a
// sanitizer report or a broken internal check (which ends the process, and
// libFuzzer reports any exit from the target) is a bug.
//
// The slower cross-checks of the same conversion (rows in place against
// the second thread, BigTIFF, PPM, every work file) are fuzz_crosscheck's.
// Build and run with fuzz/run.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "rowpipe.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_private_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!declared_image_within_cap(data, size)) return 0;
    allow_row_pipe(size % 8 == 0);
    const int status = convert_bytes(data, size, "out.tif", output_tiff);
    if (status < status_ok || status > status_decompression) std::abort();
    remove_conversion_files("out.tif");
    return 0;
}
