// The PNG's colour profile, modification time and texts as TIFF tags, end to
// end: PNG files built in code, converted by gorv, read by libtiff, tifffile
// and Pillow (read_with_real_readers compares every ASCII and UNDEFINED
// value's bytes among them, and Pillow must take tag 34675 as the ICC
// profile); and the writer's values from work files at their limits,
// in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "tiff.h"
#include "writer_support.h"

namespace {

bytes chunk_of(const std::string& type, const bytes& data)
{
    return concat({be32(uint32_t(data.size())), text_bytes(type), data, be32(png_crc(type, data))});
}

// A profile of a few hundred bytes shaped like an ICC profile: its size,
// the profile class, colour space and signature in a 128-byte header with
// many zero bytes, then a little pseudo-random data.
bytes test_profile()
{
    bytes profile(300, 0);
    const bytes size = be32(300);
    std::copy(size.begin(), size.end(), profile.begin());
    for (const auto& [at, field] : std::map<size_t, std::string>{{12, "mntr"}, {16, "RGB "}, {20, "XYZ "}, {36, "acsp"}}) {
        std::copy(field.begin(), field.end(), profile.begin() + long(at));
    }
    for (size_t i = 128; i < profile.size(); i++) profile[i] = uint8_t(i * 37 % 251);
    return profile;
}

bytes iccp(const bytes& profile) { return chunk_of("iCCP", concat({text_bytes("ICC profile"), {0, 0}, zlib_compress(profile)})); }

bytes time_chunk(uint32_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
{
    return chunk_of("tIME", concat({be16(year), {month, day, hour, minute, second}}));
}

bytes text_chunk(const std::string& keyword, const std::string& text)
{
    return chunk_of("tEXt", concat({text_bytes(keyword), {0}, text_bytes(text)}));
}

// Keyword, compression flag and method, language tag and translated keyword
// (each with its terminator), then the text, compressed when asked.
bytes itxt_chunk(const std::string& keyword, const std::string& text, bool compress,
                 const std::string& language = "", const std::string& translated = "")
{
    return chunk_of("iTXt", concat({text_bytes(keyword), {0, uint8_t(compress), 0}, text_bytes(language), {0},
                                    text_bytes(translated), {0},
                                    compress ? zlib_compress(text_bytes(text)) : text_bytes(text)}));
}

// A 2 x 2 RGB image with the given chunks before and after its image data.
bytes rgb_png(const bytes& before, const bytes& after = {})
{
    const std::vector<bytes> rows = {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}};
    return png_builder()
        .ihdr(2, 2, 8, 2)
        .raw(before)
        .idat(zlib_compress(filter_rows(rows, 0, 3)))
        .raw(after)
        .iend()
        .file;
}

bytes ascii(const std::string& text) { return concat({text_bytes(text), {0}}); }

// What a tag holds, from the real readers: its type and bytes.
testing::AssertionResult tag_holds(const tiff_reading& seen, uint32_t code, int type, const bytes& value)
{
    const tiff_tag* tag = find_tag(seen, code);
    if (tag == nullptr) return testing::AssertionFailure() << "no tag " << code;
    if (tag->type != type) return testing::AssertionFailure() << "tag " << code << " of type " << tag->type;
    if (tag->data != value) return testing::AssertionFailure() << "tag " << code << " holds other bytes";
    return testing::AssertionSuccess();
}

// tiffinfo's lines about the file, one string.
std::string tiffinfo_of(const std::string& path)
{
    std::string out;
    std::FILE* pipe = popen(("tiffinfo '" + path + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    pclose(pipe);
    return out;
}

struct gorv_output {
    run_result run;
    std::string path;  // the TIFF, copied into the working directory
};

gorv_output convert_to_tiff(const bytes& png, const std::string& path)
{
    gorv_output out{convert(program::gorv, png), path};
    write_bytes(path, out.run.files["in.tif"]);
    return out;
}

std::vector<std::string> warnings(std::initializer_list<const char*> texts)
{
    std::vector<std::string> lines;
    for (const char* text : texts) lines.push_back(std::string("WARNING: ") + text + ".");
    return lines;
}

class Metadata : public ::testing::Test {
  protected:
    scratch_directory directory;
};

}  // namespace

// Each of the three mappings, and the texts from every kind of text chunk,
// seen by every reader; a text of another keyword stays a chunk in the
// private tag.
TEST_F(Metadata, ProfileDateAndTextsReachEveryReader)
{
    const bytes profile = test_profile();
    const std::string title = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";  // UTF-8
    const std::string author = "J\xC3\xB6rg";
    const bytes comment = itxt_chunk("Comment", "not one of the five", false);
    const bytes png = rgb_png(concat({iccp(profile), time_chunk(2026, 12, 16, 13, 40, 5),
                                      itxt_chunk("Title", title, true, "de", "Titel"),
                                      itxt_chunk("Author", author, false),
                                      text_chunk("Software", "gen"),
                                      chunk_of("zTXt", concat({text_bytes("Copyright"), {0, 0},
                                                               zlib_compress(text_bytes("Public domain"))})),
                                      comment}),
                              itxt_chunk("Source", "a scanner", true, "en", "Source"));
    gorv_output out = convert_to_tiff(png, "every.tif");
    ASSERT_EQ(out.run.exit_status, 0);
    EXPECT_TRUE(out.run.stderr_lines.empty());
    EXPECT_EQ(out.run.files.size(), 2u) << "the input and the output only";

    const tiff_reading seen = read_with_real_readers(out.path);
    ASSERT_TRUE(seen.accepted) << seen.complaints;
    EXPECT_TRUE(tag_holds(seen, 34675, 7, profile));
    EXPECT_TRUE(tag_holds(seen, 306, 2, ascii("2026:12:16 13:40:05")));
    EXPECT_TRUE(tag_holds(seen, 270, 2, ascii(title)));
    EXPECT_TRUE(tag_holds(seen, 315, 2, ascii(author)));
    EXPECT_TRUE(tag_holds(seen, 305, 2, ascii("gen")));
    EXPECT_TRUE(tag_holds(seen, 33432, 2, ascii("Public domain")));
    EXPECT_TRUE(tag_holds(seen, 272, 2, ascii("a scanner")));
    EXPECT_TRUE(tag_holds(seen, 34865, 7, comment));
    for (size_t i = 1; i < seen.tags.size(); i++) EXPECT_LT(seen.tags[i - 1].code, seen.tags[i].code);

    const std::string info = tiffinfo_of(out.path);
    EXPECT_NE(info.find("ICC Profile: <present>, 300 bytes"), std::string::npos) << info;
    EXPECT_NE(info.find("DateTime: 2026:12:16 13:40:05"), std::string::npos) << info;
    EXPECT_NE(info.find("ImageDescription: " + title), std::string::npos) << info;
}

// Repeated and misplaced chunks: the first profile, the last text of a
// keyword and the last tIME count; a tIME out of range gives no DateTime.
TEST_F(Metadata, RepeatedAndMisplacedChunks)
{
    const bytes profile = test_profile();
    bytes other = profile;
    other[200] ^= 0xFF;
    const bytes stamp = time_chunk(2026, 12, 16, 13, 40, 5);
    struct metadata_case {
        const char* name;
        bytes png;
        std::vector<std::string> warnings;
        std::optional<bytes> profile;
        std::optional<std::string> date_time;
        std::optional<std::string> title;
    };
    const metadata_case cases[] = {
        {"a second profile", rgb_png(iccp(profile), iccp(other)), warnings({"Invalid (but recoverable) PNG file"}),
         profile, {}, {}},
        {"a profile after the suggested palette", rgb_png(concat({chunk_of("PLTE", {1, 2, 3}), iccp(profile)})),
         warnings({"Invalid (but recoverable) PNG file"}), profile, {}, {}},
        {"a profile after the image data", rgb_png({}, iccp(profile)), warnings({"Invalid (but recoverable) PNG file"}),
         profile, {}, {}},
        {"month 13", rgb_png(time_chunk(2026, 13, 1, 0, 0, 0)), warnings({"Unknown value in PNG chunk"}), {}, {}, {}},
        {"second 61", rgb_png(time_chunk(2026, 12, 16, 13, 40, 61)), warnings({"Unknown value in PNG chunk"}), {}, {},
         {}},
        {"a leap second", rgb_png(time_chunk(2016, 12, 31, 23, 59, 60)), {}, {}, "2016:12:31 23:59:60", {}},
        {"the last tIME counts", rgb_png(stamp, time_chunk(2027, 1, 2, 3, 4, 5)), {}, {}, "2027:01:02 03:04:05", {}},
        {"the last text of a keyword counts",
         rgb_png(concat({text_chunk("Title", "plain"), itxt_chunk("Title", "international", true)}),
                 text_chunk("Title", "plain again")),
         {}, {}, {}, "plain again"},
    };
    std::vector<std::string> paths;
    for (const metadata_case& c : cases) {
        SCOPED_TRACE(c.name);
        gorv_output out = convert_to_tiff(c.png, "case" + std::to_string(paths.size()) + ".tif");
        EXPECT_EQ(out.run.exit_status, 0);
        EXPECT_EQ(out.run.stderr_lines, c.warnings);
        EXPECT_EQ(out.run.files.size(), 2u) << "the input and the output only";
        paths.push_back(out.path);
    }
    const std::vector<tiff_reading> readings = read_with_real_readers(paths);
    for (size_t i = 0; i < paths.size(); i++) {
        const metadata_case& c = cases[i];
        const tiff_reading& seen = readings[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(seen.accepted) << seen.complaints;
        if (c.profile) {
            EXPECT_TRUE(tag_holds(seen, 34675, 7, *c.profile));
        } else {
            EXPECT_EQ(find_tag(seen, 34675), nullptr);
        }
        if (c.date_time) {
            EXPECT_TRUE(tag_holds(seen, 306, 2, ascii(*c.date_time)));
        } else {
            EXPECT_EQ(find_tag(seen, 306), nullptr);
        }
        if (c.title) {
            EXPECT_TRUE(tag_holds(seen, 270, 2, ascii(*c.title)));
        }
    }
}

// The writer in-process: the same values in a BigTIFF, and the status when a
// work file holds less than the record counts, a count past 32 bits among
// them (its classic measure only shows the file too large).
TEST_F(Metadata, WorkFileValuesInBigTiffAndWhenShort)
{
    const bytes profile = test_profile();
    const std::string title(9000, 'T');  // more than the work buffer
    auto record = [&] {
        image_info image = make_record(1, 1, 8, 0);
        set_text(&image, 4, title);
        set_text(&image, 0, "ab");  // held in the entry
        set_profile(&image, profile);
        std::snprintf(image.date_time, sizeof image.date_time, "%s", "2026:12:16 13:40:05");
        return image;
    };
    auto write = [](image_info& image) {
        write_bytes("pngdata.tmp", {7});
        std::FILE* out = std::fopen("out.tif", "wb");
        const int status = tiff_write(out, &image);
        std::fclose(out);
        release_tiff_writer();
        return status;
    };

    set_classic_tiff_limit(0);  // every file a BigTIFF
    image_info image = record();
    const int big_status = write(image);
    set_classic_tiff_limit(tiff_classic_limit);
    ASSERT_EQ(big_status, 0);
    for (const char* name : {"pngtext0.tmp", "pngtext4.tmp", "pngiccp.tmp"}) EXPECT_FALSE(file_exists(name)) << name;
    const tiff_reading seen = read_with_real_readers("out.tif");
    ASSERT_TRUE(seen.accepted) << seen.complaints;
    EXPECT_EQ(seen.version, 43u);
    EXPECT_TRUE(tag_holds(seen, 34675, 7, profile));
    EXPECT_TRUE(tag_holds(seen, 306, 2, ascii("2026:12:16 13:40:05")));
    EXPECT_TRUE(tag_holds(seen, 270, 2, ascii(title)));
    EXPECT_TRUE(tag_holds(seen, 315, 2, ascii("ab")));

    const struct {
        const char* name;
        void (*spoil)(image_info&);
    } short_files[] = {
        {"a text one byte short", [](image_info& i) { i.text_length[4] += 1; }},
        {"a profile one byte short", [](image_info& i) { i.profile_length += 1; }},
        {"a text whose count needs 33 bits", [](image_info& i) { i.text_length[4] = uint64_t(1) << 32; }},
    };
    for (const auto& c : short_files) {
        SCOPED_TRACE(c.name);
        image_info spoiled = record();
        c.spoil(spoiled);
        EXPECT_EQ(write(spoiled), 3);
        // A failed writer leaves the work files it has not finished with.
        EXPECT_TRUE(file_exists("pngtext4.tmp"));
        EXPECT_TRUE(file_exists("pngiccp.tmp"));
    }
    EXPECT_GT(measured_tiff_size(), uint64_t(1) << 32) << "the last one measured as a BigTIFF";
}
