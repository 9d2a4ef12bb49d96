#include "set_folder.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "set_text.h"

namespace dvstool {

namespace {

namespace fs = std::filesystem;

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_extent_name(const std::string& name) {
    const std::string u = upper_ascii(name);
    return u.size() > 4 && u.compare(u.size() - 4, 4, ".DVS") == 0;
}

// The regular files of dir that may be extents, by their upper-case names.
void add_candidates(const fs::path& dir, std::map<std::string, std::vector<std::string>>& sets) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (is_extent_name(name) && it->is_regular_file(type_ec))
            sets[upper_ascii(name)].push_back(it->path().string());
    }
}

}  // namespace

bool expand_set_folders(const std::vector<std::string>& arguments, std::vector<std::string>& paths,
                        std::vector<std::string>& problems) {
    paths.clear();
    problems.clear();
    for (const std::string& a : arguments) {
        std::error_code ec;
        if (!fs::is_directory(a, ec)) {
            paths.push_back(a);
            continue;
        }
        std::map<std::string, std::vector<std::string>> sets;  // by upper-case file name
        add_candidates(a, sets);
        for (fs::directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (upper_ascii(it->path().filename().string()).rfind("CART", 0) == 0 &&
                it->is_directory(type_ec))
                add_candidates(it->path(), sets);
        }
        if (sets.size() == 1) {
            std::vector<std::string>& found = sets.begin()->second;
            std::sort(found.begin(), found.end());
            paths.insert(paths.end(), found.begin(), found.end());
            continue;
        }
        if (sets.empty()) {
            problems.push_back(shown(a) +
                               ": holds no backup set (no *.DVS file in it or in its cart* "
                               "folders)");
            continue;
        }
        std::string text = shown(a) + ": holds " + std::to_string(sets.size()) + " sets:";
        bool first = true;
        for (const auto& [name, files] : sets) {
            text += std::string(first ? " " : "; ") + shown(name) + " (" +
                    std::to_string(files.size()) + " file" + (files.size() == 1 ? "" : "s") + ")";
            first = false;
        }
        problems.push_back(text + "; name the extents of one of them");
    }
    return problems.empty();
}

}  // namespace dvstool
