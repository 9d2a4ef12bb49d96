#include "source_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "catalog_entry.h"
#include "file_attributes.h"
#include "host_names.h"

namespace setwriter {

namespace fs = std::filesystem;

using backupset::max_name_bytes;
using fileattr::attr_archive;
using fileattr::attr_directory;
using fileattr::attr_readonly;

namespace {

int32_t clamp_time(int64_t seconds) {
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Fills the size, times and kind of entry from the host (links followed).
// Returns false with the reason when the entry cannot be examined.
bool examine(const fs::path& path, source_entry& entry, bool& is_file, std::string& problem) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        problem = std::string("cannot examine it: ") + std::strerror(errno);
        return false;
    }
    is_file = S_ISREG(st.stx_mode);
    entry.is_directory = S_ISDIR(st.stx_mode);
    entry.size = static_cast<int64_t>(st.stx_size);
    entry.write_time = clamp_time(st.stx_mtime.tv_sec);
    entry.access_time = clamp_time(st.stx_atime.tv_sec);
    entry.create_time =
        (st.stx_mask & STATX_BTIME) != 0 ? clamp_time(st.stx_btime.tv_sec) : entry.write_time;
    if (entry.is_directory) {
        entry.attributes = attr_directory;
    } else {
        entry.attributes = attr_archive;
        if ((st.stx_mode & S_IWUSR) == 0) entry.attributes |= attr_readonly;
    }
    return true;
}

bool can_read(const fs::path& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

class scanner {
  public:
    explicit scanner(source_tree& tree) : tree_(tree) {}

    // Lists dir's children into dir_entry; catalog_path_chars: length of the
    // directory's catalog path (C: or C:\DIR).
    bool scan_directory(source_entry& dir_entry, size_t catalog_path_chars, std::string& error) {
        std::error_code ec;
        fs::directory_iterator it(dir_entry.host_path, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        std::vector<fs::path> names;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path());
        }
        if (ec) {
            error = ec.message();
            return false;
        }
        for (const fs::path& host : names) add_child(dir_entry, host, catalog_path_chars);
        std::sort(dir_entry.children.begin(), dir_entry.children.end(),
                  [](const source_entry& a, const source_entry& b) { return a.name < b.name; });
        return true;
    }

  private:
    void report(const std::string& relative, const std::string& problem) {
        tree_.problems.push_back(relative + ": " + problem + "; left out");
    }

    void add_child(source_entry& parent, const fs::path& host, size_t catalog_path_chars) {
        source_entry child;
        child.host_path = host;
        const std::string host_name = host.filename().string();
        child.relative_path =
            parent.relative_path.empty() ? host_name : parent.relative_path + "/" + host_name;
        std::string problem;
        if (!host_name_to_set_name(host_name, child.name, problem)) {
            report(child.relative_path, problem);
            return;
        }
        const size_t full_path_chars = catalog_path_chars + 1 + child.name.size();
        if (full_path_chars > static_cast<size_t>(max_name_bytes)) {
            report(child.relative_path, "its full path in the set would be " +
                                            std::to_string(full_path_chars) +
                                            " characters long, more than the format's 511");
            return;
        }
        std::error_code ec;
        const bool is_link = fs::is_symlink(fs::symlink_status(host, ec));
        bool is_file = false;
        if (!examine(host, child, is_file, problem)) {
            report(child.relative_path, problem);
            return;
        }
        if (child.is_directory) {
            if (is_link) {
                report(child.relative_path, "a symbolic link to a directory");
                return;
            }
            std::string error;
            if (!scan_directory(child, full_path_chars, error)) {
                report(child.relative_path, "cannot list it: " + error);
                return;
            }
        } else if (!is_file) {
            report(child.relative_path, "neither a file nor a directory");
            return;
        } else if (child.size > std::numeric_limits<int32_t>::max()) {
            report(child.relative_path, "2 GiB or larger, more than the format can hold");
            return;
        } else if (!can_read(host, problem)) {
            report(child.relative_path, problem);
            return;
        }
        parent.children.push_back(std::move(child));
    }

    source_tree& tree_;
};

}  // namespace

bool scan_tree(const fs::path& dir, source_tree& tree, std::string& error) {
    tree = source_tree{};
    tree.root.host_path = dir;
    tree.root.is_directory = true;
    tree.root.attributes = attr_directory;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        error = dir.string() + ": not a directory";
        return false;
    }
    scanner s(tree);
    std::string why;
    if (!s.scan_directory(tree.root, root_path_chars, why)) {
        error = dir.string() + ": cannot list it: " + why;
        return false;
    }
    return true;
}

}  // namespace setwriter
