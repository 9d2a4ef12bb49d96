/*
 * Finds the extent files in folders that are named in place of the extents. One search opens each
 * .DVS file and groups the files into sets by their headers; the other goes by file names alone
 * and opens nothing, so a damaged header does not matter to it. Both look into the folder itself
 * and one level below, no deeper. Both refuse a folder that holds several sets and list what they
 * found there.
 */
#include "set_folder.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "set_file.h"
#include "set_format.h"
#include "set_text.h"

namespace dvstool {

namespace {

namespace fs = std::filesystem;

// Changes a to z only; other bytes stay as they are and the locale plays no part.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The name must be longer than the ending, so a file called just ".dvs" does not count, while
// a.dvs does.
bool is_extent_name(const std::string& name) {
    const std::string u = upper_ascii(name);
    return u.size() > 4 && u.compare(u.size() - 4, 4, ".DVS") == 0;
}

// The regular files of dir whose names end in .DVS.
void add_candidates(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Has its own error code, so that a file whose type cannot be told is passed over without
        // ending the loop. An error in ec does end it, and what was found up to then stays in out.
        std::error_code type_ec;
        if (is_extent_name(it->path().filename().string()) && it->is_regular_file(type_ec))
            out.push_back(it->path());
    }
}

// status holds the extent status or, when valid is false, the reason the opening failed; header is
// filled in only when valid is true.
struct candidate {
    fs::path path;
    bool valid = false;
    backupset::set_header header{};
    int32_t status = 0;
};

candidate examine(const fs::path& path) {
    candidate c;
    c.path = path;
    std::array<uint8_t, backupset::set_header_bytes> bytes{};
    backupset::set_file file;
    c.status = backupset::open_set(path.c_str(), bytes.data(), file);
    c.valid = !backupset::is_open_failure(c.status);
    if (c.valid) c.header = backupset::decode_set_header(bytes.data());
    return c;
}

// The sets among the extent files: those of one drive and one numbering
// whose extent numbers differ are taken for one set (a set of one extent
// stands alone); where two claim the same number, their file names part them.
std::vector<std::vector<const candidate*>> sets_of(const std::vector<candidate>& all) {
    // The result points into all, so that vector must neither change nor go away while the sets
    // are in use.
    std::vector<std::vector<const candidate*>> sets;
    std::map<std::tuple<char, bool>, std::vector<const candidate*>> families;
    for (const candidate& c : all) {
        if (!c.valid) continue;
        if (c.status == backupset::status_single_extent)
            sets.push_back({&c});
        else
            families[{c.header.drive_letter, c.header.one_based_extents != 0}].push_back(&c);
    }
    for (auto& [key, members] : families) {
        std::set<int32_t> numbers;
        for (const candidate* c : members) numbers.insert(c->header.extent_number);
        // As many different numbers as members means that none is claimed twice. Numbers 1, 2, 3
        // make one set; 1, 2, 1, 2 are two numbers for four members, so the file names have to
        // part them.
        if (numbers.size() == members.size()) {
            sets.push_back(members);
            continue;
        }
        std::map<std::string, std::vector<const candidate*>> by_name;
        for (const candidate* c : members)
            by_name[upper_ascii(c->path.filename().string())].push_back(c);
        for (auto& [name, named] : by_name) sets.push_back(named);
    }
    return sets;
}

}  // namespace

// Arguments that are not folders pass through unchanged, whether they exist or not. A folder with
// a problem does not stop the loop, so one call can report several; the result is false if there
// was any.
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
        std::vector<fs::path> found;
        add_candidates(a, found);
        // Besides the folder itself, only folders whose names begin with CART, in upper or lower
        // case, are searched.
        for (fs::directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (upper_ascii(it->path().filename().string()).rfind("CART", 0) == 0 &&
                it->is_directory(type_ec))
                add_candidates(it->path(), found);
        }
        // A directory is listed in no particular order; sorting makes the paths and the messages
        // the same on each run.
        std::sort(found.begin(), found.end());
        std::vector<candidate> all;
        for (const fs::path& p : found) all.push_back(examine(p));
        const std::vector<std::vector<const candidate*>> sets = sets_of(all);

        if (sets.size() == 1 || (sets.empty() && !all.empty())) {
            // Files that are no extent go along, to be named as such.
            for (const candidate& c : all) paths.push_back(c.path.string());
            continue;
        }
        if (all.empty()) {
            problems.push_back(shown(a) +
                               ": holds no backup set (no *.DVS file in it or in its cart* "
                               "folders)");
            continue;
        }
        std::string text = shown(a) + ": holds " + std::to_string(sets.size()) + " sets:";
        for (size_t i = 0; i < sets.size(); ++i) {
            text += i == 0 ? " " : "; ";
            for (size_t k = 0; k < sets[i].size(); ++k)
                text += (k == 0 ? "" : ", ") +
                        shown(fs::path(sets[i][k]->path).lexically_relative(a).string());
        }
        problems.push_back(text + "; name the extents of one of them");
    }
    return problems.empty();
}

// The upper-case file name alone tells the sets apart: 1/A.DVS and 2/a.dvs are taken as two
// extents of one set, and a B.DVS beside them makes it two sets, which is refused. Extents of one
// set under different names therefore have to be named one by one.
bool extent_files_below(const std::string& dir, std::vector<std::string>& paths,
                        std::string& problem) {
    std::vector<fs::path> found;
    add_candidates(dir, found);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder needs the second test to be kept out.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
            add_candidates(it->path(), found);
    }
    std::map<std::string, std::vector<std::string>> by_name;  // upper-case name -> paths
    for (const fs::path& p : found)
        by_name[upper_ascii(p.filename().string())].push_back(p.string());
    paths.clear();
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
    // Sorted as text, so cart10 comes before cart2; the order of the extents has to come from
    // their headers.
    std::sort(paths.begin(), paths.end());
    return true;
}

}  // namespace dvstool
