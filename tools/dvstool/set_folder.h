// Folder arguments: a directory given where extents are expected names the one
// backup set below it, as dvstool create writes it (DIR/NAME.DVS, or
// DIR/cart1/NAME.DVS, DIR/cart2/NAME.DVS ...), or extent files side by side.
#pragma once

#include <string>
#include <vector>

namespace dvstool {

// Copies arguments to paths, each directory replaced by the extent files
// found in it and in its cart* folders (names ending in .DVS in any case)
// when they are the extents of one set: of one drive and one numbering, with
// extent numbers that differ (extents of the same number are parted by their
// file names; a set of one extent stands alone). False, with one line per
// problem, for a directory that holds no set or more than one.
bool expand_set_folders(const std::vector<std::string>& arguments, std::vector<std::string>& paths,
                        std::vector<std::string>& problems);

// The files named *.DVS (in any case) in dir and in the folders directly
// inside it, sorted, read by name alone (the salvage reading takes extents
// whose headers may be damaged). False, with the reason, when there are none
// or they carry more than one name.
bool extent_files_below(const std::string& dir, std::vector<std::string>& paths,
                        std::string& problem);

}  // namespace dvstool
