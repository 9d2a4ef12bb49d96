// The extents a salvage reading takes: any subset of one set, in any order,
// cut or with damaged headers, each with the bytes its ddrescue mapfile says
// were never read. The set's shape comes from what is there: its drive, its
// numbering and its identity from the sound headers, the last cartridge from
// an extent that says it is the last, the gaps from the numbers. Extents of
// another set, one given twice and files that hold no extent are named and
// left out; nothing of this stops the reading.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "extents.h"
#include "set_tree.h"

namespace dvstool {

inline constexpr char salvage_option_name[] = "salvage";
inline constexpr char map_option_name[] = "map";

struct salvage_set {
    // The extents read, in order of their numbers as far as they are known;
    // after read_salvage_tree every entry holds its number.
    extent_list list;
    std::vector<setindex::extent_source> sources;  // as list.extents
    // An extent whose header cannot be trusted (its number told later).
    std::vector<bool> header_damaged;
    int32_t last_number = -1;  // the set's last extent, where one says so
    // The number of the highest extent read says more follow.
    bool more_follow = false;
    // What was left out or taken with care, one line each; and what is
    // missing, once the tree is read.
    std::vector<std::string> notes;
    std::vector<std::string> missing;
};

// The map of each extent (--map EXTENT=MAPFILE, or --map MAPFILE with one
// extent): false, with the reason, for a map that names no extent given or
// is not a mapfile.
bool read_maps(const std::vector<std::string>& values, const std::vector<std::string>& paths,
               std::vector<setindex::unread_map>& maps, std::string& error);

// Reads every header. False (with the reason in problem) only when no extent
// is left to read.
bool order_salvage_extents(const std::vector<std::string>& paths,
                           const std::vector<setindex::unread_map>& maps, salvage_set& set,
                           std::string& problem);

// Reads the catalogs of every extent into tree (host names as extract
// writes them), tells the numbers that were not known, leaves out what has
// none and names the cartridges that are missing. False (problem) when no
// extent can be read.
// carve: the extents are scanned for catalogs no catalog read reaches too.
bool read_salvage_tree(salvage_set& set, setindex::set_tree& tree, std::string& problem,
                       bool carve = false);

// The paths named by the operands (folders of a set expanded), the maps of
// --map, the extents ordered and their catalogs read: what every command
// with --salvage starts with. False after naming the problem as
// "dvstool COMMAND: ..." (status 2).
bool open_salvage(const char* command, const std::vector<std::string>& operands,
                  const std::vector<std::string>& map_values, salvage_set& set,
                  setindex::set_tree& tree, std::FILE* err, bool carve = false);

}  // namespace dvstool
