// The set writer: makes a backup set from a scanned host tree, one extent file
// per cartridge.
//
// Each extent holds the header, the extent status, the root catalog (at 292,
// in room reserved for every root entry of the tree), the data blocks, and
// behind them the sub-catalogs. Files are walked depth first in stored order;
// their data goes out in blocks of 16384 bytes, each compressed where that
// makes it smaller and stored as it is otherwise. When an extent is full the
// file being written is split there (always at a multiple of 16384 bytes):
// the part that continues is the last file entry walked in its extent and its
// continuation the first file entry walked in the next, and every extent lists
// the directories that lead to what it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "set_format.h"
#include "source_tree.h"

namespace setwriter {

struct set_options {
    std::string set_name = "BACKUP.DVS";
    char drive_letter = 'C';
    bool one_based = false;  // extents numbered 1, 2, 3 ... instead of 0, 1, 2 ...
    // Largest extent file; 0: one extent unless the set reaches 2 GiB, the
    // most that the int32 offsets of an extent can address.
    int64_t cartridge_bytes = 0;
    bool store_only = false;  // every block stored as it is
    // Writes an empty block behind the last block of every part.
    bool end_parts_with_empty_block = false;
    // Kept in every extent's header, so that readers tell the extents of two
    // sets apart; a new one for every set unless given. nullopt: none, as in
    // sets from before the identity.
    std::optional<backupset::set_identity> identity = backupset::new_set_identity();
    // Called after each block with the file bytes written so far.
    std::function<void(int64_t bytes_done)> progress;
    // Called for each file once it is in the set: its catalog path
    // (X:\\DIR\\NAME, code page 437) and size.
    std::function<void(const std::string& full_path, int64_t bytes)> file_added;
};

// Where the writer put the pieces of one extent, offsets from the start of
// its file: what a reader of the code, or a test that edits a written set,
// needs to find them without walking the catalogs.
struct placed_block {
    int64_t offset = 0;        // of its length field
    int32_t stored_bytes = 0;  // the length field and the payload
    int32_t data_bytes = 0;    // file data it decodes to
};

struct placed_part {
    std::string path;     // relative path of the file below the tree's top, '/'-separated
    int first_block = 0;  // index in the file of the part's first block, from 0
    std::vector<placed_block> blocks;
    int64_t end = 0;  // behind the last block (and the empty block that may end the part)
};

struct placed_catalog {
    std::string path;  // relative path of the directory, '/'-separated; empty for the root
    int64_t offset = 0;
    int32_t entries = 0;
    int64_t bytes = 0;  // stored size: the count and the entries
};

struct extent_layout {
    std::vector<placed_part> parts;        // the parts of files with data, in file order
    std::vector<placed_catalog> catalogs;  // the root, then the sub-catalogs in file order
    int64_t size = 0;                      // of the extent file
};

struct written_set {
    // In order; OUT_DIR/NAME for one extent, OUT_DIR/cartN/NAME for several.
    std::vector<std::filesystem::path> extents;
    std::vector<extent_layout> layouts;  // one per extent, in the same order
    // Files left out while writing (they could not be read in full).
    std::vector<std::string> problems;
    int64_t file_bytes = 0;    // data of the files stored
    int64_t stored_bytes = 0;  // size of all extent files
};

// Writes the set into out_dir (created if missing). Result false, with the
// reason in error, when the set cannot be written: an option out of range, an
// output file that cannot be written, a cartridge too small for the headers,
// the catalogs and one block, or a file that changed after part of it was
// written to an earlier extent.
bool write_set(const source_tree& tree, const std::filesystem::path& out_dir,
               const set_options& options, written_set& result, std::string& error);

// Total bytes of file data in a scanned tree.
int64_t tree_file_bytes(const source_entry& dir);

}  // namespace setwriter
