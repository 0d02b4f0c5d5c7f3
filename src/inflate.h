// inflate: the DEFLATE engine (stored, fixed and dynamic blocks) that decodes
// into the circular window of the zlib framing through multi-level Huffman
// lookup tables.
//
// Entry point: inflate_stream, after zstream_begin has read the zlib header
// and allocated the window. Compressed bytes come through the byte take on
// buffer_cursor/buffer_count (next_compressed_byte when the piece is used
// up); output leaves through flush_window, a whole window at a time and once
// at the end. When it returns 0 no whole byte beyond the one holding the
// final block's last bit has been taken, so the next take is the trailer.
#pragma once

#include <cstdint>

// Results of the engine. A failure of the byte source comes back as the
// negated status that next_compressed_byte gave (-3, -5 or -10).
enum : int {
    inflate_ok = 0,
    inflate_bad_data = 1,      // invalid compressed data
    inflate_bad_block = 2,     // block type 3, or oversubscribed code lengths
    inflate_no_memory = 3,     // a table block could not be allocated
};

int inflate_stream();
