// The block caches: the FAT cache (one FAT sector per slot), the
// directory-block cache (one whole cluster per slot) and the root directory,
// held whole as one block. This part owns their slots and buffers and the
// choice of a slot; what happens to a changed slot that is given up is the
// write order's (write_order.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "geometry.h"
#include "results.h"

namespace fatvol {

// One slot of a block cache.
struct cache_slot {
    uint32_t first_sector = 0;  // absolute sector of the first sector held
    uint32_t age = 0;           // lookups that passed over the slot since it was assigned
    uint16_t sector_count = 0;  // sectors held; the same for every slot of one cache
    bool valid = false;         // the buffer holds the sectors' contents
    bool changed = false;       // the buffer differs from the disk
    bool pinned = false;        // the slot must not be replaced
    bool fresh = false;         // a newly taken cluster, zero-filled, not yet written
    uint8_t* buffer = nullptr;  // sector_count * 512 bytes
};

// The slot of cache holding sector, or the one to assign to it. Each lookup
// ages the valid, unpinned slots it passes over without a hit; without a
// hit, the last empty slot is chosen, else the slot passed over most often
// (the earlier one on a tie). A chosen slot still holds what it held: the
// caller gives it up and resets it (take_slot).
struct slot_choice {
    cache_slot* slot = nullptr;
    bool hit = false;
};
slot_choice choose_slot(std::span<cache_slot> cache, uint32_t sector);
// A chosen slot, now for sector and not valid.
void take_slot(cache_slot& slot, uint32_t sector);

inline constexpr int fat_slot_count = 8;
inline constexpr int max_dir_slots = 8;
// The root buffer holds the whole root directory, and at least this much: it
// is the scratch space of the boot sector read and the FAT scan.
inline constexpr size_t root_buffer_min_bytes = 16384;

class block_caches {
  public:
    // The FAT slots and their buffers, empty; the root buffer as scratch space.
    vol_result start();
    // For the volume's geometry: the directory slots (8, or 4 for clusters
    // over 16 KiB), empty, and their buffers from the heap.
    vol_result set_up_dirs(const volume_geometry& g);
    // The root block over the whole root directory, zeroed, to be read.
    vol_result set_up_root(const volume_geometry& g);

    std::span<cache_slot> fat() { return {fat_.data(), fat_.size()}; }
    std::span<const cache_slot> fat() const { return {fat_.data(), fat_.size()}; }
    std::span<cache_slot> dirs() { return {dirs_.data(), static_cast<size_t>(dir_slots_)}; }
    std::span<const cache_slot> dirs() const {
        return {dirs_.data(), static_cast<size_t>(dir_slots_)};
    }
    cache_slot& root() { return root_; }
    const cache_slot& root() const { return root_; }
    // The root directory's bytes (before set_up: the scratch space).
    uint8_t* root_bytes() { return root_buffer_.data(); }
    const uint8_t* root_bytes() const { return root_buffer_.data(); }

  private:
    vol_result size_root_buffer(size_t bytes);

    std::array<uint8_t, fat_slot_count * 512> fat_buffers_{};
    std::array<cache_slot, fat_slot_count> fat_{};
    std::array<cache_slot, max_dir_slots> dirs_{};
    int dir_slots_ = 0;
    std::unique_ptr<uint8_t[]> dir_buffers_;  // dir_slots_ clusters, from the heap
    std::vector<uint8_t> root_buffer_;        // the root's sectors, at least root_buffer_min_bytes
    cache_slot root_{};
};

}  // namespace fatvol
