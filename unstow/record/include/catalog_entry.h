// The catalog entry of a backup set: a 40-byte record followed by its name.
// The volume writer reads the name, the three times and the attribute byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_attributes.h"

namespace backupset {

inline constexpr int max_name_bytes = 511;  // a name or full path holds at most 511 characters
using fileattr::attr_directory;

// On-disk layout, little-endian; offsets in comments.
struct catalog_entry {
    int32_t size;         // 0x00 files: total length over all extents
    int32_t create_time;  // 0x04 seconds since 1970-01-01 00:00 UTC
    int32_t access_time;  // 0x08
    int32_t write_time;   // 0x0C
    uint8_t attributes;   // 0x10 FAT attribute bits, 0x10 = directory
    uint8_t reserved_11[3];
    int16_t part_extent;  // 0x14 spanned files: extent number holding this part
    int16_t spanned;      // 0x16 non-zero: one part of a file split over extents
    uint8_t reserved_18[4];
    int32_t offset;       // 0x1C files: first data block; directories: sub-catalog
    int32_t part_size;    // 0x20 decoded bytes of this part
    int16_t name_length;  // 0x24 name bytes that follow, 0 to 511
    uint8_t reserved_26[2];
};
inline constexpr size_t catalog_entry_bytes = 40;
static_assert(sizeof(catalog_entry) == catalog_entry_bytes);

// The entry buffer of one level of the walk: the record followed directly by its
// name as a NUL-terminated string. For a file the walk replaces the bare name by
// the full path (X:\DIR\NAME) before it calls the file writer.
struct catalog_item {
    catalog_entry entry;
    char name[max_name_bytes + 1];

    bool is_directory() const { return (entry.attributes & attr_directory) != 0; }
};

// Little-endian decoding and encoding of the 40-byte record.
catalog_entry decode_catalog_entry(const uint8_t* bytes);
void encode_catalog_entry(const catalog_entry& entry, uint8_t* bytes);

}  // namespace backupset
