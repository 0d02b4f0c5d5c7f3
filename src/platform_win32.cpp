// platform_win32: the platform layer on Windows (Win32 and the C runtime's
// descriptors). See platform.h for the contract.
//
// Owns: names turned into UTF-16 system names (a held directory's full path
// joined with a leaf; the \\?\ form where a full path reaches MAX_PATH);
// descriptors as C runtime descriptors over handles made by CreateFileW,
// always binary, shared for reading, writing and deletion, never inherited;
// positioned reads and writes through OVERLAPPED offsets that leave the
// handle's own position where it stood; the directory lock as LockFileEx on
// a lock file in the directory, deleted by the last one to give it back;
// the console's control handler, which takes the interrupts' hold before
// it cleans up;
// GetLastError's reasons mapped to errno, and errno's texts as the GNU C
// library words them, so that messages read the same on every system.
//
// Uses the Win32 interface and the C runtime (io.h, fcntl.h), on Windows
// only; elsewhere this file is empty. Never does: follow a reparse point
// for a file it makes, opens, deletes or renames in a held directory; put a
// byte of a file through text mode.
//
// State: the held directories' full paths (under a lock of their own, which
// the console's handler takes too), the lock files held, the interrupt
// cleanup and the interrupts' hold, the arguments in UTF-8 and the console's
// output code page before the run.
#if defined(_WIN32)

#include "platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Every system name fits this many UTF-16 units with its NUL: the longest
// path Windows takes (32767), and room for the \\?\UNC\ prefix.
constexpr size_t system_name_room = 32768 + 8;
// A full path this long or longer needs the \\?\ form, which lifts the
// MAX_PATH limit of the system's calls.
constexpr size_t long_path_length = MAX_PATH;
static_assert(long_path_length < system_name_room);
// One ReadFile or WriteFile moves at most this much; larger requests give a
// shorter count, which every caller of read_at and write_at loops over.
constexpr DWORD io_step = DWORD(1) << 30;
// Directories held at once (a conversion holds one), and directory locks.
constexpr int held_capacity = 16;
constexpr int lock_capacity = 8;
// The lock file each directory's conversions take turns on.
constexpr const wchar_t lock_file_name[] = L"pnglock.tmp";
// How often a lock file that is being deleted is tried again, a tick of the
// system's timer apart, before the directory is taken as one that cannot
// be locked: its deletion waits only for those who found it stale to close
// it, a matter of microseconds each.
constexpr int lock_pending_tries = 200;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileDispositionInfoEx, which the headers name only when built for Windows
// 10 1607 and later; older systems refuse it, and the deletion falls back.
constexpr FILE_INFO_BY_HANDLE_CLASS disposition_at_once = FILE_INFO_BY_HANDLE_CLASS(21);

// ---------------------------------------------------------------------------
// Reasons

// GetLastError's code as the errno of the same meaning.
static int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_NO_MORE_FILES: return ENOENT;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    case ERROR_NOT_LOCKED: return ENOLCK;
    case ERROR_SEEK:
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_SECTOR_NOT_FOUND: return EIO;
    default: return EINVAL;
    }
}

// errno set from the call that failed last; false, for the caller to return.
static bool failed_with_last_error()
{
    errno = errno_of(GetLastError());
    return false;
}

static bool failed_with(int reason)
{
    errno = reason;
    return false;
}

// The same, for the entries that fail with -1 (or null).
static int minus_one_with(int reason)
{
    errno = reason;
    return -1;
}

static int minus_one_with_last_error()
{
    errno = errno_of(GetLastError());
    return -1;
}

// The texts of the reasons a conversion can meet, as the GNU C library
// gives them (the C runtime's own differ for some, and lack others).
const char* error_text(int reason)
{
    switch (reason) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case ENXIO: return "No such device or address";
    case EBADF: return "Bad file descriptor";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EFAULT: return "Bad address";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENODEV: return "No such device";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case ENFILE: return "Too many open files in system";
    case EMFILE: return "Too many open files";
    case ENOTTY: return "Inappropriate ioctl for device";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case ESPIPE: return "Illegal seek";
    case EROFS: return "Read-only file system";
    case EMLINK: return "Too many links";
    case EPIPE: return "Broken pipe";
    case EDOM: return "Numerical argument out of domain";
    case ERANGE: return "Numerical result out of range";
    case EDEADLK: return "Resource deadlock avoided";
    case ENAMETOOLONG: return "File name too long";
    case ENOLCK: return "No locks available";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    case ELOOP: return "Too many levels of symbolic links";
    case EOVERFLOW: return "Value too large for defined data type";
    case ENOTSUP: return "Operation not supported";
    default: return std::strerror(reason);
    }
}

// ---------------------------------------------------------------------------
// The program

static UINT console_code_page_before;  // the console's output code page, restored at the end; 0: untouched

static void restore_console_code_page()
{
    if (console_code_page_before != 0) SetConsoleOutputCP(console_code_page_before);
}

static bool is_console(DWORD which)
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

void platform_arguments(int* argc, char*** argv)
{
    // Messages print names in UTF-8: the console shows them as such.
    if (is_console(STD_ERROR_HANDLE) || is_console(STD_OUTPUT_HANDLE)) {
        const UINT before = GetConsoleOutputCP();
        if (before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            console_code_page_before = before;
            std::atexit(restore_console_code_page);
        }
    }
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count < 1) {
        if (wide != nullptr) LocalFree(wide);
        return;  // the C runtime's own arguments stand
    }
    size_t bytes = sizeof(char*) * size_t(count + 1);
    for (int k = 0; k < count; k++)
        bytes += size_t(WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, nullptr, 0, nullptr, nullptr));
    // Kept for the whole run, as the C runtime keeps its own.
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) {
        LocalFree(wide);
        return;
    }
    char** pointers = reinterpret_cast<char**>(block);
    char* text = block + sizeof(char*) * size_t(count + 1);
    char* end = block + bytes;
    for (int k = 0; k < count; k++) {
        const int written = WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, text, int(end - text), nullptr, nullptr);
        pointers[k] = text;
        if (written <= 0) *text = '\0';
        text += written > 0 ? written : 1;
    }
    pointers[count] = nullptr;
    LocalFree(wide);
    *argc = count;
    *argv = pointers;
}

int64_t process_id() { return int64_t(GetCurrentProcessId()); }

// ---------------------------------------------------------------------------
// Names

static bool is_drive_letter(const char* name)
{
    return ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
}

bool is_name_separator(const char* name, size_t at)
{
    return name[at] == '\\' || name[at] == '/' || (at == 1 && name[1] == ':' && is_drive_letter(name));
}

bool is_absolute_name(const char* name) { return name[0] == '\\' || name[0] == '/' || is_drive_letter(name); }

const char* last_name_separator(const char* name)
{
    const char* last = nullptr;
    for (size_t at = 0; name[at] != '\0'; at++)
        if (is_name_separator(name, at)) last = name + at;
    return last;
}

// The UTF-8 name in UTF-16, NUL-terminated, into `room` units: its length,
// or -1 with errno.
static int64_t widen(const char* name, wchar_t* out, size_t room)
{
    if (name[0] == '\0') return minus_one_with(ENOENT);
    const int length = MultiByteToWideChar(CP_UTF8, 0, name, -1, out, int(room));
    if (length <= 0) {
        errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ;
        return -1;
    }
    return int64_t(length - 1);
}

// A full path in its \\?\ form (\\?\UNC\ for a share), in place.
static bool long_form(wchar_t* path, size_t length)
{
    if (path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\') return true;
    const bool share = path[0] == L'\\' && path[1] == L'\\';
    const wchar_t* prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    const size_t prefix_length = share ? 7 : 4;
    const size_t dropped = share ? 1 : 0;  // the share's first backslash gives way to the prefix's
    if (length - dropped + prefix_length + 1 > system_name_room) return failed_with(ENAMETOOLONG);
    std::memmove(path + prefix_length, path + dropped, (length - dropped + 1) * sizeof(wchar_t));
    std::memcpy(path, prefix, prefix_length * sizeof(wchar_t));
    // The \\?\ form takes no '/' for a separator.
    for (wchar_t* at = path; *at != L'\0'; at++)
        if (*at == L'/') *at = L'\\';
    return true;
}

// The held directories' full paths, each ending in a separator: null where
// a slot is free. The console's handler reads them through delete_file.
static wchar_t* held_paths[held_capacity];
static SRWLOCK held_lock = SRWLOCK_INIT;  // taken to read or change held_paths

// The system's name of `name` in the held directory (or, for
// current_directory, the name as the caller gave it), in the \\?\ form
// where its full path is long: true, or false with errno.
static bool system_name(int directory, const char* name, wchar_t* out)
{
    if (directory == current_directory) {
        const int64_t length = widen(name, out, system_name_room);
        if (length < 0) return false;
        wchar_t full[system_name_room];
        const DWORD full_length = GetFullPathNameW(out, DWORD(system_name_room), full, nullptr);
        if (full_length == 0) return failed_with_last_error();
        if (full_length >= system_name_room) return failed_with(ENAMETOOLONG);
        if (full_length < long_path_length) return true;
        std::memcpy(out, full, (full_length + 1) * sizeof(wchar_t));
        return long_form(out, full_length);
    }
    if (directory < 0 || directory >= held_capacity) return failed_with(EBADF);
    AcquireSRWLockShared(&held_lock);
    const wchar_t* held = held_paths[directory];
    size_t length = held != nullptr ? wcslen(held) : 0;
    if (held != nullptr) std::memcpy(out, held, length * sizeof(wchar_t));
    ReleaseSRWLockShared(&held_lock);
    if (held == nullptr) return failed_with(EBADF);
    const int64_t leaf = widen(name, out + length, system_name_room - length);
    if (leaf < 0) return false;
    length += size_t(leaf);
    return length < long_path_length || long_form(out, length);
}

// The entry stands in its directory, whatever state its file is in.
static bool entry_stands(const wchar_t* path)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

static bool is_directory_name(const wchar_t* path)
{
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---------------------------------------------------------------------------
// What a file is

static HANDLE handle_of(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

static bool facts_of_handle(HANDLE handle, file_facts* facts)
{
    if (handle == INVALID_HANDLE_VALUE) return failed_with(EBADF);
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        // A console, pipe or device: its handle tells it from any other.
        facts->kind = file_other;
        facts->size = 0;
        facts->identity = {~uint64_t(0), uint64_t(reinterpret_cast<uintptr_t>(handle))};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return failed_with_last_error();
    const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->kind = directory ? file_directory : file_regular;
    facts->size = directory ? 0 : uint64_t(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    facts->identity = {uint64_t(information.dwVolumeSerialNumber),
                       uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
    return true;
}

bool facts_of_name(const char* name, file_facts* facts)
{
    wchar_t path[system_name_room];
    if (!system_name(current_directory, name, path)) return false;
    const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
    const bool known = facts_of_handle(handle, facts);
    CloseHandle(handle);
    return known;
}

bool facts_of_file(int descriptor, file_facts* facts) { return facts_of_handle(handle_of(descriptor), facts); }

bool may_write(const char* name)
{
    wchar_t path[system_name_room];
    if (!system_name(current_directory, name, path)) return false;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed_with_last_error();
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return failed_with(EACCES);
    // The file's access list, asked by opening it for writing (for a
    // directory: for adding a file, the same right).
    const HANDLE handle =
        CreateFileW(path, FILE_WRITE_DATA, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    // Open elsewhere without sharing: the user may write it all the same.
    return GetLastError() == ERROR_SHARING_VIOLATION || failed_with_last_error();
}

// A symbolic link's reparse data (its layout in the driver kit's ntifs.h).
struct symbolic_link_data {
    ULONG tag;                  // IO_REPARSE_TAG_SYMLINK
    USHORT data_length;         // bytes after the header
    USHORT reserved;            // 0
    USHORT substitute_offset;   // the system's form of the target, in bytes into path
    USHORT substitute_length;   // its bytes
    USHORT print_offset;        // the form the user gave, in bytes into path
    USHORT print_length;        // its bytes
    ULONG flags;                // 1: the target is relative to the link's directory
    WCHAR path[1];              // both forms, unterminated
};

bool symbolic_link_target(const char* name, char* target, size_t room)
{
    if (room == 0) return false;
    wchar_t path[system_name_room];
    if (!system_name(current_directory, name, path)) return false;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    alignas(8) unsigned char data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    const bool read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &got, nullptr);
    CloseHandle(handle);
    const auto* link = reinterpret_cast<const symbolic_link_data*>(data);
    if (!read || got < offsetof(symbolic_link_data, path) || link->tag != IO_REPARSE_TAG_SYMLINK) return false;
    const size_t path_bytes = got - offsetof(symbolic_link_data, path);
    USHORT offset = link->print_offset, length = link->print_length;
    if (length == 0) {
        offset = link->substitute_offset;
        length = link->substitute_length;
    }
    if (size_t(offset) + length > path_bytes) return false;
    const wchar_t* text = link->path + offset / sizeof(WCHAR);
    int units = int(length / sizeof(WCHAR));
    // The system's form of an absolute target starts \??\ before its drive.
    if (units >= 4 && text[0] == L'\\' && text[1] == L'?' && text[2] == L'?' && text[3] == L'\\') {
        text += 4;
        units -= 4;
    }
    const int written = WideCharToMultiByte(CP_UTF8, 0, text, units, target, int(room - 1), nullptr, nullptr);
    if (written <= 0 && units > 0) return false;
    target[written > 0 ? written : 0] = '\0';
    return true;
}

// ---------------------------------------------------------------------------
// Directories

int hold_directory(const char* path)
{
    wchar_t wide[system_name_room];
    if (!system_name(current_directory, path, wide)) return -1;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) return minus_one_with_last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return minus_one_with(ENOTDIR);
    wchar_t full[system_name_room];
    DWORD length = GetFullPathNameW(wide, DWORD(system_name_room), full, nullptr);
    if (length == 0) return minus_one_with_last_error();
    if (length + 2 >= system_name_room) return minus_one_with(ENAMETOOLONG);
    if (full[length - 1] != L'\\' && full[length - 1] != L'/') {
        full[length++] = L'\\';
        full[length] = L'\0';
    }
    wchar_t* kept = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (kept == nullptr) return minus_one_with(ENOMEM);
    std::memcpy(kept, full, (length + 1) * sizeof(wchar_t));
    AcquireSRWLockExclusive(&held_lock);
    int slot = 0;
    while (slot < held_capacity && held_paths[slot] != nullptr) slot++;
    if (slot < held_capacity) held_paths[slot] = kept;
    ReleaseSRWLockExclusive(&held_lock);
    if (slot == held_capacity) {
        std::free(kept);
        return minus_one_with(EMFILE);
    }
    return slot;
}

void release_directory(int directory)
{
    if (directory < 0 || directory >= held_capacity) return;
    AcquireSRWLockExclusive(&held_lock);
    wchar_t* kept = held_paths[directory];
    held_paths[directory] = nullptr;
    ReleaseSRWLockExclusive(&held_lock);
    std::free(kept);
}

// The lock files held: each one's handle and its name (kept from the lock
// until it is given back), null where a slot is free. The console's handler
// gives them back too, before the process ends.
struct held_lock_file {
    HANDLE handle;  // the lock file, locked
    wchar_t* name;  // its system name
};
static held_lock_file lock_files[lock_capacity];
static SRWLOCK lock_files_lock = SRWLOCK_INIT;  // taken to change lock_files, and by the handler for good

// The lock file deleted if no one else has it open: the open that would
// share it with no one fails while another conversion waits on it or has
// just opened it, and that conversion's own giving back deletes it later.
static void delete_lock_file_unless_open(const wchar_t* name)
{
    const HANDLE alone = CreateFileW(name, DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
}

// The lock given back (its handle closed) and its file deleted where no one
// waits on it.
static void give_back(held_lock_file* held)
{
    CloseHandle(held->handle);
    delete_lock_file_unless_open(held->name);
}

int lock_directory(int directory)
{
    wchar_t path[system_name_room];
    char leaf[sizeof lock_file_name / sizeof(wchar_t)];
    for (size_t k = 0; k < sizeof leaf; k++) leaf[k] = char(lock_file_name[k]);
    if (!system_name(directory, leaf, path)) return -1;
    const size_t length = wcslen(path);
    wchar_t* name = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (name == nullptr) return -1;
    std::memcpy(name, path, (length + 1) * sizeof(wchar_t));
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int refused = 0; handle == INVALID_HANDLE_VALUE && refused < lock_pending_tries; refused++) {
        // Read access is all a lock needs, so a read-only lock file locks too.
        handle = CreateFileW(path, GENERIC_READ, share_all, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) break;
        // Refused for the moment while the last holder deletes it (open
        // alone, then deletion pending), or a directory that takes no file.
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && (error != ERROR_ACCESS_DENIED || !entry_stands(path))) break;
        Sleep(1);
    }
    OVERLAPPED whole = {};
    if (handle == INVALID_HANDLE_VALUE || !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        std::free(name);
        return -1;
    }
    AcquireSRWLockExclusive(&lock_files_lock);
    int slot = 0;
    while (slot < lock_capacity && lock_files[slot].name != nullptr) slot++;
    if (slot < lock_capacity) lock_files[slot] = {handle, name};
    ReleaseSRWLockExclusive(&lock_files_lock);
    if (slot == lock_capacity) {
        held_lock_file unkept = {handle, name};
        give_back(&unkept);
        std::free(name);
        return -1;
    }
    return slot;
}

void unlock_directory(int lock)
{
    if (lock < 0 || lock >= lock_capacity) return;
    AcquireSRWLockExclusive(&lock_files_lock);
    held_lock_file held = lock_files[lock];
    lock_files[lock] = {};
    ReleaseSRWLockExclusive(&lock_files_lock);
    if (held.name == nullptr) return;
    give_back(&held);
    std::free(held.name);
}

// ---------------------------------------------------------------------------
// Files

// A descriptor over the handle, in binary mode: or -1 with errno, the
// handle closed.
static int descriptor_over(HANDLE handle, int flags)
{
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (descriptor < 0) {
        const int reason = errno;
        CloseHandle(handle);
        errno = reason;
    }
    return descriptor;
}

int make_file(int directory, const char* name, unsigned permissions)
{
    (void)permissions;
    wchar_t path[system_name_room];
    if (!system_name(directory, name, path)) return -1;
    const HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_ACCESS_DENIED && is_directory_name(path) ? EEXIST : errno_of(error);
        return -1;
    }
    return descriptor_over(handle, 0);
}

int open_file(int directory, const char* name, file_access access)
{
    wchar_t path[system_name_room];
    if (!system_name(directory, name, path)) return -1;
    const DWORD rights = access == access_read         ? GENERIC_READ
                         : access == access_write      ? GENERIC_WRITE
                         : access == access_read_write ? GENERIC_READ | GENERIC_WRITE
                                                       : FILE_APPEND_DATA | SYNCHRONIZE;
    const HANDLE handle = CreateFileW(path, rights, share_all, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_ACCESS_DENIED && is_directory_name(path) ? EISDIR : errno_of(error);
        return -1;
    }
    return descriptor_over(handle, access == access_read ? _O_RDONLY : access == access_append ? _O_APPEND : 0);
}

bool delete_file(int directory, const char* name)
{
    wchar_t path[system_name_room];
    if (!system_name(directory, name, path)) return false;
    const HANDLE handle =
        CreateFileW(path, DELETE, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_ACCESS_DENIED && is_directory_name(path) ? EISDIR : errno_of(error);
        return false;
    }
    // The name goes at once where the system can (the file's handles keep
    // it until they close), read-only or not, as an unlink takes it;
    // elsewhere when the last handle closes.
    FILE_DISPOSITION_INFO_EX at_once = {};
    at_once.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                    FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    bool deleted = SetFileInformationByHandle(handle, disposition_at_once, &at_once, sizeof at_once) != 0;
    if (!deleted) {
        FILE_DISPOSITION_INFO on_close = {};
        on_close.DeleteFile = TRUE;
        deleted = SetFileInformationByHandle(handle, FileDispositionInfo, &on_close, sizeof on_close) != 0;
    }
    if (!deleted) errno = errno_of(GetLastError());
    CloseHandle(handle);
    return deleted;
}

bool rename_file(int directory, const char* from, const char* to)
{
    wchar_t from_path[system_name_room], to_path[system_name_room];
    if (!system_name(directory, from, from_path) || !system_name(directory, to, to_path)) return false;
    if (MoveFileExW(from_path, to_path, MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_ACCESS_DENIED && is_directory_name(to_path) ? EISDIR : errno_of(error);
    return false;
}

void close_file(int descriptor)
{
    if (descriptor >= 0) _close(descriptor);
}

int duplicate_file(int descriptor) { return _dup(descriptor); }

bool replace_descriptor(int source, int target) { return _dup2(source, target) == 0; }

// Positioned transfers one at a time: each moves the handle's position and
// puts it back, and two side by side could put back each other's.
static std::mutex& transfers_at = *new std::mutex;

// A positioned transfer on a handle that was opened for synchronous use:
// the system moves the handle's position past the bytes, so it is put back
// where the stream above it expects it.
static int64_t transfer_at(int descriptor, void* into, const void* from, size_t n, uint64_t offset)
{
    const HANDLE handle = handle_of(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return minus_one_with(EBADF);
    if (GetFileType(handle) != FILE_TYPE_DISK) return minus_one_with(ESPIPE);
    std::lock_guard<std::mutex> one_at_a_time(transfers_at);
    LARGE_INTEGER zero = {}, position;
    if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return minus_one_with_last_error();
    OVERLAPPED place = {};
    place.Offset = DWORD(offset);
    place.OffsetHigh = DWORD(offset >> 32);
    const DWORD step = n < io_step ? DWORD(n) : io_step;
    DWORD done = 0;
    const BOOL moved = into != nullptr ? ReadFile(handle, into, step, &done, &place)
                                       : WriteFile(handle, from, step, &done, &place);
    const DWORD error = GetLastError();
    SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    if (moved) return int64_t(done);
    if (error == ERROR_HANDLE_EOF) return 0;
    errno = errno_of(error);
    return -1;
}

// The C runtime's standard descriptors start in text mode.
static int standard_file(int descriptor) { return _setmode(descriptor, _O_BINARY) >= 0 ? descriptor : -1; }

int standard_input_file() { return standard_file(0); }

int standard_output_file() { return standard_file(1); }

int64_t read_at(int descriptor, void* into, size_t n, uint64_t offset)
{
    if (n == 0) return 0;
    return transfer_at(descriptor, into, nullptr, n, offset);
}

int64_t write_at(int descriptor, const void* from, size_t n, uint64_t offset)
{
    if (n == 0) return 0;
    return transfer_at(descriptor, nullptr, from, n, offset);
}

int64_t write_some(int descriptor, const void* from, size_t n)
{
    const unsigned step = n < io_step ? unsigned(n) : unsigned(io_step);
    return int64_t(_write(descriptor, from, step));
}

int64_t file_offset(int descriptor) { return _lseeki64(descriptor, 0, SEEK_CUR); }

bool set_file_offset(int descriptor, uint64_t offset)
{
    if (offset > uint64_t(INT64_MAX)) return failed_with(EINVAL);
    return _lseeki64(descriptor, int64_t(offset), SEEK_SET) >= 0;
}

bool cut_file(int descriptor, uint64_t size)
{
    const HANDLE handle = handle_of(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return failed_with(EBADF);
    if (size > uint64_t(INT64_MAX)) return failed_with(EFBIG);
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = LONGLONG(size);
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) || failed_with_last_error();
}

// Windows has no copy between two open files that leaves this process out.
uint64_t system_copy(int from, uint64_t* from_offset, int to, uint64_t* to_offset, uint64_t n)
{
    (void)from;
    (void)from_offset;
    (void)to;
    (void)to_offset;
    (void)n;
    return 0;
}

// ---------------------------------------------------------------------------
// Streams

// Room for a stream's mode with the 'b' added.
constexpr size_t mode_room = 8;

// The mode with 'b' where it has none, so that no stream is ever in text
// mode whatever the C runtime's default: false when it does not fit.
static bool binary_mode(const char* mode, char* out)
{
    const size_t length = std::strlen(mode);
    if (length + 2 > mode_room) return false;
    std::memcpy(out, mode, length + 1);
    if (std::strchr(mode, 'b') == nullptr) {
        out[length] = 'b';
        out[length + 1] = '\0';
    }
    return true;
}

std::FILE* stream_on_file(int descriptor, const char* mode)
{
    char binary[mode_room];
    if (!binary_mode(mode, binary)) {
        errno = EINVAL;
        return nullptr;
    }
    return _fdopen(descriptor, binary);
}

int descriptor_of(std::FILE* stream) { return _fileno(stream); }

std::FILE* open_named_stream(const char* name, const char* mode)
{
    char binary[mode_room];
    if (!binary_mode(mode, binary) || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    wchar_t path[system_name_room];
    if (!system_name(current_directory, name, path)) return nullptr;
    const bool both = std::strchr(mode, '+') != nullptr;
    DWORD rights, disposition;
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        rights = both ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        disposition = OPEN_EXISTING;
        flags = both ? 0 : _O_RDONLY;
        break;
    case 'w':
        rights = both ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        break;
    default:
        rights = both ? GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE : FILE_APPEND_DATA | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        flags = _O_APPEND;
        break;
    }
    const HANDLE handle = CreateFileW(path, rights, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_ACCESS_DENIED && is_directory_name(path) ? EISDIR : errno_of(error);
        return nullptr;
    }
    // "w" empties a file that stood there (without CREATE_ALWAYS, which
    // refuses hidden files and resets attributes); a device has no end.
    if (mode[0] == 'w' && GetLastError() == ERROR_ALREADY_EXISTS && GetFileType(handle) == FILE_TYPE_DISK &&
        !SetEndOfFile(handle)) {
        failed_with_last_error();
        const int reason = errno;
        CloseHandle(handle);
        errno = reason;
        return nullptr;
    }
    const int descriptor = descriptor_over(handle, flags);
    if (descriptor < 0) return nullptr;
    std::FILE* stream = _fdopen(descriptor, binary);
    if (stream == nullptr) {
        const int reason = errno;
        _close(descriptor);
        errno = reason;
    }
    return stream;
}

// The C runtime's streams keep their lock; each call takes it once.
std::FILE* without_stream_lock(std::FILE* stream) { return stream; }

bool seek_stream(std::FILE* stream, int64_t offset, int origin) { return _fseeki64(stream, offset, origin) == 0; }

int64_t stream_position(std::FILE* stream) { return _ftelli64(stream); }

// ---------------------------------------------------------------------------
// Standard error

bool error_is_terminal() { return is_console(STD_ERROR_HANDLE); }

void lock_error_stream() { _lock_file(stderr); }

void unlock_error_stream() { _unlock_file(stderr); }

// ---------------------------------------------------------------------------
// Interrupts

static void (*volatile interrupt_cleanup)();  // what an interrupt runs first, or null
// The interrupts' hold: the conversion holds it while it makes or deletes a
// file and its entry; the console's handler takes it and never gives it back.
static SRWLOCK interrupt_hold = SRWLOCK_INIT;

// Runs on a thread of its own that the console starts, while the
// conversion's threads go on: once the hold is taken, no file is being made
// or deleted, and the cleanup deletes what the table lists; the directory
// locks are given back (their files deleted where no one waits). The
// process then ends with the status an unhandled Ctrl-C gives, at once, without the
// C runtime's exit (whose locks the other threads may hold).
static BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    AcquireSRWLockExclusive(&interrupt_hold);
    void (*cleanup)() = interrupt_cleanup;
    if (cleanup != nullptr) cleanup();
    AcquireSRWLockExclusive(&lock_files_lock);
    for (held_lock_file& held : lock_files)
        if (held.name != nullptr) give_back(&held);
    restore_console_code_page();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void catch_interrupts(void (*cleanup)())
{
    interrupt_cleanup = cleanup;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void hold_interrupts() { AcquireSRWLockExclusive(&interrupt_hold); }

void release_interrupts() { ReleaseSRWLockExclusive(&interrupt_hold); }

// The console's handler runs on a thread of its own, never on one of ours.
bool without_interrupts(bool (*start)(void* context), void* context) { return start(context); }

#endif
