// pipeline: the image data's stream into the rows. See pipeline.h for the
// contract.
#include "pipeline.h"

#include "chunkio.h"
#include "framing.h"
#include "rowpipe.h"
#include "rows.h"

#define check(condition) GORV_CHECK("zchunks", condition)

// The stream under way.
static inflate_port port;              // its ends: the framing's source, the sinks below
static const image_info* rows_image;   // while the engine runs: the image whose rows the windows are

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

int inflate_image_stream(const image_info* image)
{
    check(image != nullptr && port.window != nullptr);
    rows_image = image;
    // The windows go to a second thread where one can be had, and are
    // taken in place where not.
    const bool piped = start_row_pipe(port.window_size, take_window, rows_status) == status_ok;
    port.sink = piped ? hand_to_pipe : take_in_place;
    int result = zstream_inflate(&port);
    stop_row_pipe();
    const int rows = rows_status();
    if (rows != status_ok) {
        // In place, rows that failed in an earlier piece would have ended
        // the stream at the refill: they failed in this one.
        const uint64_t failed_in = piped ? failed_piece() : zstream_pieces();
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
