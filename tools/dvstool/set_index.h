// The set index as dvstool opens it for mount and extract --only: the
// extents opened (each checked to be what order_extents read) and the tree
// read from their catalogs, named as extract names host files.
#pragma once

#include <string>
#include <vector>

#include "extents.h"
#include "set_tree.h"
#include "unique_fd.h"

namespace dvstool {

// False, with the reason in problem, when an extent changed or went away
// since it was checked, or cannot be read as one; damage inside the catalogs
// is in tree.problems.
bool open_set_index(const extent_list& extents, setindex::set_tree& tree,
                    std::vector<dos::unique_fd>& fds, std::string& problem);

}  // namespace dvstool
