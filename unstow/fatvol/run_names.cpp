/*
 * Decides whether a directory entry found under a wanted name may be reused, by remembering which
 * set name each entry was given. Creating an entry first asks for the lookup name, then judges
 * what was found, and afterwards records the entry as taken over or made. Names that received a
 * tailed short name are recorded apart, so later lookups find the right entry.
 */
#include "run_names.h"

#include "short_names.h"

namespace fatvol {

namespace {

// Folds single bytes through a table; the cast keeps bytes above 0x7F from becoming negative
// indexes.
bool same_but_for_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto& folded = folded_bytes();
    for (size_t i = 0; i < a.size(); ++i)
        if (folded[static_cast<uint8_t>(a[i])] != folded[static_cast<uint8_t>(b[i])]) return false;
    return true;
}

}  // namespace

std::string run_names::lookup_name(uint16_t first_cluster, std::string_view raw_name,
                                   const std::string& long_name) const {
    if (!tailed_.empty()) {
        const auto it = tailed_.find({first_cluster, std::string(raw_name)});
        if (it != tailed_.end()) return it->second;
    }
    return long_name;
}

run_names::found_as run_names::judge(const entry_position& found, std::string_view raw_name,
                                     bool directory, name_result& result) const {
    const auto earlier = made_.find(key(found));
    if (earlier == made_.end()) return found_as::take_over;
    const made_entry& m = earlier->second;
    result.earlier_name = m.raw_name;
    const bool same = m.raw_name == raw_name;
    // Names are compared before kinds, so a differently named directory met by a file gets a tail,
    // not a clash.
    if (!same && !same_but_for_case(m.raw_name, raw_name)) return found_as::tail;
    if (m.directory != directory) {
        result.outcome = name_outcome::kind_clash;
        return found_as::clash;
    }
    // Meeting the same directory again is no replacement; the same file twice is.
    if (same && directory)
        result.earlier_name.clear();
    else
        result.outcome = name_outcome::replaced_earlier;
    return found_as::take_over;
}

void run_names::taken_over(const entry_position& at, std::string_view raw_name, bool directory) {
    made_entry& m = made_[key(at)];
    // The first name stays: after "Readme", a takeover by "README" still reports "Readme" as
    // earlier.
    if (m.raw_name.empty()) m.raw_name = raw_name;
    m.directory = directory;
}

void run_names::made(const entry_position& at, std::string_view raw_name, bool directory) {
    // Replaces any record at this position, clearing its catalog path.
    made_.insert_or_assign(key(at), made_entry{std::string(raw_name), directory, {}});
}

void run_names::tailed(uint16_t first_cluster, std::string_view raw_name,
                       const std::string& short_name) {
    tailed_.emplace(std::pair{first_cluster, std::string(raw_name)}, short_name);
}

std::string run_names::file_put(const entry_position& at, std::string_view catalog_path) {
    made_entry& m = made_[key(at)];
    return std::exchange(m.catalog_path, std::string(catalog_path));
}

}  // namespace fatvol
