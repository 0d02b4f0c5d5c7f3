// The gorvppm program: a PNG file to a binary PPM file next to it.
#include "driver.h"

int main(int argc, char** argv) { return run_converter(argc, argv, output_ppm); }
