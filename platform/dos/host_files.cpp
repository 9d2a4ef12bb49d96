// Drive kinds, the removable test, DOS path resolution and file search of the
// host DOS services.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host_dos.h"

namespace dos {

namespace fs = std::filesystem;

namespace {

char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// "X:" at the start of a path.
bool has_drive_prefix(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The entry of dir whose name equals name without regard to case: the exact
// name when it exists, else the first such name in byte order, else name itself
// (so that a file about to be created keeps the name it was given).
std::string match_component(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (fs::exists(dir / name, ec)) return name;
    std::vector<std::string> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (same_name(entry, name)) found.push_back(entry);
    }
    if (found.empty()) return name;
    return *std::min_element(found.begin(), found.end());
}

// Resolves the components after "X:" under root; "." stays, ".." goes up but
// never above the drive's root.
std::string resolve_under(const std::string& root, const std::string& rest) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_separator(rest[i])) ++i;
        size_t start = i;
        while (i < rest.size() && !is_separator(rest[i])) ++i;
        if (i == start) break;
        std::string part = rest.substr(start, i - start);
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path host = root;
    for (const auto& part : parts) host /= match_component(host, part);
    return host.string();
}

// DOS attributes of a host file; false when it is neither a regular file nor a directory.
bool host_attributes(const fs::path& path, const std::string& name, uint8_t& attributes,
                     uint32_t& size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    uint8_t attr = 0;
    if (S_ISREG(st.st_mode)) {
        attr = attr_archive;
        size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        attr = attr_directory;
        size = 0;
    } else {
        return false;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attr |= attr_readonly;
    if (!name.empty() && name[0] == '.') attr |= attr_hidden;
    attributes = attr;
    return true;
}

}  // namespace

const drive_mapping* host_services::mapping(char letter) const {
    auto it = table_.find(upper(letter));
    return it == table_.end() ? nullptr : &it->second;
}

host_services::drive_kind host_services::kind(char letter) const {
    const drive_mapping* m = mapping(letter);
    if (!m) return drive_kind::unmapped;
    if (!m->error.empty()) return drive_kind::bad_value;
    struct stat st;
    if (::stat(m->path.c_str(), &st) != 0) return drive_kind::missing;
    if (S_ISDIR(st.st_mode)) return drive_kind::directory;
    return drive_kind::sectors;
}

std::string host_services::drive_root(char letter) const {
    return kind(letter) == drive_kind::directory ? mapping(letter)->path : std::string();
}

int host_services::ioctl_removable(drive_letter drive) {
    if (!drive.valid()) return -1;
    switch (kind(drive.letter())) {
        case drive_kind::directory:
            return 0;
        case drive_kind::sectors:
            return 1;
        default:
            return -1;
    }
}

std::string host_services::describe_drive(drive_letter drive) {
    if (!drive.valid()) return {};
    const char letter = drive.letter();
    const drive_mapping* m = mapping(letter);
    if (!m) return {};
    const std::string name = std::string("Drive ") + letter + ":";
    const std::string var = mapping_name(letter, m);
    if (!m->error.empty()) return name + " cannot be used: " + m->error + ".";
    struct stat st;
    if (::stat(m->path.c_str(), &st) != 0) {
        const int error = errno;
        return name + " is mapped to " + m->path + " (" + var + "), which " +
               (error == ENOENT ? std::string("does not exist")
                                : "cannot be examined: " + std::string(std::strerror(error))) +
               ".";
    }
    if (S_ISDIR(st.st_mode)) return name + " is the directory " + m->path + " (" + var + ").";
    if (S_ISBLK(st.st_mode))
        return name + " is the block device " + m->path + " (" + var + "), a fixed disk.";
    std::string text = name + " is the file " + m->path + " (" + var + "), a fixed disk.";
    // A set file named where its directory belongs: the most likely slip.
    const fs::path file(m->path);
    std::string extension = file.extension().string();
    for (char& c : extension) c = upper(c);
    if (extension == ".DVS")
        text +=
            " It is a backup set file; to offer it in the list, map the drive to the "
            "directory that holds it: " +
            var + "=" + fs::absolute(file).parent_path().string();
    return text;
}

std::string host_services::host_path(const std::string& path) {
    if (!has_drive_prefix(path)) return path;
    std::string root = drive_root(path[0]);
    if (root.empty()) return path;
    return resolve_under(root, path.substr(2));
}

// A search lists the entries of one host directory that match the wildcard, in
// byte order of their names. DOS attribute mask rules: read-only and archive
// never exclude a file; a hidden entry (a name starting with a dot) or a
// directory is listed only when the mask asks for it. Anything that is neither a
// regular file nor a directory is never listed.
bool host_services::find_first(const std::string& pattern, unsigned attr_mask, find_data& out) {
    out = find_data{};
    size_t cut = pattern.find_last_of("\\/");
    std::string dir_part = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
    std::string mask = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
    if (cut == std::string::npos && has_drive_prefix(pattern)) {
        dir_part = pattern.substr(0, 2);
        mask = pattern.substr(2);
    }
    std::string dir;
    if (has_drive_prefix(dir_part)) {
        if (drive_root(dir_part[0]).empty()) return false;
        dir = host_path(dir_part);
    } else {
        dir = dir_part.empty() ? std::string(".") : dir_part;
    }

    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!wildcard_match(mask, name)) continue;
        uint8_t attributes = 0;
        uint32_t size = 0;
        if (!host_attributes(it->path(), name, attributes, size)) continue;
        unsigned excluding = attributes & (attr_hidden | attr_system | attr_directory);
        if ((excluding & ~attr_mask) != 0) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    out.pending = std::move(names);
    out.directory = dir;
    return report_next(out);
}

bool host_services::find_next(find_data& out) {
    return report_next(out);
}

bool host_services::report_next(find_data& out) {
    while (!out.pending.empty()) {
        std::string name = std::move(out.pending.back());
        out.pending.pop_back();
        uint8_t attributes = 0;
        uint32_t size = 0;
        if (!host_attributes(fs::path(out.directory) / name, name, attributes, size)) continue;
        out.name = name;
        out.attributes = attributes;
        out.size = size;
        return true;
    }
    return false;
}

}  // namespace dos
