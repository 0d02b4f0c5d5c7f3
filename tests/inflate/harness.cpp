// The byte source, the sink and the stream makers of the engine's tests.
#include "harness.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>

#include "inflate.h"

// ---------------------------------------------------------------------------
// The engine's port: a source that serves the stream in pieces, and a sink
// that records every flush.

namespace {

inflate_port port;                 // the port of the run under way
const bytes* source_stream;        // the zlib stream being served
source_options source;             // how it is served
size_t source_next;                // offset of the next piece
std::unique_ptr<uint8_t[]> piece;  // the current piece, exactly its size
const uint8_t* piece_begin;        // its first compressed byte
const uint8_t* piece_end;          // one past its last byte
engine_run* current;               // the run being recorded

void note_fault(const std::string& what)
{
    if (current && current->fault.empty()) current->fault = what;
}

// The byte take as the framing writes it.
int take_byte()
{
    // The decrement comes first: with one byte left the count goes from 1 to 0 and the byte is
    // read, and the next take makes it -1, the value next_piece expects.
    if (--port.count >= 0) return *port.cursor++;
    return port.refill(&port);
}

// Loads the next piece and returns its first byte directly, leaving the cursor on the second and
// the count at length - 1. A failing return leaves the count at -1, so one more take after it
// arrives here with -2 and is recorded as a fault.
int next_piece(inflate_port* p)
{
    if (p->count != -1) note_fault("the refill asked with count " + std::to_string(p->count));
    if (source_next >= source.fail_at) return source.fail_status;
    if (source_next >= source_stream->size()) return -10;
    size_t length = std::min(source.piece, source_stream->size() - source_next);
    // A piece stops at fail_at, so the bytes before it are still served: with pieces of 8192 and
    // fail_at 10000, a longer stream gives 8192 bytes, then 1808, then fail_status.
    length = std::min(length, source.fail_at - source_next);
    // A fresh block per piece: the old one is gone, as its bytes are
    // overwritten in the real chunk buffer.
    piece.reset(new uint8_t[length]);
    std::memcpy(piece.get(), source_stream->data() + source_next, length);
    source_next += length;
    piece_begin = piece.get();
    piece_end = piece_begin + length;
    p->cursor = piece.get() + 1;
    p->count = int32_t(length) - 1;
    return piece[0];
}

// Checks a flush and appends its bytes to the run. One smaller than the window must be the last:
// for a 256-byte window, counts of 256, 256 and 40 pass, while anything after the 40 is a fault.
void record_flush(inflate_port* p, uint32_t count)
{
    if (!current) return;
    if (count < 1 || count > p->window_size)
        note_fault("flush of " + std::to_string(count) + " bytes");
    else if (!current->flushes.empty() && current->flushes.back() != p->window_size)
        note_fault("a flush after a partial one");
    current->flushes.push_back(count);
    current->output.insert(current->output.end(), p->window, p->window + std::min(count, p->window_size));
}

int sink_never_fails(const inflate_port*) { return 0; }

}  // namespace

long table_allocations = 0;
long fail_after = -1;

// The engine allocates its table blocks with the nothrow array new; this
// counts them and fails one on request.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    // The test also counts down: with fail_after 2, two calls succeed and leave 0, and the third
    // returns null and leaves -1, which switches the failing off. The harness's own buffers use
    // the ordinary array new and do not pass through here.
    if (fail_after >= 0 && fail_after-- == 0) return nullptr;
    table_allocations++;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

engine_run run_engine(const bytes& stream, const source_options& options)
{
    engine_run run;
    current = &run;
    source_stream = &stream;
    source = options;
    source_next = 0;
    piece.reset();
    port = inflate_port{};
    port.refill = next_piece;
    port.sink = record_flush;
    port.sink_status = sink_never_fails;

    if (options.first_offset > 0) {
        // The first piece starts inside its buffer and was not loaded by
        // the refill; bytes before it must never be given back.
        size_t length = std::min(options.piece, stream.size());
        piece.reset(new uint8_t[options.first_offset + length]);
        std::memset(piece.get(), 0xEE, options.first_offset);
        std::memcpy(piece.get() + options.first_offset, stream.data(), length);
        source_next = length;
        port.cursor = piece.get() + options.first_offset;
        port.count = int32_t(length);
        piece_begin = port.cursor;
        piece_end = port.cursor + length;
    }
    int cmf = take_byte();
    int flg = take_byte();
    if (cmf < 0 || flg < 0) {
        run.result = cmf < 0 ? cmf : flg;
        current = nullptr;
        return run;
    }
    port.window_size = uint32_t(1) << ((cmf >> 4) + 8);
    run.window_size = port.window_size;
    std::unique_ptr<uint8_t[]> storage(new uint8_t[window_bytes(port.window_size)]);
    std::memset(storage.get(), 0xCD, window_bytes(port.window_size));
    port.window = storage.get();

    run.result = inflate_stream(&port);
    if (run.result == inflate_ok) {
        // Bytes given back must belong to the current piece, and cursor and count together must
        // still lead exactly to its end.
        if (port.count >= 0 && (port.cursor < piece_begin || port.cursor + port.count != piece_end))
            note_fault("the cursor left its piece");
        // Offset of the next byte: what the source served, less what is left.
        run.next_offset = source_next - size_t(port.count < 0 ? 0 : port.count);
        // This take must follow the offset, since it changes the count and may load another piece.
        // With 8192 bytes served and 5 left, the offset is 8187 and this returns the byte there.
        run.next_byte = take_byte();
    } else if (!run.flushes.empty() && run.flushes.back() != port.window_size) {
        note_fault("a partial flush after a failure");
    }
    port.window = nullptr;
    current = nullptr;
    piece.reset();
    return run;
}

// ---------------------------------------------------------------------------
// zlib

bool zlib_inflate_raw(const bytes& stream, bytes* output)
{
    if (stream.size() < 2) return false;
    z_stream z{};
    // Negative window bits select raw DEFLATE, so zlib checks neither the header, skipped below,
    // nor the Adler-32. Its window is 32 KB whatever the header asks for, so it accepts distances
    // that a smaller window would forbid.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    output->clear();
    z.next_in = const_cast<uint8_t*>(stream.data()) + 2;
    z.avail_in = uInt(stream.size() - 2);
    uint8_t chunk[16384];
    int status;
    // Goes on while input is left or the last chunk came out full, as zlib may then hold more
    // output. A stream that ends early gives false, with the bytes decoded so far left in output.
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        output->insert(output->end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

bytes zlib_deflate(const bytes& data, int level, int window_bits, int strategy)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy);
    bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (window_bits == 8) {
        // zlib widens a 256-byte window to 512 but keeps its distances
        // below 256; the header then asks for what the data needs.
        out[0] = uint8_t(out[0] & 0x0F);
        // Clears the five check bits; the next line sets them so that both bytes, as one
        // big-endian number, divide by 31. With 0x08 and 0xC0 that is 2240, remainder 8, so 23 is
        // added: 0xD7, and 2263 = 73 * 31.
        out[1] = uint8_t(out[1] & 0xE0);
        out[1] = uint8_t(out[1] + (31 - (out[0] * 256 + out[1]) % 31) % 31);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Contents

bytes random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes out(size);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

bytes text_like(size_t size, uint32_t seed)
{
    static const char* const words[] = {"the",   "window", "of",    "a",     "deflate", "stream",
                                        "holds", "every", "byte",  "since", "its",     "start,",
                                        "and",   "codes", "image", "rows.", "PNG",     "zlib\n"};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        text += words[rng() % (sizeof words / sizeof words[0])];
        text += rng() % 7 == 0 ? ", " : " ";
    }
    return bytes(text.begin(), text.begin() + long(size));
}

bytes image_like(size_t size, uint32_t seed)
{
    // RGB rows 600 pixels wide: smooth gradients with noise, Sub/Up/Paeth
    // filtered the way an encoder would leave them.
    std::mt19937 rng(seed);
    const size_t stride = 1 + 600 * 3;
    bytes out;
    bytes previous(stride - 1, 0), row(stride - 1);
    for (size_t y = 0; out.size() < size; y++) {
        for (size_t x = 0; x < 600; x++)
            for (size_t c = 0; c < 3; c++)
                row[x * 3 + c] = uint8_t((x * (c + 1) / 3 + y * 2 + c * 40) + rng() % 9);
        // Rows take the filters in turn; 3 stands for Paeth here and is written as 4, its number
        // in PNG, where 3 is Average.
        int filter = int(y % 3) + 1;
        out.push_back(uint8_t(filter == 3 ? 4 : filter));
        for (size_t i = 0; i < row.size(); i++) {
            int left = i >= 3 ? row[i - 3] : 0, up = previous[i], up_left = i >= 3 ? previous[i - 3] : 0;
            int predicted;
            if (filter == 1) predicted = left;
            else if (filter == 2) predicted = up;
            else {
                int p = left + up - up_left, pa = std::abs(p - left), pb = std::abs(p - up),
                    pc = std::abs(p - up_left);
                predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : up_left;
            }
            out.push_back(uint8_t(row[i] - predicted));
        }
        previous = row;
    }
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------------------
// Bit writer

std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths)
{
    uint32_t count[17] = {}, next[17] = {};
    for (uint8_t l : lengths) count[l]++;
    count[0] = 0;
    uint32_t code = 0;
    for (int l = 1; l <= 16; l++) {
        // The first code of a length follows the last shorter code, with a zero bit added: lengths
        // 2, 1, 3, 3 give 10, 0, 110, 111. Oversubscribed or incomplete lengths are not rejected.
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t v = 0; v < lengths.size(); v++)
        if (lengths[v]) codes[v] = next[lengths[v]]++;
    return codes;
}

// Fewer than 8 bits stay pending between calls, so with n up to 32 at most 39 bits sit in the
// 64-bit acc. Bits of value above the lowest n are masked off.
void deflate_writer::bits(uint32_t value, int n)
{
    acc |= uint64_t(value & ((uint64_t(1) << n) - 1)) << count;
    count += n;
    while (count >= 8) {
        out.push_back(uint8_t(acc));
        acc >>= 8;
        count -= 8;
    }
}

// DEFLATE packs Huffman codes from their top bit but other fields from the lowest, so the code
// goes out bit by bit.
void deflate_writer::huffman(uint32_t code, int length)
{
    for (int i = length - 1; i >= 0; i--) bits((code >> i) & 1, 1);
}

void deflate_writer::align()
{
    if (count > 0) bits(0, 8 - count);
}

// LEN and NLEN are written as given, so a test can send a pair that does not match.
void deflate_writer::stored_header(bool final, uint16_t len, uint16_t nlen)
{
    bits(final, 1);
    bits(0, 2);
    align();
    bits(len, 16);
    bits(nlen, 16);
}

// LEN has 16 bits, so data may hold at most 65535 bytes; 600 bytes give 0x0258 and 0xFDA7.
void deflate_writer::stored(bool final, const bytes& data)
{
    stored_header(final, uint16_t(data.size()), uint16_t(~data.size()));
    for (uint8_t b : data) bits(b, 8);
}

void deflate_writer::fixed(bool final)
{
    bits(final, 1);
    bits(1, 2);
    // Values 286 and 287 and distances 30 and 31 get codes too, though they have no meaning in
    // DEFLATE: the codes are complete only with them, and the tests send them.
    literal_lengths.assign(288, 8);
    for (int v = 144; v < 256; v++) literal_lengths[size_t(v)] = 9;
    for (int v = 256; v < 280; v++) literal_lengths[size_t(v)] = 7;
    distance_lengths.assign(32, 5);
    literal_codes = canonical_codes(literal_lengths);
    distance_codes = canonical_codes(distance_lengths);
}

// Writes the header as told, without checking the symbols against the announced counts, and leaves
// the codes used by symbol and match as they were. The counts are sent less their minimum of 257,
// 1 and 4.
void deflate_writer::dynamic_raw(bool final, uint32_t literals, uint32_t distances,
                                 uint32_t code_length_count, const std::vector<uint8_t>& cl_lengths,
                                 const std::vector<std::pair<int, int>>& symbols)
{
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bits(final, 1);
    bits(2, 2);
    bits(literals - 257, 5);
    bits(distances - 1, 5);
    bits(code_length_count - 4, 4);
    for (uint32_t i = 0; i < code_length_count; i++) bits(cl_lengths[size_t(order[i])], 3);
    std::vector<uint32_t> cl_codes = canonical_codes(cl_lengths);
    for (auto [symbol, extra] : symbols) {
        huffman(cl_codes[size_t(symbol)], cl_lengths[size_t(symbol)]);
        // The extra bits add to a smallest repeat, 3 for 16 and 17 and 11 for 18, so 18 with 127
        // stands for 138 zero lengths.
        if (symbol == 16) bits(uint32_t(extra), 2);
        if (symbol == 17) bits(uint32_t(extra), 3);
        if (symbol == 18) bits(uint32_t(extra), 7);
    }
}

void deflate_writer::dynamic(bool final, const std::vector<uint8_t>& literal,
                             const std::vector<uint8_t>& distance)
{
    // A complete code-length code: 13 codes of 4 bits and 6 of 5 bits.
    std::vector<uint8_t> cl(19, 4);
    for (int v : {0, 1, 2, 3, 17, 18}) cl[size_t(v)] = 5;
    std::vector<std::pair<int, int>> symbols;
    for (uint8_t l : literal) symbols.push_back({l, 0});
    for (uint8_t l : distance) symbols.push_back({l, 0});
    dynamic_raw(final, uint32_t(literal.size()), uint32_t(distance.size()), 19, cl, symbols);
    literal_lengths = literal;
    distance_lengths = distance;
    literal_codes = canonical_codes(literal_lengths);
    distance_codes = canonical_codes(distance_lengths);
}

// Needs fixed or dynamic to have been called, as the tables are empty until then. A value of
// length 0 writes nothing.
void deflate_writer::symbol(int value)
{
    huffman(literal_codes[size_t(value)], literal_lengths[size_t(value)]);
}

void deflate_writer::literals(const bytes& data)
{
    for (uint8_t b : data) symbol(b);
}

void deflate_writer::distance_symbol(int code)
{
    huffman(distance_codes[size_t(code)], distance_lengths[size_t(code)]);
}

// Each search walks down to the largest base not above the value: length 10 is symbol 264 without
// extra bits, distance 513 is code 18 with 8 extra bits of 0. A length below 3 or a distance below
// 1 would walk off the table.
void deflate_writer::match(int length, int distance)
{
    int l = 28;
    while (length_base[l] > length) l--;
    if (length == 258) l = 28;
    symbol(257 + l);
    bits(uint32_t(length - length_base[l]), length_extra[l]);
    int d = 29;
    while (distance_base[d] > distance) d--;
    distance_symbol(d);
    bits(uint32_t(distance - distance_base[d]), distance_extra[d]);
}

bytes deflate_writer::finish()
{
    align();
    return out;
}

bytes zlib_wrap(int cinfo, const bytes& deflate_data)
{
    uint8_t cmf = uint8_t(cinfo << 4 | 8);
    // Makes the two header bytes divide by 31: cinfo 7 gives 0x78 and 0x01, cinfo 0 gives 0x08 and
    // 0x1D.
    uint8_t flg = uint8_t((31 - (cmf * 256) % 31) % 31);
    bytes out;
    out.reserve(deflate_data.size() + 6);
    out.push_back(cmf);
    out.push_back(flg);
    for (uint8_t b : deflate_data) out.push_back(b);
    for (uint8_t b : {0xA5, 0x5A, 0x01, 0x02}) out.push_back(b);
    return out;
}
