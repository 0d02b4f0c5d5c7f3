// The gorvppm program: a PNG file to a binary PPM file next to it.
#include "driver.h"
#include "platform.h"

int main(int argc, char** argv)
{
    platform_arguments(&argc, &argv);
    return run_converter(argc, argv, output_ppm);
}
