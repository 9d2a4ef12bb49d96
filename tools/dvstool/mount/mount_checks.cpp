/*
 * Tests a mount point and a FUSE device by using them as the mount will, and turns the first
 * failure into a message, with an empty string for a pass.
 */
#include "mount_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "empty_directory.h"
#include "set_text.h"
#include "unique_fd.h"

namespace dvstool {

std::string mount_point_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return shown(path) + " cannot be used as the mount point: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return shown(path) + " is not a directory";
    const dos::unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool empty = dir.valid() && is_empty_directory(dir.get());
    // A failed open and a failed listing both show here as a nonzero errno, while zero means
    // entries were found, so no call that may set errno can come between.
    if (!empty && errno != 0) return shown(path) + " cannot be read: " + std::strerror(errno);
    if (!empty) return shown(path) + " is not empty: a set is mounted on an empty directory";
    return {};
}

std::string fuse_device_problem(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return device + " is missing (" + std::strerror(errno) +
               "): this system offers no FUSE (load the fuse module, or in a container pass "
               "the device in)";
    }
    // Only a real open shows that this user may read and write the device; stat succeeds without
    // that right.
    const dos::unique_fd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return device + " cannot be opened: " + std::strerror(errno);
    return {};
}

}  // namespace dvstool
