// The order in which the writer's changes reach the disk.
//
// Nothing on the disk may refer to a block that is not on the disk, at any
// moment: not after a kill between two writes, and not after a power cut,
// which may keep any subset of the writes made since the last sync. The
// rules, applied in write_order.cpp and nowhere else:
//
// 1. File data goes to the disk at once, from the caller's buffer, into
//    clusters that nothing on the disk refers to yet.
// 2. A new directory cluster exists in the cache, zero-filled, before any
//    FAT entry links it to its directory. It is written before any FAT
//    sector (alone when its slot is given up; nothing refers to it yet).
// 3. Changed FAT sectors and directory blocks reach the disk only in an
//    ordered write-back, in stages with a barrier (a sync of the device)
//    between them:
//      a. new directory clusters;
//      b. every changed FAT sector, to every FAT copy, with the links held
//         back that lead from a chain into another FAT sector or into a new
//         directory cluster (a chain that the disk already knows then ends
//         where it ended); then, after a barrier, with the links between
//         the chains of files;
//      c. directory blocks and the root, whose entries point at the chains,
//         and the links that add a cluster to a directory: the entries in
//         that cluster may point at any chain;
//      d. chains that an entry of stage c dropped (a file overwritten) are
//         freed in the FAT only after a barrier behind stage c, so that no
//         entry on the disk points into clusters that are free or given to
//         another file; those frees reach the disk with the next write-back.
//    A barrier is skipped when nothing was written since the last one.
// 4. A cache that must give up a changed slot keeps its bytes (held) until
//    the next write-back writes them in their stage (a new directory
//    cluster goes alone, by rule 2); held bytes past a budget start that
//    write-back at once.
// 5. A write-back runs about every second of writing file data (less often
//    where write-backs take long: see checkpoint_period below), when the
//    allocator finds the drive full while frees are held back, and at every
//    flush (before each question and at a stop). A stage with a failed
//    transfer ends it, so nothing is written that points at what did not
//    reach the disk. The open file's entry is always up to date in its
//    block (target_file.h), so every write-back records what it has.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "block_caches.h"
#include "geometry.h"
#include "results.h"
#include "sector_io.h"

namespace fatvol {

// While file data is written, the changed FAT sectors and directory blocks go
// back to the disk every checkpoint_period, so that a process killed loses
// about that much of its work; on a drive whose write-backs take long, less
// often, so that they take at most 1 / checkpoint_share of the time. Tests
// may ask for a checkpoint every so many bytes as well.
inline constexpr std::chrono::milliseconds checkpoint_period{1000};
inline constexpr int checkpoint_share = 50;
// Changed blocks whose cache slots were given up are kept up to this many
// bytes until the next write-back.
inline constexpr size_t held_budget_bytes = size_t{2} << 20;

// A FAT entry that links a chain to a new run, held back in the first pass
// of stage b while its target is not on the disk.
struct held_link {
    uint32_t sector = 0;        // the FAT sector (first copy) that holds the entry
    uint16_t offset = 0;        // byte offset of the entry in it
    uint16_t before = 0;        // the value on the disk: the old end of the chain
    uint16_t after = 0;         // the first cluster of the new run
    bool to_directory = false;  // the run is a new cluster of a directory
};

// The bytes of a changed block whose cache slot was given up.
struct held_block {
    std::vector<uint8_t> bytes;
    bool fat = false;  // a FAT sector (written to every copy), else a directory block
};

// A chain to free once the entry that dropped it is durable.
struct pending_free {
    uint16_t first_cluster = 0;
    // The barrier count when the entry's block was written; 0 while it is
    // not. The chain may be freed once a later barrier has passed.
    uint64_t written_at = 0;
};

class write_order {
  public:
    write_order(sector_io& io, block_caches& caches, const volume_geometry& geometry)
        : io_(io), caches_(caches), geometry_(geometry) {}
    write_order(const write_order&) = delete;
    write_order& operator=(const write_order&) = delete;

    // The volume is loaded: the clock of the checkpoints starts.
    void start() { written_back_at_ = std::chrono::steady_clock::now(); }

    // cache_lookup: the slot of cache that holds sector, or one taken for it
    // (not valid); a changed slot taken is given up by the rules (mirror: the
    // cache holds FAT sectors, written to every FAT copy).
    vol_result cache_lookup(std::span<cache_slot> cache, uint32_t sector, bool mirror,
                            cache_slot*& slot);
    // Fills a slot from the bytes held for its sector (it is then valid and
    // changed); false when none are held.
    bool fill_from_held(cache_slot& slot);
    // The entry at offset of a FAT slot now links a chain to after, where it
    // held before; to_directory: after is a new directory cluster.
    void note_link(const cache_slot& slot, unsigned offset, uint16_t before, uint16_t after,
                   bool to_directory);
    // A chain that an entry no longer points at, to be freed once that entry
    // is on the disk past a barrier.
    void free_later(uint16_t first_cluster) { frees_.push_back({first_cluster, 0}); }
    bool frees_waiting() const { return !frees_.empty(); }
    // The chains that may be freed now; they are no longer waiting.
    std::vector<uint16_t> take_ready_frees();

    // Writes every changed block back in the stages of the rules. A stage
    // with a failed transfer or sync ends it.
    vol_result write_back();
    // After length bytes of file data: whether a checkpoint is due.
    bool checkpoint_due(uint32_t length);

    // Tests and benchmarks.
    void set_checkpoint_interval(uint64_t bytes) { checkpoint_interval_ = bytes; }
    void set_held_budget(size_t bytes) { held_budget_ = bytes; }
    int checkpoints() const { return checkpoints_; }
    size_t held_bytes() const { return held_bytes_; }
    size_t pending_frees() const { return frees_.size(); }

  private:
    // A changed slot that is to be reassigned: a new directory cluster is
    // written alone, anything else is held (or, past the budget, everything
    // is written back).
    vol_result give_up(cache_slot& slot, bool mirror);

    sector_io& io_;
    block_caches& caches_;
    const volume_geometry& geometry_;

    std::map<uint32_t, held_block> held_;  // by first sector
    size_t held_bytes_ = 0;
    size_t held_budget_ = held_budget_bytes;
    std::vector<held_link> links_;
    std::vector<pending_free> frees_;

    uint64_t checkpoint_interval_ = UINT64_MAX;
    std::chrono::milliseconds checkpoint_period_ = checkpoint_period;
    uint64_t since_checkpoint_ = 0;  // file data bytes written since the last write-back
    std::chrono::steady_clock::time_point written_back_at_{};  // when the last write-back ended
    std::chrono::steady_clock::duration write_back_took_{};    // how long it took
    int checkpoints_ = 0;  // ordered write-backs that reached the disk
};

}  // namespace fatvol
