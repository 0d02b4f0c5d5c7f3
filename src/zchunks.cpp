// zchunks: framing, scanline reconstruction, image assembly and chunk stores.
// See zchunks.h for the contract.
#include "zchunks.h"

#include "inflate.h"
#include "tempfile.h"

uint8_t* window;
uint32_t window_size;
uint32_t inflated_count;
uint16_t adler_s1;
uint16_t adler_s2;

uint8_t* current_row;
uint8_t* previous_row;
uint32_t row_position;
uint32_t row_byte_count;
int32_t filter_type;
int32_t filter_bytes_per_pixel;
int32_t pass_number;
uint32_t image_row;

void clear_zchunks_state() {}

int zstream_begin() { return status_bad_zlib_header; }
int next_compressed_byte() { return -status_incomplete_idat; }
void flush_window(uint32_t) {}
void zstream_end() {}

// Stand-in until image data decoding exists: marks the image data as seen
// and leaves the chunk to the walk.
int start_image_data()
{
    image_data_seen = true;
    return status_ok;
}

int store_text_chunk() { return skip_chunk(); }
int store_extra_chunk() { return skip_chunk(); }
