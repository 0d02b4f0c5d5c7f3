// exif: the Exif block's reader. See exif.h for the contract.
//
// Offsets inside the block's TIFF structure count from its header, which
// stands at 0 or behind "Exif\0\0"; every offset is checked against the
// bytes from the header to the block's end before anything is read there,
// in 64 bits, so no sum of an offset and a size can wrap.
#include "exif.h"

#include <cstring>

#include "gorv.h"

#define check(condition) GORV_CHECK("exif", condition)

static_assert(exif_max_block_bytes <= 0xFFFFFFFFu, "an offset in the block fits an entry's 32 bits");

// Bytes per value of the field types 1 to 13 (13, IFD, is a LONG that
// points at a directory); 0 marks the types an Exif block has no use for.
static const uint8_t type_sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
constexpr uint32_t type_ifd = 13;

uint32_t exif_type_size(uint32_t type) { return type < 14 ? type_sizes[type] : 0; }

// The reading of one block.
struct block_reading {
    const exif_source* source;                     // where the bytes come from
    exif_layout* layout;                           // what is kept
    uint64_t base;                                 // the TIFF header's offset in the block
    uint64_t length;                               // bytes from the header to the block's end
    uint64_t budget;                               // bytes that values outside their entries may still take
    uint64_t visited[exif_directory_count];        // offsets of the directories read
    int visited_count;                             // directories read, 0 to exif_directory_count
    bool faulty;                                   // some part could not be read safely
    bool failed;                                   // the source failed to read
};

// n bytes at offset `at` from the header, which the caller has checked to
// lie inside the block.
static bool read_block(block_reading& r, uint64_t at, uint8_t* into, uint32_t n)
{
    check(at <= r.length && n <= r.length - at);
    if (!r.failed) r.failed = !r.source->read(r.source->context, r.base + at, into, n);
    return !r.failed;
}

static uint32_t number(const block_reading& r, const uint8_t* p, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; i++) value |= uint32_t(p[i]) << (8 * (r.layout->big_endian ? width - 1 - i : i));
    return value;
}

static bool descriptive(uint16_t tag)
{
    for (uint16_t kept : exif_descriptive_tags)
        if (kept == tag) return true;
    return false;
}

// Adds the entry in tag order; a tag already present is a fault, and the
// first one stays.
static void keep_entry(block_reading& r, int directory, const exif_entry& entry)
{
    exif_layout& layout = *r.layout;
    int32_t& count = layout.count[directory];
    exif_entry* entries = layout.entry[directory];
    int32_t slot = count;
    while (slot > 0 && entries[slot - 1].tag > entry.tag) slot--;
    if (slot > 0 && entries[slot - 1].tag == entry.tag) {
        r.faulty = true;
        return;
    }
    check(count < exif_max_entries);
    std::memmove(&entries[slot + 1], &entries[slot], size_t(count - slot) * sizeof(exif_entry));
    entries[slot] = entry;
    count++;
}

// Where a pointer entry's directory stands, or 0 for none (a pointer that
// is not one LONG is a fault).
static uint64_t pointer_target(block_reading& r, uint16_t type, uint32_t count, const uint8_t* value)
{
    if ((type != 4 && type != type_ifd) || count != 1) {
        r.faulty = true;
        return 0;
    }
    const uint64_t target = number(r, value, 4);
    // 0 would be the header itself: no writer means a directory there.
    if (target == 0) r.faulty = true;
    return target;
}

// Reads the directory at offset `at` into the layout; its pointers to
// further directories go to photo, gps and interop.
static void read_directory(block_reading& r, int directory, uint64_t at, uint64_t* photo, uint64_t* gps,
                           uint64_t* interop)
{
    // A directory read before would be read again and again.
    for (int i = 0; i < r.visited_count; i++) {
        if (r.visited[i] == at) {
            r.faulty = true;
            return;
        }
    }
    if (at < 8 || at > r.length || r.length - at < 2) {
        r.faulty = true;
        return;
    }
    check(r.visited_count < exif_directory_count);
    r.visited[r.visited_count++] = at;

    uint8_t field[12];
    if (!read_block(r, at, field, 2)) return;
    const uint32_t declared = number(r, field, 2);
    r.layout->present[directory] = true;
    for (uint32_t k = 0; k < declared; k++) {
        const uint64_t entry_at = at + 2 + 12 * uint64_t(k);
        if (entry_at > r.length || r.length - entry_at < 12) {
            // The directory runs past the block's end: its last entries are lost.
            r.faulty = true;
            return;
        }
        if (!read_block(r, entry_at, field, 12)) return;
        const uint16_t tag = uint16_t(number(r, field, 2));
        const uint16_t type = uint16_t(number(r, field + 2, 2));
        const uint32_t count = number(r, field + 4, 4);

        if (tag == exif_photo_pointer || tag == exif_gps_pointer || tag == exif_interop_pointer) {
            // A pointer counts only where it belongs; elsewhere it links
            // nothing this reader follows.
            if (directory == exif_main && tag == exif_photo_pointer) *photo = pointer_target(r, type, count, field + 8);
            if (directory == exif_main && tag == exif_gps_pointer) *gps = pointer_target(r, type, count, field + 8);
            if (directory == exif_photo && tag == exif_interop_pointer)
                *interop = pointer_target(r, type, count, field + 8);
            continue;
        }
        // The first directory's other tags describe the block's own image
        // and its storage.
        if (directory == exif_main && !descriptive(tag)) continue;
        const uint32_t size_of_one = exif_type_size(type);
        if (size_of_one == 0) {
            r.faulty = true;
            continue;
        }
        // A directory of some maker's own, or an empty value: nothing a
        // reader could use.
        if (type == type_ifd || count == 0) continue;

        const uint64_t size = uint64_t(count) * size_of_one;
        uint64_t value_at = entry_at + 8;
        if (size > 4) {
            value_at = number(r, field + 8, 4);
            // Outside the block, or more bytes than all the values may take
            // together: entries that share bytes must not multiply them.
            if (value_at > r.length || size > r.length - value_at || size > r.budget) {
                r.faulty = true;
                continue;
            }
            r.budget -= size;
        }
        if (r.layout->count[directory] == exif_max_entries) {
            r.faulty = true;
            return;
        }
        keep_entry(r, directory, exif_entry{tag, type, count, uint32_t(size), uint32_t(r.base + value_at)});
    }
}

int read_exif_layout(const exif_source& source, exif_layout* layout)
{
    check(layout != nullptr && source.read != nullptr);
    *layout = exif_layout{};
    block_reading r{};
    r.source = &source;
    r.layout = layout;
    r.length = source.length;

    uint8_t head[8];
    if (r.length >= 6 && r.length <= exif_max_block_bytes) {
        if (!read_block(r, 0, head, 6)) return status_read_failure;
        // The header of an Exif segment in a JPEG file, which some writers
        // keep in front of the TIFF structure.
        if (std::memcmp(head, "Exif\0\0", 6) == 0) {
            r.base = 6;
            r.length -= 6;
        }
    }
    r.budget = r.length;
    bool tiff = r.length >= 8 && r.length <= exif_max_block_bytes;
    if (tiff && !read_block(r, 0, head, 8)) return status_read_failure;
    if (tiff && std::memcmp(head, "II*\0", 4) == 0) {
        layout->big_endian = false;
    } else if (tiff && std::memcmp(head, "MM\0*", 4) == 0) {
        layout->big_endian = true;
    } else {
        tiff = false;
    }

    if (tiff) {
        uint64_t photo = 0, gps = 0, interop = 0, none = 0;
        read_directory(r, exif_main, number(r, head + 4, 4), &photo, &gps, &interop);
        if (photo != 0) read_directory(r, exif_photo, photo, &none, &none, &interop);
        if (interop != 0) read_directory(r, exif_interop, interop, &none, &none, &none);
        if (gps != 0) read_directory(r, exif_gps, gps, &none, &none, &none);
    }
    if (r.failed) {
        *layout = exif_layout{};
        return status_read_failure;
    }
    if (!tiff || r.faulty) report_warning(warning_unknown_value);
    return status_ok;
}
