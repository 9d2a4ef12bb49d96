#include "mount_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "set_text.h"
#include "unique_fd.h"

namespace dvstool {

std::string mount_point_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return shown(path) + " cannot be used as the mount point: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return shown(path) + " is not a directory";
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return shown(path) + " cannot be read: " + std::strerror(errno);
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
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
    const dos::unique_fd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return device + " cannot be opened: " + std::strerror(errno);
    return {};
}

bool set_files_in_folder(const std::string& dir, std::vector<std::string>& paths,
                         std::string& problem) {
    namespace fs = std::filesystem;
    paths.clear();
    std::map<std::string, std::vector<std::string>> by_name;  // upper-case name -> paths
    auto look_in = [&](const fs::path& folder) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::string upper = name;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (upper.size() < 5 || upper.compare(upper.size() - 4, 4, ".DVS") != 0) continue;
            std::error_code type_ec;
            if (fs::is_regular_file(it->path(), type_ec))
                by_name[upper].push_back(it->path().string());
        }
    };
    std::error_code ec;
    look_in(dir);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) look_in(it->path());
    }
    if (by_name.empty()) {
        problem = "no backup set (a file named *.DVS) in " + shown(dir) + " or the folders in it";
        return false;
    }
    if (by_name.size() > 1) {
        problem = shown(dir) + " holds more than one set (";
        for (auto it = by_name.begin(); it != by_name.end(); ++it)
            problem += (it == by_name.begin() ? "" : ", ") + shown(it->first);
        problem += "): name the extents of one";
        return false;
    }
    paths = by_name.begin()->second;
    std::sort(paths.begin(), paths.end());
    return true;
}

}  // namespace dvstool
