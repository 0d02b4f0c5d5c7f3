// The PPM writer, called in-process on work files made by the test: the
// header and raster of each colour kind, the raster held to `height` rows,
// the refusals, and the work files left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ppm.h"
#include "run_program.h"
#include "writer_support.h"

namespace {

struct ppm_result {
    int status;
    bytes file;
    std::string printed;  // standard output
};

// Writes the decoded rows as "pngdata.tmp" and converts them to "out.ppm".
ppm_result write_ppm(image_info& image, const bytes& rows)
{
    write_bytes("pngdata.tmp", rows);
    std::FILE* out = std::fopen("out.ppm", "wb");
    ::testing::internal::CaptureStdout();
    const int status = ppm_write(out, &image);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    std::fclose(out);
    return {status, read_file("out.ppm"), printed};
}

bytes counting_bytes(size_t n, uint8_t first)
{
    bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(first + i * 7);
    return out;
}

class Ppm : public ::testing::Test {
protected:
    scratch_directory directory;
};

TEST_F(Ppm, TwoPixelImageByteForByte)
{
    image_info image = make_record(2, 1, 8, 2);
    ppm_result r = write_ppm(image, {1, 2, 3, 250, 251, 252});
    EXPECT_EQ(r.status, 0);
    const bytes expected = concat({
        text_bytes("P6\n"),     // magic and line end
        text_bytes("2 1\n"),    // width, blank, height, line end
        text_bytes("255\n"),    // maximum sample value
        {1, 2, 3, 250, 251, 252},  // the two pixels
    });
    EXPECT_EQ(r.file, expected);
    EXPECT_TRUE(r.printed.empty());
}

// Every colour kind, with the work file holding as many rows as the image,
// fewer, or more: the raster is always `height` rows of red, green, blue.
TEST_F(Ppm, ColourImagesBecomeExactlyHeightRows)
{
    struct colour_case {
        const char* name;
        int colour_type;
        int bit_depth;
        uint32_t width, height;
        uint32_t rows_held;        // complete rows in the work file
        uint32_t partial_bytes;             // bytes of one more, incomplete row
        const char* header;
    };
    const colour_case cases[] = {
        {"8-bit rgb", 2, 8, 640, 480, 480, 0, "P6\n640 480\n255\n"},
        {"8-bit rgb, rows missing", 2, 8, 3, 4, 1, 2, "P6\n3 4\n255\n"},
        {"8-bit rgb, rows beyond height", 2, 8, 3, 2, 5, 0, "P6\n3 2\n255\n"},
        {"8-bit rgba: alpha dropped", 6, 8, 5, 3, 3, 0, "P6\n5 3\n255\n"},
        {"16-bit rgb: two bytes a sample", 2, 16, 4, 3, 3, 0, "P6\n4 3\n65535\n"},
        {"16-bit rgba, rows missing", 6, 16, 3, 3, 1, 5, "P6\n3 3\n65535\n"},
        {"8-bit rgba, wider than a block", 6, 8, 20000, 2, 2, 0, "P6\n20000 2\n255\n"},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_info image = make_record(c.width, c.height, c.bit_depth, c.colour_type);
        const size_t sample_bytes = c.bit_depth == 16 ? 2 : 1;
        const size_t in_pixel = size_t(image.channels) * sample_bytes;
        const size_t out_pixel = 3 * sample_bytes;
        const bytes held = counting_bytes(in_pixel * c.width * c.rows_held + c.partial_bytes, 3);

        // What the raster must be: the held pixels without alpha, 0xFF after.
        bytes pixels = held;
        pixels.resize(in_pixel * c.width * c.height, 0xFF);
        bytes raster;
        for (size_t at = 0; at < pixels.size(); at += in_pixel)
            raster.insert(raster.end(), pixels.begin() + long(at), pixels.begin() + long(at + out_pixel));

        ppm_result r = write_ppm(image, held);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.file, concat({text_bytes(c.header), raster}));
        EXPECT_FALSE(file_exists("pngdata.tmp"));
    }
}

TEST_F(Ppm, PaletteAndGreyImagesAreRefused)
{
    struct refused_case {
        const char* name;
        int colour_type;
        int bit_depth;
        const char* first_line;
    };
    const refused_case cases[] = {
        {"palette", 3, 8, "Sorry, no support for PALETTE PNG -> PPM/PGM\n"},
        {"palette with alpha bit", 7, 8, "Sorry, no support for PALETTE PNG -> PPM/PGM\n"},
        {"grey", 0, 16, "Sorry, no support for GRAY PNG -> PPM/PGM\n"},
        {"grey with alpha", 4, 8, "Sorry, no support for GRAY PNG -> PPM/PGM\n"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes("pngextra.tmp", bytes(12, 0));
        image_info image = make_record(2, 2, c.bit_depth, c.colour_type);
        set_extra_file(&image, 12);
        ppm_result r = write_ppm(image, bytes(16, 0));
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.printed, std::string(c.first_line) + "Truecolor 24-Bit PNG only!\n");
        EXPECT_TRUE(r.file.empty());
        EXPECT_FALSE(file_exists("pngdata.tmp"));
        EXPECT_FALSE(file_exists("pngextra.tmp"));
    }
}

TEST_F(Ppm, WorkFilesAfterEachOutcome)
{
    // Stored chunks are deleted with the image when the record counts them.
    write_bytes("pngextra.tmp", bytes(12, 0));
    image_info counted = make_record(1, 1, 8, 2);
    set_extra_file(&counted, 12);
    EXPECT_EQ(write_ppm(counted, {1, 2, 3}).status, 0);
    EXPECT_FALSE(file_exists("pngdata.tmp"));
    EXPECT_FALSE(file_exists("pngextra.tmp"));

    // A "pngextra.tmp" that this run did not count is not its to delete.
    write_bytes("pngextra.tmp", bytes(12, 0));
    image_info uncounted = make_record(1, 1, 8, 2);
    EXPECT_EQ(write_ppm(uncounted, {1, 2, 3}).status, 0);
    EXPECT_TRUE(file_exists("pngextra.tmp"));

    // No image work file: status 3 and every file stays.
    std::FILE* out = std::fopen("out.ppm", "wb");
    image_info missing = make_record(1, 1, 8, 2);
    set_extra_file(&missing, 12);
    EXPECT_EQ(ppm_write(out, &missing), 3);
    std::fclose(out);
    EXPECT_TRUE(file_exists("pngextra.tmp"));

    // A device that takes no bytes: the loss is reported, the work files go.
    write_bytes("pngdata.tmp", {1, 2, 3});
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(ppm_write(full, &missing), 4);
    std::fclose(full);
    EXPECT_FALSE(file_exists("pngdata.tmp"));
    EXPECT_FALSE(file_exists("pngextra.tmp"));
}

TEST_F(Ppm, BrokenPreconditionsStopTheProgram)
{
    const std::string message = "ASSERTION FAILURE: Line [0-9]+ of file \"ppm\"";
    std::FILE* out = std::fopen("out.ppm", "wb");
    image_info no_data = make_record(1, 1, 8, 2);
    no_data.data_file = nullptr;
    EXPECT_EXIT(ppm_write(out, &no_data), ::testing::ExitedWithCode(2), message);
    image_info image = make_record(1, 1, 8, 2);
    EXPECT_EXIT(ppm_write(nullptr, &image), ::testing::ExitedWithCode(2), message);
    std::fclose(out);
}

}  // namespace
