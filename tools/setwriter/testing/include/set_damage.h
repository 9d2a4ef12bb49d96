// Damage done on purpose to a set the writer has written, for tests of the
// reading side. It works on the extent files with plain file operations, from
// the layout the writer reports; the writer itself knows nothing of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "set_writer.h"

namespace setdamage {

enum class block_damage_kind {
    bad_length,   // the length field holds 20000, outside the format
    bad_payload,  // a compressed payload whose last item is cut (decode_block rejects it)
    short_block,  // a stored block of half the data: decodes cleanly to a wrong length
    empty_block,  // an empty block: ends the part early
    cut_extent,   // the extent file ends inside this block's payload
};

struct block_damage {
    std::string path;  // relative path of the file below the tree's top, '/'-separated
    int block = 0;     // index of the block in the file, from 0
    block_damage_kind kind = block_damage_kind::bad_length;
};

// Ends an extent file inside a sub-catalog: entries_kept whole entries remain,
// the next one is cut halfway (or, with no next one, the count claims one more).
// Applies in every extent that lists the directory.
struct catalog_cut {
    std::string path;  // relative path of the directory, '/'-separated; not the top
    int entries_kept = 0;
};

struct set_damage {
    std::vector<block_damage> blocks;
    std::vector<catalog_cut> catalogs;  // at most one cut (block or catalog) per extent
};

// Damages the extents of set in place. A block replaced by a shorter one
// moves what follows it in its extent, and the offsets that point there
// follow. A cut extent holds the parts of the file cut in it (in every extent
// that holds a part of that file) behind its sub-catalogs, and ends inside
// the block; a cut catalog goes last and the file ends inside it. Splits
// between extents stay where the writer put them. set's layouts and
// stored_bytes follow the changes (a cut leaves pieces listed past the end).
//
// Result false, with the reason in error, for a block or directory the set
// does not hold, or two cuts in one extent; the set's files are then removed,
// as write_set removes a set it cannot write.
bool damage_set(setwriter::written_set& set, const set_damage& damage, std::string& error);

// write_set, then damage_set.
bool write_damaged_set(const setwriter::source_tree& tree, const std::filesystem::path& out_dir,
                       const setwriter::set_options& options, const set_damage& damage,
                       setwriter::written_set& result, std::string& error);

}  // namespace setdamage
