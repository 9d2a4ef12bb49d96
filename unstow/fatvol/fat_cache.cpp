// The block caches (FAT sectors and directory clusters) and FAT entry access.
#include <cassert>
#include <cstring>

#include "le.h"
#include "volume.h"

namespace fatvol {

// Finds the slot holding sector, or assigns one. Each lookup ages the valid,
// unpinned slots it passes over without a hit; without a hit, the last empty
// slot is taken, else the slot passed over most often (the earlier one on a
// tie), given up by the write order's rules when it is changed. A taken slot
// comes back not valid.
cache_slot& volume::cache_lookup(std::span<cache_slot> cache, uint32_t sector, bool mirror) {
    cache_slot* empty = nullptr;
    cache_slot* candidate = nullptr;
    uint32_t oldest = 0;
    for (cache_slot& s : cache) {
        if (!s.valid) {
            empty = &s;
            continue;
        }
        if (sector >= s.first_sector && sector - s.first_sector < s.sector_count) return s;
        if (s.pinned) continue;
        ++s.age;
        if (s.age > oldest) {
            oldest = s.age;
            candidate = &s;
        }
    }
    cache_slot* taken = empty != nullptr ? empty : candidate;
    assert(taken != nullptr);
    // A changed slot goes by the write order's rules (write_order.h).
    if (taken->changed) give_up(*taken, mirror);
    taken->valid = false;
    taken->changed = false;
    taken->fresh = false;
    taken->first_sector = sector;
    taken->age = 0;
    return *taken;
}

bool volume::is_cluster(uint32_t value) const {
    return value >= 2 && value <= geometry_.max_cluster();
}

volume::fat_entry_ref volume::locate(uint16_t cluster) {
    assert(is_cluster(cluster));
    uint32_t index = (2u * cluster) / 512;
    unsigned offset = (2u * cluster) % 512;
    cache_slot& s = cache_lookup(fat_cache_, geometry_.reserved_sectors + index, true);
    if (!s.valid && !fill_from_held(s)) {
        read_or_stop(s.first_sector, 1, s.buffer);
        s.valid = true;
    }
    return {&s, offset};
}

uint16_t volume::next_cluster(uint16_t cluster) {
    fat_entry_ref r = locate(cluster);
    return le::get_u16(r.slot->buffer + r.offset);
}

// The slot of dir_cache holding a whole cluster: read from the disk, or
// zero-filled for a cluster that has just been allocated. A number that is no
// cluster of the volume would address the FAT or the root directory, so it
// gets no block; a read that fails stops the restore.
cache_slot* volume::dir_block(uint16_t cluster, bool read) {
    if (!is_cluster(cluster)) return nullptr;
    uint32_t sector = geometry_.cluster_sector(cluster);
    cache_slot& s =
        cache_lookup({dir_cache_.data(), static_cast<size_t>(dir_slots_)}, sector, false);
    if (!s.valid) {
        if (read) {
            if (!fill_from_held(s)) read_or_stop(sector, geometry_.sectors_per_cluster, s.buffer);
        } else {
            // What was held of the cluster's old use is gone with it.
            if (fill_from_held(s)) s.changed = false;
            std::memset(s.buffer, 0, geometry_.bytes_per_cluster);
            s.fresh = true;
        }
        s.valid = true;
    }
    return &s;
}

}  // namespace fatvol
