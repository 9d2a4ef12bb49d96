// The directories of the volume: the root, held whole in its block, and the
// subdirectories, whose clusters come through the directory-block cache.
// Finding a name by its long or short form, making a name's entries (the
// pieces and the short entry of short_names.h), the overwrite rules for a
// name that is there, new directory clusters, and recording an open file in
// its entry. Positions are values: where a short entry lies, found or made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "block_caches.h"
#include "catalog_entry.h"
#include "fat.h"
#include "geometry.h"
#include "name_index.h"
#include "results.h"
#include "sector_io.h"
#include "short_names.h"
#include "write_order.h"

namespace fatvol {

// The state of the one open target file.
struct writer_record {
    uint16_t directory_cluster = 0;  // cluster of the block holding the short entry; 0 = root
    uint16_t first_cluster = 0;      // 0 until the first write
    // Byte offset of the short entry within that block (a large root passes 64 KiB).
    uint32_t entry_offset = 0;
    uint16_t last_cluster = 0;  // 0 while there is none
    uint32_t size = 0;          // bytes written so far
};

// Where a short entry was found or created.
struct entry_position {
    uint16_t directory_cluster = 0;  // cluster of the block holding the entry; 0 = root
    cache_slot* block = nullptr;     // its directory-block slot as it was then, or the root block
    uint32_t entry_offset = 0;       // byte offset of the short entry in the block's buffer
};

// Puts the record's first cluster and size in its short entry in block;
// true when that changed the block.
bool put_record(const writer_record& rec, uint8_t* block);

// What one walk over a subdirectory found: the name, or where new entries go.
struct sub_search {
    bool found = false;
    uint16_t cluster = 0;       // found: cluster holding the short entry
    uint16_t offset = 0;        // found: its offset
    uint16_t room_cluster = 0;  // not found: first cluster with an end mark, else the last
    int room_offset = -1;       // not found: offset of the end mark, -1 when none
    uint32_t room_slot = 0;     // not found: the slot index where new entries go
    uint32_t free_tail = 1;     // not found, with want_tails: least tail of the basis not in use
    bool indexed = false;       // the directory's index answered
};

class directories {
  public:
    directories(const volume_geometry& geometry, sector_io& io, block_caches& caches,
                write_order& order, fat& fat, name_indexes& indexes)
        : geometry_(geometry),
          io_(io),
          caches_(caches),
          order_(order),
          fat_(fat),
          indexes_(indexes) {}
    directories(const directories&) = delete;
    directories& operator=(const directories&) = delete;

    // volume_init: the root's short-name memory is empty.
    void start() { root_short_memory_.clear(); }

    // The directory-block slot of a whole cluster: read from the disk, or
    // zero-filled for a cluster just allocated (read false). A number that
    // is no cluster of the volume would address the FAT or the root: it is
    // block_unreachable.
    vol_result dir_block(uint16_t cluster, bool read, cache_slot*& slot);

    // The root. find_long: a long or short name; find_short: whether a dotted
    // short name is in use (the short name of the root entry found last is
    // known at once). create: the entries of a name known not to be there,
    // in the first run of free entries (root_full when there is none).
    vol_result root_find_long(std::string_view name, std::optional<entry_position>& found);
    vol_result root_find_short(std::string_view dotted, bool& in_use);
    vol_result root_create(const backupset::catalog_entry& entry, std::string_view long_name,
                           std::string_view short_name, entry_position& made);
    // The short name of a new root entry: the basis, or (lossy, or with
    // force_tail) the first candidate with a tail not in use.
    vol_result root_short_name(std::string_view long_name, bool force_tail, std::string& out);

    // Subdirectories, each by the position of its own short entry in its
    // parent (first_cluster gives its first cluster) or by that cluster.
    vol_result first_cluster(const entry_position& parent, uint16_t& first);
    // Walks a directory's clusters in chain order looking for a long or
    // short name; when it is not there, also the place for new entries (the
    // first end mark, else the end of the last cluster) and, with
    // want_tails, the least numeric tail of the name's basis not in use.
    // With stop_at_name false the name is not looked for.
    vol_result search(uint16_t first_cluster, std::string_view name, bool want_tails,
                      bool stop_at_name, sub_search& out);
    // The name, which must be there (name_missing).
    vol_result sub_find_long(const entry_position& parent, std::string_view name,
                             entry_position& found);
    // The name found and taken over by the overwrite rules, or made with a
    // short name of its own.
    vol_result sub_create(const entry_position& parent, std::string_view name,
                          const backupset::catalog_entry& entry, entry_position& made);
    // Places the entries of a name that the search s did not find, growing
    // the directory as needed; directory_full when it would pass
    // max_directory_slots.
    vol_result place(uint16_t first_cluster, const sub_search& s, std::string_view long_name,
                     std::string_view short_name, const backupset::catalog_entry& entry,
                     entry_position& made);

    // Both. update: the record's first cluster and size into its entry.
    // overwrite: an existing entry of a name to create, by the overwrite
    // rules (kind_clash when one is a directory and the other not).
    vol_result update(const writer_record& rec);
    vol_result overwrite(const entry_position& at, const backupset::catalog_entry& entry);
    // The first cluster of a new directory, with "." and "..", for its short
    // entry (parent_first_cluster: 0 for the root).
    vol_result make_dir_cluster(uint8_t* short_entry, uint16_t parent_first_cluster);

    // The bytes of the block that holds a position's entry, brought in again
    // when the cache has given it up.
    vol_result block_bytes(const entry_position& pos, uint8_t*& bytes);
    const entry_buffer& entries() const { return entry_buffer_; }

  private:
    // The blocks an index answers from; a failure to bring one in goes to
    // failure (a block that is no cluster only with unreachable_stops) and
    // ends the source's reads.
    dir_index::block_source index_blocks(const dir_index& index, bool unreachable_stops,
                                         vol_result& failure);
    dir_index* root_index();
    // The index of a subdirectory, built on first use; nullptr: left to the walk.
    vol_result sub_index(uint16_t first_cluster, dir_index*& out);
    vol_result walk_search(uint16_t first_cluster, std::string_view name, bool want_tails,
                           bool stop_at_name, sub_search& r);

    const volume_geometry& geometry_;
    sector_io& io_;
    block_caches& caches_;
    write_order& order_;
    fat& fat_;
    name_indexes& indexes_;
    entry_buffer entry_buffer_{};    // the entries of the name being made
    std::string root_short_memory_;  // dotted short name of the last root entry found
};

}  // namespace fatvol
