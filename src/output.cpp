// output: the output file. See output.h for the contract.
#include "output.h"

#include "streams.h"
#include "workdir.h"

#define check(condition) GORV_CHECK("tempfile", condition)

std::FILE* begin_output_file(const char* name)
{
    check(name != nullptr);
    // Not with interrupts held: opening a FIFO waits for its reader, and an
    // interrupt must still end that wait. An interrupt before the name is
    // listed leaves the file, just begun.
    std::FILE* stream = open_stream(name, "wb");
    if (stream == nullptr)
        note_system_failure(name);
    else
        remember_output(name);
    return stream;
}

void output_complete() { forget_output(); }
