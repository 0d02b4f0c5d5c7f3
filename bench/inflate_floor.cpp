// The machine's floor for a PNG's image data: how long the system zlib and
// libdeflate take to inflate the image's zlib stream (the data of all its IDAT
// chunks, one after the other) into memory, nothing else. The whole-program
// benchmark sets every converter's time beside these.
//
//   inflate_floor check IN.png        inflates with both libraries, untimed
//   inflate_floor zlib IN.png         times zlib's inflate
//   inflate_floor libdeflate IN.png   times libdeflate_zlib_decompress
//
// "check" is the benchmark's checked warm-up: both libraries must inflate the
// stream (each verifies its Adler-32) to exactly the size the header calls
// for (rows of one filter byte plus the row's bytes, per Adam7 pass for an
// interlaced image) and to the same bytes. It prints "ok", the stream's and
// the data's sizes; anything else prints "differs: ..." and exits 1.
//
// A timed run reads the file and gathers the stream first, outside the clock,
// then times the inflate alone (in this process: start-up and file reading
// stay out of the floor), checks that it ended well at the expected size, and
// prints "SECONDS BYTES". zlib inflates into one reused buffer of
// kZlibBuffer bytes, discarding each as it fills, as a streaming decoder
// would. libdeflate can only inflate a whole stream into one buffer: it gets
// the whole decoded data (1.2 GB for a 20000 x 20000 RGB image), written over
// once before the clock starts so that no page fault is timed.
#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// zlib's output buffer: large enough that its fast loop runs nearly always,
// small enough to stay in the cache, like a streaming decoder's row window.
constexpr size_t kZlibBuffer = 256 * 1024;
static_assert(kZlibBuffer >= 258 * 16, "zlib's fast loop needs 258 bytes of room at least");

// One IDAT chunk's data at most; anything larger is a damaged file here.
constexpr uint32_t kMaxChunk = 0x7fffffffu;

[[noreturn]] void fail(const char* text, const char* detail = "") {
    std::printf("differs: %s%s\n", text, detail);
    std::exit(1);
}

uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Stream {
    std::vector<unsigned char> bytes;  // all IDAT data in file order: one zlib stream
    uint64_t expected = 0;             // its decoded size, from the header
};

// Bytes of image data (filter bytes included) for a pass of `width` x `height`.
uint64_t pass_bytes(uint64_t width, uint64_t height, uint64_t bits_per_pixel) {
    if (width == 0 || height == 0) return 0;
    return height * (1 + (width * bits_per_pixel + 7) / 8);
}

uint64_t decoded_size(const unsigned char* ihdr) {
    uint64_t width = be32(ihdr), height = be32(ihdr + 4);
    int depth = ihdr[8], colour = ihdr[9], interlace = ihdr[12];
    int channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
    if (channels == 0 || width == 0 || height == 0) fail("bad IHDR");
    uint64_t bits = static_cast<uint64_t>(channels) * depth;
    if (interlace == 0) return pass_bytes(width, height, bits);
    static const uint64_t start_x[7] = {0, 4, 0, 2, 0, 1, 0}, start_y[7] = {0, 0, 4, 0, 2, 0, 1};
    static const uint64_t step_x[7] = {8, 8, 4, 4, 2, 2, 1}, step_y[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int pass = 0; pass < 7; ++pass) {
        uint64_t w = width > start_x[pass] ? (width - start_x[pass] + step_x[pass] - 1) / step_x[pass] : 0;
        uint64_t h = height > start_y[pass] ? (height - start_y[pass] + step_y[pass] - 1) / step_y[pass] : 0;
        total += pass_bytes(w, h, bits);
    }
    return total;
}

// Reads the file chunk by chunk, keeping only IHDR's size and IDAT's data.
Stream read_stream(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) fail("cannot open ", path);
    Stream stream;
    unsigned char head[8];
    static const unsigned char signature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    if (std::fread(head, 1, 8, file) != 8 || std::memcmp(head, signature, 8) != 0) fail("not a PNG: ", path);
    bool seen_header = false, seen_end = false;
    while (!seen_end) {
        if (std::fread(head, 1, 8, file) != 8) fail("file ends before IEND");
        uint32_t length = be32(head);
        if (length > kMaxChunk) fail("chunk length out of range");
        if (std::memcmp(head + 4, "IDAT", 4) == 0) {
            size_t at = stream.bytes.size();
            stream.bytes.resize(at + length);
            if (std::fread(stream.bytes.data() + at, 1, length, file) != length) fail("IDAT cut short");
        } else {
            std::vector<unsigned char> data(length);
            if (std::fread(data.data(), 1, length, file) != length) fail("chunk cut short");
            if (std::memcmp(head + 4, "IHDR", 4) == 0) {
                if (length != 13) fail("IHDR of the wrong length");
                stream.expected = decoded_size(data.data());
                seen_header = true;
            }
            seen_end = std::memcmp(head + 4, "IEND", 4) == 0;
        }
        unsigned char crc[4];
        if (std::fread(crc, 1, 4, file) != 4) fail("chunk CRC cut short");
    }
    std::fclose(file);
    if (!seen_header || stream.bytes.empty()) fail("no IHDR or no IDAT");
    return stream;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// zlib, streaming through one buffer. `sink` sees each filled piece (the check
// compares it; the timed run passes nothing). Returns the bytes inflated.
template <typename Sink>
uint64_t inflate_zlib(const Stream& stream, unsigned char* buffer, Sink sink) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) fail("inflateInit failed");
    const unsigned char* in = stream.bytes.data();
    uint64_t in_left = stream.bytes.size(), total = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (in_left == 0) fail("zlib: stream ends early");
            uInt piece = in_left > 0x40000000u ? 0x40000000u : static_cast<uInt>(in_left);
            z.next_in = const_cast<unsigned char*>(in);
            z.avail_in = piece;
            in += piece;
            in_left -= piece;
        }
        z.next_out = buffer;
        z.avail_out = kZlibBuffer;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) fail("zlib: ", z.msg ? z.msg : "inflate failed");
        size_t made = kZlibBuffer - z.avail_out;
        sink(buffer, total, made);
        total += made;
    }
    inflateEnd(&z);
    return total;
}

uint64_t inflate_libdeflate(const Stream& stream, unsigned char* out, uint64_t room) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) fail("libdeflate_alloc_decompressor failed");
    size_t made = 0;
    libdeflate_result result = libdeflate_zlib_decompress(d, stream.bytes.data(), stream.bytes.size(), out, room,
                                                          &made);
    libdeflate_free_decompressor(d);
    if (result != LIBDEFLATE_SUCCESS)
        fail("libdeflate: ", result == LIBDEFLATE_INSUFFICIENT_SPACE ? "more data than the header calls for"
                                                                      : "stream rejected");
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: inflate_floor check|zlib|libdeflate IN.png\n", stderr);
        return 2;
    }
    std::string mode = argv[1];
    if (mode != "check" && mode != "zlib" && mode != "libdeflate") {
        std::fputs("inflate_floor: mode is check, zlib or libdeflate\n", stderr);
        return 2;
    }
    Stream stream = read_stream(argv[2]);
    std::unique_ptr<unsigned char[]> zbuffer(new unsigned char[kZlibBuffer]);

    if (mode == "check") {
        std::unique_ptr<unsigned char[]> whole(new unsigned char[stream.expected]);
        uint64_t made = inflate_libdeflate(stream, whole.get(), stream.expected);
        if (made != stream.expected) fail("libdeflate: fewer bytes than the header calls for");
        uint64_t zmade = inflate_zlib(stream, zbuffer.get(), [&](const unsigned char* piece, uint64_t at, size_t n) {
            if (at + n > stream.expected) fail("zlib: more data than the header calls for");
            if (std::memcmp(piece, whole.get() + at, n) != 0) fail("zlib and libdeflate inflate different bytes");
        });
        if (zmade != stream.expected) fail("zlib: fewer bytes than the header calls for");
        std::printf("ok %zu-byte stream inflates to %llu bytes, the same with zlib and libdeflate\n",
                    stream.bytes.size(), static_cast<unsigned long long>(made));
        return 0;
    }

    double seconds = 0;
    uint64_t made = 0;
    if (mode == "zlib") {
        std::memset(zbuffer.get(), 0x55, kZlibBuffer);
        double start = now();
        made = inflate_zlib(stream, zbuffer.get(), [](const unsigned char*, uint64_t, size_t) {});
        seconds = now() - start;
    } else {
        std::unique_ptr<unsigned char[]> whole(new unsigned char[stream.expected]);
        // Not zero, so that the compiler cannot make this an allocation of fresh zero pages.
        std::memset(whole.get(), 0x55, stream.expected);
        double start = now();
        made = inflate_libdeflate(stream, whole.get(), stream.expected);
        seconds = now() - start;
    }
    if (made != stream.expected) fail("inflated size differs from the header's");
    std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(made));
    return 0;
}
