// The Exif block's reader in-process, on blocks built in code: what it keeps
// from each directory and where it finds each value, in both byte orders;
// and every kind of damage (offsets outside the block, directories that
// point back, counts that overflow, entries past the end, a header that is
// not TIFF), each of which warns once and keeps what can be read safely.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exif.h"
#include "exif_builder.h"
#include "reader_harness.h"

namespace {

bool read_memory(void* context, uint64_t offset, uint8_t* into, uint32_t n)
{
    const bytes& block = *static_cast<const bytes*>(context);
    if (offset > block.size() || n > block.size() - offset) ADD_FAILURE() << "a read past the block's end";
    if (offset > block.size() || n > block.size() - offset) return false;
    std::memcpy(into, block.data() + offset, n);
    return true;
}

struct layout_reading {
    exif_layout layout{};
    int status = -1;
    std::vector<std::string> stderr_lines;
};

layout_reading read_layout(const bytes& block)
{
    layout_reading r;
    bytes copy = block;
    testing::internal::CaptureStderr();
    r.status = read_exif_layout(exif_source{&copy, copy.size(), read_memory}, &r.layout);
    r.stderr_lines = split_text_lines(testing::internal::GetCapturedStderr());
    return r;
}

std::vector<uint16_t> tags_of(const exif_layout& layout, int directory)
{
    std::vector<uint16_t> tags;
    for (int32_t i = 0; i < layout.count[directory]; i++) tags.push_back(layout.entry[directory][i].tag);
    return tags;
}

// The value's bytes where the layout places them.
bytes value_of(const bytes& block, const exif_layout& layout, int directory, uint16_t tag)
{
    for (int32_t i = 0; i < layout.count[directory]; i++) {
        const exif_entry& e = layout.entry[directory][i];
        if (e.tag == tag) return bytes(block.begin() + e.at, block.begin() + e.at + e.size);
    }
    return {};
}

const std::vector<uint16_t> camera_main = {271, 272, 274, 282, 283, 296, 306};
const std::vector<uint16_t> camera_photo = {33434, 34855, 36864, 36867, 37377, 37500, 37510, 40962};
const std::vector<uint16_t> camera_interop = {1, 2};
const std::vector<uint16_t> camera_gps = {0, 1, 2, 6};

}  // namespace

// A sound block in either byte order, with or without the JPEG segment's
// "Exif\0\0" in front: the descriptive tags of the first directory (not
// its image width), every entry of the three others, in tag order though
// written out of it, and each value's bytes where they stand.
TEST(ExifReader, KeepsEveryCarriedEntryAndFindsItsValue)
{
    for (bool big : {false, true}) {
        for (bool segment_header : {false, true}) {
            SCOPED_TRACE(std::string(big ? "MM" : "II") + (segment_header ? " behind Exif\\0\\0" : ""));
            exif_builder b = camera_exif(big);
            // Out of order on purpose: Make after Orientation's later tag.
            std::swap(b.directories[exif_builder::main][0], b.directories[exif_builder::main][3]);
            bytes block = b.build();
            if (segment_header) block = concat({text_bytes(std::string("Exif\0\0", 6)), block});
            const layout_reading r = read_layout(block);
            ASSERT_EQ(r.status, 0);
            EXPECT_TRUE(r.stderr_lines.empty());
            EXPECT_EQ(r.layout.big_endian, big);
            EXPECT_EQ(tags_of(r.layout, exif_main), camera_main);
            EXPECT_EQ(tags_of(r.layout, exif_photo), camera_photo);
            EXPECT_EQ(tags_of(r.layout, exif_interop), camera_interop);
            EXPECT_EQ(tags_of(r.layout, exif_gps), camera_gps);
            EXPECT_EQ(value_of(block, r.layout, exif_main, 271), text_bytes(std::string("Acme\0", 5)));
            EXPECT_EQ(value_of(block, r.layout, exif_main, 274), b.u16({6}));
            EXPECT_EQ(value_of(block, r.layout, exif_photo, 37500), text_bytes("MAKERNOTE-of-some-maker"));
            EXPECT_EQ(value_of(block, r.layout, exif_gps, 2), b.rationals({{48, 1}, {51, 1}, {2436, 100}}));
            EXPECT_EQ(value_of(block, r.layout, exif_interop, 1), text_bytes(std::string("R98\0", 4)));
        }
    }
}

// Each damage warns once (23) and drops only what it touches.
TEST(ExifReader, DamagedBlocksKeepWhatCanBeReadSafely)
{
    struct damage_case {
        const char* name;
        std::function<bytes(exif_builder&)> make;
        std::vector<uint16_t> main, photo, interop, gps;
    };
    const std::vector<uint16_t> none;
    auto main_without = [](uint16_t tag) {
        std::vector<uint16_t> tags;
        for (uint16_t t : camera_main)
            if (t != tag) tags.push_back(t);
        return tags;
    };
    auto photo_without = [](uint16_t tag) {
        std::vector<uint16_t> tags;
        for (uint16_t t : camera_photo)
            if (t != tag) tags.push_back(t);
        return tags;
    };
    // The offset of the entry with the tag in the directory.
    auto entry_of = [](const exif_builder& b, int d, uint16_t tag) {
        for (size_t i = 0; i < b.directories[d].size(); i++)
            if (b.directories[d][i].tag == tag) return b.entry_at[d][i];
        throw std::runtime_error("no such entry");
    };
    // The pointer entries follow the directory's own entries.
    auto pointer_of = [](const exif_builder& b, int d, int k) {
        return uint32_t(b.entry_at[d].back() + 12 * (k + 1));
    };
    const damage_case cases[] = {
        {"a header that is not TIFF",
         [](exif_builder& b) {
             bytes block = b.build();
             block[2] = 43;  // BigTIFF is no Exif block
             return block;
         },
         none, none, none, none},
        {"a block shorter than a header", [](exif_builder&) { return bytes{'I', 'I', 42, 0, 8}; }, none, none, none,
         none},
        {"the first directory past the end",
         [](exif_builder& b) {
             bytes block = b.build();
             poke32(block, 4, uint32_t(block.size()) - 1, b.big_endian);
             return block;
         },
         none, none, none, none},
        {"a value's offset outside the block",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, entry_of(b, exif_builder::main, 272) + 8, uint32_t(block.size()) - 4, b.big_endian);
             return block;
         },
         main_without(272), camera_photo, camera_interop, camera_gps},
        {"a count whose size overflows 32 bits",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, entry_of(b, exif_builder::photo, 37500) + 4, 0x80000001u, b.big_endian);
             return block;
         },
         camera_main, photo_without(37500), camera_interop, camera_gps},
        {"a count of rationals past 2^32 bytes",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, entry_of(b, exif_builder::photo, 33434) + 4, 0x20000001u, b.big_endian);
             return block;
         },
         camera_main, photo_without(33434), camera_interop, camera_gps},
        {"an unknown field type",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke16(block, entry_of(b, exif_builder::main, 274) + 2, 14, b.big_endian);
             return block;
         },
         main_without(274), camera_photo, camera_interop, camera_gps},
        {"the Exif directory pointing back at the first",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, pointer_of(b, exif_builder::main, 0) + 8, b.directory_at[exif_builder::main], b.big_endian);
             return block;
         },
         camera_main, none, none, camera_gps},
        {"the GPS directory pointing at the Exif one",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, pointer_of(b, exif_builder::main, 1) + 8, b.directory_at[exif_builder::photo], b.big_endian);
             return block;
         },
         camera_main, camera_photo, camera_interop, none},
        {"the Interoperability directory pointing at the Exif one",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, pointer_of(b, exif_builder::photo, 0) + 8, b.directory_at[exif_builder::photo], b.big_endian);
             return block;
         },
         camera_main, camera_photo, none, camera_gps},
        {"a pointer that is not one LONG",
         [&](exif_builder& b) {
             bytes block = b.build();
             poke32(block, pointer_of(b, exif_builder::main, 1) + 4, 2, b.big_endian);
             return block;
         },
         camera_main, camera_photo, camera_interop, none},
        {"a directory whose entries run past the end",
         [&](exif_builder& b) {
             bytes block = b.build();
             // The GPS directory is the last: cut inside its third entry.
             block.resize(b.entry_at[exif_builder::gps][2] + 6);
             return block;
         },
         camera_main, camera_photo, camera_interop, {0, 1}},
        {"a tag twice in a directory: the first counts",
         [&](exif_builder& b) {
             b.shorts(exif_builder::main, 274, {8});
             return b.build();
         },
         camera_main, camera_photo, camera_interop, camera_gps},
        {"values that share their bytes beyond the block's length",
         [&](exif_builder& b) {
             // 40 GPS entries of 200 bytes each, all at the same place:
             // far more than the block holds.
             b.directories[exif_builder::gps].clear();
             for (uint16_t tag = 0; tag < 40; tag++) b.add(exif_builder::gps, tag, 1, 4, {1, 2, 3, 4});
             bytes block = b.build();
             for (uint32_t e : b.entry_at[exif_builder::gps]) {
                 poke16(block, e + 2, 7, b.big_endian);
                 poke32(block, e + 4, 200, b.big_endian);
                 poke32(block, e + 8, 8, b.big_endian);
             }
             return block;
         },
         camera_main, camera_photo, camera_interop, {}},
    };
    for (bool big : {false, true}) {
        for (const damage_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " (MM)" : " (II)"));
            exif_builder b = camera_exif(big);
            const bytes block = c.make(b);
            const layout_reading r = read_layout(block);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.stderr_lines, warning_lines({23}));
            EXPECT_EQ(tags_of(r.layout, exif_main), c.main);
            EXPECT_EQ(tags_of(r.layout, exif_photo), c.photo);
            EXPECT_EQ(tags_of(r.layout, exif_interop), c.interop);
            if (std::string(c.name).rfind("values that share", 0) == 0) {
                // Some of the GPS entries fit the block's length, the rest do not.
                EXPECT_GT(r.layout.count[exif_gps], 0);
                EXPECT_LT(r.layout.count[exif_gps], 40);
                uint64_t total = 0;
                for (int d = 0; d < exif_directory_count; d++)
                    for (int32_t i = 0; i < r.layout.count[d]; i++)
                        if (r.layout.entry[d][i].size > 4) total += r.layout.entry[d][i].size;
                EXPECT_LE(total, block.size());
            } else {
                EXPECT_EQ(tags_of(r.layout, exif_gps), c.gps);
            }
        }
    }
}

// A directory of more entries than are kept: the first ones, and a warning.
TEST(ExifReader, KeepsAtMostTheEntriesOfOneDirectory)
{
    exif_builder b(false);
    for (uint32_t tag = 1; tag <= exif_max_entries + 10; tag++) b.shorts(exif_builder::photo, uint16_t(tag), {tag});
    const layout_reading r = read_layout(b.build());
    EXPECT_EQ(r.stderr_lines, warning_lines({23}));
    EXPECT_EQ(r.layout.count[exif_photo], exif_max_entries);
    EXPECT_EQ(r.layout.entry[exif_photo][exif_max_entries - 1].tag, exif_max_entries);
}
