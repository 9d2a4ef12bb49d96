// The reading side as dvstool drives it: the extents of one set, in order,
// through the catalog walk into one target, with damaged files and lost
// directories collected by the error log and named on standard error in its
// words. The walk and the error log are made here and nowhere else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "error_log.h"
#include "extents.h"
#include "fatvol.h"
#include "log_records.h"
#include "set_file.h"

namespace dvstool {

inline constexpr int exit_sound = 0;
inline constexpr int exit_damaged = 1;   // done, with damaged files or lost directories
inline constexpr int exit_not_done = 2;  // not a set, bad usage, nothing done
inline constexpr int exit_fatal = 255;   // a fatal stop

class set_reading {
  public:
    // extents: checked and in order (order_extents). err: where records and
    // stops are named. log_file: the host file the error log writes when
    // records are held (restore); empty: the records are only named on err.
    set_reading(const extent_list& extents, std::FILE* err, std::string log_file = {});
    ~set_reading();
    set_reading(const set_reading&) = delete;
    set_reading& operator=(const set_reading&) = delete;

    // Called with every progress line the walk finishes.
    void set_line_hook(std::function<void(const std::string& line)> hook);
    // Called when a file took the place of one restored earlier in the run
    // (full paths, code page 437); the earlier one is also recorded.
    void set_replaced_hook(
        std::function<void(const std::string& later, const std::string& earlier)> hook);
    // Only files whose full path keep accepts are read (catalog_walk::set_file_filter).
    void set_file_filter(std::function<bool(const std::string& full_path)> keep);
    // Told of every data block the walk reads (catalog_walk::set_block_observer),
    // with the cartridge that holds it, numbered from 1.
    void set_block_hook(
        std::function<void(int64_t cartridge, const backupset::block_read& block)> hook);
    // Runs step; false when a fatal stop (fatal::stop) ended it. The one
    // place where the commands that read a set without restoring it catch
    // the stop.
    bool guarded(const std::function<void()>& step);

    // Files whose names hold "/" or NUL go to the writer instead of the error
    // log (catalog_walk::pass_escapable_names): extract keeps them.
    void pass_escapable_names(bool pass) { pass_escapable_ = pass; }

    // Every extent in order through the catalog walk into writer, one after
    // the other, each opened once; a spanned file left open at the end is
    // closed and logged. False after a fatal stop (see stop_text()).
    bool walk_extents(fatvol::file_writer& writer);

    // Reopens extent index as file; false (with a stop) when it can no longer
    // be opened or its header has changed since it was checked.
    bool open_extent(size_t index, backupset::set_file& file);

    // Records a damaged file or a lost directory outside the walk.
    void record_error(const std::string& path, int16_t kind);
    // For a reading of the files outside the walk (extract --only through the
    // set index): what the walk tells of a file that took the place of one
    // restored earlier in the run (recorded, and the replaced hook called),
    // and of each data block it reads (the block hook).
    void file_replaced(const std::string& later, const std::string& earlier);
    void block_read(int64_t cartridge, const backupset::block_read& block) {
        if (block_hook_) block_hook_(cartridge, block);
    }
    // Names on err every record not named yet.
    void print_records();
    // Every record named so far, and the notes of the command, as JSON
    // objects ({"kind": ..., "path": ...}) in order.
    const std::vector<std::string>& json_records() const { return records_.json_records(); }
    using named_record = log_records::named_record;
    const std::vector<named_record>& named_records() const { return records_.named_records(); }
    void add_json_record(std::string object) { records_.add_json_record(std::move(object)); }
    // A fatal stop outside the walk.
    void stop(const std::string& text);
    // Writes the records still held to the log file (the end of a restore);
    // false after a stop.
    bool dump_error_log();
    // What each writing of the log did ("error log written to FILE", ...).
    const std::vector<std::string>& writing_reports() const;

    // The bytes of all the extents, and how many of them the walk has passed:
    // the extents done and the position in the one open.
    int64_t set_bytes() const { return set_bytes_; }
    int64_t set_bytes_read() const;

    const extent_list& extents() const { return extents_; }
    int damaged_files() const { return records_.damaged_files(); }
    int lost_directories() const { return records_.lost_directories(); }
    bool stopped() const { return !stop_text_.empty(); }
    const std::string& stop_text() const { return stop_text_; }
    // 255 after a stop, 1 with records (or other_problems), else 0. Names
    // the records still held first.
    int exit_status(int other_problems = 0);

  private:
    class reading_ui;

    // Keeps the first stop's text; the file the walk left open is logged.
    void begin_stop(const std::string& text);

    const extent_list& extents_;
    std::FILE* err_;
    file_log_sink sink_;
    log_records records_;
    std::unique_ptr<reading_ui> ui_;
    std::unique_ptr<backupset::error_log> log_;
    backupset::no_stop no_stop_;
    std::function<bool(const std::string&)> keep_;
    std::function<void(int64_t, const backupset::block_read&)> block_hook_;
    int64_t set_bytes_ = 0;
    int64_t bytes_before_ = 0;                        // of the extents walked
    const backupset::set_file* open_file_ = nullptr;  // the extent being walked
    const backupset::catalog_walk* walk_ = nullptr;   // the walk, while it runs
    std::string stop_text_;
    bool pass_escapable_ = false;
};

}  // namespace dvstool
