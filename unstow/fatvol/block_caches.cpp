/*
 * Hands out buffers to the FAT, directory and root slots, and picks the slot a sector goes into.
 * The FAT slots and scratch space need no geometry; the directory and root set-up do. On a miss,
 * choose_slot only names a slot, and take_slot then relabels it without touching its buffer.
 */
#include "block_caches.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace fatvol {

slot_choice choose_slot(std::span<cache_slot> cache, uint32_t sector) {
    cache_slot* empty = nullptr;
    cache_slot* candidate = nullptr;
    uint32_t oldest = 0;
    for (cache_slot& s : cache) {
        if (!s.valid) {
            empty = &s;
            continue;
        }
        // Testing the lower bound first keeps the unsigned subtraction from wrapping. A pinned
        // slot can still be a hit, as pinning only bars replacement.
        if (sector >= s.first_sector && sector - s.first_sector < s.sector_count) return {&s, true};
        if (s.pinned) continue;
        ++s.age;
        if (s.age > oldest) {
            oldest = s.age;
            candidate = &s;
        }
    }
    cache_slot* taken = empty != nullptr ? empty : candidate;
    // Fails when every slot is valid and pinned.
    assert(taken != nullptr);
    return {taken, false};
}

void take_slot(cache_slot& s, uint32_t sector) {
    s.valid = false;
    s.changed = false;
    s.fresh = false;
    s.first_sector = sector;
    s.age = 0;
}

vol_result block_caches::size_root_buffer(size_t bytes) {
    try {
        root_buffer_.resize(bytes);
    } catch (const std::bad_alloc&) {
        return vol_result::no_root_memory;
    }
    return vol_result::ok;
}

vol_result block_caches::start() {
    for (size_t i = 0; i < fat_.size(); ++i) {
        fat_[i] = cache_slot{};
        fat_[i].sector_count = 1;
        // Slot 3, for example, starts at byte 1536.
        fat_[i].buffer = fat_buffers_.data() + i * 512;
    }
    return size_root_buffer(root_buffer_min_bytes);
}

vol_result block_caches::set_up_dirs(const volume_geometry& g) {
    // Four 32 KiB clusters take 128 KiB, as much as eight of 16 KiB.
    dir_slots_ = g.bytes_per_cluster > 16384 ? 4 : max_dir_slots;
    const size_t cluster_bytes = g.bytes_per_cluster;
    dir_buffers_.reset(new (std::nothrow) uint8_t[cluster_bytes * static_cast<size_t>(dir_slots_)]);
    if (!dir_buffers_) return vol_result::no_buffer_memory;
    for (int i = 0; i < max_dir_slots; ++i) {
        cache_slot& s = dirs_[static_cast<size_t>(i)];
        // Slots past dir_slots_ stay without a buffer; dirs() leaves them out.
        s = cache_slot{};
        if (i < dir_slots_) {
            s.sector_count = g.sectors_per_cluster;
            s.buffer = dir_buffers_.get() + cluster_bytes * static_cast<size_t>(i);
        }
    }
    return vol_result::ok;
}

vol_result block_caches::set_up_root(const volume_geometry& g) {
    // The whole root as the boot sector declares it: up to 65,535 entries, 2 MiB.
    if (const vol_result r =
            size_root_buffer(std::max(root_buffer_min_bytes, size_t{g.root_sectors} * 512));
        r != vol_result::ok)
        return r;
    // resize keeps the old bytes, so scratch contents must be cleared here.
    std::fill(root_buffer_.begin(), root_buffer_.end(), uint8_t{0});
    root_ = cache_slot{};
    root_.first_sector = g.root_start_sector;
    root_.sector_count = g.root_sectors;
    root_.valid = true;
    // Taken after the resize, which may move the storage.
    root_.buffer = root_buffer_.data();
    return vol_result::ok;
}

}  // namespace fatvol
