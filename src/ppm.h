// ppm: the writer of the gorvppm program. Writes a binary P6 file from the
// record and "pngdata.tmp" (or the rows already in the output, placed
// there at ppm_rows_offset): exactly `height` rows of red, green and blue, one
// byte per sample under the maximum 255, or two (most significant first)
// under 65535 for 16-bit images. An alpha sample is dropped. Palette and
// grey images are refused with two lines on standard output and status 5.
//
// Entry point: ppm_write, which removes the work files through
// remove_work_files (and the text and profile files, which a PPM cannot
// carry, through remove_work_file) where it has written or refused the
// image.
//
// Uses gorv.h, rowform (the record of the rows' form), rows (which rows are
// held whole), platform (the output's cut and position) and tempfile,
// through which alone it reaches the work files.
// Never holds more than one block of pixels, whatever the image's size, and
// prints nothing but the two lines of a refusal.
#pragma once

#include <cstdio>

#include "gorv.h"
#include "rowform.h"

int ppm_write(std::FILE* output, image_info* image);
// Where the raster of the image would start in its PPM, for the rows to be
// written there as they come or as the passes are merged, and their form:
// the plain form for RGB of 8 or 16 bits, whose rows are the raster as
// they stand; RGBA without its alpha where its rows are held whole (which
// the image data places only where no later header can follow); 0 (and
// form_none) for any other.
uint64_t ppm_rows_offset(const image_info* image, row_form* rows);
