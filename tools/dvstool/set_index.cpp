/*
 * Reopens the extents of a checked list and builds the set's directory tree from them. Each extent
 * must still begin with the header recorded in the list, so a file swapped in the meantime is
 * refused before read_set_tree gets its path. The open descriptors go to the caller in fds, in the
 * order of the extents; after a failure fds may still hold those opened before it.
 */
#include "set_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "set_text.h"

namespace dvstool {

bool open_set_index(const extent_list& extents, setindex::set_tree& tree,
                    std::vector<dos::unique_fd>& fds, std::string& problem) {
    fds.clear();
    std::vector<setindex::extent_source> sources;
    for (const extent_file& e : extents.extents) {
        dos::unique_fd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
        std::array<uint8_t, backupset::set_header_bytes> header{};
        if (!fd.valid() ||
            ::pread(fd.get(), header.data(), header.size(), 0) !=
                static_cast<ssize_t>(header.size()) ||
            header != e.header) {
            problem = shown(e.path) + ": changed or went away while the set was read";
            return false;
        }
        fds.push_back(std::move(fd));
        sources.push_back({e.path, e.fields.extent_number});
    }
    // The root and the directories that only appear inside paths take the
    // time of the first extent.
    struct stat first {};
    // The test for an empty fds comes first because front() needs an element; a list without
    // extents ends here.
    if (fds.empty() || ::fstat(fds.front().get(), &first) != 0) {
        problem = "the set has no extent that can be read";
        return false;
    }
    const auto naming = [](std::string_view name) {
        bool escaped = false;
        return host_component(name, escaped);
    };
    if (!setindex::read_set_tree(sources, extents.drive_letter, naming, first.st_mtime, tree,
                                 problem)) {
        problem = shown(problem);
        return false;
    }
    return true;
}

}  // namespace dvstool
