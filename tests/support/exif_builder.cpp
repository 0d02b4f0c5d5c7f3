// Exif blocks built in code. See exif_builder.h.
#include "exif_builder.h"

#include <algorithm>

// Both bytes go through at(), so a place outside the block throws std::out_of_range. Bits above
// the low 16 are dropped: 42 becomes 00 2A in big-endian order and 2A 00 in little-endian order.
void poke16(bytes& block, size_t at, uint32_t value, bool big_endian)
{
    block.at(at) = uint8_t(big_endian ? value >> 8 : value);
    block.at(at + 1) = uint8_t(big_endian ? value : value >> 8);
}

void poke32(bytes& block, size_t at, uint32_t value, bool big_endian)
{
    // Byte i takes the bits from 8 * (3 - i) up in big-endian order and from 8 * i up in
    // little-endian order, so 8 becomes 00 00 00 08 or 08 00 00 00.
    for (int i = 0; i < 4; i++) block.at(at + size_t(i)) = uint8_t(value >> (8 * (big_endian ? 3 - i : i)));
}

bytes exif_builder::u16(std::initializer_list<uint32_t> values) const
{
    bytes out;
    for (uint32_t v : values) {
        // The room must exist before the poke, which overwrites bytes and never grows the block.
        out.resize(out.size() + 2);
        poke16(out, out.size() - 2, v, big_endian);
    }
    return out;
}

bytes exif_builder::u32(std::initializer_list<uint32_t> values) const
{
    bytes out;
    for (uint32_t v : values) {
        out.resize(out.size() + 4);
        poke32(out, out.size() - 4, v, big_endian);
    }
    return out;
}

bytes exif_builder::rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> values) const
{
    bytes out;
    // Eight bytes a pair, numerator first, both in the builder's byte order.
    for (const auto& [n, d] : values) out = concat({out, u32({n, d})});
    return out;
}

// Only records the entry; offsets are worked out later in build(). The count is not compared with
// the size of value, so the two may disagree, and value must already be in the block's byte order.
exif_builder& exif_builder::add(directory where, uint16_t tag, uint16_t type, uint32_t count, const bytes& value)
{
    directories[where].push_back(entry{tag, type, count, value});
    return *this;
}

exif_builder& exif_builder::ascii(directory where, uint16_t tag, const std::string& text)
{
    // The count includes the terminator: "Acme" gives count 5 and moves out of its entry, while
    // "N" gives count 2 and stays inside.
    return add(where, tag, 2, uint32_t(text.size() + 1), concat({text_bytes(text), {0}}));
}

exif_builder& exif_builder::shorts(directory where, uint16_t tag, std::initializer_list<uint32_t> values)
{
    return add(where, tag, 3, uint32_t(values.size()), u16(values));
}

exif_builder& exif_builder::rational(directory where, uint16_t tag, uint32_t numerator, uint32_t denominator)
{
    // A rational takes eight bytes, so build() always places it after the entries.
    return add(where, tag, 5, 1, rationals({{numerator, denominator}}));
}

exif_builder& exif_builder::undefined(directory where, uint16_t tag, const std::string& value)
{
    return add(where, tag, 7, uint32_t(value.size()), text_bytes(value));
}

// Works in two passes. The first fixes where each directory starts, the second writes them, since
// a pointer in an early directory needs the offset of a later one.
bytes exif_builder::build()
{
    // The pointers each directory gets: tag and the directory it points at.
    const bool written[4] = {true, !directories[photo].empty() || !directories[interop].empty(),
                             !directories[interop].empty(), !directories[gps].empty()};
    std::vector<std::pair<uint16_t, int>> pointers[4];
    if (written[photo]) pointers[main].push_back({34665, photo});
    if (written[gps]) pointers[main].push_back({34853, gps});
    // Interoperability is reached through the Exif directory, which is why that one is written
    // even when it has no entries of its own.
    if (written[interop]) pointers[photo].push_back({40965, interop});

    // Each directory's size with its values, each value padded to even.
    auto size_of = [&](int d) {
        // A 2-byte entry count, 12 bytes an entry, pointers included, and the 4-byte
        // next-directory offset. One entry with a 5-byte value makes 2 + 12 + 4 + 6 = 24.
        size_t size = 2 + 12 * (directories[d].size() + pointers[d].size()) + 4;
        for (const entry& e : directories[d])
            if (e.value.size() > 4) size += e.value.size() + (e.value.size() & 1);
        return size;
    };
    // The header takes the first 8 bytes: byte order mark, the number 42 and the first directory's
    // offset.
    uint32_t at = 8;
    for (int d = 0; d < 4; d++) {
        directory_at[d] = written[d] ? at : 0;
        if (written[d]) at += uint32_t(size_of(d));
    }

    // Starts as zeros, which later serve as the padding after odd values and the unused bytes of
    // short ones.
    bytes block(at, 0);
    block[0] = block[1] = big_endian ? 'M' : 'I';
    poke16(block, 2, 42, big_endian);
    poke32(block, 4, directory_at[main], big_endian);
    for (int d = 0; d < 4; d++) {
        if (!written[d]) continue;
        // A repeated build() would otherwise append to the offsets of the previous one.
        entry_at[d].clear();
        size_t p = directory_at[d];
        const size_t n = directories[d].size() + pointers[d].size();
        poke16(block, p, uint32_t(n), big_endian);
        // Values start behind the last entry and the next-directory offset; this must agree with
        // size_of, or directories would overlap. Three entries at offset 8 put the first value at
        // 8 + 2 + 36 + 4 = 50.
        size_t value_at = p + 2 + 12 * n + 4;
        p += 2;
        for (const entry& e : directories[d]) {
            // Offset of the entry's tag; its value field lies 8 bytes further. Pointer entries are
            // not recorded.
            entry_at[d].push_back(uint32_t(p));
            poke16(block, p, e.tag, big_endian);
            poke16(block, p + 2, e.type, big_endian);
            poke32(block, p + 4, e.count, big_endian);
            // Short values sit at the front of the 4-byte field in either byte order: a single
            // big-endian short 6 reads 00 06 00 00.
            if (e.value.size() <= 4) {
                std::copy(e.value.begin(), e.value.end(), block.begin() + long(p + 8));
            } else {
                poke32(block, p + 8, uint32_t(value_at), big_endian);
                std::copy(e.value.begin(), e.value.end(), block.begin() + long(value_at));
                value_at += e.value.size() + (e.value.size() & 1);
            }
            p += 12;
        }
        // Pointers follow the given entries whatever their tags, each as one 32-bit offset from
        // the header.
        for (const auto& [tag, target] : pointers[d]) {
            poke16(block, p, tag, big_endian);
            poke16(block, p + 2, 4, big_endian);
            poke32(block, p + 4, 1, big_endian);
            poke32(block, p + 8, directory_at[target], big_endian);
            p += 12;
        }
        // The next directory's offset stays 0.
    }
    return block;
}

// Returns the builder, not the bytes, so a caller can add entries before build() and read the
// offsets after it. All four directories get entries. Tag 274 precedes 271, so the first directory
// is not in tag order.
exif_builder camera_exif(bool big_endian)
{
    exif_builder b(big_endian);
    b.shorts(exif_builder::main, 274, {6})
        .ascii(exif_builder::main, 271, "Acme")
        .ascii(exif_builder::main, 272, "Pocket 3000")
        .ascii(exif_builder::main, 306, "2024:01:02 03:04:05")
        .rational(exif_builder::main, 282, 300, 1)
        .rational(exif_builder::main, 283, 300, 1)
        .shorts(exif_builder::main, 296, {2})
        .add(exif_builder::main, 256, 4, 1, b.u32({4000}))  // the block's own image
        .rational(exif_builder::photo, 33434, 1, 250)
        .shorts(exif_builder::photo, 34855, {400})
        .undefined(exif_builder::photo, 36864, "0232")
        .add(exif_builder::photo, 37510, 7, 16, text_bytes(std::string("ASCII\0\0\0Hello!!!", 16)))
        .add(exif_builder::photo, 37377, 10, 1, b.u32({uint32_t(-3), 2}))  // SRATIONAL
        .undefined(exif_builder::photo, 37500, "MAKERNOTE-of-some-maker")
        .ascii(exif_builder::photo, 36867, "2024:01:02 03:04:05")
        .add(exif_builder::photo, 40962, 4, 1, b.u32({4000}))
        .ascii(exif_builder::interop, 1, "R98")
        .undefined(exif_builder::interop, 2, "0100")
        .add(exif_builder::gps, 0, 1, 4, {2, 3, 0, 0})
        .ascii(exif_builder::gps, 1, "N")
        .add(exif_builder::gps, 2, 5, 3, b.rationals({{48, 1}, {51, 1}, {2436, 100}}))
        .rational(exif_builder::gps, 6, 1234, 10);
    return b;
}
