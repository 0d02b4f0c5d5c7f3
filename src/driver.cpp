// driver: one conversion and the program's body. See driver.h for the
// contract.
#include "driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ppm.h"
#include "reader.h"
#include "tempfile.h"
#include "tiff.h"

#define check(condition) GORV_CHECK("gorv", condition)

static char input_buffer[stream_buffer_size];   // stdio buffer of the input
static char output_buffer[stream_buffer_size];  // stdio buffer of the output

// The input and output names of an argument, sized from it, so no length can
// overflow them: by the argument's last dot, or the argument plus ".png".
static int derive_names(const char* argument, const char* extension, char** input_name, char** output_name)
{
    size_t length = std::strlen(argument);
    *input_name = static_cast<char*>(std::malloc(length + 5));
    *output_name = static_cast<char*>(std::malloc(length + 5));
    if (*input_name == nullptr || *output_name == nullptr) {
        std::free(*input_name);
        std::free(*output_name);
        return status_no_memory;
    }
    std::memcpy(*input_name, argument, length + 1);
    std::memcpy(*output_name, argument, length + 1);
    char* last_dot = std::strrchr(*output_name, '.');
    if (last_dot != nullptr)
        *last_dot = '\0';
    else
        std::strcat(*input_name, ".png");
    std::strcat(*output_name, extension);
    return status_ok;
}

static int read_input(const char* input_name, image_info* image)
{
    std::FILE* input = open_stream(input_name, "rb");
    if (input == nullptr) return status_read_failure;
    std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    int status = read_png(input, image);
    std::fclose(input);
    return status;
}

static int write_output(const char* output_name, output_format format, image_info* image)
{
    std::FILE* output = open_stream(output_name, "wb");
    if (output == nullptr) return status_write_failure;
    // Rows are often far shorter than a strip: a larger buffer saves calls
    // to the system. The stream is fresh, so the buffer can still change.
    std::setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    int status = format == output_ppm ? ppm_write(output, image) : tiff_write(output, image);
    // A close that fails has lost buffered bytes: the file on disk is cut short.
    if (std::fclose(output) != 0 && status == status_ok) status = status_write_failure;
    return status;
}

int convert_file(const char* argument, output_format format, image_info* image)
{
    check(argument != nullptr && image != nullptr);
    check(format == output_tiff || format == output_ppm);
    // Cleared here as well as by the reader: a conversion whose input cannot
    // be opened still releases the record.
    *image = image_info{};
    char* input_name;
    char* output_name;
    int status = derive_names(argument, format == output_ppm ? ".ppm" : ".tif", &input_name, &output_name);
    if (status != status_ok) return status;
    status = read_input(input_name, image);
    if (status == status_ok) status = write_output(output_name, format, image);
    std::free(input_name);
    std::free(output_name);
    release_reader(image);
    release_tiff_writer();
    return status;
}

int run_converter(int argc, char** argv, output_format format)
{
    // The one record of the run, kept until the program ends.
    static image_info* record = new (std::nothrow) image_info{};
    if (record == nullptr) fail(status_no_memory);
    if (argc < 2) fail(status_usage);
    int status = convert_file(argv[1], format, record);
    if (status != status_ok) fail(status);
    return 0;
}
