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
#include <vector>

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
};

// A name of the set (code page 437 bytes, one component) as a host name. The
// mount and extract use the same one, so both show the same tree.
using host_naming = std::function<std::string(std::string_view set_name)>;

struct set_tree {
    std::vector<tree_node> nodes;  // nodes[root_node] is the root
    // One line per entry refused, dropped or incomplete, with its set path.
    std::vector<std::string> problems;

    // The child of dir with this host name, or no_node.
    uint32_t find_child(uint32_t dir, std::string_view name) const;
    // The set's path of a node: X: for the root, X:\DIR\NAME below it.
    std::string set_path(uint32_t node) const;
};

// One extent of the set as the tree reader takes it: its path, and the extent
// number stored in its header.
struct extent_source {
    std::string path;
    int32_t number = 0;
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
                   const host_naming& naming, int64_t root_time, set_tree& tree,
                   std::string& error);

// The byte ranges of a file that no part holds, or that a part holds at an
// offset no block can start at (parts split the data at multiples of 16384
// bytes): [first, end) pairs, in order.
std::vector<std::pair<int64_t, int64_t>> uncovered_ranges(const tree_node& file);

}  // namespace setindex
