// tiff: the TIFF writer. See tiff.h for the contract.
#include "tiff.h"

int tiff_write(std::FILE*, image_info*) { return status_write_failure; }
