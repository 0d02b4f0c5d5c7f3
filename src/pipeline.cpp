// pipeline: the image data's stream into the rows. See pipeline.h for the
// contract.
#include "pipeline.h"

#include "chunkio.h"
#include "framing.h"
#include "parinflate.h"
#include "platform.h"
#include "progress.h"
#include "rowpipe.h"
#include "rows.h"

#define check(condition) GORV_CHECK("zchunks", condition)

// The stream under way.
static inflate_port port;              // its ends: the framing's source, the sinks below
static const image_info* rows_image;   // while the engine runs: the image whose rows the windows are

// Stream bytes from which the parallel decode pays: below, starting the
// threads and finding the parts' first blocks cost more than they save.
constexpr uint64_t parallel_least_bytes = uint64_t(2) << 20;
static_assert(parallel_least_bytes >= parinflate_least_part_bytes * 4 * 2,
              "the shortest parallel run has four parts for each of two threads");

// The parallel decode's settings and its run.
static unsigned image_threads = 1;                     // threads allowed, from the command line
static uint64_t least_bytes = parallel_least_bytes;    // stream bytes a run needs for the parallel decode
static uint32_t part_bytes = parinflate_part_bytes;    // compressed bytes of a part
static uint64_t delivered;                             // output the parallel decode handed to the rows
static uint64_t failed_at;                             // the output at the end of the window whose rows failed, or UINT64_MAX
static uint64_t replayed;                              // output the engine's second run has passed over
static parallel_tally tally;                           // streams taken and kept, for tests

// A window of image data: summed, then to the rows. On the rows' second
// thread while it runs, which alone touches the sum then.
static void take_window(const uint8_t* data, uint32_t count)
{
    zstream_sum(data, count);
    scanline_bytes(rows_image, data, count);
}

// The port's sinks: the rows in place, or the pipe to the second thread,
// each window labelled with the input piece it came from.
static void take_in_place(inflate_port* stream, uint32_t count) { take_window(stream->window, count); }
static void hand_to_pipe(inflate_port* stream, uint32_t count) { pipe_window(stream->window, count, zstream_pieces()); }
static int rows_sink_status(const inflate_port*) { return rows_status(); }

int open_image_stream()
{
    check(chunk_buffer != nullptr);
    port = inflate_port{};
    port.sink = take_in_place;
    port.sink_status = rows_sink_status;
    // The first take loads the first piece of this IDAT chunk.
    return zstream_begin(&port, chunk_buffer, 0, reach_idat_run);
}

parallel_tally parallel_decode_tally() { return tally; }

void set_image_threads(unsigned threads) { image_threads = threads < 1 ? 1 : threads; }

void tune_parallel_decode(uint64_t least, uint32_t part)
{
    least_bytes = least != 0 ? least : parallel_least_bytes;
    part_bytes = part != 0 ? part : parinflate_part_bytes;
}

// The parallel decode's windows, on the conversion's thread: labelled for
// the pipe with the output at their end, so that a failed take tells where.
static void take_parallel(void*, const uint8_t* data, uint32_t count)
{
    delivered += count;
    take_window(data, count);
    if (failed_at == UINT64_MAX && rows_status() != status_ok) failed_at = delivered;
}
static void pipe_parallel(void*, const uint8_t* data, uint32_t count)
{
    delivered += count;
    pipe_window(data, count, delivered);
}

// The engine's second run: what the parallel decode handed over is passed
// over, and the rows' failure is seen from the window where it came on.
static void pass_over(inflate_port* stream, uint32_t count)
{
    const uint64_t before = replayed;
    replayed += count;
    // The engine gives what the parallel decode gave; should the file have
    // changed under it, what is new goes to the rows all the same.
    if (replayed > delivered) {
        const uint32_t known = before < delivered ? uint32_t(delivered - before) : 0;
        take_window(stream->window + known, count - known);
    }
}
static int replay_status(const inflate_port*) { return replayed >= failed_at ? rows_status() : status_ok; }

// The stream decoded in parallel; the engine's result as the conversion in
// place would have it (the rows' failure then as in place as well).
static int inflate_in_parallel(bool piped)
{
    delivered = replayed = 0;
    failed_at = UINT64_MAX;
    parinflate_options options;
    options.threads = image_threads;
    options.part_bytes = part_bytes;
    options.start_workers = without_interrupts;
    const parinflate_sink sink{piped ? pipe_parallel : take_parallel, nullptr};
    int result = zstream_inflate_parallel(&port, options, sink);
    stop_row_pipe();
    if (piped && rows_status() != status_ok) failed_at = failed_piece();
    tally.taken++;
    if (result == inflate_ok && rows_status() == status_ok) {
        tally.kept++;
        return zstream_resume_after_parallel(&port);
    }
    // Anything else is the engine's to say, from the stream's start.
    port.sink = pass_over;
    port.sink_status = replay_status;
    result = zstream_inflate(&port);
    port.sink_status = rows_sink_status;
    return result;
}

int inflate_image_stream(const image_info* image)
{
    check(image != nullptr && port.window != nullptr);
    rows_image = image;
    // The windows go to a second thread where one can be had, and are
    // taken in place where not.
    const bool piped = start_row_pipe(port.window_size, take_window, rows_status) == status_ok;
    const bool parallel = image_threads > 1 && !progress_shown() && zstream_parallel_ready(&port, least_bytes);
    int result;
    if (parallel) {
        result = inflate_in_parallel(piped);
    } else {
        port.sink = piped ? hand_to_pipe : take_in_place;
        result = zstream_inflate(&port);
        stop_row_pipe();
    }
    const int rows = rows_status();
    if (rows != status_ok) {
        // In place, rows that failed in an earlier piece would have ended
        // the stream at the refill: they failed in this one. (The parallel
        // decode's rows are seen as in place.)
        const uint64_t failed_in = piped && !parallel ? failed_piece() : zstream_pieces();
        if (result <= inflate_ok || failed_in < zstream_pieces()) result = zstream_fail(rows);
    }
    release_row_pipe();
    port.sink = take_in_place;
    rows_image = nullptr;
    return result;
}

void close_image_stream() { zstream_end(&port); }

void release_image_stream()
{
    release_row_pipe();
    port = inflate_port{};
    rows_image = nullptr;
}
