// Support for the writer tests: a scratch working directory for calling the
// writers in-process, records as the reader leaves them, and what
// independent readers make of a TIFF file (libtiff's tiffinfo -D and
// tiffdump, Python's tifffile and Pillow through read_tiff.py).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gorv.h"
#include "png_builder.h"
#include "scratch_directory.h"

void write_bytes(const std::string& path, const bytes& content);
bool file_exists(const std::string& path);

// A zeroed record for an image with this IHDR, its work file named
// "pngdata.tmp", as the reader hands it over when no ancillary chunk was
// read. colour_type 0, 2, 3, 4 or 6 (or 5, 7 as the reader derives them).
image_info make_record(uint32_t width, uint32_t height, int bit_depth, int colour_type);
// Marks "pngextra.tmp" as holding `length` bytes of stored chunks.
void set_extra_file(image_info* image, uint32_t length);
// Gives the record a text in a slot (0 Author to 4 Title) as the reader
// leaves it: the text's work file "pngtext<slot>.tmp", written now with a
// terminator, and its length. The text must hold no zero byte.
void set_text(image_info* image, int slot, const std::string& text);
// The same for an ICC profile and its work file "pngiccp.tmp".
void set_profile(image_info* image, const bytes& profile);
// The same for a metadata block (block_xmp, block_exif, block_iptc) and its
// work file "pngxmp.tmp", "pngexif.tmp" or "pngiptc.tmp".
void set_block(image_info* image, int slot, const bytes& block);

// Little-endian fields, the way the TIFF files are written.
uint32_t le16_at(const bytes& file, size_t at);
uint32_t le32_at(const bytes& file, size_t at);
uint64_t le64_at(const bytes& file, size_t at);

struct tiff_tag {
    uint32_t code = 0;              // tag number
    int type = 0;                   // TIFF field type
    uint32_t count = 0;             // values of that type
    std::vector<uint64_t> numbers;  // numeric values (a RATIONAL as two numbers)
    bytes data;                     // ASCII (with terminator) and UNDEFINED values
};

struct tiff_reading {
    bool accepted = false;        // every reader ran cleanly
    std::string complaints;       // what the readers printed on failure, for messages
    std::vector<tiff_tag> tags;   // entries in file order, as tifffile reads them
    uint32_t version = 0;         // 42 for classic TIFF, 43 for BigTIFF, as tifffile reads it
    uint32_t width = 0;           // image size and samples per pixel seen by tifffile
    uint32_t height = 0;
    uint32_t samples = 0;
    bytes pixels;                 // the layout documented in read_tiff.py
};

// Runs every reader on the file. libtiff's notes about the private
// extra-chunk tag 34865 and the Interoperability directory's pointer 40965
// in an Exif directory, tags it does not know, are not complaints; any other
// output on standard error, or a non-zero exit, is.
tiff_reading read_with_real_readers(const std::string& path);
// The same for many files at once, in their order: quicker than one by one.
std::vector<tiff_reading> read_with_real_readers(const std::vector<std::string>& paths);
const tiff_tag* find_tag(const tiff_reading& reading, uint32_t code);

// The pixels of a TIFF of grey and alpha or RGBA (8 or 16 bits a sample)
// as vips (rawsave) and ImageMagick (convert to raw GRAYA or RGBA) read
// them, in read_tiff.py's layout: bytes at 8 bits, 16-bit samples most
// significant byte first. A tool that fails gives an empty result and says
// why in complaints.
struct alpha_reading {
    bytes vips;
    bytes imagemagick;
    std::string complaints;
};
alpha_reading read_with_vips_and_imagemagick(const std::string& path, int channels, int bit_depth);

// The pixels read_tiff.py reports for an image whose decoded rows
// ("pngdata.tmp" layout, exactly `height` rows) are `rows`: samples as they
// stand, or for a palette image the ColorMap values of each index.
bytes displayed_pixels(const image_info& image, const bytes& rows);
