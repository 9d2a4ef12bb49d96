/*
 * Converts the 40-byte catalog record between its on-disk bytes and the struct, field by field at
 * fixed offsets. The two functions mirror each other, so an offset changed in one must change in
 * the other. Reserved bytes are carried along, so decoding and then encoding gives back the same
 * 40 bytes.
 */
#include "catalog_entry.h"

#include <cstring>

#include "le.h"

namespace backupset {

// Needs 40 readable bytes at b. No value is range-checked: name_length bytes FF FF come back as
// -1.
catalog_entry decode_catalog_entry(const uint8_t* b) {
    catalog_entry e{};
    e.size = le::get_i32(b + 0x00);
    e.create_time = le::get_i32(b + 0x04);
    e.access_time = le::get_i32(b + 0x08);
    e.write_time = le::get_i32(b + 0x0C);
    e.attributes = b[0x10];
    std::memcpy(e.reserved_11, b + 0x11, 3);
    e.part_extent = le::get_i16(b + 0x14);
    e.spanned = le::get_i16(b + 0x16);
    std::memcpy(e.reserved_18, b + 0x18, 4);
    e.offset = le::get_i32(b + 0x1C);
    e.part_size = le::get_i32(b + 0x20);
    e.name_length = le::get_i16(b + 0x24);
    std::memcpy(e.reserved_26, b + 0x26, 2);
    return e;
}

void encode_catalog_entry(const catalog_entry& e, uint8_t* b) {
    le::put_i32(b + 0x00, e.size);
    le::put_i32(b + 0x04, e.create_time);
    le::put_i32(b + 0x08, e.access_time);
    le::put_i32(b + 0x0C, e.write_time);
    b[0x10] = e.attributes;
    std::memcpy(b + 0x11, e.reserved_11, 3);
    le::put_i16(b + 0x14, e.part_extent);
    le::put_i16(b + 0x16, e.spanned);
    std::memcpy(b + 0x18, e.reserved_18, 4);
    le::put_i32(b + 0x1C, e.offset);
    le::put_i32(b + 0x20, e.part_size);
    le::put_i16(b + 0x24, e.name_length);
    std::memcpy(b + 0x26, e.reserved_26, 2);
}

}  // namespace backupset
