// The names this run has given entries, so that two names of one directory
// that FAT cannot tell apart never land silently on one entry: every entry
// made or taken over, by position, with the name the set gave it, and the
// short names given to entries whose names collided.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "directory.h"
#include "fatvol.h"

namespace fatvol {

class run_names {
  public:
    // The name by which this run finds raw_name in the directory at
    // first_cluster (0: the root): the short name it gave it with a tail, or
    // long_name, the name as the volume holds it.
    std::string lookup_name(uint16_t first_cluster, std::string_view raw_name,
                            const std::string& long_name) const;
    bool any_tailed() const { return !tailed_.empty(); }

    // What an entry found where raw_name is to go means.
    enum class found_as {
        take_over,  // there before the run, or made by it for this name (or one that
                    // differs only in case): the overwrite rules apply
        clash,      // the same name of the other kind: nothing is made
        tail,       // another name that only FAT's mapping makes the same: a new entry
    };
    // Fills the result's outcome and earlier name.
    found_as judge(const entry_position& found, std::string_view raw_name, bool directory,
                   name_result& result) const;

    // An entry taken over, or made, for raw_name.
    void taken_over(const entry_position& at, std::string_view raw_name, bool directory);
    void made(const entry_position& at, std::string_view raw_name, bool directory);
    // The short name with a tail given to raw_name in the directory at first_cluster.
    void tailed(uint16_t first_cluster, std::string_view raw_name, const std::string& short_name);
    // A file of catalog_path now in the entry at position; the catalog path
    // of the file of this run that was there before, or "".
    std::string file_put(const entry_position& at, std::string_view catalog_path);

  private:
    static uint64_t key(const entry_position& p) {
        return (uint64_t{p.directory_cluster} << 32) | p.entry_offset;
    }
    struct made_entry {
        std::string raw_name;  // the name it was made under
        bool directory = false;
        std::string catalog_path;  // files: the full path of the last file put there
    };
    // By position: directory cluster in the high half, entry offset in the low.
    std::unordered_map<uint64_t, made_entry> made_;
    // By directory (first cluster, 0 for the root) and set name.
    std::map<std::pair<uint16_t, std::string>, std::string> tailed_;
};

}  // namespace fatvol
