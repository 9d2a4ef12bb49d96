/*
 * Moves sectors between callers and the device, keeping the sector cache and the failure notes in
 * step. Reads try the cache first; writes always reach the device and then update the cache.
 * Writes also set a flag that lets a barrier skip the sync when nothing is pending.
 */
#include "sector_io.h"

namespace fatvol {

void sector_io::failed(io_direction direction, uint32_t sector) {
    problem_ = device_.problem();
    // The first failed transfer is kept until taken, while the text above follows the latest one.
    if (!failure_) failure_ = failure{direction, sector};
}

bool sector_io::abs_disk_io(io_direction direction, uint32_t first_sector, uint16_t sector_count,
                            void* buffer) {
    if (direction == io_direction::read && sectors_.read(first_sector, sector_count, buffer))
        return false;
    const blockdev::io_status status =
        direction == io_direction::read ? device_.read_sectors(first_sector, sector_count, buffer)
                                        : device_.write_sectors(first_sector, sector_count, buffer);
    const bool ok = status == blockdev::io_status::ok;
    if (!ok) failed(direction, first_sector);
    if (direction == io_direction::write) {
        // Set for a failed write too, so the next barrier still syncs.
        unsynced_ = true;
        sectors_.written(first_sector, sector_count, buffer, ok);
    } else if (ok) {
        sectors_.filled(first_sector, sector_count, buffer);
    }
    return !ok;
}

// With first sector 1, two copies and stride 9, writes go to sectors 1 and 10. One failure makes
// the result write_failed even if the other copy succeeded.
vol_result sector_io::write_copies(uint32_t first_sector, uint16_t count, const uint8_t* bytes,
                                   unsigned copies, uint32_t stride) {
    vol_result result = vol_result::ok;
    for (unsigned k = 0; k < copies; ++k)
        if (write(first_sector + k * stride, count, bytes) != vol_result::ok)
            result = vol_result::write_failed;
    return result;
}

// Neither consults nor fills the cache.
vol_result sector_io::read_device(uint32_t first_sector, uint16_t count, uint8_t* buffer) {
    if (device_.read_sectors(first_sector, count, buffer) == blockdev::io_status::ok)
        return vol_result::ok;
    failed(io_direction::read, first_sector);
    return vol_result::read_failed;
}

vol_result sector_io::barrier(bool force) {
    if (!unsynced_ && !force) return vol_result::ok;
    const bool ok = device_.sync() == blockdev::io_status::ok;
    ++barriers_;
    unsynced_ = false;
    if (ok) return vol_result::ok;
    // Only the text is kept: a failed sync has no sector to note.
    problem_ = device_.problem();
    return vol_result::sync_failed;
}

}  // namespace fatvol
