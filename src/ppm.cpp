// ppm: the PPM writer. See ppm.h for the contract.
#include "ppm.h"

int ppm_write(std::FILE*, image_info*) { return status_write_failure; }
void remove_work_files(image_info*) {}
