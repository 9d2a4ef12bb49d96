// The checks before writing, on the reading side: what a restore of some
// extents will hand the volume writer, read from their catalogs alone (no
// data block is read), and the text that stops a restore the target cannot
// hold before anything of it is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog_entry.h"
#include "fatvol.h"
#include "set_file.h"

namespace backupset {

class set_plan {
  public:
    // open_spanned_path: the full path of a spanned file that the walk holds
    // open from the extent before, whose next part comes first in this plan;
    // "" when none.
    explicit set_plan(std::string open_spanned_path = {});

    // Adds the entries of the catalog tree at file's position (which is
    // kept), read as the walk reads it and in its order. A catalog that
    // cannot be read ends the extent's plan where it ends the walk.
    void add_extent(set_file& file, const std::string& root_path);

    const std::vector<fatvol::planned_entry>& entries() const { return entries_; }

  private:
    // 1 when a catalog could not be read and the extent's walk ends.
    int walk(set_file& file, const std::string& path, int depth);
    void add_file(const std::string& catalog_path, const catalog_item& item);

    std::vector<fatvol::planned_entry> entries_;
    std::string open_path_;  // the spanned file whose parts are still to come
    int64_t open_left_ = 0;  // its bytes still to come
    int64_t entries_left_ = 0;
};

// "" when the volume holds what the plan needs. Otherwise the text that stops
// the restore, with both figures, the clusters and the root entries:
// "SUBJECT needs 1,204 MiB in 38,512 clusters of 32 KiB; drive C: has 911 MiB
// free (29,152 clusters).\nIts top directory needs ... .\nCLOSING".
std::string room_problem(const set_plan& plan, fatvol::writer& writer, char target_drive,
                         const std::string& subject, const std::string& closing);
// The same for entries gathered some other way.
std::string room_problem(const std::vector<fatvol::planned_entry>& entries, fatvol::writer& writer,
                         char target_drive, const std::string& subject, const std::string& closing);

// Whole numbers with thousands separators ("38,512").
std::string grouped(uint64_t n);

}  // namespace backupset
