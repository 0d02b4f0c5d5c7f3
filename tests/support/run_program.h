// Runs gorv or gorvppm in a fresh temporary directory and reports what
// happened: the exit status, the lines written to standard error and
// standard output, and every file and link left behind. Or starts one in a
// directory of the caller's and leaves the waiting to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "png_builder.h"

struct run_result {
    int exit_status = -1;                    // -1 when killed by a signal
    std::string stderr_text;                 // every byte written to standard error
    std::vector<std::string> stderr_lines;   // without their line ends
    std::vector<std::string> stdout_lines;
    std::map<std::string, bytes> files;      // regular file's path relative to the directory -> content
    std::map<std::string, std::string> links;  // symbolic link's path -> its target
};

enum class program { gorv, gorvppm };

// Files are written into the directory first (names may contain '/' for
// subdirectories); the program runs with the directory as working directory
// and args after its name; then every regular file is read back and the
// directory removed. Pre-existing work files can be passed in `files` too.
//
// file_size_limit, when not 0, is the largest file the program may write
// (RLIMIT_FSIZE, with SIGXFSZ ignored): a write past it fails as on a full
// disk.
run_result run_program(program which, const std::map<std::string, bytes>& files,
                       const std::vector<std::string>& args, uint64_t file_size_limit = 0);

// The rest of what a run can be given.
struct run_options {
    uint64_t file_size_limit = 0;  // as above
    // Runs before the program, with the directory's path, once the files
    // are written: links, modes, owners, things in the way.
    std::function<void(const std::string& directory)> prepare;
    // The program runs as user and group 65534 (nobody), so that permissions
    // count; needs root (see running_as_root).
    bool as_nobody = false;
    // The program starts with SIGHUP ignored, as under nohup.
    bool ignore_hangup = false;
    // Standard error is a terminal: a pseudo-terminal made for the run, in
    // raw mode, so that its bytes arrive as written.
    bool terminal_stderr = false;
};
run_result run_program(program which, const std::map<std::string, bytes>& files,
                       const std::vector<std::string>& args, const run_options& options);
bool running_as_root();

// Starts the program in the directory (standard output and error go to
// ".stdout" and ".stderr" there); the caller waits for it with waitpid.
// Every run starts with SIGINT, SIGTERM and SIGHUP at their default actions
// and unblocked, unless the options say otherwise (prepare is not used).
pid_t start_program(program which, const std::string& directory, const std::vector<std::string>& args,
                    const run_options& options = {});

// The common case: one PNG file "in.png", converted by name.
run_result convert(program which, const bytes& png, const std::string& name = "in.png");

// The file's bytes, or an empty vector.
bytes read_file(const std::string& path);
