// rowform: the output's form of the rows. See rowform.h for the contract.
#include "rowform.h"

#include <cstring>

#define check(condition) GORV_CHECK("rowform", condition)

row_form plain_row_form()
{
    row_form form;
    std::memset(&form, 0, sizeof form);  // padding too: forms compare byte for byte
    form.kind = form_as_is;
    return form;
}

bool row_form_taken_back(const row_form& form)
{
    return form.kind != form_no_alpha && !(form.kind == form_expanded && form.tables.expansion == expand_palette);
}

bool is_plain_row_form(const row_form& form) { return same_row_form(form, plain_row_form()); }

bool same_row_form(const row_form& a, const row_form& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The pad byte stands in front of the first row of every strip but the first.
static bool padded(const row_form& form, uint64_t row)
{
    return form.group_rows != 0 && row != 0 && row % form.group_rows == 0;
}

size_t form_row(const row_form& form, uint64_t row, const uint8_t* png_row, uint8_t* out)
{
    check(form.kind != form_none && png_row != nullptr && out != nullptr);
    size_t made = 0;
    if (padded(form, row)) out[made++] = 0;
    uint8_t* to = out + made;
    switch (form.kind) {
    case form_as_is: std::memcpy(to, png_row, form.out_row_bytes); break;
    case form_swapped:
        for (uint32_t i = 0; i < form.out_row_bytes; i += 2) {
            to[i] = png_row[i + 1];
            to[i + 1] = png_row[i];
        }
        break;
    case form_packed: {
        std::memcpy(to, png_row, form.out_row_bytes);
        // The last byte keeps its pixels' bits only.
        const uint32_t used = uint32_t((uint64_t(form.pixels) * uint32_t(form.bit_depth)) % 8);
        if (used != 0) to[form.out_row_bytes - 1] &= uint8_t(0xFF00u >> used);
        break;
    }
    case form_expanded:
        check(expand_pixels(&form.tables, png_row, form.pixels, to) == form.out_row_bytes);
        break;
    case form_no_alpha: {
        // Pixel p moves from p x (kept + sample) to p x kept.
        const uint32_t sample = form.bit_depth == 16 ? 2 : 1;
        const uint32_t kept = form.out_row_bytes / form.pixels;
        check(form.out_row_bytes == form.pixels * kept && (kept == sample || kept == 3 * sample));
        for (uint32_t p = 0; p < form.pixels; p++)
            std::memcpy(to + size_t(p) * kept, png_row + size_t(p) * (kept + sample), kept);
        break;
    }
    default: check(false);
    }
    return made + form.out_row_bytes;
}

uint64_t formed_row_start(const row_form& form, uint64_t row)
{
    const uint64_t pads = form.group_rows != 0 ? row / form.group_rows : 0;
    return row * form.out_row_bytes + pads;
}

uint64_t formed_rows_in(const row_form& form, uint64_t length)
{
    check(form.out_row_bytes != 0);
    if (form.group_rows == 0) return length / form.out_row_bytes;
    // A strip's rows and the pad byte after them.
    const uint64_t group = form.group_rows * form.out_row_bytes + 1;
    const uint64_t rest = (length % group) / form.out_row_bytes;
    return length / group * form.group_rows + (rest < form.group_rows ? rest : form.group_rows);
}

// Sample i of a row packed first pixel first, most significant bits first.
static uint32_t packed_sample(const uint8_t* row, uint32_t i, uint32_t depth)
{
    const uint32_t bit = i * depth;
    return uint32_t(row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

void unform_row(const row_form& form, const uint8_t* out_row, uint8_t* work_row)
{
    check(out_row != nullptr && work_row != nullptr);
    switch (form.kind) {
    case form_as_is: std::memcpy(work_row, out_row, form.work_row_bytes); return;
    case form_swapped:
        for (uint32_t i = 0; i < form.work_row_bytes; i += 2) {
            work_row[i] = out_row[i + 1];
            work_row[i + 1] = out_row[i];
        }
        return;
    case form_packed: {
        const uint32_t depth = uint32_t(form.bit_depth);
        const uint32_t scale = 255 / ((1u << depth) - 1);  // exact for 1, 2 and 4 bits
        for (uint32_t i = 0; i < form.pixels; i++) work_row[i] = uint8_t(packed_sample(out_row, i, depth) * scale);
        return;
    }
    case form_expanded: break;
    default: check(false);  // form_no_alpha: the alpha is gone
    }
    // The expansion adds an alpha sample to every pixel; below 8 bits the
    // grey it makes is the widened sample itself.
    const expansion_tables& t = form.tables;
    check(t.expansion == expand_grey_key || t.expansion == expand_rgb_key);
    const uint32_t samples = t.expansion == expand_grey_key ? 1 : 3;
    if (t.source_depth != 16) {
        for (uint32_t i = 0; i < form.pixels; i++)
            std::memcpy(work_row + size_t(i) * samples, out_row + size_t(i) * (samples + 1), samples);
        return;
    }
    for (uint32_t i = 0; i < form.pixels; i++)
        for (uint32_t s = 0; s < samples; s++) {
            const uint8_t* from = out_row + (size_t(i) * (samples + 1) + s) * 2;
            uint8_t* to = work_row + (size_t(i) * samples + s) * 2;
            to[0] = from[1];
            to[1] = from[0];
        }
}

void pack_widened_row(uint8_t* row, uint32_t pixels, int32_t depth)
{
    check(depth == 1 || depth == 2 || depth == 4);
    const uint32_t per_byte = 8 / uint32_t(depth);
    // Byte k is stored once its samples, k x per_byte onwards, are read.
    for (uint32_t k = 0; uint64_t(k) * per_byte < pixels; k++) {
        uint32_t packed = 0;
        for (uint32_t j = 0; j < per_byte; j++) {
            const uint32_t i = k * per_byte + j;
            const uint32_t sample = i < pixels ? uint32_t(row[i]) >> (8 - depth) : 0;
            packed = packed << depth | sample;
        }
        row[k] = uint8_t(packed);
    }
}
