// The DOS services on a Linux host, served from a drive table: directories are
// removable drives holding files, image files and block devices are fixed
// disks reached by absolute 512-byte sectors.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dos.h"
#include "unique_fd.h"

namespace dos {

class write_out;

class host_services : public services {
  public:
    explicit host_services(drive_table table);
    ~host_services() override;

    int version() override { return 710; }
    bool windows_dos_mode() override { return true; }
    int ioctl_removable(drive_letter drive) override;
    bool find_first(const std::string& pattern, unsigned attr_mask, find_data& out) override;
    bool find_next(find_data& out) override;
    bool abs_read(drive_letter drive, uint32_t first_sector, uint32_t count, void* buffer) override;
    bool abs_write(drive_letter drive, uint32_t first_sector, uint32_t count,
                   const void* buffer) override;
    bool lock_volume(drive_letter drive) override;
    void unlock_volume(drive_letter drive) override;
    bool disk_reset() override;
    std::string check_sector_drive(drive_letter drive, uint64_t volume_bytes) override;
    std::string host_path(const std::string& path) override;
    std::string drive_problem(drive_letter drive) override;
    std::string describe_drive(drive_letter drive) override;
    void set_critical_error_handler(critical_handler handler) override { handler_ = handler; }

  private:
    enum class drive_kind { unmapped, bad_value, missing, directory, sectors };

    // An image file or block device, opened on first use and kept open.
    struct sector_drive {
        unique_fd fd;
        unique_fd backing;  // a loop device's backing file, locked with it
        bool writable = false;
        bool block_device = false;
        bool locked = false;
        uint64_t bytes = 0;      // size of the image or device when last learnt
        uint64_t unstarted = 0;  // bytes written since write-out was last started
        std::string problem;     // cause of the last failed open or transfer
        // Last, so that it ends before the descriptor it uses.
        std::unique_ptr<write_out> writer;
    };

    const drive_mapping* mapping(char letter) const;
    drive_kind kind(char letter) const;
    // The host directory behind "X:" of a directory drive, or "" when there is none.
    std::string drive_root(char letter) const;
    // Opens the drive's descriptor if needed; false (with errno) when it cannot be opened.
    bool open_sectors(char letter, sector_drive& d);
    bool transfer(drive_letter drive, bool write, uint32_t first_sector, uint32_t count,
                  void* buffer);
    static constexpr uint64_t write_out_bytes = 8 << 20;
    // Counts bytes written to d and starts its write-out every write_out_bytes.
    static void start_write_out(sector_drive& d, uint64_t written);
    // Fills out with the next pending name of a search that still exists.
    bool report_next(find_data& out);

    drive_table table_;
    std::map<char, sector_drive> sectors_;
    critical_handler handler_ = nullptr;
};

}  // namespace dos
