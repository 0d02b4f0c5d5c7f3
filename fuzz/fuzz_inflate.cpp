// libFuzzer target: the inflate engine alone on arbitrary DEFLATE data.
// The first input byte picks the window size (low 3 bits), the piece size
// of the byte source (the next 3) and the build of the fast path (bit 6:
// plain; the BMI2 one otherwise, where the processor has it); the other
// bytes are the compressed data.
// Every input must end in a result, never in a crash, a hang or a read
// outside the pieces; output leaves the window a whole window at a time; and
// whatever the system zlib inflates with a 32768-byte window, the engine
// inflates to the same bytes, taking exactly the bytes that zlib took.
// The parallel decode runs on every input too, over 2 or 3 threads (bit 7)
// with parts of 64 bytes, so that even small inputs have several: the same
// result, the same output in the same windows, the same end as the engine.
//
// Build and run with fuzz/run.sh.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "inflate.h"
#include "parinflate.h"

static const uint8_t* data_next;           // the next piece's first byte
static size_t data_left;                   // bytes not yet served
static size_t piece_size;                  // bytes per piece
static std::unique_ptr<uint8_t[]> piece;   // the current piece, exactly its size
static std::vector<uint8_t> output;        // every flushed byte
static bool partial_seen;                  // a flush of less than a window came

static int next_piece(inflate_port* port)
{
    if (port->count != -1) std::abort();
    if (data_left == 0) return -10;
    size_t length = data_left < piece_size ? data_left : piece_size;
    piece.reset(new uint8_t[length]);
    std::memcpy(piece.get(), data_next, length);
    data_next += length;
    data_left -= length;
    port->cursor = piece.get() + 1;
    port->count = int32_t(length) - 1;
    return piece[0];
}

static void keep_window(inflate_port* port, uint32_t count)
{
    if (count < 1 || count > port->window_size || partial_seen) std::abort();
    if (count < port->window_size) partial_seen = true;
    output.insert(output.end(), port->window, port->window + count);
}

static int sink_never_fails(const inflate_port*) { return 0; }

struct parallel_output {
    std::vector<uint8_t> bytes;  // every window handed over
    uint32_t window_size;        // the window the decode was given
    bool partial_seen;           // a window of less than window_size came
};

static int64_t read_input(void* owner, uint64_t offset, uint8_t* to, uint32_t count)
{
    std::memcpy(to, static_cast<const uint8_t*>(owner) + offset, count);
    return count;
}

static void keep_parallel(void* owner, const uint8_t* bytes, uint32_t count)
{
    auto* out = static_cast<parallel_output*>(owner);
    if (count < 1 || count > out->window_size || out->partial_seen) std::abort();
    if (count < out->window_size) out->partial_seen = true;
    out->bytes.insert(out->bytes.end(), bytes, bytes + count);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const size_t pieces[] = {1, 3, 7, 64, 1000, 8192, 8192, 8192};
    inflate_port port{};
    port.refill = next_piece;
    port.sink = keep_window;
    port.sink_status = sink_never_fails;
    port.window_size = 256u << (data[0] & 7);
    piece_size = pieces[(data[0] >> 3) & 7];
    use_bmi2_fast_path((data[0] & 0x40) == 0);
    data_next = data + 1;
    data_left = size - 1;
    output.clear();
    partial_seen = false;
    std::unique_ptr<uint8_t[]> storage(new uint8_t[window_bytes(port.window_size)]);
    port.window = storage.get();

    int result = inflate_stream(&port);
    if (result != 0 && result != 1 && result != 2 && result != -10) std::abort();
    // Bytes taken: what was served less what is left in the piece.
    size_t taken = (size - 1) - data_left - size_t(port.count > 0 ? port.count : 0);

    parinflate_source source{read_input, const_cast<uint8_t*>(data + 1), size - 1, -10};
    parallel_output parallel{{}, port.window_size, false};
    parinflate_sink sink{keep_parallel, &parallel};
    parinflate_options options;
    options.window_size = port.window_size;
    options.threads = 2 + (data[0] >> 7);
    options.part_bytes = 64;
    parinflate_report report;
    int parallel_result = parinflate_stream(source, sink, options, &report);
    if (parallel_result != result || parallel.bytes != output || (result == 0 && report.end_offset != taken))
        std::abort();

    if (port.window_size == 32768) {
        z_stream z{};
        inflateInit2(&z, -15);
        std::vector<uint8_t> reference(1 << 18);
        z.next_in = const_cast<uint8_t*>(data + 1);
        z.avail_in = uInt(size - 1);
        z.next_out = reference.data();
        z.avail_out = uInt(reference.size());
        int status = inflate(&z, Z_FINISH);
        reference.resize(z.total_out);
        inflateEnd(&z);
        if (status == Z_STREAM_END &&
            (result != 0 || output != reference || taken != (size - 1) - z.avail_in))
            std::abort();
    }
    piece.reset();
    return 0;
}
