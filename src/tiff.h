// tiff: the writer of the gorv program. Writes an uncompressed baseline TIFF
// ("II", one directory at the end) in one forward pass with one seek back to
// patch the directory offset, from the record and "pngdata.tmp".
//
// Entry point: tiff_write, which deletes "pngdata.tmp" (and "pngextra.tmp")
// once their bytes are in the file.
#pragma once

#include <cstdio>

#include "gorv.h"

int tiff_write(std::FILE* output, image_info* image);
