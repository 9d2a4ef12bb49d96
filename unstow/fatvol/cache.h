// One slot of a block cache: the FAT cache (one FAT sector per slot) and the
// directory-block cache (one whole cluster per slot) share this record.
#pragma once

#include <cstdint>

namespace fatvol {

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

}  // namespace fatvol
