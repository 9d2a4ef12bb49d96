// The checks dvstool mount makes before it mounts anything.
#pragma once

#include <string>
#include <vector>

namespace dvstool {

// "" when path is an empty directory that a set can be mounted on; else why
// not, in words for a message.
std::string mount_point_problem(const std::string& path);

// "" when the FUSE device (normally /dev/fuse) can be opened for reading and
// writing; else why not.
std::string fuse_device_problem(const std::string& device);

// The extents of the one set below dir: the files named *.dvs (in any case)
// in dir and in the folders directly inside it (as dvstool create writes them:
// cart1/NAME.DVS, cart2/NAME.DVS ...), sorted. False, with the reason, when
// there are none or they carry more than one name.
bool set_files_in_folder(const std::string& dir, std::vector<std::string>& paths,
                         std::string& problem);

}  // namespace dvstool
