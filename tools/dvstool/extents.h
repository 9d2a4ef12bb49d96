// The extents of one backup set, given as host paths in any order: each is
// checked, and the whole list put in order by extent number, before anything
// is read past the headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "set_format.h"

namespace dvstool {

struct extent_file {
    std::string path;
    std::array<uint8_t, backupset::set_header_bytes> header{};
    backupset::set_header fields{};
    int32_t status = 0;  // the extent status
};

struct extent_list {
    std::vector<extent_file> extents;  // in extent order
    char drive_letter = 'C';
    int32_t first_number = 0;  // 0 or 1

    std::string root_path() const { return std::string(1, drive_letter) + ":"; }
    // The number unstow shows for the extent stored as number: the first is 1.
    int64_t cartridge_of(int64_t stored) const { return stored - first_number + 1; }
    // "cartridge N", and " (stored as extent S)" where the stored number differs.
    std::string cartridge_text(int64_t stored) const;
};

// Opens every path, reads its header and status, and puts the extents in
// order. False, with one line per problem in problems, for a file that cannot
// be opened or is not an extent of a backup set, extents of different sets
// (drive letters, numbering or set identities that disagree, a single-extent
// set among others), the same extent twice, or a missing extent (first, in
// between or at the end).
bool order_extents(const std::vector<std::string>& paths, extent_list& list,
                   std::vector<std::string>& problems);

}  // namespace dvstool
