// Writes the fuzzers' seed files, made by the test fixture builder. For the
// whole conversions: every colour type and bit depth, both interlace
// methods, every ancillary chunk the converter reads or carries, split and
// stored streams, and the 128-byte prefix. For the Exif reader's target,
// Exif blocks in both byte orders, sound and with every kind of damage. For
// the engine alone: the raw DEFLATE data of image rows and text at several
// levels, in stored blocks and for a 256-byte window, each behind the byte
// that sets up the run.
// Usage: make_seeds <directory> [<Exif block directory> [<engine directory>]]
#include <cstdio>
#include <string>
#include <vector>

#include "exif_builder.h"
#include "png_builder.h"

static int channels_of(int colour_type)
{
    switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

// Bytes of one row of `pixels` pixels.
static size_t row_bytes(uint32_t pixels, int depth, int colour_type)
{
    return (size_t(pixels) * channels_of(colour_type) * depth + 7) / 8;
}

// Unfiltered rows with a little of everything: ramps, noise and edges.
static std::vector<bytes> pattern_rows(uint32_t width, uint32_t height, int depth, int colour_type, int seed)
{
    std::vector<bytes> rows;
    uint32_t state = 2463534242u + uint32_t(seed);
    for (uint32_t y = 0; y < height; y++) {
        bytes row(row_bytes(width, depth, colour_type));
        for (size_t i = 0; i < row.size(); i++) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            row[i] = uint8_t((i * 7 + y * 13) + (state & 15));
        }
        rows.push_back(row);
    }
    return rows;
}

// The raw data of an Adam7 image: each pass's rows, filter byte 0 first.
static bytes interlaced_data(uint32_t width, uint32_t height, int depth, int colour_type)
{
    static const uint32_t start_x[7] = {0, 4, 0, 2, 0, 1, 0}, step_x[7] = {8, 8, 4, 4, 2, 2, 1};
    static const uint32_t start_y[7] = {0, 0, 4, 0, 2, 0, 1}, step_y[7] = {8, 8, 8, 4, 4, 2, 2};
    bytes data;
    for (int p = 0; p < 7; p++) {
        uint32_t pixels = width > start_x[p] ? (width - start_x[p] + step_x[p] - 1) / step_x[p] : 0;
        uint32_t rows = height > start_y[p] ? (height - start_y[p] + step_y[p] - 1) / step_y[p] : 0;
        if (pixels == 0) continue;
        for (uint32_t r = 0; r < rows; r++) {
            data.push_back(uint8_t(p % 5));  // filter type
            for (size_t i = 0; i < row_bytes(pixels, depth, colour_type); i++) data.push_back(uint8_t(i * 31 + r));
        }
    }
    return data;
}

static bytes palette(int entries)
{
    bytes data;
    for (int i = 0; i < entries; i++) {
        data.push_back(uint8_t(i * 37));   // red
        data.push_back(uint8_t(i * 101));  // green
        data.push_back(uint8_t(255 - i));  // blue
    }
    return data;
}

static void write_file(const std::string& path, const bytes& data)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
}

static void save(const std::string& directory, const std::string& name, const bytes& file)
{
    write_file(directory + "/" + name + ".png", file);
}

// The engine's seeds: fuzz_inflate reads its first byte as the window
// (low 3 bits: 256 << n bytes), the piece size of its source (next 3 bits:
// 1, 3, 7, 64, 1000 or 8192 bytes) and the plain fast path (bit 6), and the
// rest as raw DEFLATE data: a zlib stream without its header and trailer.
static void save_engine_seeds(const std::string& directory)
{
    const bytes rows = filter_rows(pattern_rows(300, 40, 8, 2, 5), 4, 3);
    bytes text;
    for (int i = 0; i < 400; i++) {
        const bytes word = text_bytes(i % 3 == 0 ? "window " : i % 3 == 1 ? "of the stream " : "rows, ");
        text.insert(text.end(), word.begin(), word.end());
    }
    const struct {
        const char* name;
        bytes stream;
        uint8_t setup;
    } seeds[] = {
        {"rows-l1", zlib_compress(rows, 1, 15), 0x07 | 5 << 3},  // 32 KiB window, 8192-byte pieces
        {"rows-l6", zlib_compress(rows, 6, 15), 0x07 | 0 << 3},  // one-byte pieces
        {"rows-l9-plain", zlib_compress(rows, 9, 15), 0x07 | 4 << 3 | 0x40},
        {"text-l9", zlib_compress(text, 9, 15), 0x07 | 2 << 3},
        {"stored", zlib_stored(rows), 0x07 | 3 << 3},
        {"window256", zlib_compress(text, 9, 8), 0x00 | 1 << 3},
    };
    for (const auto& seed : seeds)
        write_file(directory + "/" + seed.name,
                   concat({bytes{seed.setup}, bytes(seed.stream.begin() + 2, seed.stream.end() - 4)}));
}

// Exif blocks: sound ones, behind "Exif\0\0" too, and one of every kind of
// damage the reader must survive.
static void save_exif_seeds(const std::string& directory)
{
    for (bool big : {false, true}) {
        const std::string order = big ? "mm" : "ii";
        exif_builder b = camera_exif(big);
        const bytes sound = b.build();
        save(directory, "exif-" + order, sound);
        save(directory, "exif-header-" + order, concat({text_bytes(std::string("Exif\0\0", 6)), sound}));
        auto damaged = [&](const std::string& name, size_t at, uint32_t value, int width) {
            bytes block = sound;
            if (width == 2) poke16(block, at, value, big);
            else poke32(block, at, value, big);
            save(directory, "exif-" + name + "-" + order, block);
        };
        const uint32_t main_pointers = b.entry_at[exif_builder::main].back() + 12;
        const uint32_t photo_pointer = b.entry_at[exif_builder::photo].back() + 12;
        damaged("value-outside", b.entry_at[exif_builder::main][2] + 8, uint32_t(sound.size()) - 2, 4);
        damaged("count-overflow", b.entry_at[exif_builder::photo][0] + 4, 0x20000001u, 4);
        damaged("unknown-type", b.entry_at[exif_builder::main][0] + 2, 14, 2);
        damaged("loop-to-first", main_pointers + 8, b.directory_at[exif_builder::main], 4);
        damaged("gps-to-exif", main_pointers + 12 + 8, b.directory_at[exif_builder::photo], 4);
        damaged("interop-to-exif", photo_pointer + 8, b.directory_at[exif_builder::photo], 4);
        damaged("first-past-end", 4, uint32_t(sound.size()), 4);
        damaged("entries-past-end", b.directory_at[exif_builder::gps], 0xFFFF, 2);
        damaged("not-tiff", 2, 43, 2);
        save(directory, "exif-cut-" + order, bytes(sound.begin(), sound.begin() + long(sound.size() / 2)));
    }
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) return 1;
    if (argc >= 3) save_exif_seeds(argv[2]);
    if (argc == 4) save_engine_seeds(argv[3]);
    const std::string directory = argv[1];
    const struct {
        int colour_type, depth;
    } kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    int index = 0;
    for (const auto& k : kinds) {
        const std::string kind = "c" + std::to_string(k.colour_type) + "d" + std::to_string(k.depth);
        const int bpp = int((channels_of(k.colour_type) * k.depth + 7) / 8);
        for (int interlace = 0; interlace < 2; interlace++) {
            const uint32_t width = 9 + uint32_t(index % 4), height = 6 + uint32_t(index % 3);
            bytes raw = interlace ? interlaced_data(width, height, k.depth, k.colour_type)
                                  : filter_rows(pattern_rows(width, height, k.depth, k.colour_type, index),
                                                index % 5, bpp);
            png_builder png;
            png.ihdr(width, height, k.depth, k.colour_type, interlace);
            if (k.colour_type == 3) {
                png.chunk("PLTE", palette(1 << (k.depth < 8 ? k.depth : 6)));  // entries
                png.chunk("tRNS", bytes{0, 128, 255});                         // alpha of entries 0-2
            } else if (k.colour_type == 0) {
                png.chunk("tRNS", be16(1));  // transparent grey
            } else if (k.colour_type == 2) {
                png.chunk("tRNS", concat({be16(1), be16(2), be16(3)}));  // transparent red, green, blue
            }
            png.idat(zlib_compress(raw, 6, 15)).iend();
            save(directory, kind + (interlace ? "-adam7" : ""), png.file);
            index++;
        }
    }

    // Every ancillary chunk that becomes a tag or travels on, texts before and
    // after the image data, and the image data in three IDAT chunks.
    const std::vector<bytes> rows = pattern_rows(16, 8, 8, 2, 99);
    const bytes stream = zlib_compress(filter_rows(rows, 4, 3), 9, 15);
    png_builder rich;
    rich.ihdr(16, 8, 8, 2)
        .chunk("gAMA", be32(45455))  // gamma x 100000
        .chunk("cHRM", concat({be32(31270), be32(32900), be32(64000), be32(33000), be32(30000), be32(60000),
                               be32(15000), be32(6000)}))             // white, red, green, blue
        .chunk("pHYs", concat({be32(2835), be32(2835), bytes{1}}))     // x, y per metre, unit
        .chunk("oFFs", concat({be32(100), be32(200), bytes{1}}))       // x, y micrometres, unit
        .chunk("sCAL", concat({bytes{1}, text_bytes("0.5"), bytes{0}, text_bytes("0.25")}))  // unit, w, h
        .chunk("iCCP", concat({text_bytes("sRGB"), bytes{0, 0},       // name, compression method
                               zlib_compress(concat({be32(300), text_bytes("lcms"), bytes(292, 0)}))}))
        .chunk("sBIT", bytes{5, 6, 5})                                 // significant bits
        .chunk("tEXt", concat({text_bytes("Author"), bytes{0}, text_bytes("A. Person")}))
        .chunk("tEXt", concat({text_bytes("Comment"), bytes{0}, text_bytes("carried as a chunk")}))
        .chunk("zTXt", concat({text_bytes("Title"), bytes{0, 0}, zlib_compress(text_bytes("A title"))}))
        .chunk("prVt", text_bytes("private, safe to copy"))
        .chunk("tIME", bytes{7, 234, 12, 16, 12, 0, 0})  // year, month, day, hour, minute, second
        // Keyword, compression flag and method, language tag, translated keyword, text.
        .chunk("iTXt", concat({text_bytes("Copyright"), bytes{0, 0, 0}, text_bytes("en"), bytes{0},
                               text_bytes("Copyright"), bytes{0}, text_bytes("free")}))
        .chunk("iTXt", concat({text_bytes("Comment"), bytes{0, 0, 0, 0, 0}, text_bytes("carried")}))
        .idat(stream, stream.size() / 3 + 1)
        .chunk("zTXt", concat({text_bytes("Software"), bytes{0, 0}, zlib_compress(text_bytes("late text"))}))
        .chunk("iTXt", concat({text_bytes("Source"), bytes{0, 1, 0}, text_bytes("de"), bytes{0}, text_bytes("Quelle"),
                               bytes{0}, zlib_compress(text_bytes("late, compressed"))}))
        .iend();
    save(directory, "ancillary", rich.file);

    // The metadata blocks: an eXIf chunk, an XMP packet and raw profiles.
    const bytes exif = camera_exif(true).build();
    auto raw_profile = [](const std::string& name, const bytes& block) {
        static const char digits[] = "0123456789abcdef";
        std::string text = "\n" + name + "\n" + std::to_string(block.size()) + "\n";
        for (size_t i = 0; i < block.size(); i++) {
            text += digits[block[i] >> 4];
            text += digits[block[i] & 15];
            if (i % 36 == 35) text += '\n';
        }
        return text_bytes(text + "\n");
    };
    png_builder blocks;
    blocks.ihdr(16, 8, 8, 2)
        .chunk("eXIf", exif)
        .chunk("iTXt", concat({text_bytes("XML:com.adobe.xmp"), bytes{0, 0, 0, 0, 0},
                               text_bytes("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>")}))
        .chunk("zTXt", concat({text_bytes("Raw profile type iptc"), bytes{0, 0},
                               zlib_compress(raw_profile("iptc", {0x1C, 2, 120, 0, 3, 'c', 'a', 't'}))}))
        .chunk("tEXt", concat({text_bytes("Raw profile type exif"), bytes{0},
                               raw_profile("exif", concat({text_bytes(std::string("Exif\0\0", 6)), exif}))}))
        .idat(stream)
        .iend();
    save(directory, "blocks", blocks.file);

    // The forms photo tools write: IPTC inside Photoshop resources (one
    // before it, one after, odd sizes), XMP in tEXt and zTXt, both kinds of
    // APP1 profile, a raw ICC profile beside an iCCP, and a 1-bit grey key
    // beyond the depth.
    auto resource = [](uint16_t number, const std::string& name, const bytes& data) {
        bytes r = concat({text_bytes("8BIM"), bytes{uint8_t(number >> 8), uint8_t(number), uint8_t(name.size())},
                          text_bytes(name)});
        if (name.size() % 2 == 0) r.push_back(0);
        const uint32_t n = uint32_t(data.size());
        r = concat({r, bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, data});
        if (n % 2 != 0) r.push_back(0);
        return r;
    };
    const bytes resources = concat({resource(0x03ED, "", bytes(16, 1)),
                                    resource(0x0404, "IPTC", {0x1C, 2, 120, 0, 3, 'c', 'a', 't'}),
                                    resource(0x0425, "", {1, 2, 3})});
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
    const bytes profile(200, 7);
    png_builder photo;
    photo.ihdr(16, 8, 1, 0)
        .chunk("tRNS", bytes{0, 255})
        .chunk("zTXt", concat({text_bytes("Raw profile type iptc"), bytes{0, 0},
                               zlib_compress(raw_profile("iptc", resources))}))
        .chunk("tEXt", concat({text_bytes("XML:com.adobe.xmp"), bytes{0}, text_bytes(xmp)}))
        .chunk("zTXt", concat({text_bytes("XML:com.adobe.xmp"), bytes{0, 0}, zlib_compress(text_bytes(xmp))}))
        .chunk("zTXt", concat({text_bytes("Raw profile type APP1"), bytes{0, 0},
                               zlib_compress(raw_profile("APP1", concat({text_bytes(std::string("Exif\0\0", 6)), exif})))}))
        .chunk("tEXt", concat({text_bytes("Raw profile type APP1"), bytes{0},
                               raw_profile("APP1", concat({text_bytes(std::string("http://ns.adobe.com/xap/1.0/\0", 29)),
                                                           text_bytes(xmp)}))}))
        .chunk("zTXt", concat({text_bytes("Raw profile type icc"), bytes{0, 0}, zlib_compress(raw_profile("icc", profile))}))
        .chunk("iCCP", concat({text_bytes("ICC profile"), bytes{0, 0}, zlib_compress(profile)}))
        .idat(zlib_compress(filter_rows(pattern_rows(16, 8, 1, 0, 5), 0, 1)))
        .iend();
    save(directory, "photo_tools", photo.file);

    // The same behind the 128-byte prefix that some files carry.
    save(directory, "prefix", concat({bytes(128, 0), rich.file}));

    // A 256-byte window, stored blocks, and a 16-bit image with alpha split into
    // one-byte IDAT chunks.
    const bytes grey = filter_rows(pattern_rows(40, 10, 8, 0, 7), 1, 1);
    save(directory, "window256", png_builder().ihdr(40, 10, 8, 0).idat(zlib_compress(grey, 9, 8)).iend().file);
    save(directory, "stored", png_builder().ihdr(40, 10, 8, 0).idat(zlib_stored(grey)).iend().file);
    const bytes wide = filter_rows(pattern_rows(5, 3, 16, 6, 3), 2, 8);
    save(directory, "split", png_builder().ihdr(5, 3, 16, 6).idat(zlib_compress(wide), 1).iend().file);
    return 0;
}
