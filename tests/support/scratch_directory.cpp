// See scratch_directory.h.
#include "scratch_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

scratch_directory::scratch_directory()
{
    previous = fs::current_path().string();
    std::string pattern = (fs::temp_directory_path() / "gorv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    fs::current_path(path);
}

scratch_directory::~scratch_directory()
{
    // The process must leave the directory before it is deleted. The error_code overloads keep a
    // filesystem error from throwing out of the destructor, which may run while another exception
    // unwinds.
    std::error_code ignored;
    fs::current_path(previous, ignored);
    fs::remove_all(path, ignored);
}
