// platform: every call the converter makes to the operating system, behind
// one interface that a POSIX implementation (platform_posix.cpp) and a Win32
// one (platform_win32.cpp) give with the same meaning. Owns: files as
// descriptors (small ints that stdio streams sit on; on Windows CRT
// descriptors over handles, in binary mode), made exclusively, opened,
// deleted and renamed relative to a held directory; positioned reads and
// writes, cuts and sizes; 64-bit positions of stdio streams; the system's
// own copy between files; what a name or a descriptor is (its identity,
// kind and size), write access, symbolic links; the directory lock; the
// process id; standard error's terminal check and its lock; streams without
// stdio's lock; the interrupt handler, interrupts held around the making of
// a file, a thread started without them; the text of a failure's reason;
// the command line's arguments; and the rules of names (separators,
// absolute names).
//
// Entry points: platform_arguments, first thing in main; catch_interrupts
// once, before the first conversion; then anything, in any order. Every
// entry that fails leaves errno set to the reason, so that a caller notes it
// with note_system_failure and the error line prints error_text of it (on
// Windows, GetLastError mapped to the errno of the same meaning). Names are
// UTF-8 (on Windows opened through UTF-16, long ones with their \\?\ prefix)
// and sizes and offsets 64-bit, whatever the system's own types are.
//
// Uses the C++ standard library and the system's own interface (POSIX or
// Win32), and nothing of the converter but gorv.h. Never prints, never
// allocates but where an entry says so, and keeps no state but the held
// directories' names (Windows), the interrupt handler's cleanup and the
// interrupts' hold. This header names no system type: no off_t, long,
// sigset_t, HANDLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gorv.h"

// ---------------------------------------------------------------------------
// The program

// Windows: argc and argv replaced by the wide command line's arguments in
// UTF-8 (memory kept for the run), and a console's output code page set to
// UTF-8 for the run, so that names print as given. POSIX: nothing.
void platform_arguments(int* argc, char*** argv);
// The system's text for a reason errno holds (strerror).
const char* error_text(int reason);
// The process's id, for names of its own.
int64_t process_id();

// ---------------------------------------------------------------------------
// Names

// The character at name[at] ends a directory's part of the name: '/' on
// POSIX; '\\', '/', and the ':' of a drive letter ("C:") on Windows.
bool is_name_separator(const char* name, size_t at);
// The name starts at the root, never in the current directory: a leading
// '/' on POSIX; a drive letter, or a leading '\\' or '/' on Windows.
bool is_absolute_name(const char* name);
// Where the last separator of the name stands, or null when it has none:
// the file's own name follows it.
const char* last_name_separator(const char* name);
// The separator the converter puts between a directory and a name it joins
// (-d): the system's own, so that a joined name reads as the user's do.
#if defined(_WIN32)
constexpr char joining_separator = '\\';
#else
constexpr char joining_separator = '/';
#endif

// ---------------------------------------------------------------------------
// What a file is

enum file_kind : int { file_regular, file_directory, file_other };
// Two records of one file have equal identities (POSIX: device and inode;
// Windows: volume serial number and file index).
struct file_identity {
    uint64_t volume;  // the device or volume the file is on
    uint64_t index;   // the file within it
};
struct file_facts {
    file_kind kind;          // regular, directory, or anything else (device, FIFO, socket)
    uint64_t size;           // bytes, for a regular file; 0 for the others
    file_identity identity;  // which file it is
};
// The file a name leads to, links followed (stat): true, or false with errno.
bool facts_of_name(const char* name, file_facts* facts);
// The file behind a descriptor (fstat): true, or false with errno.
bool facts_of_file(int descriptor, file_facts* facts);
inline bool same_file(const file_identity& a, const file_identity& b)
{
    return a.volume == b.volume && a.index == b.index;
}
// The user may write the file the name leads to (faccessat with the
// effective ids): true, or false with errno.
bool may_write(const char* name);
// The target of a symbolic link, NUL-terminated in `target` (cut to room - 1
// bytes): true when the name itself is such a link and its target could be
// read; false when it is none (or it cannot be read: the name is then taken
// as it stands).
bool symbolic_link_target(const char* name, char* target, size_t room);
// The room for a link's target that the system's own walk of a path allows.
constexpr size_t link_target_room = 4096;

// ---------------------------------------------------------------------------
// Directories

// Stands for the current directory wherever a held directory is taken.
constexpr int current_directory = -2;
// Holds the directory (POSIX: a descriptor of it; Windows: its full path
// kept): a handle, or -1 with errno. A directory that can be searched but
// not read is held all the same where the system can (Linux), but then
// cannot be locked.
int hold_directory(const char* path);
// Gives a held directory back; current_directory is never given back.
void release_directory(int directory);
// The lock on a held directory (or the current one), waited for: one
// conversion at a time in it, however the lock's holder ends (POSIX: flock
// on the directory; Windows: LockFileEx on a lock file made in it). A lock
// to give back, or -1 where the directory or its file system cannot be
// locked.
int lock_directory(int directory);
void unlock_directory(int lock);

// ---------------------------------------------------------------------------
// Files, as descriptors in a held directory (or current_directory). Every
// descriptor is closed on exec and, on Windows, in binary mode and shared
// for deletion, so that a file made can be deleted while still open.

// Made exclusively (never through a link, never over any file standing at
// the name: EEXIST), open for reading and writing, with the permission bits
// given less the umask (POSIX; Windows has none): a descriptor, or -1 with
// errno.
int make_file(int directory, const char* name, unsigned permissions);
enum file_access : int { access_read, access_write, access_read_write, access_append };
// An existing file, never through a link: a descriptor, or -1 with errno.
int open_file(int directory, const char* name, file_access access);
// The name's entry deleted (a link itself, never its target): true, or
// false with errno. Safe in the interrupt handler's cleanup.
bool delete_file(int directory, const char* name);
// The file takes the new name, replacing whatever file stands there: true,
// or false with errno, and the file keeps its name.
bool rename_file(int directory, const char* from, const char* to);
void close_file(int descriptor);
// A second descriptor of the same open file, sharing its offset: or -1.
int duplicate_file(int descriptor);
// `target` becomes a second descriptor of `source`'s file (dup2): true, or
// false with errno.
bool replace_descriptor(int source, int target);

// The process's standard input and output as descriptors (0 and 1) for a
// stream or writes of the converter's own: on Windows switched to binary
// mode first, so that no byte of an image is translated. -1 with errno
// when the process has none (closed when it started).
int standard_input_file();
int standard_output_file();

// Up to n bytes at the offset (the descriptor's own offset stays): the
// bytes read, 0 at the file's end, or -1 with errno (EINTR: try again).
// Several threads may read (and write) one file by position at once.
int64_t read_at(int descriptor, void* into, size_t n, uint64_t offset);
// Up to n bytes at the offset: the bytes written, or -1 with errno.
int64_t write_at(int descriptor, const void* from, size_t n, uint64_t offset);
// Up to n bytes at the descriptor's offset, which moves past them: the
// bytes written, or -1 with errno (EINTR: try again).
int64_t write_some(int descriptor, const void* from, size_t n);
// The descriptor's offset: or -1 with errno.
int64_t file_offset(int descriptor);
// The descriptor's offset set: true, or false with errno.
bool set_file_offset(int descriptor, uint64_t offset);
// The file cut (or lengthened with zeros) to size bytes: true, or false
// with errno.
bool cut_file(int descriptor, uint64_t size);
// Up to n bytes copied by the system from one file to the other at the
// offsets, which move past them, without passing through this process
// (copy_file_range on Linux): the bytes copied, or 0 when the system copied
// none (the input's end, a pair of files it cannot copy between, a system
// without such a copy, or a failure).
uint64_t system_copy(int from, uint64_t* from_offset, int to, uint64_t* to_offset, uint64_t n);

// ---------------------------------------------------------------------------
// Streams

// A stream on the descriptor (fdopen; binary on Windows), which it then
// owns: or null with errno, the descriptor still the caller's.
std::FILE* stream_on_file(int descriptor, const char* mode);
// The descriptor a stream sits on (fileno).
int descriptor_of(std::FILE* stream);
// A file the user names, opened as a stream (fopen, links followed; on
// Windows through its UTF-16 name, binary): or null with errno.
std::FILE* open_named_stream(const char* name, const char* mode);
// The stream from now on without stdio's own lock where the C library can
// drop it (glibc); null stays null.
std::FILE* without_stream_lock(std::FILE* stream);
// 64-bit stream positions (fseeko/ftello; _fseeki64/_ftelli64), origin
// SEEK_SET, SEEK_CUR or SEEK_END: true, or false with errno; the position,
// or -1 with errno.
bool seek_stream(std::FILE* stream, int64_t offset, int origin);
int64_t stream_position(std::FILE* stream);

// ---------------------------------------------------------------------------
// Standard error

// Standard error is a terminal (POSIX) or a console (Windows).
bool error_is_terminal();
// Standard error's own lock (flockfile; on Windows a lock of the same
// kind), which may be taken again by the thread that holds it.
void lock_error_stream();
void unlock_error_stream();

// ---------------------------------------------------------------------------
// Interrupts

// From now on an interrupt (POSIX: SIGINT, SIGTERM, SIGHUP, and SIGPIPE, a
// reader of the output that went away, each unless ignored when the
// program started, as nohup leaves SIGHUP; Windows: Ctrl-C,
// Ctrl-Break, the console closed) runs `cleanup` and then ends the program
// as the interrupt would have without it (POSIX: the signal's own action,
// raised again). The cleanup runs on no thread of the converter's while
// interrupts are held: it may call delete_file and nothing that takes
// memory or a lock (POSIX: in the signal handler; Windows: on the console's
// thread, once the conversion's hold is released).
void catch_interrupts(void (*cleanup)());
// Interrupts wait while the conversion makes or deletes a file together
// with its entry in the table the cleanup walks (POSIX: the signals
// blocked; Windows: a lock the console's handler takes too). Not nested.
void hold_interrupts();
void release_interrupts();
// Runs start (which starts a thread) with interrupts blocked for the thread
// it starts, so that the cleanup never runs on it: start's result, or false
// with start not run when the interrupts cannot be blocked (POSIX: the
// signal mask inherited; Windows: start alone).
bool without_interrupts(bool (*start)(void* context), void* context);

// ---------------------------------------------------------------------------
// Bytes

// The first place the m bytes of `needle` stand in the n bytes of `bytes`,
// or null: a plain search, since memmem is not standard. The first byte is
// looked for with memchr, which keeps the scan of a long input fast.
inline const uint8_t* find_bytes(const uint8_t* bytes, size_t n, const uint8_t* needle, size_t m)
{
    if (m == 0) return bytes;
    for (const uint8_t* at = bytes; n >= m;) {
        const void* first = std::memchr(at, needle[0], n - m + 1);
        if (first == nullptr) return nullptr;
        const uint8_t* candidate = static_cast<const uint8_t*>(first);
        if (std::memcmp(candidate, needle, m) == 0) return candidate;
        n -= size_t(candidate + 1 - at);
        at = candidate + 1;
    }
    return nullptr;
}
