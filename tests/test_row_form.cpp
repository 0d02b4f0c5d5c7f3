// The output's form of the rows: where formed rows stand and how many whole
// rows a length holds (pad bytes between strips of an odd size included),
// and the way back to the image file's form, against plain references.
#include <gtest/gtest.h>

#include <vector>

#include "rowform.h"
#include "transparency.h"

namespace {

row_form form_of(int32_t kind, int32_t depth, uint32_t pixels, uint32_t png_bytes, uint32_t work_bytes,
                 uint32_t out_bytes, uint64_t group_rows)
{
    row_form form = plain_row_form();
    form.kind = kind;
    form.bit_depth = depth;
    form.pixels = pixels;
    form.png_row_bytes = png_bytes;
    form.work_row_bytes = work_bytes;
    form.out_row_bytes = out_bytes;
    form.group_rows = group_rows;
    return form;
}

// Rows written one after another with form_row, as the rows' thread writes
// them: every row starts where formed_row_start says, and every prefix of
// the bytes holds the whole rows formed_rows_in counts.
TEST(RowForm, PlacesOfRowsAndPadBytes)
{
    for (uint64_t group_rows : {0, 1, 3}) {
        SCOPED_TRACE(group_rows);
        const row_form form = form_of(form_as_is, 8, 5, 5, 5, 5, group_rows);
        std::vector<uint8_t> written, starts;
        const uint8_t row[5] = {1, 2, 3, 4, 5};
        for (uint64_t k = 0; k < 10; k++) {
            uint8_t made[6];
            const size_t n = form_row(form, k, row, made);
            ASSERT_EQ(n, group_rows != 0 && k != 0 && k % group_rows == 0 ? 6u : 5u);
            if (n == 6) {
                EXPECT_EQ(made[0], 0) << "the pad byte";
            }
            EXPECT_EQ(formed_row_start(form, k), written.size() + n - 5);
            starts.push_back(uint8_t(written.size() + n - 5));
            written.insert(written.end(), made, made + n);
        }
        for (uint64_t length = 0; length <= written.size(); length++) {
            uint64_t whole = 0;
            while (whole < starts.size() && starts[whole] + 5u <= length) whole++;
            EXPECT_EQ(formed_rows_in(form, length), whole) << length << " bytes";
        }
    }
}

// A packed row's bits past its last pixel are cleared (the PNG may set
// them), and every kind of form gives back the image file's row: a byte a
// sample below 8 bits, 16-bit samples most significant byte first.
TEST(RowForm, FormedRowsGiveBackTheImageFileRow)
{
    // 11 pixels of 2 bits, the last byte's two padding bit pairs set.
    const std::vector<uint8_t> packed = {0x1B, 0xE4, 0x9F};
    const row_form two_bits = form_of(form_packed, 2, 11, 3, 11, 3, 0);
    uint8_t out[3];
    ASSERT_EQ(form_row(two_bits, 0, packed.data(), out), 3u);
    EXPECT_EQ(out[0], 0x1B);
    EXPECT_EQ(out[1], 0xE4);
    EXPECT_EQ(out[2], 0x9C);
    uint8_t work[11];
    unform_row(two_bits, out, work);
    const std::vector<uint8_t> widened = {0, 85, 170, 255, 255, 170, 85, 0, 170, 85, 255};
    EXPECT_EQ(std::vector<uint8_t>(work, work + 11), widened);
    std::vector<uint8_t> repacked = widened;
    pack_widened_row(repacked.data(), 11, 2);
    EXPECT_EQ(std::vector<uint8_t>(repacked.begin(), repacked.begin() + 3), std::vector<uint8_t>({0x1B, 0xE4, 0x9C}));

    // 16-bit samples swapped and back.
    const uint8_t wide[4] = {0x12, 0x34, 0xAB, 0xCD};
    const row_form swapped = form_of(form_swapped, 16, 2, 4, 4, 4, 0);
    uint8_t swapped_out[4], swapped_back[4];
    form_row(swapped, 0, wide, swapped_out);
    EXPECT_EQ(std::vector<uint8_t>(swapped_out, swapped_out + 4), std::vector<uint8_t>({0x34, 0x12, 0xCD, 0xAB}));
    unform_row(swapped, swapped_out, swapped_back);
    EXPECT_EQ(std::vector<uint8_t>(swapped_back, swapped_back + 4), std::vector<uint8_t>(wide, wide + 4));

    // A key's alpha channel dropped again: 4-bit grey (the grey is the
    // widened sample), 16-bit grey and 8 and 16-bit RGB.
    struct {
        const char* name;
        int32_t depth, colour_type;
        uint32_t pixels;
        std::vector<uint8_t> png, work;
    } keys[] = {
        {"4-bit grey", 4, 0, 3, {0x1F, 0x70}, {17, 255, 119}},
        {"16-bit grey", 16, 0, 2, {0x00, 0x01, 0xFF, 0x00}, {0x00, 0x01, 0xFF, 0x00}},
        {"8-bit RGB", 8, 2, 2, {1, 2, 3, 0, 10, 20}, {1, 2, 3, 0, 10, 20}},
        {"16-bit RGB", 16, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        image_info image{};
        image.bit_depth = k.depth;
        image.is_color = k.colour_type == 2;
        image.channels = k.colour_type == 2 ? 3 : 1;
        image.transparency_form = k.colour_type == 2 ? trns_rgb : trns_grey;
        image.transparent_value[0] = 1;
        const written_form written = written_form_of(&image);
        ASSERT_NE(written.expansion, expand_none);
        row_form form = form_of(form_expanded, k.depth, k.pixels, uint32_t(k.png.size()), uint32_t(k.work.size()),
                                uint32_t(written_row_bytes(written, k.pixels)), 0);
        start_expansion(&image, written, &form.tables);
        std::vector<uint8_t> made(form.out_row_bytes), back(k.work.size());
        ASSERT_EQ(form_row(form, 0, k.png.data(), made.data()), form.out_row_bytes);
        unform_row(form, made.data(), back.data());
        EXPECT_EQ(back, k.work);
    }
}

}  // namespace
