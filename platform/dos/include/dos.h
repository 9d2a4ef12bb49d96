// DOS services as the programs call them: version, the Windows test, the
// removable test, file search, absolute sector transfers, volume lock, disk
// reset and the critical-error policy. The host implementation serves them
// from a drive table (UNSTOW_DRIVE_A .. UNSTOW_DRIVE_Z); tests use fake_dos.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_attributes.h"

namespace dos {

using fileattr::attr_archive;
using fileattr::attr_directory;
using fileattr::attr_hidden;
using fileattr::attr_readonly;
using fileattr::attr_system;

// What a restore tells when the lock of its target volume is refused.
inline constexpr char lock_refused_text[] =
    "Can not get rights to access volume directly.  Please close all\n"
    "files and try again.";

inline constexpr int sector_bytes = 512;

// A drive as the programs name it, A: to Z:. DOS counts drives from 0 (A: is
// 0) in its sector transfers and the critical-error handler, and from 1 (A: is
// 1) in IOCTL and the volume lock: both numberings come from here, nowhere
// else. A letter outside A to Z is no drive, and every call on it fails.
class drive_letter {
  public:
    // Either case.
    constexpr explicit drive_letter(char letter)
        : letter_(letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter) {
    }
    // 0 = A:.
    static constexpr drive_letter from_index(int index) {
        return drive_letter(index >= 0 && index < 26 ? static_cast<char>('A' + index) : '\0');
    }
    // 1 = A:.
    static constexpr drive_letter from_number(int number) { return from_index(number - 1); }

    constexpr bool valid() const { return letter_ >= 'A' && letter_ <= 'Z'; }
    // 'A' to 'Z'; 0 for no drive.
    constexpr char letter() const { return valid() ? letter_ : '\0'; }
    // The sector transfers' number (0 = A:), -1 for no drive.
    constexpr int index() const { return valid() ? letter_ - 'A' : -1; }
    // IOCTL's and the lock's number (1 = A:), 0 for no drive.
    constexpr int number() const { return index() + 1; }

    constexpr bool operator==(const drive_letter& other) const {
        return letter() == other.letter();
    }

  private:
    char letter_;
};

// Result of find_first / find_next; the search state rides along with it.
struct find_data {
    std::string name;  // the file name as the directory holds it
    uint8_t attributes = 0;
    uint32_t size = 0;
    std::vector<std::string> pending;  // names still to report
    std::string directory;             // host directory searched
};

// The critical-error handler: gets an error code and a drive number (0 = A:),
// returns the action (3 = fail the call).
using critical_handler = int (*)(int error_code, int drive);

class services {
  public:
    virtual ~services() = default;

    // Major * 100 + minor (7.10 gives 710).
    virtual int version() = 0;
    // Interrupt 2Fh AX=4A33h: true when it answers carry clear and AX = 0
    // (the MS-DOS of Windows 95).
    virtual bool windows_dos_mode() = 0;
    // IOCTL 4408h: 0 removable, 1 fixed, -1 the call failed.
    virtual int ioctl_removable(drive_letter drive) = 0;
    // DOS wildcard search ("D:\*.dvs") without regard to case. attr_mask 01h finds
    // normal and read-only files only. Returns true when a file was found.
    virtual bool find_first(const std::string& pattern, unsigned attr_mask, find_data& out) = 0;
    virtual bool find_next(find_data& out) = 0;
    // Absolute sector transfers, 512-byte sectors. Return the failure flag:
    // true when the transfer failed.
    virtual bool abs_read(drive_letter drive, uint32_t first_sector, uint32_t count,
                          void* buffer) = 0;
    virtual bool abs_write(drive_letter drive, uint32_t first_sector, uint32_t count,
                           const void* buffer) = 0;
    // Lock / unlock a logical volume. Lock returns true on success.
    virtual bool lock_volume(drive_letter drive) = 0;
    virtual void unlock_volume(drive_letter drive) = 0;
    // Makes every written sector durable and drops cached state. Returns the
    // failure flag: true when a written sector may not be durable.
    virtual bool disk_reset() = 0;
    // After a disk reset: "" while the sector drive still holds volume_bytes
    // of what was written to it, else why not, as drive_problem words it (an
    // image deleted or cut while it was written, a device gone).
    virtual std::string check_sector_drive(drive_letter drive, uint64_t volume_bytes) {
        (void)drive;
        (void)volume_bytes;
        return {};
    }
    // Resolves a DOS path (X:\DIR\FILE, through the drive table, names matched
    // without regard to case) or a host path to the host path to open.
    virtual std::string host_path(const std::string& path) = 0;
    // A text naming the drive and what to set when its sectors cannot be
    // reached, e.g. "Drive D: is not mapped; set UNSTOW_DRIVE_D to a FAT16 image."
    virtual std::string drive_problem(drive_letter drive) = 0;
    // For hints on standard error: what the drive is mapped to, as a
    // sentence such as "Drive E: is the directory /home/u/cart (UNSTOW_DRIVE_E).";
    // empty when the drive is not mapped.
    virtual std::string describe_drive(drive_letter drive) = 0;
    // Installs the critical-error handler: device errors call it and the call
    // fails with its ordinary error indication when it answers 3.
    virtual void set_critical_error_handler(critical_handler handler) = 0;
};

// One drive of the table.
struct drive_mapping {
    std::string path;     // directory, image file or block device
    uint64_t offset = 0;  // bytes, from "@@OFFSET" (K and M suffixes)
    std::string error;    // why the variable's value cannot be used, a sentence
                          // without its full stop; the drive then fails every
                          // call and drive_problem names the cause
    // What the user gave to map the drive, as the drive texts name it (such as
    // "--target"); empty: the drive's variable, UNSTOW_DRIVE_X.
    std::string given_as{};
};
using drive_table = std::map<char, drive_mapping>;

// Parses "PATH" or "PATH@@OFFSET" (offset in bytes, K or M suffix). False on a bad offset.
bool parse_drive_value(const std::string& value, drive_mapping& out);
// Reads UNSTOW_DRIVE_A .. UNSTOW_DRIVE_Z from the environment. Without a
// variable for A:, A: is the current directory. A value that does not parse is
// kept with its error set.
drive_table drive_table_from_environment();
// "UNSTOW_DRIVE_" followed by the upper-case letter.
std::string drive_variable(char letter);
// What the texts about a drive tell the user to set or check: the mapping's
// given_as, else its variable.
std::string mapping_name(char letter, const drive_mapping* mapping);

std::unique_ptr<services> make_host_services(const drive_table& table);

// DOS wildcard match of one name against a pattern such as "*.dvs", without regard to case.
bool wildcard_match(const std::string& pattern, const std::string& name);

}  // namespace dos
