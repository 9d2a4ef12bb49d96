// The fixed records of a backup set extent file: the 288-byte set header, the
// extent status behind it and the count that starts every catalog. The catalog
// entry itself lives in catalog_entry.h.
//
// Layout of one extent file (all integers little-endian):
//   0    288 bytes  set header
//   288  4 bytes    extent status (int32)
//   292  ...        root catalog: int32 count, then count entries (40 bytes + name)
//   anywhere        sub-catalogs and data blocks, reached through entry offsets
// A data block is an int16 length L and abs(L) payload bytes: L > 0 compressed,
// L < 0 stored as it is, L = 0 empty (ends the part).
#pragma once

#include <cstddef>
#include <cstdint>

namespace backupset {

inline constexpr size_t set_header_bytes = 288;
inline constexpr size_t extent_status_bytes = 4;
inline constexpr int64_t root_catalog_offset = 292;

// Largest decoded size of one block and largest payload of one block.
inline constexpr int block_data_bytes = 16384;
// The walk decodes blocks in pairs into one buffer of this size.
inline constexpr size_t output_buffer_bytes = 2 * block_data_bytes;

struct set_header {
    uint8_t reserved_000[275];  // 0x000 opaque; the writer keeps its checksum balance here
    char drive_letter;          // 0x113 upper-case letter of the backed-up drive
    int32_t extent_number;      // 0x114 counted from 0 or 1 as one_based_extents says
    int32_t one_based_extents;  // 0x118 0: numbered 0, 1, 2 ...; else 1, 2, 3 ...
    uint8_t reserved_11c[4];    // 0x11C opaque
};
static_assert(sizeof(set_header) == set_header_bytes);

// The int32 at offset 288.
struct extent_status {
    int32_t value;
};
static_assert(sizeof(extent_status) == extent_status_bytes);

inline constexpr int32_t status_single_extent = 0;
inline constexpr int32_t status_more_follow = -1;
// What the writer stores in the last extent of a set of several; any value but
// 0, -1 and -2 to -5 means the same.
inline constexpr int32_t status_last_extent = 1;

// The head of every catalog: the number of entries that follow; zero or
// negative means none.
struct catalog {
    int32_t count;
};
static_assert(sizeof(catalog) == 4);

set_header decode_set_header(const uint8_t* bytes);
// Stores the fields; the reserved bytes are copied as they are.
void encode_set_header(const set_header& header, uint8_t* bytes);

// Sum of the 288 header bytes modulo 256; a valid header sums to 0.
uint8_t header_checksum(const uint8_t* bytes);
// Sets the last reserved byte so that the header sums to 0 modulo 256.
void balance_header_checksum(uint8_t* bytes);

}  // namespace backupset
