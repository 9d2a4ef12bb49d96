// Every sector transfer of the volume writer, through a cache of sectors
// already read or written (sector_cache.h), and the syncs that make them
// durable. A failed transfer is noted with the device's text for it, for the
// stop text; syncs are counted, since the write order's stages are told
// apart by them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "block_device.h"
#include "results.h"
#include "sector_cache.h"

namespace fatvol {

class sector_io {
  public:
    explicit sector_io(blockdev::block_device& device) : device_(device) {}
    sector_io(const sector_io&) = delete;
    sector_io& operator=(const sector_io&) = delete;

    // Every transfer of the writer: the failure flag (true: the transfer
    // failed), as the system names it. A read the sector cache holds whole
    // is served from it.
    bool abs_disk_io(io_direction direction, uint32_t first_sector, uint16_t sector_count,
                     void* buffer);
    // The flag as the writer's result, converted here and nowhere else.
    vol_result read(uint32_t first_sector, uint16_t count, uint8_t* buffer) {
        return abs_disk_io(io_direction::read, first_sector, count, buffer)
                   ? vol_result::read_failed
                   : vol_result::ok;
    }
    vol_result write(uint32_t first_sector, uint16_t count, const uint8_t* bytes) {
        return abs_disk_io(io_direction::write, first_sector, count, const_cast<uint8_t*>(bytes))
                   ? vol_result::write_failed
                   : vol_result::ok;
    }
    // The same bytes at first_sector and, for copies > 1, at each further
    // copy stride sectors on (the FAT copies). Every copy is tried.
    vol_result write_copies(uint32_t first_sector, uint16_t count, const uint8_t* bytes,
                            unsigned copies, uint32_t stride);
    // Past every cache, from the device itself.
    vol_result read_device(uint32_t first_sector, uint16_t count, uint8_t* buffer);

    // A sync when something was written since the last one, or with force
    // in any case. Every sync counts as a barrier.
    vol_result barrier(bool force = false);
    uint64_t barriers() const { return barriers_; }

    // The sector cache: capacity sectors (0: none); written sectors below
    // add_below are added, the others only kept up to date.
    void use_sector_cache(uint32_t capacity, uint32_t add_below) {
        sectors_.configure(capacity, add_below);
    }

    // The first transfer that failed since the last take (its direction and
    // first sector), or none.
    struct failure {
        io_direction direction = io_direction::read;
        uint32_t sector = 0;
    };
    std::optional<failure> take_failure() { return std::exchange(failure_, std::nullopt); }
    // The device's text for the last failure, taken when it failed: a later
    // transfer (the next FAT copy) must not wipe it; "" when none was given.
    std::string problem() const { return problem_.empty() ? device_.problem() : problem_; }

    blockdev::block_device& device() { return device_; }

  private:
    void failed(io_direction direction, uint32_t sector);

    blockdev::block_device& device_;
    sector_cache sectors_;
    std::optional<failure> failure_;
    std::string problem_;
    uint64_t barriers_ = 0;
    bool unsynced_ = false;  // a write since the last sync
};

}  // namespace fatvol
