/*
 * Reads a host directory into a tree of entries whose names, sizes, times and attributes fit what
 * a set can store. scan_tree() prepares the root, and scan_directory() and add_child() then call
 * each other down the levels. An entry that cannot be stored is listed in problems and left out
 * with what lies below it; a value that had to be altered or ignored is listed in notes and its
 * entry stays. Only trouble with the top directory makes the scan itself fail.
 */
#include "source_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "catalog_entry.h"
#include "file_attributes.h"
#include "host_names.h"

namespace setwriter {

namespace fs = std::filesystem;
using fileattr::dos_attributes_xattr;
using fileattr::parse_dos_attribute_letters;

using backupset::max_name_bytes;
using fileattr::attr_archive;
using fileattr::attr_directory;
using fileattr::attr_readonly;

namespace {

std::string utc_text(int64_t seconds) {
    const auto t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[64];
    // Times that the calendar functions cannot express are given as a plain count of seconds, so a
    // note still has a value to show.
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(seconds) + " s";
    return text;
}

// A time as the set holds it: seconds since 1970 in an int32. One outside
// that range is stored as its nearer end, and named in notes.
int32_t stored_time(int64_t seconds, const char* which, const std::string& relative,
                    std::vector<std::string>& notes) {
    // For example, -5 becomes 0 and 3000000000 becomes 2147483647; the cast at the end then loses
    // nothing.
    const int64_t stored = std::clamp<int64_t>(seconds, 0, std::numeric_limits<int32_t>::max());
    if (stored != seconds) {
        notes.push_back(relative + ": its " + which + " time " + utc_text(seconds) +
                        " is outside what a set holds (" + utc_text(0) + " to " +
                        utc_text(std::numeric_limits<int32_t>::max()) + "); stored as " +
                        utc_text(stored));
    }
    return static_cast<int32_t>(stored);
}

// The R, H, S and A bits the host keeps in the extended attribute (links
// followed); false when there is none to read. A value that is no set of
// those letters is named in notes and not used.
bool host_dos_attributes(const fs::path& path, const std::string& relative, uint8_t& attributes,
                         std::vector<std::string>& notes) {
    char value[64];
    // The value comes without a terminating zero, so its length is taken from n. One longer than
    // 64 bytes makes the call fail, and counts as none.
    const ssize_t n = ::getxattr(path.c_str(), dos_attributes_xattr, value, sizeof value);
    if (n < 0) return false;
    const std::string_view letters(value, static_cast<size_t>(n));
    if (!parse_dos_attribute_letters(letters, attributes)) {
        notes.push_back(relative + ": its " + dos_attributes_xattr + " \"" + std::string(letters) +
                        "\" names no DOS attributes (R, H, S, A); not used");
        return false;
    }
    return true;
}

// Fills the size, times, attributes and kind of entry from the host (links
// followed). Returns false with the reason when the entry cannot be examined.
bool examine(const fs::path& path, source_entry& entry, bool& is_file, std::string& problem,
             std::vector<std::string>& notes) {
    struct statx st {};
    // The flags of 0 make statx follow links. The creation time is asked for on top of the basic
    // set, and stx_mask tells whether the file system supplied it.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        problem = std::string("cannot examine it: ") + std::strerror(errno);
        return false;
    }
    is_file = S_ISREG(st.stx_mode);
    entry.is_directory = S_ISDIR(st.stx_mode);
    entry.size = static_cast<int64_t>(st.stx_size);
    // Used in the notes, so the caller must set relative_path first.
    const std::string& at = entry.relative_path;
    entry.write_time = stored_time(st.stx_mtime.tv_sec, "modification", at, notes);
    entry.access_time = stored_time(st.stx_atime.tv_sec, "access", at, notes);
    // Falls back on the modification time, which is already within range and so brings no second
    // note.
    entry.create_time = (st.stx_mask & STATX_BTIME) != 0
                            ? stored_time(st.stx_btime.tv_sec, "creation", at, notes)
                            : entry.write_time;
    // The extended attribute, where there is one, gives the bits a host has
    // no place for; without it files are archived. A file its owner may not
    // write is read-only either way.
    uint8_t kept = 0;
    const bool has_kept = host_dos_attributes(path, at, kept, notes);
    if (entry.is_directory) {
        // kept counts only when has_kept is true, as a rejected value may have been partly parsed.
        entry.attributes = attr_directory | (has_kept ? kept : 0);
    } else {
        entry.attributes = has_kept ? kept : attr_archive;
        // Mode 0444 without the extended attribute gives archive and read-only together.
        // Directories do not get this bit from their mode.
        if ((st.stx_mode & S_IWUSR) == 0) entry.attributes |= attr_readonly;
    }
    return true;
}

// Finds out by opening the file, since examining it takes no read permission. The descriptor is
// closed at once, so the writer opens the file again and has to cope with a failure then.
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
        // All paths are gathered before a child is looked at, so a listing that breaks off halfway
        // adds nothing to dir_entry.
        std::vector<fs::path> names;
        // An error in increment() turns the iterator into the end iterator; the loop just stops,
        // and ec must be tested after it.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path());
        }
        if (ec) {
            error = ec.message();
            return false;
        }
        for (const fs::path& host : names) add_child(dir_entry, host, catalog_path_chars);
        // The host lists names in no fixed order; sorting by set name, byte by byte, makes the
        // order in the set repeatable.
        std::sort(dir_entry.children.begin(), dir_entry.children.end(),
                  [](const source_entry& a, const source_entry& b) { return a.name < b.name; });
        return true;
    }

  private:
    void report(const std::string& relative, const std::string& problem) {
        tree_.problems.push_back(relative + ": " + problem + "; left out");
    }

    // The child is built apart and joins its parent on the last line, so an early return leaves
    // nothing behind but the report.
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
        // The 1 is the backslash: DOCS in C: gives 2 + 1 + 4 = 7, and A.TXT below it 7 + 1 + 5 =
        // 13. The sum is passed down as the next level's base.
        const size_t full_path_chars = catalog_path_chars + 1 + child.name.size();
        if (full_path_chars > static_cast<size_t>(max_name_bytes)) {
            report(child.relative_path, "its full path in the set would be " +
                                            std::to_string(full_path_chars) +
                                            " characters long, more than the format's 511");
            return;
        }
        std::error_code ec;
        // Looks at the link itself, whereas examine() looks at what it points to; both answers are
        // needed to spot a link to a directory.
        const bool is_link = fs::is_symlink(fs::symlink_status(host, ec));
        bool is_file = false;
        if (!examine(host, child, is_file, problem, tree_.notes)) {
            report(child.relative_path, problem);
            return;
        }
        if (child.is_directory) {
            // Not descending here keeps a link to a parent directory from sending the scan round
            // in circles. A link to a regular file is kept, with the target's contents.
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
            // 2147483647 bytes still pass; one more does not, as sizes are stored in an int32.
            return;
        } else if (child.size > std::numeric_limits<int32_t>::max()) {
            report(child.relative_path, "2 GiB or larger, more than the format can hold");
            // Tried last, when the entry is known to be a regular file: opening a named pipe for
            // reading could wait forever for a writer.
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
    // Clears earlier results. The root's relative_path stays empty, by which add_child() knows to
    // put no slash before first-level names.
    tree = source_tree{};
    tree.root.host_path = dir;
    tree.root.is_directory = true;
    tree.root.attributes = attr_directory;
    std::error_code ec;
    // Follows links, so the top itself may be a link to a directory, unlike those below it.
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
