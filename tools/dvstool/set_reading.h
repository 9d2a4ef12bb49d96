// The reading side as dvstool drives it: the extents of one set, in order,
// through the catalog walk into one target, with damaged files and lost
// directories collected by the error log and named on standard error in its
// words. The walk and the error log are made here and nowhere else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "catalog_walk.h"
#include "error_log.h"
#include "extents.h"
#include "set_file.h"

namespace dvstool {

inline constexpr int exit_sound = 0;
inline constexpr int exit_damaged = 1;   // done, with damaged files or lost directories
inline constexpr int exit_not_done = 2;  // not a set, bad usage, nothing done
inline constexpr int exit_fatal = 255;   // a fatal stop

class set_reading {
  public:
    // extents: checked and in order (order_extents). err: where records and
    // stops are named.
    set_reading(const extent_list& extents, std::FILE* err);
    ~set_reading();
    set_reading(const set_reading&) = delete;
    set_reading& operator=(const set_reading&) = delete;

    // Every extent in order through the catalog walk into writer, one after
    // the other, each opened once; a spanned file left open at the end is
    // closed and logged. False after a fatal stop (see stop_text()).
    bool walk_extents(backupset::target_writer& writer);

    // Reopens extent index as file; false (with a stop) when it can no longer
    // be opened or its header has changed since it was checked.
    bool open_extent(size_t index, backupset::set_file& file);

    // Records a damaged file or a lost directory outside the walk.
    void record_error(const std::string& path, int16_t kind);
    // Names on err every record not named yet.
    void print_records();
    // A fatal stop outside the walk.
    void stop(const std::string& text);

    const extent_list& extents() const { return extents_; }
    int damaged_files() const { return damaged_files_; }
    int lost_directories() const { return lost_directories_; }
    bool stopped() const { return !stop_text_.empty(); }
    const std::string& stop_text() const { return stop_text_; }
    // 255 after a stop, 1 with records (or other_problems), else 0. Names
    // the records still held first.
    int exit_status(int other_problems = 0);

  private:
    class log_drive;

    const extent_list& extents_;
    std::FILE* err_;
    std::unique_ptr<log_drive> log_drive_;
    std::unique_ptr<backupset::error_log> log_;
    size_t printed_ = 0;  // records of the log already named
    int damaged_files_ = 0;
    int lost_directories_ = 0;
    std::string stop_text_;
};

}  // namespace dvstool
