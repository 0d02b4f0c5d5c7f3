// driver: one conversion and the program's body. See driver.h for the
// contract.
#include "driver.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ppm.h"
#include "reader.h"
#include "stores.h"
#include "tempfile.h"
#include "tiff.h"

#define check(condition) GORV_CHECK("gorv", condition)

// CMake passes the project's version; a build outside it (the fuzz target)
// has none to show.
#ifndef GORV_VERSION
#define GORV_VERSION "(no version)"
#endif

static char input_buffer[stream_buffer_size];   // stdio buffer of the input
static char output_buffer[stream_buffer_size];  // stdio buffer of the output

// The input and output names of an argument, sized from it, so no length can
// overflow them: by the last dot of the file's own name (the part after the
// last '/'; dots that start it, as in ".hidden", do not count), or the
// argument plus ".png".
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
    char* file_name = std::strrchr(*output_name, '/');
    file_name = file_name != nullptr ? file_name + 1 : *output_name;
    while (*file_name == '.') file_name++;
    char* last_dot = std::strrchr(file_name, '.');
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
    if (input == nullptr) {
        note_system_failure(input_name);
        return status_read_failure;
    }
    std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    int status = read_png(input, image);
    // A read that the system refused (a directory, a failing disk) is no
    // fault of the PNG's content, whatever the reader made of it.
    if (status != status_ok && std::ferror(input)) {
        note_system_failure(input_name);
        status = status_read_failure;
    }
    std::fclose(input);
    return status;
}

static int write_output(const char* output_name, output_format format, image_info* image)
{
    std::FILE* output = begin_output_file(output_name);
    if (output == nullptr) return status_write_failure;
    // Rows are often far shorter than a strip: a larger buffer saves calls
    // to the system. The stream is fresh, so the buffer can still change.
    std::setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    int status = format == output_ppm ? ppm_write(output, image) : tiff_write(output, image);
    // The writers see only the stream; where the system refused one of its
    // writes, errno still tells why (their later calls on it fail alike).
    if (status == status_write_failure && std::ferror(output)) note_system_failure(output_name);
    // A close that fails has lost buffered bytes: the file on disk is cut short.
    if (std::fclose(output) != 0) {
        note_system_failure(output_name);
        if (status == status_ok) status = status_write_failure;
    }
    // Written, or left as far as it got: no longer the interrupt's to delete.
    output_complete();
    return status;
}

int convert_file(const char* argument, output_format format, image_info* image)
{
    check(argument != nullptr && image != nullptr);
    check(format == output_tiff || format == output_ppm);
    forget_system_failure();
    // Cleared here as well as by the reader: a conversion whose input cannot
    // be opened still releases the record.
    *image = image_info{};
    char* input_name;
    char* output_name;
    int status = derive_names(argument, format == output_ppm ? ".ppm" : ".tif", &input_name, &output_name);
    if (status != status_ok) return status;
    // PPM carries no metadata: its blocks travel as other chunks do.
    keep_metadata_blocks(format == output_tiff);
    status = read_input(input_name, image);
    if (status == status_ok) status = write_output(output_name, format, image);
    release_reader(image);
    release_tiff_writer();
    std::free(input_name);
    std::free(output_name);
    return status;
}

// ---------------------------------------------------------------------------
// The program

static const char* program_name(output_format format) { return format == output_ppm ? "gorvppm" : "gorv"; }

static void print_help(output_format format)
{
    const char* name = program_name(format);
    std::printf("Usage: %s [--] filename[.png]...\n"
                "       %s --help | --version\n\n",
                name, name);
    if (format == output_ppm)
        std::printf("Converts each colour PNG file named, one after another, into a binary PPM\n"
                    "file next to it: \"photo\" and \"photo.png\" both read photo.png and write\n"
                    "photo.ppm (\"scan.1\" reads scan.1 and writes scan.ppm); grey and palette\n"
                    "images are refused with status 5. The image passes through work files in\n"
                    "the current directory (pngpass0.tmp to pngpass6.tmp, pngdata.tmp and\n"
                    "others named png*.tmp), which need room for the whole decoded image;\n"
                    "conversions in one directory take turns. With several files, each message\n"
                    "line starts with the file's argument.\n\n");
    else
        std::printf("Converts each PNG file named, one after another, into an uncompressed\n"
                    "baseline TIFF file next to it: \"photo\" and \"photo.png\" both read photo.png\n"
                    "and write photo.tif (\"scan.1\" reads scan.1 and writes scan.tif). The image\n"
                    "passes through work files in the current directory (pngpass0.tmp to\n"
                    "pngpass6.tmp, pngdata.tmp and others named png*.tmp), which need room for\n"
                    "the whole decoded image; conversions in one directory take turns. With\n"
                    "several files, each message line starts with the file's argument.\n\n");
    std::printf("Exit status: 0 when every file was converted, else that of the first file\n"
                "that failed, whose error line reads:\n");
    for (int status = status_usage; status <= status_decompression; status++)
        std::printf("  %2d  %s%s\n", status, message_text(status),
                    status == status_no_memory ? " (or an internal check failed)" : "");
}

// An interrupt ends the run as the signal would, without the files it had
// begun: they are deleted, the signal's own action restored and the signal
// raised again, so the caller sees the usual status. Only calls that are
// safe in a handler.
static void on_interrupt(int signal_number)
{
    remove_files_of_interrupted_run();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

static const int interrupting_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// Signals ignored when the program starts (nohup's SIGHUP) stay ignored.
static void catch_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : interrupting_signals) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : interrupting_signals) {
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

// Help and version end the run here: a standard output that cannot take
// them fails like any other output.
static int finish_printing()
{
    if (std::fflush(stdout) == 0) return 0;
    note_system_failure("standard output");
    fail(status_write_failure);
}

int run_converter(int argc, char** argv, output_format format)
{
    // The one record of the run, kept until the program ends.
    static image_info* record = new (std::nothrow) image_info{};
    if (record == nullptr) fail(status_no_memory);

    // Options stand before a first "--"; every other argument is a file
    // ("./--help" reaches a file of that name).
    int separator = 0;  // where the first "--" stands, or 0
    int files = 0;
    for (int k = 1; k < argc; k++) {
        const char* argument = argv[k];
        if (separator != 0) {
            files++;
        } else if (std::strcmp(argument, "--") == 0) {
            separator = k;
        } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            print_help(format);
            return finish_printing();
        } else if (std::strcmp(argument, "--version") == 0) {
            std::printf("%s %s\n", program_name(format), GORV_VERSION);
            return finish_printing();
        } else {
            files++;
        }
    }
    if (files == 0) fail(status_usage);

    catch_interrupts();
    int first_failure = status_ok;
    for (int k = 1; k < argc; k++) {
        if (k == separator) continue;
        set_message_prefix(files > 1 ? argv[k] : nullptr);
        const int status = convert_file(argv[k], format, record);
        if (status == status_ok) continue;
        if (files == 1) fail(status);
        report_error(status);
        if (first_failure == status_ok) first_failure = status;
    }
    set_message_prefix(nullptr);
    return first_failure;
}
