// The gorv program: a PNG file to an uncompressed TIFF file next to it.
#include "driver.h"
#include "platform.h"

int main(int argc, char** argv)
{
    platform_arguments(&argc, &argv);
    return run_converter(argc, argv, output_tiff);
}
