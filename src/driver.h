// driver: one conversion from a file name to a written output file, and the
// program's body around it. Derives the input and output names from the
// argument and the options (the output's name is then one value that the
// rest of the conversion reads), opens the input, plans and begins the
// output (whose directory becomes the work directory), reads the input
// with read_png, closes it, hands the output with the record to the writer
// of the program, closes it, gives it its name or deletes it, and gives
// back what every module kept for the conversion.
//
// Entry points: run_converter, the whole of main for either program (the
// whole command line parsed before anything is converted, then each file
// argument in turn, and the handler that cleans up after an interrupt);
// convert_file, one conversion, open to tests. A conversion never ends the
// program: it returns its status. With one file, run_converter turns a
// failure into the end of the program through fail; with several it prints
// each failure's error line and returns the first failure's status, which
// main returns.
//
// Uses every module below it: reader, tiff, ppm, output, pipeline (the
// threads of --threads), streams, workdir
// (the files an interrupt deletes), platform (the interrupt handler, what
// the input and the outputs' directory are, the rules of names), chunkio
// (where a short file ended), progress and the diagnostics. The output is
// checked and begun before the input is read, under a temporary name
// (output), and takes its name only after a conversion that succeeded.
#pragma once

#include "gorv.h"

// The two programs differ only in the writer and the output's extension.
enum output_format : int {
    output_tiff,  // gorv: ".tif", tiff_write
    output_ppm,   // gorvppm: ".ppm", ppm_write
};

// Where the command line puts the outputs; both null: next to each input.
struct output_place {
    const char* file;       // -o: the output's name, as given (one input only), or null
    const char* directory;  // -d: the directory every output goes into, or null
};

// The program. The whole command line is parsed first: an argument before
// a first "--" that starts with '-' (other than a lone "-", standard input,
// given at most once and never with -d alone) is an option,
// and one that is none, or lacks its value, or is given twice, ends the
// program with status 1 before anything is converted. "--help" (or "-h")
// and "--version" print to standard output and return 0; otherwise every
// other argument is a file, each converted as if it were alone, but for a
// file whose output an earlier file writes, which is refused. Returns 0
// or, with several files, the status of the first that failed; with one, a
// failure ends the program through fail, and no file at all ends it with
// status 1.
int run_converter(int argc, char** argv, output_format format);

// ---------------------------------------------------------------------------
// For tests.

// Converts the file the argument names into the output the names rule and
// the place give it; the record is cleared first and released after. 0, or
// the status of the first failure.
int convert_file(const char* argument, const output_place& place, output_format format, image_info* image);
