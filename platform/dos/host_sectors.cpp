// Absolute sector transfers, the volume lock, disk reset and the drive problem
// texts of the host DOS services.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "host_dos.h"
#include "write_out.h"

namespace dos {

namespace {

// DOS critical-error codes passed to the handler.
constexpr int ce_write_protect = 0x00;
constexpr int ce_not_ready = 0x02;
constexpr int ce_sector_not_found = 0x08;
constexpr int ce_write_fault = 0x0A;
constexpr int ce_read_fault = 0x0B;
constexpr int ce_general_failure = 0x0C;

std::string letter_text(char letter) {
    return std::string(1, letter) + ":";
}

// Bytes the image or device holds; false when the size cannot be learnt.
bool device_bytes(int fd, bool block_device, uint64_t& bytes) {
    if (block_device) {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return false;
        bytes = size;
        return true;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

// The file behind a loop device, or "" for any other block device.
std::string loop_backing_file(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/loop/backing_file";
    unique_fd f(::open(sys.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) return {};
    char path[4096];
    const ssize_t n = ::read(f.get(), path, sizeof path - 1);
    if (n <= 0) return {};
    std::string out(path, static_cast<size_t>(n));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// A block device is opened with O_EXCL, which the kernel refuses (EBUSY) while
// it is mounted or held exclusively by another process. A drive that cannot be
// opened for writing is opened for reading, so that its writes fail with the
// real cause.
bool host_services::open_sectors(char letter, sector_drive& d) {
    if (d.fd.valid()) return true;
    const drive_mapping* m = mapping(letter);
    struct stat st;
    if (::stat(m->path.c_str(), &st) != 0) {
        d.problem = m->path + ": " + std::strerror(errno);
        return false;
    }
    d.block_device = S_ISBLK(st.st_mode);
    int excl = d.block_device ? O_EXCL : 0;
    int fd = ::open(m->path.c_str(), O_RDWR | O_CLOEXEC | excl);
    d.writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(m->path.c_str(), O_RDONLY | O_CLOEXEC | excl);
    if (fd < 0) {
        int err = errno;
        d.problem = m->path + ": " + std::strerror(err);
        if (err == EBUSY) d.problem += " (mounted or in use)";
        errno = err;
        return false;
    }
    d.fd = unique_fd(fd);
    return true;
}

bool host_services::transfer(drive_letter drive, bool write, uint32_t first_sector, uint32_t count,
                             void* buffer) {
    if (!drive.valid()) return true;
    const char letter = drive.letter();
    auto open = sectors_.find(letter);
    bool is_open = open != sectors_.end() && open->second.fd.valid();
    // Not an image or device: the call fails and drive_problem tells why.
    if (!is_open && kind(letter) != drive_kind::sectors) return true;
    sector_drive& d = sectors_[letter];
    d.problem.clear();
    auto fail = [&](int code, const std::string& problem) {
        d.problem = problem;
        if (handler_) handler_(code, drive.index());
        return true;
    };
    if (!open_sectors(letter, d)) return fail(ce_not_ready, d.problem);
    const drive_mapping* m = mapping(letter);
    auto where = [&] {
        return m->path + " cannot be " + (write ? "written" : "read") + " at sector " +
               std::to_string(first_sector);
    };
    if (write && !d.writable) return fail(ce_write_protect, m->path + " is read-only");

    // The size is learnt again only when a transfer seems to pass the end, so
    // that the common transfer costs no extra system call.
    uint64_t begin = uint64_t{first_sector} * sector_bytes;
    uint64_t length = uint64_t{count} * sector_bytes;
    if (m->offset + begin + length > d.bytes && !device_bytes(d.fd.get(), d.block_device, d.bytes))
        return fail(ce_general_failure, where() + ": " + std::strerror(errno));
    if (m->offset + begin + length > d.bytes)
        return fail(ce_sector_not_found, where() + ": the sectors lie beyond the end of the " +
                                             (d.block_device ? "device" : "image"));

    auto* bytes_at = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        off_t pos = static_cast<off_t>(m->offset + begin + done);
        size_t want = static_cast<size_t>(length - done);
        ssize_t n = write ? ::pwrite(d.fd.get(), bytes_at + done, want, pos)
                          : ::pread(d.fd.get(), bytes_at + done, want, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail(write ? ce_write_fault : ce_read_fault,
                        where() + ": " + std::strerror(errno));
        if (n == 0) return fail(ce_sector_not_found, where() + ": unexpected end of data");
        done += static_cast<uint64_t>(n);
    }
    if (write) start_write_out(d, length);
    return false;
}

// The disk is told to start writing what has been written so far every few
// MiB, without waiting for it: it then writes while the restore decodes, and
// the flush at the end waits only for the last of it. A drive on which this
// cannot be done just writes later; the flush still reports every failure.
void host_services::start_write_out(sector_drive& d, uint64_t written) {
    d.unstarted += written;
    if (d.unstarted < write_out_bytes) return;
    d.unstarted = 0;
    if (!d.writer) d.writer = std::make_unique<write_out>(d.fd.get());
    d.writer->kick();
}

host_services::host_services(drive_table table) : table_(std::move(table)) {}

host_services::~host_services() = default;

bool host_services::abs_read(drive_letter drive, uint32_t first_sector, uint32_t count,
                             void* buffer) {
    return transfer(drive, false, first_sector, count, buffer);
}

bool host_services::abs_write(drive_letter drive, uint32_t first_sector, uint32_t count,
                              const void* buffer) {
    return transfer(drive, true, first_sector, count, const_cast<void*>(buffer));
}

// The lock is refused only when another process holds the image or the device
// is busy. A drive that is unmapped, missing, a directory or not writable
// passes: the volume writer then meets the real cause and reports it.
bool host_services::lock_volume(drive_letter drive) {
    if (!drive.valid()) return true;
    const char letter = drive.letter();
    if (kind(letter) != drive_kind::sectors) return true;
    sector_drive& d = sectors_[letter];
    if (!open_sectors(letter, d)) return errno != EBUSY;
    if (d.locked) return true;
    if (::flock(d.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            d.problem = mapping(letter)->path + " is locked by another process";
            return false;
        }
        return true;
    }
    // A loop device and its backing file are one volume: a run on either
    // holds the lock of the file too.
    if (d.block_device) {
        const std::string backing = loop_backing_file(d.fd.get());
        if (!backing.empty()) {
            unique_fd b(::open(backing.c_str(), O_RDONLY | O_CLOEXEC));
            if (b.valid() && ::flock(b.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                ::flock(d.fd.get(), LOCK_UN);
                d.problem = backing + ", the file behind " + mapping(letter)->path +
                            ", is locked by another process";
                return false;
            }
            d.backing = std::move(b);
        }
    }
    d.locked = true;
    return true;
}

// Releases the lock and the descriptor (and so a block device's exclusive open).
void host_services::unlock_volume(drive_letter drive) {
    if (!drive.valid()) return;
    auto it = sectors_.find(drive.letter());
    if (it == sectors_.end() || !it->second.fd.valid()) return;
    if (it->second.locked) ::flock(it->second.fd.get(), LOCK_UN);
    it->second.locked = false;
    it->second.backing.reset();
    it->second.writer.reset();
    it->second.fd.reset();
}

// A failed sync is kept as the drive's problem, so that the stop names it. A
// sync that a signal interrupts is made again: it still has to happen.
bool host_services::disk_reset() {
    bool failed = false;
    for (auto& [letter, d] : sectors_) {
        if (!d.fd.valid() || !d.writable) continue;
        int result;
        do result = ::fdatasync(d.fd.get());
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            d.problem = mapping(letter)->path + " cannot be synced: " + std::strerror(errno);
            failed = true;
        }
    }
    return failed;
}

// Writes to an image that was deleted or cut while it was written succeed,
// and go where nobody will find them: the file itself is asked what it still is.
std::string host_services::check_sector_drive(drive_letter drive, uint64_t volume_bytes) {
    if (!drive.valid()) return {};
    const char letter = drive.letter();
    auto it = sectors_.find(letter);
    if (it == sectors_.end() || !it->second.fd.valid()) return {};
    sector_drive& d = it->second;
    const drive_mapping* m = mapping(letter);
    const uint64_t needed = m->offset + volume_bytes;
    struct stat st {};
    std::string problem;
    uint64_t bytes = 0;
    if (::fstat(d.fd.get(), &st) != 0) {
        problem = m->path + " went away: " + std::strerror(errno);
    } else if (!d.block_device && st.st_nlink == 0) {
        problem = m->path + " was deleted while it was written";
    } else if (!device_bytes(d.fd.get(), d.block_device, bytes)) {
        problem = m->path + " went away: " + std::strerror(errno);
    } else if (bytes < needed) {
        problem = m->path + " is now " + std::to_string(bytes) +
                  " bytes, smaller than the volume (" + std::to_string(needed) + " bytes)";
    }
    if (problem.empty()) return {};
    d.problem = problem;
    return drive_problem(drive);
}

std::string host_services::drive_problem(drive_letter drive) {
    if (!drive.valid()) return "No such drive.";
    const char letter = drive.letter();
    std::string name = "Drive " + letter_text(letter);
    const drive_mapping* m = mapping(letter);
    std::string var = mapping_name(letter, m);
    // A drive in use is told by what happened to it, whatever its path is now.
    if (auto open = sectors_.find(letter);
        open != sectors_.end() && open->second.fd.valid() && !open->second.problem.empty())
        return name + " failed: " + open->second.problem + " (" + var + ").";
    switch (kind(letter)) {
        case drive_kind::unmapped:
            return name + " is not mapped; set " + var + " to a FAT16 image or block device.";
        case drive_kind::bad_value:
            return name + " cannot be used: " + m->error + ".";
        case drive_kind::directory:
            return name + " is the directory " + m->path + "; set " + var +
                   " to a FAT16 image or block device.";
        case drive_kind::missing:
            return name + " cannot be opened: " + m->path + ": " + std::strerror(ENOENT) +
                   "; check " + var + ".";
        case drive_kind::sectors:
            break;
    }
    auto it = sectors_.find(letter);
    if (it == sectors_.end() || it->second.problem.empty())
        return name + " is " + m->path + " (" + var + ").";
    return name + " failed: " + it->second.problem + " (" + var + ").";
}

std::unique_ptr<services> make_host_services(const drive_table& table) {
    return std::make_unique<host_services>(table);
}

}  // namespace dos
