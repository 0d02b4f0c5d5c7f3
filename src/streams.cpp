// streams: the stdio streams of the converter's files. See streams.h for the
// contract.
#include "streams.h"

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

std::FILE* unlocked_stream(std::FILE* stream)
{
#if defined(__GLIBC__)
    if (stream != nullptr) __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
    return stream;
}

std::FILE* open_stream(const char* name, const char* mode) { return unlocked_stream(std::fopen(name, mode)); }
