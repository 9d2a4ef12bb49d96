// The checks dvstool mount makes before it mounts anything.
#pragma once

#include <string>

namespace dvstool {

// "" when path is an empty directory that a set can be mounted on; else why
// not, in words for a message.
std::string mount_point_problem(const std::string& path);

// "" when the FUSE device (normally /dev/fuse) can be opened for reading and
// writing; else why not.
std::string fuse_device_problem(const std::string& device);

}  // namespace dvstool
