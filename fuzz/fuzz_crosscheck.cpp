// libFuzzer target: the cross-checks of one whole conversion of arbitrary
// bytes, through the reader and then the writers (TIFF, the same TIFF as
// BigTIFF, PPM), in a private directory. The reader runs twice, with the
// rows of the image data in place and whole, then on their second thread
// and in segments of a few bytes (rows longer than that are built a
// segment at a time), which must give the same status and the same work
// files; the classic TIFF is written from whole rows and in segments too,
// which must give the same file. Then whole conversions through the
// driver's entry, into a TIFF and into a PPM, with the rows in place and
// whole, then on their second thread in segments, must give the same
// status, output and work files left (but the image and pass 0 files a
// failed conversion in segments leaves where the one whole put its rows,
// held whole, in the output); and so must the conversion whose image data
// the parallel decode takes, over three threads in parts of a few dozen
// bytes, against the one in place. An input declaring a decoded image over
// the cap of fuzz_support.h ends before it is read. Every input must end in
// a status: a crash, a hang, a leak, a sanitizer report or a broken
// internal check (which ends the process, and libFuzzer reports any exit
// from the target) is a bug.
//
// It reads every input six times and writes it eight ways: fuzz_convert, one
// conversion as the program runs it, is the fast one.
// Build and run with fuzz/run.sh.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "gorv.h"
#include "pipeline.h"
#include "ppm.h"
#include "reader.h"
#include "rowpipe.h"
#include "rows.h"
#include "tiff.h"

static std::string kept_name(const char* name) { return std::string(name) + ".keep"; }

// The writers delete the work files they read: hard links keep a copy of
// each for the next writer.
static void keep_work_files()
{
    for (const char* name : work_files) link(name, kept_name(name).c_str());
}

static void restore_work_files()
{
    for (const char* name : work_files) std::rename(kept_name(name).c_str(), name);
}

enum output_kind { classic_tiff, big_tiff, ppm };

// Runs one writer into a scratch file and gives back the file's bytes. The
// TIFF writer counts the stored chunks down as it copies them; the next
// writer gets the count back.
static std::string write_output(image_info* image, output_kind kind)
{
    std::FILE* output = std::tmpfile();
    if (output == nullptr) std::abort();
    const uint32_t extra_length = image->extra_length;
    if (kind == ppm) {
        ppm_write(output, image);
    } else {
        // A limit of 0 makes every file a BigTIFF.
        set_classic_tiff_limit(kind == big_tiff ? 0 : tiff_classic_limit);
        tiff_write(output, image);
        set_classic_tiff_limit(tiff_classic_limit);
    }
    std::string written;
    std::fflush(output);
    std::rewind(output);
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, output)) > 0) written.append(block, got);
    std::fclose(output);
    release_tiff_writer();
    image->extra_length = extra_length;
    return written;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enter_private_directory();
    return 0;
}

// The files a plain image's rows and an interlaced image's merge go to
// where they do not go straight into the output.
static bool is_rows_file(const char* name)
{
    return std::strcmp(name, "pngdata.tmp") == 0 || std::strcmp(name, "pngpass0.tmp") == 0;
}

// The bytes of every work file (but the rows' files, where `rows` is
// false), "-" for one that is not there.
static std::string work_file_contents(bool rows = true)
{
    std::string all;
    for (const char* name : work_files) {
        if (!rows && is_rows_file(name)) continue;
        std::ifstream in(name, std::ios::binary);
        all += in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("-");
        all += '\n';
    }
    return all;
}

static int read_input(const uint8_t* data, size_t size, image_info* image, bool pipe)
{
    std::FILE* input = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (input == nullptr) std::abort();
    allow_row_pipe(pipe);
    const int status = read_png(input, image);
    allow_row_pipe(true);
    std::fclose(input);
    return status;
}

// A failed read leaves its work files as they are once released (streams
// still open reach their files then); a read that succeeded leaves them
// for the writers.
static std::string files_after_read(int status, image_info* image)
{
    if (status != status_ok) release_reader(image);
    return work_file_contents();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!declared_image_within_cap(data, size)) return 0;
    static image_info image;
    // In place first: its status and files are what the second thread must give.
    const int in_place = read_input(data, size, &image, false);
    const std::string files_in_place = files_after_read(in_place, &image);
    release_reader(&image);
    for (const char* name : work_files) std::remove(name);
    forget_system_failure();

    // A segment from the least on, set by the input itself.
    const uint32_t segment = row_segment_least + uint32_t(size % 61);
    set_row_segment_bytes(segment);
    const int status = read_input(data, size, &image, true);
    set_row_segment_bytes(row_segment_default);
    if (status != in_place || files_after_read(status, &image) != files_in_place) __builtin_trap();
    if (status == status_ok) {
        for (output_kind kind : {classic_tiff, big_tiff, ppm}) {
            keep_work_files();
            const std::string whole = write_output(&image, kind);
            restore_work_files();
            if (kind != classic_tiff) continue;
            keep_work_files();
            set_row_segment_bytes(segment);
            const std::string in_parts = write_output(&image, kind);
            set_row_segment_bytes(row_segment_default);
            restore_work_files();
            if (in_parts != whole) __builtin_trap();
        }
    }
    // What the end of a conversion releases, and the files it may leave.
    release_reader(&image);
    for (const char* name : work_files) std::remove(name);
    forget_system_failure();

    // Whole conversions through the driver's entry, where a plain image's
    // rows go straight to their place in the output: in place and whole,
    // then on the second thread in segments, into a TIFF and into a PPM.
    // Rows in a form of the writer's own go there only when held whole, so
    // where the segments alone keep them out, a failed conversion in
    // segments may leave the rows' files that the one whole does not.
    for (output_format format : {output_tiff, output_ppm}) {
        const char* output = format == output_tiff ? "out.tif" : "out.ppm";
        std::string files[2], rows_files[2][2];
        int statuses[2];
        for (int piped = 0; piped < 2; piped++) {
            allow_row_pipe(piped == 1);
            set_row_segment_bytes(piped == 1 ? segment : row_segment_default);
            statuses[piped] = convert_bytes(data, size, output, format);
            set_row_segment_bytes(row_segment_default);
            allow_row_pipe(true);
            files[piped] = file_bytes(output) + '\n' + work_file_contents(false);
            for (int k = 0; k < 2; k++) {
                const char* name = k == 0 ? "pngdata.tmp" : "pngpass0.tmp";
                rows_files[piped][k] = access(name, F_OK) == 0 ? file_bytes(name) + '+' : std::string("-");
            }
            remove_conversion_files(output);
        }
        if (statuses[0] != statuses[1] || files[0] != files[1]) __builtin_trap();
        for (int k = 0; k < 2; k++)
            if (rows_files[0][k] != rows_files[1][k] && !(statuses[0] != status_ok && rows_files[0][k] == "-"))
                __builtin_trap();
        // The image data decoded over three threads in parts of a few dozen
        // bytes, from any length on, the rows on their second thread and
        // whole: the same as in place, every work file included.
        set_image_threads(3);
        tune_parallel_decode(1, 64 + uint32_t(size % 193));
        const int parallel = convert_bytes(data, size, output, format);
        set_image_threads(1);
        tune_parallel_decode(0, 0);
        std::string parallel_files = file_bytes(output) + '\n' + work_file_contents(false);
        for (const char* name : {"pngdata.tmp", "pngpass0.tmp"})
            parallel_files += access(name, F_OK) == 0 ? file_bytes(name) + '+' : std::string("-");
        remove_conversion_files(output);
        if (parallel != statuses[0] || parallel_files != files[0] + rows_files[0][0] + rows_files[0][1])
            __builtin_trap();
    }
    return 0;
}
