// The fixed records of a backup set extent file: the 288-byte set header and
// the values of the extent status behind it. The catalog entry lives in
// catalog_entry.h.
//
// Layout of one extent file (all integers little-endian):
//   0    288 bytes  set header
//   288  4 bytes    extent status (int32)
//   292  ...        root catalog: int32 count, then count entries (40 bytes + name);
//                   a count of zero or less means no entries
//   anywhere        sub-catalogs and data blocks, reached through entry offsets
// A data block is an int16 length L and abs(L) payload bytes: L > 0 compressed,
// L < 0 stored as it is, L = 0 empty (ends the part).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backupset {

struct catalog_item;  // catalog_entry.h

inline constexpr size_t set_header_bytes = 288;
inline constexpr size_t extent_status_bytes = 4;
inline constexpr int64_t root_catalog_offset = 292;

// Largest decoded size of one block and largest payload of one block.
inline constexpr int block_data_bytes = 16384;
// The walk decodes blocks in pairs into one buffer of this size.
inline constexpr size_t output_buffer_bytes = 2 * block_data_bytes;
// and hands the writer up to this many bytes of whole pairs at a time.
inline constexpr size_t write_run_bytes = 32 * output_buffer_bytes;

struct set_header {
    uint8_t reserved_000[275];  // 0x000 opaque; the writer keeps its checksum balance here
    char drive_letter;          // 0x113 upper-case letter of the backed-up drive
    int32_t extent_number;      // 0x114 counted from 0 or 1 as one_based_extents says
    int32_t one_based_extents;  // 0x118 0: numbered 0, 1, 2 ...; else 1, 2, 3 ...
    uint8_t reserved_11c[4];    // 0x11C opaque
};
static_assert(sizeof(set_header) == set_header_bytes);

// The extent status, the int32 at offset 288.
inline constexpr int32_t status_single_extent = 0;
inline constexpr int32_t status_more_follow = -1;
// What the writer stores in the last extent of a set of several; any value but
// 0, -1 and -2 to -5 means the same.
inline constexpr int32_t status_last_extent = 1;

set_header decode_set_header(const uint8_t* bytes);
// Stores the fields; the reserved bytes are copied as they are.
void encode_set_header(const set_header& header, uint8_t* bytes);

// Sum of the 288 header bytes modulo 256; a valid header sums to 0.
uint8_t header_checksum(const uint8_t* bytes);
// Sets the last reserved byte so that the header sums to 0 modulo 256.
void balance_header_checksum(uint8_t* bytes);

// The identity of a backup set, which our set writer keeps in the first
// reserved bytes of every extent's header so that extents of two sets of the
// same shape can be told apart:
//   0x00  4 bytes  the tag "SID1"
//   0x04  8 bytes  a random value, not 0 (uint64)
//   0x0C  8 bytes  the time the set was made, seconds since 1970 UTC (int64)
// The balance byte at 0x11F keeps the checksum. A header without the tag, or
// with a value of 0, carries no identity: its set is read as any other.
struct set_identity {
    uint64_t value = 0;
    int64_t made_time = 0;
    bool operator==(const set_identity&) const = default;
};
inline constexpr char identity_tag[4] = {'S', 'I', 'D', '1'};
inline constexpr size_t identity_bytes = 20;

// The identity a header carries, if any.
std::optional<set_identity> header_identity(const uint8_t* header_bytes);
// Stores an identity in the reserved bytes; the checksum is balanced afterwards.
void put_identity(const set_identity& identity, uint8_t* header_bytes);
// Whether two headers belong to different sets by their identities: both
// carry one and they differ.
bool other_set(const uint8_t* first_header, const uint8_t* header);
// A fresh identity: a random value and the time now.
set_identity new_set_identity();
// "YYYY-MM-DD HH:MM:SS" in local time, for the messages that name a set by
// the time it was made.
std::string identity_time_text(const set_identity& identity);

// How a catalog entry's name fails to be a DOS path below its catalog. A
// file holds one name; a directory its full path, which must be the catalog's
// path, a backslash and one name. A name is at least one byte long, holds no
// "\", "/" or NUL and is not "." or ".."; the catalog's path names the set's
// drive, so a directory of another drive fails too.
enum class entry_fault {
    none,
    empty_name,  // no name at all: the rest of the catalog cannot be trusted
    bad_path,    // a damaged entry: recorded, passed over, the walk goes on
};

struct entry_check {
    entry_fault fault = entry_fault::none;
    // bad_path: what the error log names, and whether as a directory whose
    // contents are lost (else as a file not properly restored). A file whose
    // name is a directory path one level down lost its directory bit, a
    // directory with a plain name gained it: each is named as what it was.
    std::string record_path;
    bool record_directory = false;
    // bad_path, a file: its name is one name but for "/" or NUL in it, which
    // a host file name can carry escaped.
    bool host_escapable = false;
};

// Checks the entry (its name as name_length bytes, NULs included) against the
// path of the catalog that holds it.
entry_check check_entry(std::string_view catalog_path, const catalog_item& item);
// Whether one name is a name a path can hold (see entry_fault).
bool valid_component(std::string_view name);
// A path for a message or a record: NUL bytes shown as %00.
std::string recorded_text(std::string_view path);

}  // namespace backupset
