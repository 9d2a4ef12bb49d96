// Absolute sector access, volume_init and volume_flush.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "le.h"
#include "volume.h"

namespace fatvol {

namespace {
constexpr uint16_t fat_scan_chunk_sectors = root_buffer_min_bytes / 512;
}

volume::volume(blockdev::block_device& device, fatal::handler fatal)
    : device_(device),
      drive_letter_(
          static_cast<char>(std::toupper(static_cast<unsigned char>(device.drive_letter())))),
      fatal_(std::move(fatal)) {
    assert(drive_letter_ >= 'A' && drive_letter_ <= 'Z');
}

volume::~volume() = default;

std::unique_ptr<writer> make_writer(blockdev::block_device& device, fatal::handler fatal) {
    return std::make_unique<volume>(device, std::move(fatal));
}

void volume::fatal(const std::string& text) {
    fatal_(text);
}

void volume::transfer_failed(io_direction direction, uint32_t sector) {
    std::string text = std::string("Can not ") +
                       (direction == io_direction::read ? "read" : "write") + " sector " +
                       std::to_string(sector) + " of drive " + drive_letter_ + ":.";
    const std::string problem = failure_problem_.empty() ? device_.problem() : failure_problem_;
    if (!problem.empty()) text += "\n" + problem;
    fatal(text);
}

void volume::sync_failed() {
    std::string text =
        std::string("Can not make the sectors written to drive ") + drive_letter_ + ": durable.";
    const std::string problem = failure_problem_.empty() ? device_.problem() : failure_problem_;
    if (!problem.empty()) text += "\n" + problem;
    fatal(text);
}

// The device's text for a failure is taken at once: the next transfer (the
// same sector of the next FAT copy) may succeed and clear it.
bool volume::abs_disk_io(io_direction direction, uint32_t first_sector, uint16_t sector_count,
                         void* buffer) {
    if (direction == io_direction::read && sectors_.read(first_sector, sector_count, buffer))
        return false;
    const blockdev::io_status status =
        direction == io_direction::read ? device_.read_sectors(first_sector, sector_count, buffer)
                                        : device_.write_sectors(first_sector, sector_count, buffer);
    const bool failed = status != blockdev::io_status::ok;
    if (failed) failure_problem_ = device_.problem();
    if (direction == io_direction::write) {
        unsynced_ = true;
        sectors_.written(first_sector, sector_count, buffer, !failed);
    } else if (!failed) {
        sectors_.filled(first_sector, sector_count, buffer);
    }
    return failed;
}

void volume::read_or_stop(uint32_t first_sector, uint16_t count, uint8_t* buffer) {
    if (abs_disk_io(io_direction::read, first_sector, count, buffer))
        transfer_failed(io_direction::read, first_sector);
}

bool volume::write_copies(uint32_t sector, uint16_t count, const uint8_t* bytes, bool mirror,
                          uint32_t& failed_sector) {
    bool failed = false;
    const unsigned copies = mirror ? geometry_.fat_count : 1;
    for (unsigned k = 0; k < copies; ++k) {
        const uint32_t at = sector + k * uint32_t{geometry_.sectors_per_fat};
        if (abs_disk_io(io_direction::write, at, count, const_cast<uint8_t*>(bytes))) {
            if (!failed) failed_sector = at;
            failed = true;
        }
    }
    return failed;
}

void volume::volume_init() {
    assert(!initialised_);
    // The boot sector and the FAT scan go into root_buffer, which is scratch
    // space until the root directory is loaded.
    size_root_buffer(root_buffer_min_bytes);
    read_or_stop(0, 1, root_buffer_.data());
    std::memcpy(boot_sector_.data(), root_buffer_.data(), boot_sector_.size());
    volume_geometry g = read_geometry(root_buffer_.data());
    std::string problem = geometry_problem(g);
    if (!problem.empty())
        fatal(std::string("Drive ") + drive_letter_ +
              ": does not hold a FAT16 volume that can be restored to: " +
              what_the_volume_is(g, root_buffer_.data(), problem) + ".");
    geometry_ = g;
    sectors_.configure(0, 0);
    drop_indexes();

    for (int i = 0; i < fat_slot_count; ++i) {
        fat_cache_[static_cast<size_t>(i)] = cache_slot{};
        fat_cache_[static_cast<size_t>(i)].sector_count = 1;
        fat_cache_[static_cast<size_t>(i)].buffer = fat_buffers_.data() + i * 512;
    }

    // fat_full: a FAT sector is full when none of its cluster entries is 0; a
    // sector past the last one in use has none and is full. Entries 0 and 1
    // hold the media byte and an end mark, not clusters: a 0 there is no free
    // cluster.
    fat_full_.fill(0);
    for (uint32_t done = 0; done < g.sectors_per_fat; done += fat_scan_chunk_sectors) {
        read_or_stop(g.reserved_sectors + done, fat_scan_chunk_sectors, root_buffer_.data());
        for (uint32_t k = 0; k < fat_scan_chunk_sectors && done + k < g.sectors_per_fat; ++k) {
            uint32_t i = done + k;
            uint32_t looked = i < g.last_fat_sector    ? 256
                              : i == g.last_fat_sector ? g.entries_in_last_fat_sector
                                                       : 0;
            bool any_free = false;
            const uint8_t* sector = root_buffer_.data() + k * 512;
            for (uint32_t e = i == 0 ? 2 : 0; e < looked && !any_free; ++e)
                any_free = le::get_u16(sector + 2 * e) == 0;
            fat_full_[i] = any_free ? 0 : 1;
        }
    }

    dir_slots_ = g.bytes_per_cluster > 16384 ? 4 : max_dir_slots;
    size_t cluster_bytes = g.bytes_per_cluster;
    dir_buffers_.reset(new (std::nothrow) uint8_t[cluster_bytes * static_cast<size_t>(dir_slots_)]);
    tail_cluster_.reset(new (std::nothrow) uint8_t[cluster_bytes]);
    if (!dir_buffers_ || !tail_cluster_)
        fatal(std::string("Not enough memory for the directory buffers of drive ") + drive_letter_ +
              ":.");
    for (int i = 0; i < max_dir_slots; ++i) {
        cache_slot& s = dir_cache_[static_cast<size_t>(i)];
        s = cache_slot{};
        if (i < dir_slots_) {
            s.sector_count = g.sectors_per_cluster;
            s.buffer = dir_buffers_.get() + cluster_bytes * static_cast<size_t>(i);
        }
    }

    // The whole root as the boot sector declares it: up to 65,535 entries, 2 MiB.
    size_root_buffer(std::max(root_buffer_min_bytes, size_t{g.root_sectors} * 512));
    std::fill(root_buffer_.begin(), root_buffer_.end(), uint8_t{0});
    read_or_stop(g.root_start_sector, g.root_sectors, root_buffer_.data());
    root_block_ = cache_slot{};
    root_block_.first_sector = g.root_start_sector;
    root_block_.sector_count = g.root_sectors;
    root_block_.valid = true;
    root_block_.buffer = root_buffer_.data();

    alloc_hint_ = 0;
    root_short_memory_.clear();
    written_back_at_ = std::chrono::steady_clock::now();
    // What the loading read is held in its own buffers: the sector cache
    // starts here.
    sectors_.configure(sector_cache_on_ ? sector_cache_sectors : 0, g.data_start_sector);
    initialised_ = true;
}

void volume::size_root_buffer(size_t bytes) {
    try {
        root_buffer_.resize(bytes);
    } catch (const std::bad_alloc&) {
        fatal(std::string("Not enough memory for the root directory of drive ") + drive_letter_ +
              ":.");
    }
}

void volume::checkpoint() {
    if (initialised_) write_back_or_stop();
}

// What did reach the disk is made durable even after a failed transfer. Then
// the target must still hold the volume as it was written: an image deleted
// or cut while it was written, or a device that went away, holds nothing of
// what was restored, whatever the writes returned.
void volume::volume_flush() {
    if (!initialised_) return;
    uint32_t failed_sector = 0;
    write_back_result result = write_back_ordered(failed_sector);
    if (result == write_back_result::ok && !frees_.empty()) {
        // The entries that dropped the chains are written: past a barrier
        // the chains are freed, and written back too.
        if (!barrier(true)) {
            result = write_back_result::sync_failed;
        } else {
            release_frees(false);
            result = write_back_ordered(failed_sector);
        }
    }
    const bool synced = device_.sync() == blockdev::io_status::ok;
    ++barriers_;
    unsynced_ = false;
    if (!synced) failure_problem_ = device_.problem();
    if (result == write_back_result::write_failed)
        transfer_failed(io_direction::write, failed_sector);
    if (result == write_back_result::sync_failed || !synced) sync_failed();

    std::string gone = device_.check_target(uint64_t{geometry_.total_sectors} * 512);
    if (gone.empty()) {
        // Read from the device itself, past every cache.
        std::array<uint8_t, 512> boot{};
        if (device_.read_sectors(0, 1, boot.data()) != blockdev::io_status::ok) {
            failure_problem_ = device_.problem();
            transfer_failed(io_direction::read, 0);
        }
        if (boot != boot_sector_)
            gone = std::string("The boot sector of drive ") + drive_letter_ +
                   ": no longer reads back as it was when the restore began.";
    }
    if (!gone.empty())
        fatal(std::string("Drive ") + drive_letter_ +
              ": no longer holds what was written to it.\n" + gone);
}

}  // namespace fatvol
