// The sectors of one drive as the volume writer reaches them: 512-byte
// sectors read and written by absolute number, a sync that makes the written
// ones durable, and the drive's name for the writer's messages. The DOS layer
// serves it for a mapped drive; tests serve it from memory.
#pragma once

#include <cstdint>
#include <string>

namespace blockdev {

inline constexpr unsigned sector_bytes = 512;

enum class io_status { ok, failed };

class block_device {
  public:
    virtual ~block_device() = default;

    virtual io_status read_sectors(uint32_t first_sector, uint32_t count, void* buffer) = 0;
    virtual io_status write_sectors(uint32_t first_sector, uint32_t count, const void* buffer) = 0;
    // Makes every sector written so far durable.
    virtual io_status sync() = 0;

    // The drive letter, 'A' to 'Z'.
    virtual char drive_letter() const = 0;
    // Why the drive's sectors cannot be reached (naming the drive and what to
    // set), or "" when nothing is known to be wrong.
    virtual std::string problem() = 0;
    // After a sync: "" while the drive still holds volume_bytes of what was
    // written to it, else a sentence that names the drive and what became of
    // it (an image deleted or cut while it was written, a device gone).
    virtual std::string check_target(uint64_t volume_bytes) {
        (void)volume_bytes;
        return {};
    }
};

}  // namespace blockdev
