// The PNG's colour profile, modification time and texts as TIFF tags, end to
// end: PNG files built in code, converted by gorv, read by libtiff, tifffile
// and Pillow (read_with_real_readers compares every ASCII and UNDEFINED
// value's bytes among them, and Pillow must take tag 34675 as the ICC
// profile); and the writer's values from work files at their limits,
// in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exif_builder.h"
#include "reader_harness.h"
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

// An XMP packet as photo tools write it.
const std::string xmp_packet =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\">"
    "<dc:creator><rdf:Seq><rdf:li>Jane Doe</rdf:li></rdf:Seq></dc:creator>"
    "<dc:subject><rdf:Bag><rdf:li>harbour</rdf:li><rdf:li>dusk</rdf:li></rdf:Bag></dc:subject>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// IPTC-NAA records: the record version, a caption, two keywords, a city.
bytes iptc_block()
{
    bytes block;
    auto record = [&](uint8_t dataset, const std::string& value) {
        block = concat({block, {0x1C, 2, dataset}, be16(uint32_t(value.size())), text_bytes(value)});
    };
    record(0, std::string("\0\4", 2));
    record(120, "Harbour at dusk");
    record(25, "harbour");
    record(25, "dusk");
    record(90, "Kiel");
    return block;
}

// A raw profile's text as one common toolchain writes it: the name, the
// length, and the bytes as hex in lines of 72 digits.
std::string raw_profile(const std::string& name, const bytes& block)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "\n" + name + "\n" + std::string(8 - std::min<size_t>(8, std::to_string(block.size()).size()), ' ') +
                       std::to_string(block.size()) + "\n";
    for (size_t i = 0; i < block.size(); i++) {
        text += digits[block[i] >> 4];
        text += digits[block[i] & 15];
        if (i % 36 == 35 || i + 1 == block.size()) text += '\n';
    }
    return text;
}

bytes ztxt_chunk(const std::string& keyword, const std::string& text)
{
    return chunk_of("zTXt", concat({text_bytes(keyword), {0, 0}, zlib_compress(text_bytes(text))}));
}

// A raw profile in each kind of text chunk: 0 tEXt, 1 zTXt, 2 iTXt
// compressed.
bytes raw_profile_chunk(int kind, const std::string& type, const bytes& block)
{
    const std::string keyword = "Raw profile type " + type;
    const std::string text = raw_profile(type, block);
    return kind == 0 ? text_chunk(keyword, text) : kind == 1 ? ztxt_chunk(keyword, text) : itxt_chunk(keyword, text, true);
}

const bytes exif_header = text_bytes(std::string("Exif\0\0", 6));

// What exiftool reads from the PNG and not, equal, from the TIFF (its
// tags given by a PNG chunk apart): one line each.
std::string exiftool_differences(const std::string& png, const std::string& tif,
                                 const std::vector<std::string>& png_wins = {})
{
    std::string command = std::string("/usr/bin/python3 '") + GORV_SOURCE_DIR + "/tests/support/compare_metadata.py' '" +
                          png + "' '" + tif + "'";
    for (const std::string& tag : png_wins) command += " " + tag;
    std::string out;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "no python";
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    if (pclose(pipe) != 0) out += "(failed)";
    return out;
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

// Exif (with its Exif, GPS and Interoperability directories), XMP and IPTC,
// from their own chunks and from raw profile texts of every kind, in both
// byte orders: every value exiftool reads from the PNG it reads, equal,
// from the TIFF; libtiff, tifffile and Pillow read the file cleanly, the
// entries stay in tag order, and no work file is left.
TEST_F(Metadata, ExifXmpAndIptcReachEveryReader)
{
    const bytes iptc = iptc_block();
    struct block_case {
        const char* name;
        bool big_endian;
        std::function<bytes(const bytes& exif)> chunks;
    };
    const block_case cases[] = {
        {"eXIf II, iTXt XMP, IPTC in zTXt", false,
         [&](const bytes& exif) {
             return concat({chunk_of("eXIf", exif), itxt_chunk("XML:com.adobe.xmp", xmp_packet, false),
                            raw_profile_chunk(1, "iptc", iptc)});
         }},
        {"eXIf MM, compressed iTXt XMP, IPTC in tEXt", true,
         [&](const bytes& exif) {
             return concat({chunk_of("eXIf", exif), itxt_chunk("XML:com.adobe.xmp", xmp_packet, true),
                            raw_profile_chunk(0, "iptc", iptc)});
         }},
        {"raw profiles: Exif II in zTXt, XMP in tEXt, IPTC in iTXt", false,
         [&](const bytes& exif) {
             return concat({raw_profile_chunk(1, "exif", concat({exif_header, exif})),
                            raw_profile_chunk(0, "xmp", text_bytes(xmp_packet)), raw_profile_chunk(2, "iptc", iptc)});
         }},
        {"raw profiles: Exif MM in iTXt without its header, XMP in zTXt", true,
         [&](const bytes& exif) {
             return concat({raw_profile_chunk(2, "exif", exif), raw_profile_chunk(1, "xmp", text_bytes(xmp_packet))});
         }},
    };
    std::vector<std::string> paths;
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes exif = camera_exif(c.big_endian).build();
        const std::string png_path = "blocks" + std::to_string(paths.size()) + ".png";
        const bytes png = rgb_png(c.chunks(exif));
        write_bytes(png_path, png);
        gorv_output out = convert_to_tiff(png, "blocks" + std::to_string(paths.size()) + ".tif");
        ASSERT_EQ(out.run.exit_status, 0);
        EXPECT_TRUE(out.run.stderr_lines.empty());
        EXPECT_EQ(out.run.files.size(), 2u) << "the input and the output only";
        EXPECT_EQ(exiftool_differences(png_path, out.path), "");
        paths.push_back(out.path);
    }
    const std::vector<tiff_reading> readings = read_with_real_readers(paths);
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const tiff_reading& seen = readings[i];
        ASSERT_TRUE(seen.accepted) << seen.complaints;
        const tiff_tag* xmp = find_tag(seen, 700);
        ASSERT_NE(xmp, nullptr);
        EXPECT_EQ(xmp->type, 1);
        EXPECT_EQ(bytes(xmp->numbers.begin(), xmp->numbers.end()), text_bytes(xmp_packet));
        if (i != 3) {
            EXPECT_TRUE(tag_holds(seen, 33723, 7, iptc));
        }
        const tiff_tag* orientation = find_tag(seen, 274);
        ASSERT_NE(orientation, nullptr);
        EXPECT_EQ(orientation->numbers, std::vector<uint64_t>{6});
        EXPECT_NE(find_tag(seen, 34665), nullptr);
        EXPECT_NE(find_tag(seen, 34853), nullptr);
        EXPECT_EQ(find_tag(seen, 34865), nullptr) << "no block is left as a chunk";
        EXPECT_TRUE(tag_holds(seen, 272, 2, ascii("Pocket 3000")));
        for (size_t k = 1; k < seen.tags.size(); k++) EXPECT_LT(seen.tags[k - 1].code, seen.tags[k].code);
    }
}

// Which value wins: the PNG's own chunks over the Exif block (texts, tIME,
// pHYs; the resolution and its unit go together, and oFFs sets the unit
// too), a block's own chunk over its raw profile text wherever it stands,
// iCCP over a raw ICC profile, and the last raw profile of a kind.
TEST_F(Metadata, PngChunksAndOwnChunksWin)
{
    exif_builder b = camera_exif(false);
    b.ascii(exif_builder::main, 315, "Exif Artist").ascii(exif_builder::main, 270, "Exif description");
    const bytes exif = b.build();
    exif_builder other_builder = camera_exif(true);
    other_builder.directories[exif_builder::main][1] = {271, 2, 6, text_bytes(std::string("Other\0", 6))};
    const bytes other_exif = other_builder.build();
    const bytes profile = test_profile();
    bytes other_profile = profile;
    other_profile[200] ^= 0xFF;
    const bytes phys = chunk_of("pHYs", concat({be32(3780), be32(3780), {1}}));
    const bytes offs = chunk_of("oFFs", concat({be32(100), be32(200), {0}}));

    struct win_case {
        const char* name;
        bytes png;
        std::vector<std::string> png_wins;                   // exiftool's names of the tags given elsewhere
        std::vector<std::pair<uint32_t, bytes>> ascii_tags;  // tag and its value with terminator
        std::vector<std::pair<uint32_t, std::vector<uint64_t>>> number_tags;
        std::optional<bytes> profile;
    };
    const win_case cases[] = {
        {"texts, tIME and pHYs over the block",
         rgb_png(concat({chunk_of("eXIf", exif), text_chunk("Author", "PNG Author"), text_chunk("Title", "PNG title"),
                         text_chunk("Source", "PNG source"), time_chunk(2026, 12, 16, 13, 40, 5), phys})),
         {"Artist", "ImageDescription", "Model", "ModifyDate", "XResolution", "YResolution", "ResolutionUnit"},
         {{315, ascii("PNG Author")}, {270, ascii("PNG title")}, {272, ascii("PNG source")},
          {306, ascii("2026:12:16 13:40:05")}, {271, ascii("Acme")}},
         {{296, {3}}, {282, {3780, 100}}},
         {}},
        {"oFFs gives the unit: the block's resolution goes with it", rgb_png(concat({chunk_of("eXIf", exif), offs})),
         {"XResolution", "YResolution", "ResolutionUnit"},
         {{315, ascii("Exif Artist")}, {270, ascii("Exif description")}},
         {{296, {3}}},
         {}},
        {"the block's resolution without pHYs or oFFs", rgb_png(chunk_of("eXIf", exif)), {}, {}, {{296, {2}}, {282, {300, 1}}}, {}},
        {"eXIf after a raw profile", rgb_png(concat({raw_profile_chunk(1, "exif", other_exif), chunk_of("eXIf", exif)})),
         {"Make"}, {{271, ascii("Acme")}}, {}, {}},
        {"eXIf before a raw profile", rgb_png(chunk_of("eXIf", exif), raw_profile_chunk(1, "exif", other_exif)),
         {"Make"}, {{271, ascii("Acme")}}, {}, {}},
        {"the last of two raw profiles",
         rgb_png(concat({raw_profile_chunk(0, "exif", exif), raw_profile_chunk(1, "exif", other_exif)})),
         {"Artist", "ImageDescription"}, {{271, ascii("Other")}}, {}, {}},
        {"iCCP after a raw ICC profile", rgb_png(concat({raw_profile_chunk(1, "icc", other_profile), iccp(profile)})),
         {}, {}, {}, profile},
        {"iCCP before a raw ICC profile", rgb_png(iccp(profile), raw_profile_chunk(1, "icm", other_profile)), {}, {},
         {}, profile},
        {"a raw ICC profile alone", rgb_png(raw_profile_chunk(0, "icc", other_profile)), {}, {}, {}, other_profile},
    };
    std::vector<std::string> paths;
    for (const win_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "wins" + std::to_string(paths.size());
        write_bytes(base + ".png", c.png);
        gorv_output out = convert_to_tiff(c.png, base + ".tif");
        ASSERT_EQ(out.run.exit_status, 0);
        EXPECT_TRUE(out.run.stderr_lines.empty());
        EXPECT_EQ(out.run.files.size(), 2u) << "the input and the output only";
        EXPECT_EQ(exiftool_differences(base + ".png", out.path, c.png_wins), "");
        paths.push_back(out.path);
    }
    const std::vector<tiff_reading> readings = read_with_real_readers(paths);
    for (size_t i = 0; i < paths.size(); i++) {
        const win_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const tiff_reading& seen = readings[i];
        ASSERT_TRUE(seen.accepted) << seen.complaints;
        for (const auto& [tag, value] : c.ascii_tags) EXPECT_TRUE(tag_holds(seen, tag, 2, value)) << tag;
        for (const auto& [tag, numbers] : c.number_tags) {
            const tiff_tag* t = find_tag(seen, tag);
            ASSERT_NE(t, nullptr) << tag;
            EXPECT_EQ(t->numbers, numbers) << tag;
        }
        if (c.profile) {
            EXPECT_TRUE(tag_holds(seen, 34675, 7, *c.profile));
        }
    }
}

// Damaged blocks never stop a conversion: each warns (23, or 13 for a
// stream that breaks off), the block is left out or keeps what can be read
// safely, and every reader reads the file. gorvppm, which carries no
// metadata, reads them as it always did, as chunks it passes over.
TEST_F(Metadata, DamagedBlocksConvertWithAWarning)
{
    const bytes iptc = iptc_block();
    exif_builder b = camera_exif(true);
    bytes looping = b.build();
    // The Exif directory's pointer at the first directory.
    poke32(looping, b.entry_at[exif_builder::main].back() + 12 + 8, b.directory_at[exif_builder::main], true);
    bytes outside = camera_exif(false).build();
    poke32(outside, 4, 0xFFFFFFF0u, false);
    std::string not_hex = raw_profile("iptc", iptc);
    not_hex[not_hex.size() - 4] = 'g';
    std::string short_hex = raw_profile("xmp", text_bytes(xmp_packet));
    short_hex.resize(short_hex.size() - 20);
    const bytes broken_stream = [] {
        bytes stream = zlib_compress(text_bytes(raw_profile("iptc", iptc_block())));
        stream.resize(stream.size() / 2);
        return stream;
    }();

    struct damage_case {
        const char* name;
        bytes chunks;
        std::vector<std::string> warnings;
        std::vector<uint32_t> present, absent;
    };
    const damage_case cases[] = {
        {"an Exif directory pointing back", chunk_of("eXIf", looping), warnings({"Unknown value in PNG chunk"}),
         {274, 34853}, {34665}},
        {"the first directory outside the block", chunk_of("eXIf", outside), warnings({"Unknown value in PNG chunk"}),
         {}, {274, 34665, 34853}},
        {"an eXIf that is not TIFF", chunk_of("eXIf", text_bytes("JFIF and more")), warnings({"Unknown value in PNG chunk"}),
         {}, {274, 34665}},
        {"an empty eXIf", chunk_of("eXIf", {}), warnings({"Unknown value in PNG chunk"}), {}, {274}},
        {"a second eXIf", concat({chunk_of("eXIf", camera_exif(false).build()), chunk_of("eXIf", looping)}),
         warnings({"Invalid (but recoverable) PNG file"}), {274, 34665, 34853}, {}},
        {"hex that is not hex", text_chunk("Raw profile type iptc", not_hex), warnings({"Unknown value in PNG chunk"}),
         {}, {33723}},
        {"hex shorter than its length", ztxt_chunk("Raw profile type xmp", short_hex),
         warnings({"Unknown value in PNG chunk"}), {}, {700}},
        {"a raw profile without a length", text_chunk("Raw profile type iptc", "\niptc\nzz\n1c02\n"),
         warnings({"Unknown value in PNG chunk"}), {}, {33723}},
        {"a raw profile's stream that breaks off",
         chunk_of("zTXt", concat({text_bytes("Raw profile type iptc"), {0, 0}, broken_stream})),
         warnings({"Uncompressed image data failed sum check"}), {}, {33723}},
        {"a raw profile's stream that is not zlib's",
         chunk_of("zTXt", concat({text_bytes("Raw profile type iptc"), {0, 0, 0x78, 0x00, 1, 2, 3}})),
         warnings({"Unknown value in PNG chunk"}), {}, {33723}},
        {"an unknown compression method", chunk_of("zTXt", concat({text_bytes("Raw profile type exif"), {0, 1, 0x78}})),
         warnings({"Unknown value in PNG chunk"}), {}, {274}},
        {"an XMP iTXt with an unknown flag",
         chunk_of("iTXt", concat({text_bytes("XML:com.adobe.xmp"), {0, 2, 0, 0, 0}, text_bytes(xmp_packet)})),
         warnings({"Unknown value in PNG chunk"}), {}, {700}},
        {"an XMP iTXt without its separators", chunk_of("iTXt", concat({text_bytes("XML:com.adobe.xmp"), {0, 0, 0}})),
         warnings({"Unknown value in PNG chunk"}), {}, {700}},
    };
    std::vector<std::string> paths;
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes png = rgb_png(concat({c.chunks, raw_profile_chunk(1, "icc", test_profile())}));
        gorv_output out = convert_to_tiff(png, "damaged" + std::to_string(paths.size()) + ".tif");
        EXPECT_EQ(out.run.exit_status, 0);
        EXPECT_EQ(out.run.stderr_lines, c.warnings);
        EXPECT_EQ(out.run.files.size(), 2u) << "the input and the output only";
        paths.push_back(out.path);

        // gorvppm as before: the same picture, no word about the blocks.
        const run_result ppm = convert(program::gorvppm, png);
        EXPECT_EQ(ppm.exit_status, 0);
        EXPECT_TRUE(ppm.stderr_lines.empty());
        EXPECT_EQ(ppm.files.at("in.ppm"), convert(program::gorvppm, rgb_png({})).files.at("in.ppm"));
    }
    const std::vector<tiff_reading> readings = read_with_real_readers(paths);
    for (size_t i = 0; i < paths.size(); i++) {
        const damage_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(readings[i].accepted) << readings[i].complaints;
        EXPECT_TRUE(tag_holds(readings[i], 34675, 7, test_profile())) << "the other blocks stay";
        for (uint32_t tag : c.present) EXPECT_NE(find_tag(readings[i], tag), nullptr) << tag;
        for (uint32_t tag : c.absent) EXPECT_EQ(find_tag(readings[i], tag), nullptr) << tag;
    }
}

namespace {

// A Photoshop image resource: its signature, number, name (a length byte
// and the name, padded to an even count), size and data (padded to an even
// count).
bytes photoshop_resource(uint16_t number, const std::string& name, const bytes& data)
{
    bytes resource = concat({text_bytes("8BIM"), be16(number), {uint8_t(name.size())}, text_bytes(name)});
    if (name.size() % 2 == 0) resource.push_back(0);
    resource = concat({resource, be32(uint32_t(data.size())), data});
    if (data.size() % 2 != 0) resource.push_back(0);
    return resource;
}

// Photoshop's resolution resource: 72 by 72 per inch, shown in inches.
bytes resolution_info()
{
    return concat({be32(72u << 16), be16(1), be16(1), be32(72u << 16), be16(1), be16(1)});
}

// A tag's bytes, whether the readers give them as data or as BYTE numbers.
std::optional<bytes> value_of(const tiff_reading& seen, uint32_t code)
{
    const tiff_tag* tag = find_tag(seen, code);
    if (tag == nullptr) return std::nullopt;
    if (tag->type == 1) return bytes(tag->numbers.begin(), tag->numbers.end());
    return tag->data;
}

std::string xmp_with_creator(const std::string& creator)
{
    std::string packet = xmp_packet;
    packet.replace(packet.find("Jane Doe"), 8, creator);
    return packet;
}

}  // namespace

// What tiffinfo shows of the Exif and GPS directories, without the lines
// that name where they stand.
std::string exif_directories_of(const std::string& path)
{
    const std::string info = tiffinfo_of(path);
    const size_t from = info.find("--- EXIF directory");
    if (from == std::string::npos) return "";
    std::string kept;
    for (const std::string& line : split_text_lines(info.substr(from)))
        if (line.find("offset") == std::string::npos && line.find("Tag 40965") == std::string::npos) kept += line + "\n";
    return kept;
}

// The writer in-process: a BigTIFF carries the same metadata as the classic
// file (its directories' pointers as 8-byte IFD8 numbers, the IPTC records
// from inside a Photoshop resource block and the block whole), read alike
// by libtiff and the other readers; a block file shorter than the record
// says is a read failure.
TEST_F(Metadata, BlocksInBigTiffAndWhenShort)
{
    const bytes resolution = photoshop_resource(0x03ED, "", resolution_info());
    const bytes photoshop_block = concat({resolution, photoshop_resource(0x0404, "", iptc_block())});
    const uint64_t iptc_at = resolution.size() + 12;
    auto record = [&] {
        image_info image = make_record(2, 1, 8, 2);
        set_block(&image, block_exif, camera_exif(true).build());
        set_block(&image, block_xmp, text_bytes(xmp_packet));
        set_block(&image, block_iptc, photoshop_block);
        image.iptc_offset = iptc_at;
        image.block_length[block_iptc] = iptc_block().size();
        image.photoshop_length = photoshop_block.size();
        return image;
    };
    auto write = [](image_info& image, const char* path) {
        write_bytes("pngdata.tmp", {1, 2, 3, 4, 5, 6});
        std::FILE* out = std::fopen(path, "wb");
        const int status = tiff_write(out, &image);
        std::fclose(out);
        release_tiff_writer();
        return status;
    };
    image_info classic = record();
    ASSERT_EQ(write(classic, "classic.tif"), 0);
    set_classic_tiff_limit(0);
    image_info big = record();
    const int big_status = write(big, "big.tif");
    set_classic_tiff_limit(tiff_classic_limit);
    ASSERT_EQ(big_status, 0);
    for (const char* name : {"pngexif.tmp", "pngxmp.tmp", "pngiptc.tmp"}) EXPECT_FALSE(file_exists(name)) << name;

    // exiftool reads a BigTIFF's GPS directory with the Exif tables: libtiff
    // tells the two files' directories apart from their values alone.
    const std::string classic_directories = exif_directories_of("classic.tif");
    EXPECT_NE(classic_directories.find("ExposureTime: 0.004000"), std::string::npos) << classic_directories;
    EXPECT_NE(classic_directories.find("Latitude: 48.000000,51.000000,24.360000"), std::string::npos);
    EXPECT_EQ(exif_directories_of("big.tif"), classic_directories);
    const std::vector<tiff_reading> seen = read_with_real_readers(std::vector<std::string>{"classic.tif", "big.tif"});
    ASSERT_TRUE(seen[0].accepted) << seen[0].complaints;
    ASSERT_TRUE(seen[1].accepted) << seen[1].complaints;
    EXPECT_EQ(seen[1].version, 43u);
    EXPECT_EQ(find_tag(seen[0], 34665)->type, 4);
    EXPECT_EQ(find_tag(seen[1], 34665)->type, 18);
    EXPECT_EQ(find_tag(seen[1], 34853)->type, 18);
    for (const tiff_reading& file : seen) {
        EXPECT_TRUE(tag_holds(file, 33723, 7, iptc_block()));
        EXPECT_TRUE(tag_holds(file, 34377, 7, photoshop_block));
    }

    for (int slot : {block_exif, block_xmp, block_iptc}) {
        SCOPED_TRACE(slot);
        image_info spoiled = record();
        spoiled.block_length[slot] += 2;  // past the pad byte behind the IPTC records too
        EXPECT_EQ(write(spoiled, "short.tif"), 3);
    }
    image_info past_the_records = record();
    past_the_records.iptc_offset = photoshop_block.size() - iptc_block().size() + 1;
    EXPECT_EQ(write(past_the_records, "short.tif"), 3);
    image_info past_the_block = record();
    past_the_block.photoshop_length += 1;
    EXPECT_EQ(write(past_the_block, "short.tif"), 3);
}

// Metadata as photo tools write it: IPTC inside a Photoshop resource block
// (its records into IPTC-NAA, the whole block into the Photoshop tag when it
// holds more), XMP in any text chunk (the last one wins), the APP1 raw
// profile read by its marker, and the raw ICC profile and the iCCP in files
// of their own, so that a damaged one never costs the other. exiftool reads
// from the TIFF every value it reads from the PNG, every reader reads the
// file, and no work file stays.
TEST_F(Metadata, BlocksAsPhotoToolsWriteThem)
{
    const bytes iptc = iptc_block();
    ASSERT_EQ(iptc.size() % 2, 1u) << "the records' odd size needs a pad";
    const bytes digest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const bytes iptc_alone = photoshop_resource(0x0404, "", iptc);
    const bytes among_others = concat({photoshop_resource(0x03ED, "", resolution_info()),
                                       photoshop_resource(0x0404, "IPTC", iptc), photoshop_resource(0x0425, "", digest),
                                       photoshop_resource(0x0428, "odd", {1, 2, 3})});
    const bytes without_iptc = photoshop_resource(0x03ED, "Resolution", resolution_info());
    bytes size_past_end = among_others;
    poke32(size_past_end, 12 + 16 + 12, 0x7FFF, true);  // the IPTC resource's size
    bytes not_a_resource = among_others;
    not_a_resource[12 + 16] = '7';  // the second signature
    const bytes cut_in_its_name = bytes(iptc_alone.begin(), iptc_alone.begin() + 7);
    const bytes exif = camera_exif(false).build();
    const bytes xmp_marker = text_bytes(std::string("http://ns.adobe.com/xap/1.0/\0", 29));
    const std::string neither = raw_profile("APP1", text_bytes("JFIF, and no more"));
    const bytes profile = test_profile();
    bytes other_profile = profile;
    other_profile[200] ^= 0xFF;
    bytes broken_iccp = concat({text_bytes("ICC profile"), {0, 0}, zlib_compress(profile)});
    broken_iccp.resize(broken_iccp.size() - 30);
    std::string not_hex = raw_profile("icc", other_profile);
    not_hex[not_hex.size() - 4] = 'g';
    const std::vector<std::string> unknown = warnings({"Unknown value in PNG chunk"});
    const std::vector<std::string> broken = warnings({"Uncompressed image data failed sum check"});

    struct block_case {
        const char* name;
        bytes chunks;
        std::vector<std::string> warnings;
        std::vector<std::pair<uint32_t, bytes>> tags;  // tags and their bytes
        std::vector<uint32_t> absent;
        bool compare = true;  // exiftool reads the PNG's values from the TIFF
    };
    const block_case cases[] = {
        {"IPTC, the only resource", raw_profile_chunk(1, "iptc", iptc_alone), {}, {{33723, iptc}}, {34377}},
        {"IPTC among resources of odd sizes and names", raw_profile_chunk(0, "iptc", among_others), {},
         {{33723, iptc}, {34377, among_others}}, {}},
        {"resources without IPTC", raw_profile_chunk(2, "iptc", without_iptc), {}, {{34377, without_iptc}}, {33723}},
        {"a resource's size past the block's end", raw_profile_chunk(1, "iptc", size_past_end), unknown, {},
         {33723, 34377}, false},
        {"a signature that is not a resource's", raw_profile_chunk(1, "iptc", not_a_resource), unknown, {},
         {33723, 34377}, false},
        {"a block cut inside its name", raw_profile_chunk(1, "iptc", cut_in_its_name), unknown, {}, {33723, 34377},
         false},
        {"a damaged block while a text's work file stands",
         concat({text_chunk("Comment", "kept in its work file"), raw_profile_chunk(1, "iptc", size_past_end)}), unknown,
         {}, {33723, 34377}, false},
        {"bare records after a damaged block",
         concat({raw_profile_chunk(1, "iptc", size_past_end), raw_profile_chunk(0, "iptc", iptc)}), unknown,
         {{33723, iptc}}, {34377}, false},

        {"XMP in tEXt", text_chunk("XML:com.adobe.xmp", xmp_packet), {}, {{700, text_bytes(xmp_packet)}}, {34865}},
        {"XMP in zTXt", ztxt_chunk("XML:com.adobe.xmp", xmp_packet), {}, {{700, text_bytes(xmp_packet)}}, {34865}},
        {"XMP in tEXt, iTXt and zTXt: the last",
         concat({text_chunk("XML:com.adobe.xmp", xmp_with_creator("First")),
                 itxt_chunk("XML:com.adobe.xmp", xmp_with_creator("Second"), true),
                 ztxt_chunk("XML:com.adobe.xmp", xmp_packet)}),
         {}, {{700, text_bytes(xmp_packet)}}, {34865}},
        {"XMP in zTXt, then iTXt", concat({ztxt_chunk("XML:com.adobe.xmp", xmp_with_creator("First")),
                                           itxt_chunk("XML:com.adobe.xmp", xmp_packet, false)}),
         {}, {{700, text_bytes(xmp_packet)}}, {34865}},
        {"XMP in tEXt over a later raw profile",
         concat({text_chunk("XML:com.adobe.xmp", xmp_packet),
                 raw_profile_chunk(1, "xmp", text_bytes(xmp_with_creator("Raw")))}),
         {}, {{700, text_bytes(xmp_packet)}}, {34865}, false},

        {"APP1 profile of an Exif block", raw_profile_chunk(1, "APP1", concat({exif_header, exif})), {}, {},
         {34865}},
        {"APP1 profile of an XMP packet", raw_profile_chunk(0, "APP1", concat({xmp_marker, text_bytes(xmp_packet)})),
         {}, {{700, text_bytes(xmp_packet)}}, {34865}},
        {"APP1 XMP under an XMP iTXt",
         concat({itxt_chunk("XML:com.adobe.xmp", xmp_packet, false),
                 raw_profile_chunk(2, "APP1", concat({xmp_marker, text_bytes(xmp_with_creator("Raw"))}))}),
         {}, {{700, text_bytes(xmp_packet)}}, {34865}, false},
        {"APP1 profile of neither kind travels as a text", ztxt_chunk("Raw profile type APP1", neither), {},
         {{34865, chunk_of("tEXt", concat({text_bytes("Raw profile type APP1"), {0}, text_bytes(neither)}))}},
         {700}, false},

        {"a damaged iCCP after a raw ICC profile",
         concat({raw_profile_chunk(1, "icc", other_profile), chunk_of("iCCP", broken_iccp)}), broken,
         {{34675, other_profile}}, {}},
        {"a raw ICC profile after a damaged iCCP",
         concat({chunk_of("iCCP", broken_iccp), raw_profile_chunk(0, "icm", other_profile)}), broken,
         {{34675, other_profile}}, {}},
        {"an iCCP after a damaged raw ICC profile", concat({text_chunk("Raw profile type icc", not_hex), iccp(profile)}),
         unknown, {{34675, profile}}, {}},
        {"an iCCP after a raw ICC profile", concat({raw_profile_chunk(1, "icc", other_profile), iccp(profile)}), {},
         {{34675, profile}}, {}},
    };
    std::vector<std::string> paths;
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "photo" + std::to_string(paths.size());
        const bytes png = rgb_png(c.chunks);
        write_bytes(base + ".png", png);
        gorv_output out = convert_to_tiff(png, base + ".tif");
        EXPECT_EQ(out.run.exit_status, 0);
        EXPECT_EQ(out.run.stderr_lines, c.warnings);
        EXPECT_EQ(out.run.files.size(), 2u) << "the input and the output only";
        if (c.compare) {
            EXPECT_EQ(exiftool_differences(base + ".png", out.path), "");
        }
        paths.push_back(out.path);
    }
    const std::vector<tiff_reading> readings = read_with_real_readers(paths);
    for (size_t i = 0; i < paths.size(); i++) {
        const block_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const tiff_reading& seen = readings[i];
        EXPECT_TRUE(seen.accepted) << seen.complaints;
        for (const auto& [tag, value] : c.tags) EXPECT_EQ(value_of(seen, tag), std::optional<bytes>(value)) << tag;
        for (uint32_t tag : c.absent) EXPECT_EQ(find_tag(seen, tag), nullptr) << tag;
        for (size_t k = 1; k < seen.tags.size(); k++) EXPECT_LT(seen.tags[k - 1].code, seen.tags[k].code);
    }
}
