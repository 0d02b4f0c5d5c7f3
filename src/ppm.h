// ppm: the writer of the gorvppm program. Writes a binary P6 file from the
// record and "pngdata.tmp"; palette and grey images are refused.
//
// Entry point: ppm_write, which removes the work files through
// remove_work_files on every path after "pngdata.tmp" has been opened.
#pragma once

#include <cstdio>

#include "gorv.h"

int ppm_write(std::FILE* output, image_info* image);
void remove_work_files(image_info* image);
