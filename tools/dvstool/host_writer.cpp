/*
 * Writes the entries of a catalog walk below one host directory, one file open at a time. A
 * catalog path is split and mapped to host names, claimed against names taken earlier, and reached
 * through a chain of directory descriptors kept from one entry to the next. Data goes only to the
 * file whose handle carries the current ticket, and closing that file applies its times and
 * attributes. Trouble with an entry is reported and counted here while the walk carries on. finish
 * must come after the last file, since adding entries changes a directory's times.
 */
#include "host_writer.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "file_attributes.h"
#include "set_text.h"

namespace dvstool {

host_writer::host_writer(dos::unique_fd dest, extract_options options, path_patterns& only,
                         std::FILE* err)
    : dest_(std::move(dest)), options_(options), only_(only), err_(err) {}

// Closes a file left open, with its times and attributes; directory times come only from finish,
// which is not called here.
host_writer::~host_writer() {
    close_open_file();
}

void host_writer::report(const std::string& set_path, const std::string& what) {
    std::fprintf(err_, "dvstool extract: %s: %s\n", set_text_utf8(set_path).c_str(), what.c_str());
}

void host_writer::problem(const std::string& set_path, const std::string& what) {
    report(set_path, what);
    ++problems_;
}

// The first three characters are the root (X:\); every name after them must
// be one a directory can hold and none may lead elsewhere.
bool host_writer::to_host_path(const std::string& set_path, host_path& out) {
    out = {};
    if (set_path.size() < 4 || set_path[1] != ':' || set_path[2] != '\\') {
        problem(set_path, "refused: not a path below the root");
        return false;
    }
    bool escaped_any = false;
    size_t start = 3;
    for (;;) {
        // find gives npos for the last name, which min turns into the end of the path. A doubled
        // or trailing backslash yields an empty name, refused below.
        const size_t end = std::min(set_path.find('\\', start), set_path.size());
        const std::string name = set_path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") {
            problem(set_path, "refused: the path holds the name \"" + name + "\"");
            return false;
        }
        bool escaped = false;
        out.names.push_back(host_component(name, escaped));
        escaped_any = escaped_any || escaped;
        if (!out.relative.empty()) out.relative += '/';
        out.relative += out.names.back();
        // A directory above that was given a tail.
        if (!renamed_dirs_.empty() && end < set_path.size()) {
            const auto renamed = renamed_dirs_.find(set_path.substr(0, end));
            if (renamed != renamed_dirs_.end()) {
                // The stored value is the whole host path of that directory, so the names gathered
                // so far are thrown away and rebuilt from it; the next name is then added below.
                out.relative = renamed->second;
                out.names.clear();
                for (size_t from = 0;;) {
                    const size_t slash = out.relative.find('/', from);
                    out.names.push_back(out.relative.substr(from, slash - from));
                    if (slash == std::string::npos) break;
                    from = slash + 1;
                }
            }
        }
        if (end == set_path.size()) break;
        start = end + 1;
    }
    if (escaped_any) problem(set_path, "written as " + out.relative);
    return true;
}

// taken_ remembers which set path holds each host path. An entry that finds its name held by
// another set path gets a tail, counted up from 1 until the name is free. Only the last name
// changes, so a descriptor already opened for the parent stays right.
void host_writer::claim(host_path& path, const std::string& set_path, bool directory) {
    const auto [it, added] = taken_.emplace(path.relative, set_path);
    if (added || it->second == set_path) return;
    const std::string earlier = it->second;
    const std::string first_choice = path.relative;
    const std::string parent =
        path.names.size() > 1 ? path.relative.substr(0, path.relative.rfind('/') + 1) : "";
    const std::string leaf = set_path.substr(set_path.rfind('\\') + 1);
    for (unsigned n = 1;; ++n) {
        const std::string name = set_text_utf8(fatvol::tailed_short_name(leaf, n));
        if (taken_.emplace(parent + name, set_path).second) {
            path.names.back() = name;
            path.relative = parent + name;
            break;
        }
    }
    // to_host_path looks here for the directories above an entry; without this, files of this
    // directory would land in the one that took the name first.
    if (directory) renamed_dirs_[set_path] = path.relative;
    problem(set_path, "written as " + path.relative + ": its name, " + first_choice +
                          ", is that of " + set_text_utf8(earlier));
}

// Keeps the beginning that the last chain shares with names and opens only the rest: after A/B/C,
// a request for A/B/D/E keeps A and B, drops C and opens D and E. The result belongs to the chain
// (or is dest_ when count is 0), so the caller must not close it, and a later call may drop it.
int host_writer::directory(const std::vector<std::string>& names, size_t count, bool make,
                           const std::string& set_path) {
    size_t same = 0;
    while (same < count && same < open_names_.size() && open_names_[same] == names[same]) ++same;
    open_names_.resize(same);
    open_dirs_.resize(same);
    for (size_t i = same; i < count; ++i) {
        const int parent = i == 0 ? dest_.get() : open_dirs_[i - 1].get();
        const char* name = names[i].c_str();
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(parent, name, flags);
        if (fd < 0 && errno == ENOENT && make) {
            // EEXIST means that something took the name since the first open; the second open
            // decides whether it is a directory.
            if (mkdirat(parent, name, 0777) == 0) {
                ++directories_;
            } else if (errno != EEXIST) {
                problem(set_path, "not written: directory " + names[i] +
                                      " cannot be made: " + std::strerror(errno));
                return -1;
            }
            fd = openat(parent, name, flags);
        }
        if (fd < 0) {
            // finish asks without make, also for directories that were never made: no problem
            // there.
            if (errno == ENOENT && !make) return -1;
            const std::string why = errno == ELOOP || errno == ENOTDIR
                                        ? " is a symbolic link or not a directory"
                                        : std::string(": ") + std::strerror(errno);
            std::string so_far;
            for (size_t k = 0; k <= i; ++k) so_far += (k == 0 ? "" : "/") + names[k];
            problem(set_path, "not written: " + so_far + why);
            return -1;
        }
        // Names and descriptors grow together, so after a failure the chain still holds the levels
        // that did open, ready for the next call.
        open_names_.push_back(names[i]);
        open_dirs_.emplace_back(fd);
    }
    return count == 0 ? dest_.get() : open_dirs_[count - 1].get();
}

// A name the host cannot take is reported here, not refused to the walk: the
// walk would log it a second time.
fatvol::name_result host_writer::create_directory(const backupset::catalog_item& item) {
    make_directory(item);
    return {};
}

// A new ticket is given even when open_file refused the file: file_ is then not valid, so data for
// the handle is passed over. Older handles no longer match.
fatvol::open_result host_writer::open_target_file(const backupset::catalog_item& item) {
    open_file(item);
    return {{}, hand_out(++ticket_), replaced_};
}

void host_writer::make_directory(const backupset::catalog_item& item) {
    const std::string set_path(item.name, static_cast<size_t>(item.entry.name_length));
    host_path path;
    if (!to_host_path(set_path, path)) return;
    // Claimed even when the directory is not selected: a selected file below it may need it later
    // and must find the same name.
    claim(path, set_path, true);
    // Kept for every directory: one that holds a selected file is made when
    // that file comes.
    directory_times_[path.relative] = {set_path, item.entry.access_time, item.entry.write_time,
                                       item.entry.attributes};
    if (only_.selects(set_path) && directory(path.names, path.names.size(), true, set_path) < 0)
        refused_dirs_.insert(path.relative);
}

void host_writer::open_file(const backupset::catalog_item& item) {
    close_open_file();
    replaced_.clear();
    // The walk hands over the full path it built: the catalog's path, which
    // holds no NUL, a backslash and the stored name, which holds no
    // backslash but may hold NULs.
    const std::string_view shown(item.name, strnlen(item.name, sizeof item.name));
    // The cut at the first NUL can only shorten the last name, so this is the true last backslash.
    // name_length counts the last name alone: in X:\A\B.TXT the backslash is at 4, and 4 + 1 + 5
    // gives all 10 characters.
    const size_t leaf_at = shown.rfind('\\');
    if (leaf_at == std::string_view::npos ||
        leaf_at + 1 + static_cast<size_t>(item.entry.name_length) >= sizeof item.name) {
        problem(std::string(shown), "refused: not a path below the root");
        return;
    }
    const std::string set_path(item.name,
                               leaf_at + 1 + static_cast<size_t>(item.entry.name_length));
    host_path path;
    if (!to_host_path(set_path, path)) return;
    const int dir = directory(path.names, path.names.size() - 1, true, set_path);
    if (dir < 0) return;
    // Claimed only once the directory is open, so a file that cannot be placed takes no name from
    // a later one.
    claim(path, set_path, false);
    const char* leaf = path.names.back().c_str();
    // O_EXCL makes the open fail for whatever bears the name, a symbolic link included, so an
    // existing file is not written through: it is unlinked first or kept.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, leaf, flags, 0666);
    const bool exists = fd < 0 && errno == EEXIST;
    struct stat st {};
    const auto earlier =
        exists && fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            ? made_.find({st.st_dev, st.st_ino})
            : made_.end();
    if (earlier != made_.end()) {
        // A file of this run under a name the destination takes for the same:
        // the later replaces it, as on a FAT target.
        replaced_ = earlier->second;
        // The inode is about to lose this name and its number may be used again, so the record
        // must go first.
        made_.erase(earlier);
    }
    if (exists) {
        if (!options_.force && replaced_.empty()) {
            problem(set_path, "kept: " + path.relative + " exists (--force replaces it)");
            return;
        }
        // The name is removed, not followed: a link goes, what it points to stays.
        if (unlinkat(dir, leaf, 0) != 0) {
            problem(set_path, "not written: " + path.relative +
                                  " cannot be replaced: " + std::strerror(errno));
            return;
        }
        fd = openat(dir, leaf, flags, 0666);
    }
    if (fd < 0) {
        problem(set_path, "not written: " + path.relative + ": " + std::strerror(errno));
        return;
    }
    file_ = dos::unique_fd(fd);
    if (fstat(fd, &st) == 0) made_[{st.st_dev, st.st_ino}] = set_path;
    file_set_path_ = set_path;
    file_relative_ = path.relative;
    file_entry_ = item.entry;
    write_failed_ = false;
    skipped_ = false;
}

void host_writer::write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) {
    if (!made_here(file) || ticket_of(file) != ticket_ || !file_.valid() || write_failed_) return;
    // With the first byte zero, comparing the piece with itself shifted by one proves the rest
    // zero: 0 0 0 7 compares 0 0 0 with 0 0 7 and differs. The length test keeps length - 1 from
    // wrapping.
    if (options_.holes && length > 0 && data[0] == 0 &&
        std::memcmp(data, data + 1, length - 1) == 0) {
        if (::lseek(file_.get(), length, SEEK_CUR) < 0) {
            write_failed_ = true;
            problem(file_set_path_, std::string("not written in full: ") + std::strerror(errno));
        }
        skipped_ = true;
        return;
    }
    skipped_ = false;
    // write may take less than asked: if 300 of 512 bytes are taken, the next turn writes the
    // other 212. A result of 0 counts as failure, or the loop might not end.
    while (length > 0) {
        const ssize_t n = ::write(file_.get(), data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_failed_ = true;
            problem(file_set_path_, std::string("not written in full: ") +
                                        (n < 0 ? std::strerror(errno) : "no progress"));
            return;
        }
        data += n;
        length -= static_cast<uint32_t>(n);
    }
}

// The answer says whether the writer makes holes, not whether it moved: a refused or failed file
// still gives true.
bool host_writer::skip_data(uint64_t bytes) {
    if (!options_.holes) return false;
    if (!file_.valid() || write_failed_ || bytes == 0) return true;
    if (::lseek(file_.get(), static_cast<off_t>(bytes), SEEK_CUR) < 0) {
        write_failed_ = true;
        problem(file_set_path_, std::string("not written in full: ") + std::strerror(errno));
    }
    skipped_ = true;
    return true;
}

void host_writer::close_target_file(fatvol::open_file& file) {
    // A stale handle must not close the file opened after it.
    if (made_here(file) && ticket_of(file) == ticket_) close_open_file();
    let_go(file);
}

void host_writer::dropped(uint64_t ticket) noexcept {
    if (ticket == ticket_) close_open_file();
}

// A destination that keeps no user extended attributes (or refuses them to
// this user) is named once: the files themselves are whole. A file without
// attributes gets an empty value, so that create does not take it for one
// with none recorded (which it archives).
void host_writer::keep_dos_attributes(int fd, uint8_t attributes, const std::string& set_path) {
    if (xattrs_refused_) return;
    const std::string letters = fileattr::dos_attribute_letters(attributes);
    if (fsetxattr(fd, fileattr::dos_attributes_xattr, letters.data(), letters.size(), 0) == 0)
        return;
    // These errors are taken as true of the whole destination: one line, not counted as a problem,
    // and no further tries. Other errors are counted for the entry.
    if (errno == ENOTSUP || errno == EPERM || errno == EACCES) {
        xattrs_refused_ = true;
        std::fprintf(err_,
                     "dvstool extract: the destination keeps no extended attribute %s (%s): the "
                     "hidden, system and archive attributes are not written\n",
                     fileattr::dos_attributes_xattr, std::strerror(errno));
        return;
    }
    problem(set_path, std::string("DOS attributes not written: ") + std::strerror(errno));
}

// Modification and access times as stored; the DOS attributes in their
// extended attribute (before read-only takes the write permission away);
// read-only becomes a mode without write permission.
void host_writer::close_open_file() {
    if (!file_.valid()) return;
    // Zeros skipped at the end: the size comes from the position.
    if (skipped_ && !write_failed_) {
        // Seeking past the end does not lengthen a file: with 1000 bytes written and 500 skipped,
        // the position is 1500 but the size 1000 until ftruncate sets it.
        const off_t end = ::lseek(file_.get(), 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(file_.get(), end) != 0) {
            write_failed_ = true;
            problem(file_set_path_, std::string("not written in full: ") + std::strerror(errno));
        }
    }
    skipped_ = false;
    // Set after the last write and ftruncate, which would both change the modification time again.
    const timespec ts[2] = {{file_entry_.access_time, 0}, {file_entry_.write_time, 0}};
    if (futimens(file_.get(), ts) != 0)
        problem(file_set_path_, std::string("times not set: ") + std::strerror(errno));
    keep_dos_attributes(file_.get(), file_entry_.attributes, file_set_path_);
    struct stat st {};
    if ((file_entry_.attributes & 0x01) != 0 &&
        (fstat(file_.get(), &st) != 0 || fchmod(file_.get(), st.st_mode & 07555) != 0))
        problem(file_set_path_, std::string("not made read-only: ") + std::strerror(errno));
    file_.reset();
    ++files_;
    // Called once the descriptor is given up. Only a failed write holds it back, not failed times
    // or attributes.
    if (written && !write_failed_) written(file_relative_);
}

void host_writer::finish() {
    close_open_file();
    for (const auto& [relative, t] : directory_times_) {
        if (refused_dirs_.count(relative) != 0) continue;
        std::vector<std::string> names;
        for (size_t start = 0;;) {
            const size_t end = relative.find('/', start);
            names.push_back(relative.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // make is off, because creating a directory now would change the time of a parent already
        // done; the map's order puts a parent before what lies below it.
        const int fd = directory(names, names.size(), false, t.set_path);
        if (fd < 0) continue;
        keep_dos_attributes(fd, static_cast<uint8_t>(t.attributes & ~fileattr::attr_directory),
                            t.set_path);
        const timespec ts[2] = {{t.access, 0}, {t.write, 0}};
        futimens(fd, ts);
    }
    open_names_.clear();
    open_dirs_.clear();
}

// mkdir makes just the last name, so the parent must exist. EEXIST is accepted whatever is there,
// and the open then refuses all but a directory. Without O_NOFOLLOW, dest itself may be a symbolic
// link to one.
dos::unique_fd open_destination(const std::string& dest, std::FILE* err) {
    if (::mkdir(dest.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(err, "dvstool extract: %s cannot be made: %s\n", shown(dest).c_str(),
                     std::strerror(errno));
        return {};
    }
    dos::unique_fd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        std::fprintf(err, "dvstool extract: %s cannot be opened: %s\n", shown(dest).c_str(),
                     std::strerror(errno));
    return fd;
}

}  // namespace dvstool
