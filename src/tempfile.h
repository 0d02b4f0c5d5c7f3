// tempfile: every work file of a conversion. The seven pass files
// pngpass0.tmp to pngpass6.tmp (one per Adam7 pass; slot 0 also holds every
// row of a non-interlaced image), the image file "pngdata.tmp", the extra
// chunk file "pngextra.tmp", the text files "pngtext0.tmp" to "pngtext4.tmp",
// the profile files "pngiccp.tmp" and "pngiccraw.tmp", the metadata block
// files "pngxmp.tmp", "pngexif.tmp" and "pngiptc.tmp", the raw profile's
// "pnghex.tmp" and any other work file: their names, their safe creation and opening, the stdio
// buffers they get, size and filler checks, reads that give 0xFF past a
// file's end, the copy of their bytes into another file, and their removal.
//
// Entry points, in call order per pass slot: create_pass_file (or, for slot
// 0 of a plain image, place_pass_file between the owner's
// place_rows_in_output and stop_placing_rows), (rows go to
// pass_stream, or in blocks to write_work_bytes; read_pass_bytes and
// cut_pass_file for rows too wide to hold), flush_pass_files,
// close_pass_files, reopen_pass_file, remove_pass_files; the image file is
// made by create_work_file or by pass_file_becomes, the extra file by
// create_work_file and append_work_file, a text or the profile file by
// create_work_file; the writers read them through open_work_file,
// read_work_bytes (or copy_work_bytes, straight into the output) and
// close_work_file and delete them with remove_work_file(s).
// release_work_files closes whatever is still open, forgets every name and
// gives the working directory back (workdir), after any result.
//
// create_work_file and create_pass_file are the one way a work file is made:
// whatever stands at the name is removed first, never followed, and the file
// is created exclusively with mode 0600, so a link planted at a work file's
// name never leads a write elsewhere. Work files are opened again only
// without following a link. The first creation of a conversion takes the
// working directory's lock, held until release_work_files; each file made
// or deleted is listed for the interrupt or struck off together with it.
//
// Uses gorv.h, rowform (the form of rows placed in the output), streams,
// workdir, the C library's stdio and platform (every call to the system:
// files made, opened, renamed and deleted, positioned reads, cuts, the
// system's own copy), every name taken in the work directory that workdir
// holds. Never deletes a
// file that this conversion did not make, and never prints: statuses go back
// to the caller, and a failing system call is noted with its file for the
// error line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gorv.h"
#include "rowform.h"

constexpr int pass_slot_count = 7;

// A damaged file can declare a far larger image than it holds. The rows it
// lacks are filled with 0xFF, but a run never writes more filler than this:
// a few hundred bytes must not fill a disk.
constexpr uint64_t filler_limit = uint64_t(1) << 30;

// The names of the image and the extra chunk work file.
extern const char data_file_name[];   // "pngdata.tmp"
extern const char extra_file_name[];  // "pngextra.tmp"
// The work file of each text slot, Author to Title, and of the ICC profile.
extern const char* const text_file_names[5];  // "pngtext0.tmp" to "pngtext4.tmp"
extern const char profile_file_name[];        // "pngiccp.tmp"
// A raw profile text's ICC profile, apart from an iCCP's so that a damaged
// one of the two never takes the other's file.
extern const char raw_profile_file_name[];    // "pngiccraw.tmp"
// The work file of each metadata block, by its slot, and the file a raw
// profile's hex text passes through on its way to one of them.
extern const char* const block_file_names[block_kinds];  // "pngxmp.tmp", "pngexif.tmp", "pngiptc.tmp"
extern const char hex_file_name[];                       // "pnghex.tmp"

// Pass files. create: 0, 2 (name) or 4; reopen for reading: 0, 3, or 4
// when closing the slot's writing stream loses bytes.
int create_pass_file(int slot);

// Rows straight to the output. The conversion's owner hands over a
// descriptor of the output file (open for reading and writing, its offset
// this module's), the writer's rule for where the rows of an image stand in
// it and in what form (0: nowhere, so they go to the pass file as ever) and
// the name its failures are noted under; stop_placing_rows forgets them and
// closes the descriptor. Until then, slot 0 of a plain image can be placed
// instead of created: its stream writes into the output from the offset
// on, every offset of the slot (read_pass_bytes, cut_pass_file) counts from
// there, and pass_name gives the output's name. Rows of a form other than
// the plain one are written by their maker in that form, rows held whole.
using rows_rule = uint64_t (*)(const image_info* image, row_form* form);
void place_rows_in_output(int descriptor, rows_rule rule, const char* name);
void stop_placing_rows();
// Where the image's rows would stand in the output, or 0; the form found
// with the place is the one the rows placed next are in (placed_form).
uint64_t rows_place(const image_info* image);
const row_form& placed_form();
// Slot 0 placed at the offset: 0, or 4 with the failure noted.
int place_pass_file(uint64_t offset);
// A stream writing into the output from the offset on (the file cut
// there), for the merge of an interlaced image's passes: null, with the
// failure noted, when it cannot be had. close_placed_rows closes it and
// gives the bytes written from the offset: 0, or 4 with the failure noted.
std::FILE* open_placed_rows(uint64_t offset);
int close_placed_rows(std::FILE* stream, uint64_t offset, uint64_t* length);
// The output's name, for the notes of a write into it.
const char* placed_name();
// Rows the record says are placed, taken out of the output into the image
// file after all, in the image file's form, for a writer that no longer
// takes them in the form they were placed in (a later header changed the
// image): 0, 2, or 4 with the failure noted.
int unplace_rows(image_info* image);
// Slot 0 is placed; where, and the bytes of rows it took once closed.
bool pass_file_placed();
uint64_t placed_rows_offset();
uint64_t placed_rows_length();
int reopen_pass_file(int slot);
std::FILE* pass_stream(int slot);   // the slot's open stream, or null
const char* pass_name(int slot);    // the slot's name once used, or null
// Rows still held in the streams' buffers reach the files: 0, or 4 when a
// write fails (a full disk shows here).
int flush_pass_files();
// n bytes of the slot's file from offset, by its descriptor, once the
// stream's buffer has reached the file: 0; 4 when the buffer cannot be
// written, 3 when the file holds fewer bytes (errno tells why).
int read_pass_bytes(int slot, uint64_t offset, uint8_t* into, size_t n);
// The slot's file cut back to size bytes, and its writes go on from there:
// false, with errno telling why, when the system refuses.
bool cut_pass_file(int slot, uint64_t size);
void close_pass_files();
void remove_pass_files();
// The slot's file, closed, takes the given name (a rename, which replaces a
// link standing there, never its target); false when the system refuses,
// and the file then stays under its own name.
bool pass_file_becomes(int slot, const char* name);

// A work file made afresh for writing (see above), or opened for appending
// (only the file itself, never through a link); null, with the failure
// noted, when it cannot be. Work file names are the converter's own, of
// fewer than made_name_size characters (workdir), and a conversion makes at
// most made_capacity distinct ones.
std::FILE* create_work_file(const char* name);
std::FILE* append_work_file(const char* name);
// Bytes written straight to the file of a work stream open for writing, by
// its descriptor: for a writer that keeps its own blocks and never writes
// through the stream. False, with errno telling why, when the system
// refuses a write.
bool write_work_bytes(std::FILE* file, const uint8_t* bytes, size_t n);
// Opens a work file for reading from its start, with the large buffer when
// no other stream holds it: 0, or 3 when it cannot be opened.
int open_work_file(const char* name, std::FILE** stream);
// The size of a work file just opened for reading, or -1 when it cannot be
// told; leaves the file at its start.
int64_t work_file_size(std::FILE* file);
// For a work file just opened for reading: 0; 3 when it cannot be sized; 10
// when it holds so little of the `expected` bytes to be read from it that
// more than filler_limit of them would be filler.
int check_filler(std::FILE* file, uint64_t expected);
// The next n bytes; bytes past the file's end count as 0xFF, which is what
// fills the rows a damaged file lacks. A read the system refuses gives
// 0xFF too, is noted with the file's name, and makes close_work_file fail.
void read_work_bytes(std::FILE* file, uint8_t* into, size_t n);
// The next n bytes of a work file open for reading, as read_work_bytes gives
// them, written to the stream `to` at its position. Where the system can
// copy between the two files by itself, the bytes never pass through this
// process; whatever it does not copy (bytes past the file's end, another
// kind of output) goes in blocks. 0; 4 when a write fails (the stream's
// error flag is then set where a write of its own failed); 3 when a read
// of `from` fails (noted with its name); 2 when no block can be had.
int copy_work_bytes(std::FILE* from, std::FILE* to, uint64_t n);
// A work file opened for reading, closed: 0, or 3 when any read of it
// failed (noted with its name): the bytes given were not the file's.
int close_work_file(std::FILE* file);
void remove_work_file(const char* name);
// The image file, and the extra file when the record holds stored chunks.
void remove_work_files(const image_info* image);

// Closes every stream still open and forgets every name: safe after any
// result, and the start of a clean slate for the next conversion.
void release_work_files();

// ---------------------------------------------------------------------------
// For tests only.

// Every later read of the work file of this name (null: of none) is refused
// by the system, as on a failing disk.
void fail_reads_of_work_file(const char* name);
