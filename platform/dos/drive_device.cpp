/*
 * Presents one DOS drive as a block device by passing each request, with the drive letter where
 * the call takes one, to the DOS services, whose true-on-failure results become io_status values.
 */
#include "drive_device.h"

#include <cassert>
#include <cctype>

namespace dos {

namespace {

blockdev::io_status status_of(bool failed) {
    return failed ? blockdev::io_status::failed : blockdev::io_status::ok;
}

}  // namespace

drive_device::drive_device(services& dos, char letter) : dos_(dos), drive_(letter) {
    assert(drive_.valid());
}

blockdev::io_status drive_device::read_sectors(uint32_t first_sector, uint32_t count,
                                               void* buffer) {
    return status_of(dos_.abs_read(drive_, first_sector, count, buffer));
}

blockdev::io_status drive_device::write_sectors(uint32_t first_sector, uint32_t count,
                                                const void* buffer) {
    return status_of(dos_.abs_write(drive_, first_sector, count, buffer));
}

blockdev::io_status drive_device::sync() {
    // The reset names no drive: the host services sync every writable drive they hold open, so
    // another drive's failure is reported here too.
    return status_of(dos_.disk_reset());
}

std::string drive_device::problem() {
    return dos_.drive_problem(drive_);
}

std::string drive_device::check_target(uint64_t volume_bytes) {
    return dos_.check_sector_drive(drive_, volume_bytes);
}

}  // namespace dos
