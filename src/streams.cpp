// streams: the stdio streams of the converter's files. See streams.h for the
// contract.
#include "streams.h"

#include "platform.h"

std::FILE* unlocked_stream(std::FILE* stream) { return without_stream_lock(stream); }

std::FILE* open_stream(const char* name, const char* mode) { return unlocked_stream(open_named_stream(name, mode)); }
