// The tree of a backup set, read from the catalogs of all its extents and
// nothing else: every directory and file once, with the names a host shows,
// sizes, times, attributes, and for each file where the parts of its data are
// stored. No block is read.
//
// Placement follows the full path of every entry, one name at a time below the
// root: a directory listed by several extents is one directory, the parts of a
// spanned file are one file. Names the host cannot hold are refused, and of two
// entries that take the same name the first is kept; each such case is noted
// in problems.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unread_map.h"

namespace setindex {

inline constexpr uint32_t no_node = std::numeric_limits<uint32_t>::max();
inline constexpr uint32_t root_node = 0;

// Where one part of a file is stored.
struct file_part {
    uint32_t extent = 0;      // the extent's place in the set, from 0
    int64_t first_block = 0;  // offset of its first data block in that extent
    int64_t file_start = 0;   // offset in the file of the first byte it holds
    int64_t bytes = 0;        // bytes of the file it holds (part_size, cut to the file's size)
};

// Bytes of a file that no part read holds, and why (salvage reading).
struct byte_gap {
    int64_t first = 0;
    int64_t end = 0;
    std::string why;  // "cartridge 2 is missing"
};

struct tree_node {
    std::string name;      // host name (see host_naming); "" for the root
    std::string set_name;  // the name as the set stores it (code page 437), one component
    uint32_t parent = root_node;
    bool directory = false;
    uint8_t attributes = 0;  // FAT attribute bits
    int64_t size = 0;        // files
    // Seconds since 1970-01-01 00:00 UTC; create_time 0: the set stores none.
    int64_t create_time = 0;
    int64_t access_time = 0;
    int64_t write_time = 0;
    std::vector<uint32_t> children;  // directories: sorted by name
    uint32_t subdirectories = 0;
    std::vector<file_part> parts;  // files: in file order
    bool spanned = false;          // files: its entries are parts of a file split over extents
    // Salvage reading: the bytes no part holds with their reasons, and parts
    // that were read but whose place in the file cannot be told.
    std::vector<byte_gap> gaps;
    std::vector<file_part> unplaced;
};

// A name of the set (code page 437 bytes, one component) as a host name. The
// mount and extract use the same one, so both show the same tree.
using host_naming = std::function<std::string(std::string_view set_name)>;

// What a salvage reading found of one extent.
struct tree_extent {
    int32_t number = 0;         // the stored extent number, as given or as told from its entries
    bool number_known = false;  // false: it could not be told, and nothing of it was placed
    unread_map unread;          // bytes never read from the cartridge
    int64_t bytes = 0;          // the size of the extent file
    // Offsets where a structure of the extent is known to start (catalogs
    // read, the first blocks of parts), in order: a chain of blocks that
    // damage broke is looked for up to the next of them.
    std::vector<int64_t> starts;
    // The bytes of the catalogs read (count and entries), in the order read.
    std::vector<byte_span> catalogs;
    bool catalogs_whole = true;  // every catalog of it was read in full
    size_t catalogs_found = 0;   // carve: catalogs no other catalog reached, found by a scan
};

// A directory whose catalog, or part of it, could not be read.
struct lost_catalog {
    uint32_t extent = 0;   // place in the set, from 0
    std::string set_path;  // X:\DIR (code page 437)
    std::string why;
};

// An entry passed over because its path cannot be a DOS path (or a file and
// a directory share it): what the error log would name.
struct damaged_entry {
    uint32_t extent = 0;
    std::string record_path;
    bool directory = false;
};

struct set_tree {
    std::vector<tree_node> nodes;  // nodes[root_node] is the root
    // One line per entry refused, dropped or incomplete, with its set path.
    std::vector<std::string> problems;

    // Salvage reading only: one record per extent read, in the order given,
    // the catalogs lost and the entries passed over.
    bool salvage = false;
    std::vector<tree_extent> extents;
    std::vector<lost_catalog> lost_catalogs;
    std::vector<damaged_entry> damaged_entries;

    // The child of dir with this host name, or no_node.
    uint32_t find_child(uint32_t dir, std::string_view name) const;
    // The set's path of a node: X: for the root, X:\DIR\NAME below it.
    std::string set_path(uint32_t node) const;
};

// One extent of the set as the tree reader takes it: its path, and the extent
// number stored in its header.
struct extent_source {
    extent_source() = default;
    extent_source(std::string p, int32_t n) : path(std::move(p)), number(n) {}

    std::string path;
    int32_t number = 0;
    // Salvage reading: whether number is the extent's (its header is sound);
    // false: it is told from the part numbers its spanned entries carry, or
    // from the one gap in the numbers.
    bool number_known = true;
    unread_map unread;  // bytes never read from the cartridge
};

// How the catalogs are read. Salvage reading takes any subset of the extents
// of a set: it applies the catalog walk's checks to every entry, reads past
// a header whose checksum fails, loses only the entries of a catalog that
// cannot be read, counts bytes the unread maps name as lost, and places the
// parts of a spanned file by their extent numbers, so that a part whose
// earlier parts are missing still lands where it belongs.
struct tree_options {
    bool salvage = false;
    // Salvage: the numbering of the set (0 or 1) and the number of its last
    // extent where an extent that says so was read (-1: not known).
    int32_t first_number = 0;
    int32_t last_number = -1;
    // Salvage: every extent is also scanned for catalogs that no catalog
    // read reaches (its root catalog or the catalogs above them lost), and
    // they are read as well: under the path their own directory entries
    // name, or under a directory LOST.n of the root when they hold only files.
    // An extent whose number cannot be told keeps its files that are not
    // split over extents.
    bool carve = false;
};

// Reads the catalogs of every extent (in set order) into tree. drive_letter:
// the set's; root_time: the times of the root and of directories that only
// appear inside paths. False, with the reason in error, when an extent cannot
// be opened or read as one; damage inside catalogs is a problem, not a failure.
//
// A catalog that cannot be read in full loses its own remaining entries; the
// catalogs around it are read on. Depth and entry counts are bounded as the
// catalog walk bounds them.
bool read_set_tree(const std::vector<extent_source>& extents, char drive_letter,
                   const host_naming& naming, int64_t root_time, set_tree& tree, std::string& error,
                   const tree_options& options = {});

// The byte ranges of a file that no part holds, or that a part holds at an
// offset no block can start at (parts split the data at multiples of 16384
// bytes): [first, end) pairs, in order.
std::vector<std::pair<int64_t, int64_t>> uncovered_ranges(const tree_node& file);

}  // namespace setindex
