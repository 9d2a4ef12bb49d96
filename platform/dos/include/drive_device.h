// One drive of the DOS services as the block device the volume writer uses:
// absolute sector transfers, disk reset and the drive's problem text.
#pragma once

#include "block_device.h"
#include "dos.h"

namespace dos {

class drive_device final : public blockdev::block_device {
  public:
    // letter: 'A' to 'Z' (either case).
    drive_device(services& dos, char letter);

    blockdev::io_status read_sectors(uint32_t first_sector, uint32_t count, void* buffer) override;
    blockdev::io_status write_sectors(uint32_t first_sector, uint32_t count,
                                      const void* buffer) override;
    // The disk reset of the DOS services, with its failure.
    blockdev::io_status sync() override;
    char drive_letter() const override { return drive_.letter(); }
    std::string problem() override;
    std::string check_target(uint64_t volume_bytes) override;

  private:
    services& dos_;
    dos::drive_letter drive_;
};

}  // namespace dos
