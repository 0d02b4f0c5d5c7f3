// streams: the stdio streams of the converter's files. Every stream is used
// by one thread at a time (the rows' second thread writes the pass files
// only while the conversion's thread leaves them alone), so the lock that
// each stdio call would take on its stream is pure cost: rows of a narrow
// image are a call each. Streams are opened here without it, and share one
// buffer size.
//
// Entry points: open_stream, for the files the user names; unlocked_stream,
// for a stream made from a descriptor.
//
// Uses the C library's stdio and platform (a named file's stream, and the
// lock dropped). Holds no state.
#pragma once

#include <cstddef>
#include <cstdio>

// The stdio buffer of the input, the output and the large work files: reads
// and writes in blocks this size keep the system calls few and memory small.
// Each is a static array of its module: the C library takes the size of a
// buffer only together with the buffer.
constexpr size_t stream_buffer_size = size_t(1) << 17;

// fopen, as the user named the file (links followed).
std::FILE* open_stream(const char* name, const char* mode);
// The stream, from now on without stdio's lock; null stays null.
std::FILE* unlocked_stream(std::FILE* stream);
