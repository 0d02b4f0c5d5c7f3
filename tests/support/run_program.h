// Runs gorv or gorvppm in a fresh temporary directory and reports what
// happened: the exit status, the lines written to standard error and
// standard output, and every file left behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "png_builder.h"

struct run_result {
    int exit_status = -1;                    // -1 when killed by a signal
    std::vector<std::string> stderr_lines;   // without their line ends
    std::vector<std::string> stdout_lines;
    std::map<std::string, bytes> files;      // path relative to the directory -> content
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

// The common case: one PNG file "in.png", converted by name.
run_result convert(program which, const bytes& png, const std::string& name = "in.png");

// The file's bytes, or an empty vector.
bytes read_file(const std::string& path);
