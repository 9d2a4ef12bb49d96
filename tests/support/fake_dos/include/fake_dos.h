// An in-memory stand-in for the DOS services, for tests: a chosen version, a
// refused lock, sectors that fail, removable and fixed drives, and counters of
// the transfers made. Its tables number the drives as DOS does where they
// are used: from 0 for sectors, from 1 for IOCTL, the lock and descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dos.h"

namespace dos {

class fake_dos : public services {
  public:
    int dos_version = 710;
    bool win95 = true;
    bool refuse_lock = false;
    bool fail_reset = false;  // disk_reset reports failure
    // The transfer (reads and writes counted together, from 1) that fails; 0 for none.
    int fail_transfer = 0;
    std::map<int, int> removable;                // drive number (1 = A:) -> 0 removable, 1 fixed
    std::map<int, std::vector<uint8_t>> images;  // drive (0 = A:) -> volume bytes
    std::map<int, std::set<uint32_t>> failing;   // drive (0 = A:) -> sectors that fail
    std::map<std::string, std::vector<std::pair<std::string, unsigned>>> directories;
    // "D:\" -> (name, attributes) in order
    std::map<std::string, std::string> paths;  // DOS path (upper case) -> host path
    std::map<int, std::string> descriptions;   // drive number (1 = A:) -> describe_drive

    // Observations.
    int reads = 0;
    int writes = 0;
    int resets = 0;
    std::vector<int> locked;                               // drive numbers locked, in order
    std::vector<int> unlocked;                             // drive numbers unlocked, in order
    std::vector<std::pair<uint32_t, uint32_t>> write_log;  // (first sector, count) per write
    // The transfer that fail_transfer made fail: (is a write, first sector, count).
    struct transfer {
        bool write = false;
        uint32_t first_sector = 0;
        uint32_t count = 0;
    };
    std::vector<transfer> failed;
    critical_handler handler = nullptr;

    int version() override { return dos_version; }
    bool windows_dos_mode() override { return win95; }
    int ioctl_removable(drive_letter drive) override;
    bool find_first(const std::string& pattern, unsigned attr_mask, find_data& out) override;
    bool find_next(find_data& out) override;
    bool abs_read(drive_letter drive, uint32_t first_sector, uint32_t count, void* buffer) override;
    bool abs_write(drive_letter drive, uint32_t first_sector, uint32_t count,
                   const void* buffer) override;
    bool lock_volume(drive_letter drive) override;
    void unlock_volume(drive_letter drive) override { unlocked.push_back(drive.number()); }
    bool disk_reset() override {
        ++resets;
        return fail_reset;
    }
    std::string host_path(const std::string& path) override;
    std::string drive_problem(drive_letter drive) override;
    std::string describe_drive(drive_letter drive) override;
    void set_critical_error_handler(critical_handler h) override { handler = h; }
};

}  // namespace dos
