// A fresh temporary directory made the working directory for the object's
// lifetime, then removed with everything in it: the converter's work files
// have fixed names, and tests run in parallel.
#pragma once

#include <string>

struct scratch_directory {
    std::string path;      // absolute path of the directory
    std::string previous;  // working directory to return to

    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
};
