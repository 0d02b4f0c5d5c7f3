// driver: one conversion and the program's body. See driver.h for the
// contract.
#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "chunkio.h"
#include "output.h"
#include "pipeline.h"
#include "platform.h"
#include "ppm.h"
#include "progress.h"
#include "reader.h"
#include "stores.h"
#include "streams.h"
#include "tempfile.h"
#include "tiff.h"
#include "workdir.h"

#define check(condition) GORV_CHECK("gorv", condition)

// CMake passes the project's version; a build outside it (the fuzz target)
// has none to show.
#ifndef GORV_VERSION
#define GORV_VERSION "(no version)"
#endif

static char input_buffer[stream_buffer_size];   // stdio buffer of the input
static char output_buffer[stream_buffer_size];  // stdio buffer of the output
static bool progress_wanted;                     // --progress: each input's share read is shown

// The file argument that stands for standard input (output.h has the
// output name that stands for standard output, "-" as well).
static bool is_standard_input(const char* argument) { return std::strcmp(argument, "-") == 0; }

// The name an output gets in the directory: the name joined to it, or the
// name alone when it is absolute. A new string, or null without memory.
static char* in_directory(const char* directory, const char* name)
{
    if (directory == nullptr || is_absolute_name(name)) return copy_of(name);
    const size_t directory_length = std::strlen(directory);
    const size_t name_length = std::strlen(name);
    char* joined = static_cast<char*>(std::malloc(directory_length + 1 + name_length + 1));
    if (joined == nullptr) return nullptr;
    std::memcpy(joined, directory, directory_length);
    size_t at = directory_length;
    if (at == 0 || !is_name_separator(joined, at - 1)) joined[at++] = joining_separator;
    std::memcpy(joined + at, name, name_length + 1);
    return joined;
}

// The input and output names of an argument, sized from it, so no length can
// overflow them: by the last dot of the file's own name (the part after the
// last separator, '/', and on Windows '\\' or a drive's ':' too; dots that
// start it, as in ".hidden", do not count), or the argument plus ".png".
// The output is the place's file when it names one; in the place's
// directory, the output keeps its own name (the file's part of what the
// rule gives, or the whole of a relative -o name).
//
// Standard input ("-") is named "-" in messages; its output is standard
// output unless -o names one (-d alone gives it no name: a usage error,
// refused before). "-o -" is standard output, named "-", for any input.
static int derive_names(const char* argument, const char* extension, const output_place& place,
                        char** input_name, char** output_name)
{
    const bool to_standard_output = place.file != nullptr ? is_standard_output_name(place.file)
                                                          : is_standard_input(argument);
    *output_name = nullptr;
    if (is_standard_input(argument)) {
        *input_name = copy_of(argument);
        if (*input_name != nullptr)
            *output_name = to_standard_output ? copy_of("-") : in_directory(place.directory, place.file);
        if (*output_name == nullptr) {
            std::free(*input_name);
            *input_name = nullptr;
            return status_no_memory;
        }
        return status_ok;
    }
    size_t length = std::strlen(argument);
    *input_name = static_cast<char*>(std::malloc(length + 5));
    char* beside_input = static_cast<char*>(std::malloc(length + 5));
    if (*input_name != nullptr && beside_input != nullptr) {
        std::memcpy(*input_name, argument, length + 1);
        std::memcpy(beside_input, argument, length + 1);
        const char* separator = last_name_separator(beside_input);
        char* file_name = separator != nullptr ? beside_input + (separator - beside_input) + 1 : beside_input;
        char* own_name = file_name;
        while (*file_name == '.') file_name++;
        char* last_dot = std::strrchr(file_name, '.');
        if (last_dot != nullptr)
            *last_dot = '\0';
        else
            std::strcat(*input_name, ".png");
        std::strcat(beside_input, extension);
        if (to_standard_output)
            *output_name = copy_of("-");
        else if (place.file != nullptr)
            *output_name = in_directory(place.directory, place.file);
        else if (place.directory != nullptr)
            *output_name = in_directory(place.directory, own_name);
        else
            *output_name = copy_of(beside_input);
    }
    std::free(beside_input);
    if (*output_name == nullptr) {
        std::free(*input_name);
        *input_name = nullptr;
        return status_no_memory;
    }
    return status_ok;
}

// The input's stream: standard input's is one of its own on a second
// descriptor (binary on Windows), so that closing it leaves the process's
// standard input as it was.
static std::FILE* open_input(const char* argument, const char* input_name)
{
    std::FILE* input = nullptr;
    if (is_standard_input(argument)) {
        const int standard = standard_input_file();
        const int descriptor = standard >= 0 ? duplicate_file(standard) : -1;
        if (descriptor >= 0) input = stream_on_file(descriptor, "rb");
        if (descriptor >= 0 && input == nullptr) {
            const int reason = errno;
            close_file(descriptor);
            errno = reason;
        }
        input = unlocked_stream(input);
    } else {
        input = open_stream(input_name, "rb");
    }
    if (input == nullptr) {
        note_system_failure(input_name);
        return nullptr;
    }
    std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    return input;
}

static int read_input(std::FILE* input, const char* input_name, image_info* image)
{
    // The share read is of a file whose size is known; other inputs show none.
    file_facts input_facts;
    if (progress_wanted)
        start_progress(input_name, facts_of_file(descriptor_of(input), &input_facts) &&
                                           input_facts.kind == file_regular
                                       ? input_facts.size
                                       : 0);
    int status = read_png(input, image);
    finish_progress(status == status_ok);
    // A read that the system refused (a directory, a failing disk) is no
    // fault of the PNG's content, whatever the reader made of it.
    if (status != status_ok && std::ferror(input)) {
        note_system_failure(input_name);
        status = status_read_failure;
    } else if (status == status_read_failure && input_end_reason() != nullptr) {
        // A file that simply ends too soon says where it ended.
        note_failure_reason(input_name, input_end_reason());
    }
    return status;
}

static int write_output(std::FILE* output, const char* output_name, output_format format, image_info* image)
{
    int status = format == output_ppm ? ppm_write(output, image) : tiff_write(output, image);
    // The writers see only the stream; where the system refused one of its
    // writes, errno still tells why (their later calls on it fail alike).
    if (status == status_write_failure && std::ferror(output)) note_system_failure(output_name);
    return status;
}

// A close that fails has lost buffered bytes: the file on disk is cut short.
static int close_output(std::FILE* output, const char* output_name, int status)
{
    if (std::fclose(output) != 0 && status == status_ok) {
        note_system_failure(output_name);
        status = status_write_failure;
    }
    return status;
}

int convert_file(const char* argument, const output_place& place, output_format format, image_info* image)
{
    check(argument != nullptr && image != nullptr);
    check(format == output_tiff || format == output_ppm);
    forget_system_failure();
    // Cleared here as well as by the reader: a conversion whose input cannot
    // be opened still releases the record.
    *image = image_info{};
    if (is_standard_input(argument) && place.file == nullptr && place.directory != nullptr) {
        note_failure_reason(argument, "no output name with -d");
        return status_usage;
    }
    char* input_name;
    char* output_name;
    int status = derive_names(argument, format == output_ppm ? ".ppm" : ".tif", place, &input_name, &output_name);
    if (status != status_ok) return status;
    // Standard output carries the image: gorvppm's refusal lines go to
    // standard error instead.
    send_refusals_to_error_stream(is_standard_output_name(output_name));
    // PPM carries no metadata: its blocks travel as other chunks do.
    keep_metadata_blocks(format == output_tiff);
    std::FILE* input = open_input(argument, input_name);
    std::FILE* output = nullptr;
    if (input == nullptr) status = status_read_failure;
    // The output is checked and begun before anything is read: a refusal
    // comes before any work, and the rows can go to it as they come.
    if (status == status_ok) status = plan_output(output_name, descriptor_of(input));
    if (status == status_ok) {
        output = begin_output_file(output_name);
        if (output == nullptr) status = status_write_failure;
    }
    // Rows are often far shorter than a strip: a larger buffer saves calls
    // to the system. The stream is fresh, so the buffer can still change.
    if (output != nullptr) std::setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    // A plain image's rows go straight to their place in the output where
    // the writer takes them as they stand.
    const rows_rule rows_offset = format == output_ppm ? ppm_rows_offset : tiff_rows_offset;
    if (status == status_ok) {
        const int descriptor = reopen_output(output);
        if (descriptor >= 0) place_rows_in_output(descriptor, rows_offset, output_name);
    }
    if (status == status_ok) status = read_input(input, input_name, image);
    if (input != nullptr) std::fclose(input);
    // A header (or a palette) read after the rows may have made them rows
    // of another kind or form: the writer then takes them from the image
    // file.
    if (status == status_ok && image->rows_offset != 0) {
        row_form form;
        const uint64_t place = rows_offset(image, &form);
        if (place == 0 || !same_row_form(form, placed_form()) ||
            (format == output_ppm && place != image->rows_offset))
            status = unplace_rows(image);
    }
    stop_placing_rows();
    if (status == status_ok) status = write_output(output, output_name, format, image);
    if (output != nullptr) status = close_output(output, output_name, status);
    status = complete_output(status);
    release_reader(image);
    release_tiff_writer();
    release_output();
    leave_work_directory();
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
    std::printf("Usage: %s [-o FILE] [-d DIR] [--threads N] [--progress] [--] filename[.png]...\n"
                "       %s --help | --version\n\n",
                name, name);
    if (format == output_ppm)
        std::printf("Converts each colour PNG file named, one after another, into a binary PPM\n"
                    "file next to it: \"photo\" and \"photo.png\" both read photo.png and write\n"
                    "photo.ppm (\"scan.1\" reads scan.1 and writes scan.ppm); grey and palette\n"
                    "images are refused with status 5. The PPM is written under a temporary\n"
                    "name (pngout<pid>.tmp) and takes its own only when complete: a conversion\n"
                    "that fails leaves a file of that name as it was. The image passes through\n"
                    "work files in the output's directory (pngpass0.tmp to pngpass6.tmp,\n"
                    "pngdata.tmp and others named png*.tmp), which need room for the whole\n"
                    "decoded image; a failed conversion leaves them there, and conversions\n"
                    "into one directory take turns. With several files, each message line\n"
                    "starts with the file's argument, and a file whose output an earlier\n"
                    "file of the run writes is refused (status 4).\n\n");
    else
        std::printf("Converts each PNG file named, one after another, into an uncompressed\n"
                    "baseline TIFF file next to it: \"photo\" and \"photo.png\" both read photo.png\n"
                    "and write photo.tif (\"scan.1\" reads scan.1 and writes scan.tif). The TIFF\n"
                    "is written under a temporary name (pngout<pid>.tmp) and takes its own\n"
                    "only when complete: a conversion that fails leaves a file of that name as\n"
                    "it was. The image passes through work files in the output's directory\n"
                    "(pngpass0.tmp to pngpass6.tmp, pngdata.tmp and others named png*.tmp),\n"
                    "which need room for the whole decoded image; a failed conversion leaves\n"
                    "them there, and conversions into one directory take turns. With several\n"
                    "files, each message line starts with the file's argument, and a file\n"
                    "whose output an earlier file of the run writes is refused (status 4).\n\n"
                    "The TIFF keeps the PNG's samples at their depth: grey as grey, colour as\n"
                    "RGB, a palette image as indexes with its colour map, an alpha channel as\n"
                    "unassociated alpha. A tRNS chunk that makes something transparent becomes\n"
                    "an alpha channel: a palette image is written as RGBA of 8 bits a sample,\n"
                    "a grey image as grey and alpha (1, 2 and 4 bits scaled to 8), an RGB\n"
                    "image as RGBA.\n\n");
    const char* kind = format == output_ppm ? "PPM" : "TIFF";
    std::printf("A file named - is standard input, whose output is standard output unless\n"
                "-o names one; -o - sends any output to standard output (./- is a file).\n"
                "An output that is no regular file (standard output, a pipe, a FIFO, a\n"
                "device) is made whole under the temporary name in the current directory\n"
                "first and sent only once complete: a conversion that fails sends nothing.\n\n");
    std::printf("Options:\n"
                "  -o, --output=FILE      write the %s file as FILE (one input file only;\n"
                "                         -o - writes standard output)\n"
                "  -d, --output-dir=DIR   write each %s file into the existing directory DIR\n"
                "                         (with -o, a relative FILE is taken inside DIR;\n"
                "                         standard input, -, needs -o)\n"
                "      --threads=N        decode a large image's data over N threads (from 1,\n"
                "                         the default); the output is the same\n"
                "      --progress         show the share of each input read, on standard error\n"
                "  -h, --help             print this help and exit\n"
                "      --version          print the version and exit\n"
                "  --                     end the options: every later argument is a file\n\n",
                kind, kind);
    std::printf("Exit status: 0 when every file was converted, else that of the first file\n"
                "that failed, whose error line reads:\n");
    for (int status = status_usage; status <= status_decompression; status++)
        std::printf("  %2d  %s%s\n", status, message_text(status),
                    status == status_no_memory ? " (or an internal check failed)" : "");
}

// Help and version end the run here: a standard output that cannot take
// them fails like any other output.
static int finish_printing()
{
    if (std::fflush(stdout) == 0) return 0;
    note_system_failure("standard output");
    fail(status_write_failure);
}

// A command line the program cannot follow ends it with status 1, naming
// the argument at fault, before anything is converted.
[[noreturn]] static void usage_error(const char* argument, const char* reason)
{
    note_failure_reason(argument, reason);
    fail(status_usage);
}

// What the command line asks for, once parsed whole.
enum program_action : int { convert_files, show_help, show_version };
struct command_line {
    program_action action;  // the first of --help and --version, or converting
    output_place place;     // -o and -d
    bool progress;          // --progress
    unsigned threads;       // --threads, or 0 for the default
    char** files;           // the file arguments, in order
    int file_count;
};

// An option that takes a value ("-o FILE", "-oFILE", "--output FILE",
// "--output=FILE"): the value, which the argument holds or the next one
// is; otherwise null. k moves past a value taken from the next argument.
static const char* option_value(int argc, char** argv, int* k, const char* short_name, const char* long_name,
                                const char* missing)
{
    const char* argument = argv[*k];
    const size_t long_length = std::strlen(long_name);
    const char* value;
    if (std::strcmp(argument, short_name) == 0 || std::strcmp(argument, long_name) == 0)
        value = *k + 1 < argc ? argv[++*k] : "";
    else if (std::strncmp(argument, short_name, 2) == 0)
        value = argument + 2;
    else if (std::strncmp(argument, long_name, long_length) == 0 && argument[long_length] == '=')
        value = argument + long_length + 1;
    else
        return nullptr;
    if (value[0] == '\0') usage_error(argument[1] == '-' ? long_name : short_name, missing);
    return value;
}

// The value of --threads: a whole number from 1 up (up to a bound no
// machine reaches), else a usage error.
constexpr unsigned threads_most = 1024;
static unsigned thread_count(const char* text)
{
    unsigned n = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9' || n > threads_most) usage_error("--threads", "not a number from 1 up");
        n = n * 10 + unsigned(*c - '0');
    }
    if (n < 1 || n > threads_most) usage_error("--threads", "not a number from 1 up");
    return n;
}

// Threads that decode one image's data where --threads does not say: one.
// A batch converted side by side (GNU parallel) keeps every core busy, and
// there the parallel decode's extra processor time (half as much again
// over two threads) would make the whole batch slower.
constexpr unsigned default_threads = 1;

// Every argument in turn: options before a first "--", files everywhere
// else. The files are gathered in order into `files`, which has room for
// argc of them.
static command_line parse_command_line(int argc, char** argv, char** files)
{
    command_line line = {convert_files, {nullptr, nullptr}, false, 0, files, 0};
    bool options_ended = false;
    for (int k = 1; k < argc; k++) {
        const char* argument = argv[k];
        if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            files[line.file_count++] = argv[k];
        } else if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
        } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            if (line.action == convert_files) line.action = show_help;
        } else if (std::strcmp(argument, "--version") == 0) {
            if (line.action == convert_files) line.action = show_version;
        } else if (std::strcmp(argument, "--progress") == 0) {
            line.progress = true;
        } else if (std::strcmp(argument, "--threads") == 0 || std::strncmp(argument, "--threads=", 10) == 0) {
            const char* count = argument[9] == '=' ? argument + 10 : k + 1 < argc ? argv[++k] : "";
            if (count[0] == '\0') usage_error("--threads", "number missing");
            line.threads = thread_count(count);
        } else if (const char* file = option_value(argc, argv, &k, "-o", "--output", "file name missing")) {
            if (line.place.file != nullptr) usage_error(argument[1] == '-' ? "--output" : "-o", "given twice");
            line.place.file = file;
        } else if (const char* directory =
                       option_value(argc, argv, &k, "-d", "--output-dir", "directory name missing")) {
            if (line.place.directory != nullptr)
                usage_error(argument[1] == '-' ? "--output-dir" : "-d", "given twice");
            line.place.directory = directory;
        } else {
            usage_error(argument, "unknown option");
        }
    }
    return line;
}

// The outputs' directory must be one before any file is converted.
static void check_output_directory(const char* directory)
{
    file_facts facts;
    if (facts_of_name(directory, &facts)) {
        if (facts.kind == file_directory) return;
        errno = ENOTDIR;
    }
    note_system_failure(directory);
    fail(status_write_failure);
}

// Standard input can be read once, and its output needs a name where -d
// would give one.
static void check_standard_input(const command_line& line)
{
    int count = 0;
    for (int k = 0; k < line.file_count; k++) count += is_standard_input(line.files[k]) ? 1 : 0;
    if (count > 1) usage_error("-", "given twice");
    if (count == 1 && line.place.directory != nullptr && line.place.file == nullptr)
        usage_error("-", "no output name with -d");
}

// Within each group of files whose outputs have one key, the files after
// the group's first are given that first file as the earlier one (unless a
// file still earlier was found by the other key). `order` holds the files
// sorted by key and, within a key, by their place in the run; same_key
// tells two neighbours apart.
template <typename SameKey>
static void mark_groups(const int* order, size_t count, int* earlier, SameKey same_key)
{
    for (size_t at = 0; at < count;) {
        size_t end = at + 1;
        while (end < count && same_key(order[at], order[end])) end++;
        for (size_t k = at + 1; k < end; k++) {
            int& mark = earlier[order[k]];
            if (mark < 0 || order[at] < mark) mark = order[at];
        }
        at = end;
    }
}

static bool identity_less(const file_identity& a, const file_identity& b)
{
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}

// For each file of the run, the earlier file whose output is its output
// too (the same directory entry, or the same existing file), or -1; worked
// out before anything is converted. The outputs are matched by sorting, not
// pair by pair: a run may name a whole archive, and n log n comparisons
// stay small where n squared would not. A new array, or null for a single
// file.
static int* find_shared_outputs(const command_line& line, output_format format)
{
    if (line.file_count < 2) return nullptr;
    const size_t count = size_t(line.file_count);
    int* earlier = static_cast<int*>(std::malloc(sizeof(int) * count));
    int* order = static_cast<int*>(std::malloc(sizeof(int) * count));
    output_entry* entries = static_cast<output_entry*>(std::calloc(count, sizeof(output_entry)));
    if (earlier == nullptr || order == nullptr || entries == nullptr) fail(status_no_memory);
    for (size_t k = 0; k < count; k++) {
        char* input_name;
        char* output_name;
        if (derive_names(line.files[k], format == output_ppm ? ".ppm" : ".tif", line.place, &input_name,
                         &output_name) != status_ok ||
            find_output_entry(output_name, &entries[k]) != status_ok)
            fail(status_no_memory);
        std::free(input_name);
        std::free(output_name);
        earlier[k] = -1;
    }
    // The same name in the same directory, among outputs whose directory
    // could be told.
    size_t known = 0;
    for (size_t k = 0; k < count; k++)
        if (entries[k].known) order[known++] = int(k);
    std::sort(order, order + known, [entries](int a, int b) {
        const output_entry& x = entries[a];
        const output_entry& y = entries[b];
        if (!same_file(x.directory, y.directory)) return identity_less(x.directory, y.directory);
        const int names = std::strcmp(x.leaf, y.leaf);
        return names != 0 ? names < 0 : a < b;
    });
    mark_groups(order, known, earlier, [entries](int a, int b) {
        return same_file(entries[a].directory, entries[b].directory) &&
               std::strcmp(entries[a].leaf, entries[b].leaf) == 0;
    });
    // The same existing file, under whatever names.
    size_t existing = 0;
    for (size_t k = 0; k < count; k++)
        if (entries[k].exists) order[existing++] = int(k);
    std::sort(order, order + existing, [entries](int a, int b) {
        if (!same_file(entries[a].file, entries[b].file)) return identity_less(entries[a].file, entries[b].file);
        return a < b;
    });
    mark_groups(order, existing, earlier,
                [entries](int a, int b) { return same_file(entries[a].file, entries[b].file); });
    for (size_t k = 0; k < count; k++) release_output_entry(&entries[k]);
    std::free(entries);
    std::free(order);
    return earlier;
}

// A file whose output an earlier file of the run writes is refused, named
// by that output, before anything of it is read: 4, or 2 without memory.
static int refuse_shared_output(const command_line& line, output_format format, int k, int earlier)
{
    forget_system_failure();
    char* input_name;
    char* output_name;
    if (derive_names(line.files[k], format == output_ppm ? ".ppm" : ".tif", line.place, &input_name,
                     &output_name) != status_ok)
        return status_no_memory;
    note_failure_reason_naming(output_name, "also the output of", line.files[earlier]);
    std::free(input_name);
    std::free(output_name);
    return status_write_failure;
}

int run_converter(int argc, char** argv, output_format format)
{
    // The one record of the run, kept until the program ends.
    static image_info* record = new (std::nothrow) image_info{};
    char** files = static_cast<char**>(std::malloc(sizeof(char*) * size_t(argc > 0 ? argc : 1)));
    if (record == nullptr || files == nullptr) fail(status_no_memory);

    const command_line line = parse_command_line(argc, argv, files);
    if (line.action != convert_files) {
        std::free(files);
        if (line.action == show_help)
            print_help(format);
        else
            std::printf("%s %s\n", program_name(format), GORV_VERSION);
        return finish_printing();
    }
    if (line.file_count == 0) fail(status_usage);
    if (line.place.file != nullptr && line.file_count > 1) usage_error("-o", "only with one input file");
    check_standard_input(line);
    if (line.place.directory != nullptr) check_output_directory(line.place.directory);
    int* shared_output = find_shared_outputs(line, format);
    set_image_threads(line.threads != 0 ? line.threads : default_threads);
    progress_wanted = line.progress;
    if (progress_wanted) enable_progress();

    // An interrupt ends the run as it would have, without the files it had
    // begun (an interrupt ignored when the program starts stays ignored).
    catch_interrupts(remove_files_of_interrupted_run);
    int first_failure = status_ok;
    for (int k = 0; k < line.file_count; k++) {
        set_message_prefix(line.file_count > 1 ? line.files[k] : nullptr);
        const int status = shared_output != nullptr && shared_output[k] >= 0
                               ? refuse_shared_output(line, format, k, shared_output[k])
                               : convert_file(line.files[k], line.place, format, record);
        if (status == status_ok) continue;
        if (line.file_count == 1) fail(status);
        report_error(status);
        if (first_failure == status_ok) first_failure = status;
    }
    set_message_prefix(nullptr);
    std::free(shared_output);
    std::free(files);
    return first_failure;
}
