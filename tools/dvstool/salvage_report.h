// The account of a salvage reading: one record per file (its path, size,
// status whole / partial / lost / orphan, the byte ranges lost with their
// reasons, the cartridges it came from), the cartridges missing or left out,
// the directories whose catalogs could not be read and the entries passed
// over. Named on standard error as text, or given as one JSON document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "salvage_read.h"
#include "salvage_set.h"
#include "set_tree.h"

namespace dvstool {

struct salvage_record {
    std::string set_path;  // X:\DIR\NAME, code page 437; for an orphan its file below OUT_DIR
    int64_t size = 0;
    setindex::salvage_status status = setindex::salvage_status::whole;
    std::vector<setindex::byte_loss> lost;
    std::vector<int64_t> cartridges;  // numbered from 1
    std::string written_as;           // relative to the destination, where one was written
    int64_t lost_bytes() const;
};

class salvage_report {
  public:
    // What the set and its catalogs told: notes, missing cartridges, lost
    // catalogs and entries passed over.
    salvage_report(const salvage_set& set, const setindex::set_tree& tree);

    // The record of file node (from the tree alone, or from a reading).
    salvage_record& add(const setindex::set_tree& tree, const setindex::salvaged_file& file);
    void add_orphan(salvage_record record);
    void add_note(std::string note) { notes_.push_back(std::move(note)); }

    const std::vector<salvage_record>& records() const { return records_; }
    // Whether anything was lost: a file not whole, an orphan, a cartridge
    // missing or left out, a catalog lost or an entry passed over.
    bool anything_lost() const;
    int exit_status() const { return anything_lost() ? 1 : 0; }

    // "dvstool COMMAND: ..." lines: the set's findings, each record that is
    // not whole (every record when all_records), and a summary line.
    void print(std::FILE* err, const char* command, bool all_records) const;
    // The report as a JSON object.
    std::string json() const;

  private:
    const extent_list& list_;
    std::vector<std::string> notes_;
    std::vector<std::string> missing_;
    std::vector<std::string> lost_catalogs_;  // text lines
    std::vector<std::string> lost_catalog_json_;
    std::vector<std::string> damaged_entries_;
    std::vector<std::string> damaged_entry_json_;
    std::vector<std::string> cartridge_json_;
    bool left_out_ = false;
    std::vector<salvage_record> records_;
};

// "bytes 16384 to 32767 (cartridge 2 is missing)" for each range, joined.
std::string lost_ranges_text(const std::vector<setindex::byte_loss>& lost);

}  // namespace dvstool
