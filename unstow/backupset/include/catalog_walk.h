// The catalog walk of one extent: reads the catalog tree depth first, creates
// every directory on the target, restores every file by decoding its blocks
// into a 32768-byte output buffer and handing them to the file writer in
// pieces of up to 32768 bytes, joins the parts of a spanned file across
// extents, reports each path as a progress line and logs what is damaged.
//
// One catalog_walk object holds the walk state for the whole run: the
// buffers, the saved name, the file total, the pending bytes and the handle
// of the file open in the writer keep their values from one extent to the
// next, which is how a spanned file is joined.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog_entry.h"
#include "error_log.h"
#include "fatvol.h"
#include "restore_ui.h"
#include "set_file.h"
#include "set_format.h"

namespace backupset {

inline constexpr char out_of_sequence_text[] = "Out of sequence";
inline constexpr char wrong_spanned_text[] = "Wrong spanned file";

// Width of a progress line before its new-line character.
inline constexpr size_t progress_width = 77;
// Catalogs nested deeper than a 511-character path can name are damage (and a
// catalog that contains itself would otherwise never end).
inline constexpr int max_catalog_depth = 256;

// In a well-formed extent every catalog entry has a 40-byte record of the file
// to itself behind the header and the status, so the walk of one extent reads
// at most this many entries (0 for a file of 292 bytes or fewer). Catalogs
// that several directory entries share, or that hold themselves, would make
// the walk read far more: the number of paths through them can double with
// every level. Past the bound the catalog being read is unreadable.
int64_t max_catalog_entries(int64_t extent_bytes);

// The progress line of a file: its full path padded with blanks to 77
// characters, or three full stops and its last 74 characters; then a new line.
std::string file_progress_line(const std::string& full_path);
// The progress line of a directory: its name, cut to its first 77 characters;
// then a new line.
std::string directory_progress_line(const std::string& name);

// Where the entries of the catalog at start end: behind the last entry that
// can be read whole, of at most max_entries, stopping before an entry without
// a name. The file's position is kept.
int64_t catalog_entries_end(set_file& file, int64_t start, int64_t max_entries);

// The catalogs being read, from the root catalog down to the one whose entries
// are being read. A sub-catalog cannot lie below the root catalog (in the
// header or the extent status), nor inside the entries of a catalog being
// read: such an offset is that of an unreadable catalog.
class catalog_stack {
  public:
    void enter(int64_t start) { spans_.push_back({start, -1}); }
    void leave() { spans_.pop_back(); }
    void clear() { spans_.clear(); }
    bool plausible_offset(set_file& file, int64_t offset);

  private:
    struct span {
        int64_t start;
        int64_t end;  // -1 until it is needed
    };
    std::vector<span> spans_;
};

// The full paths met in a run and whether each was a directory: a directory
// and a file of one path are one entry too many, and the second is damaged.
// Paths are kept as 63-bit hashes, the kind in the lowest bit, in a table
// that is at most half full (16 bytes a path at most).
class entry_kinds {
  public:
    // Notes the path (the catalog's path, a backslash and a name, or with
    // catalog_path empty the name alone); false when it was met before as the
    // other kind.
    bool note(std::string_view catalog_path, std::string_view name, bool directory);

  private:
    void grow();

    std::vector<uint64_t> slots_;  // 0: free
    size_t used_ = 0;
};

// Whether a part continues the spanned file whose first part was first and
// whose previous part lay in the extent numbered previous_extent: the same
// size, times and attributes, and the next extent.
bool part_agrees(const catalog_entry& first, const catalog_entry& part, int16_t previous_extent);

// The record of an entry that the writer made under a short name with a tail,
// because its name is that of an earlier entry once FAT maps both: both named.
std::string tailed_record(const std::string& catalog_path, const std::string& name,
                          const fatvol::name_result& result);

// One data block the walk read for a file: where it starts in the extent
// file, the bytes it takes there and what it decoded to.
struct block_read {
    int64_t offset = 0;        // of its length field
    int64_t stored_bytes = 0;  // length field and payload; 0 when it could not be read
    int decoded_bytes = 0;
    bool decoded = false;  // false: it could not be read or decoded
};

class catalog_walk {
  public:
    // file: the open extent, shared with the restore session, which reopens
    // it for every extent. ui: where the progress lines go. stop: looked at
    // between the walk's steps. A condition that makes the restore
    // impossible throws fatal::stop.
    catalog_walk(set_file& file, fatvol::file_writer& writer, error_log& log, restore_ui& ui,
                 stop_source& stop);
    catalog_walk(const catalog_walk&) = delete;
    catalog_walk& operator=(const catalog_walk&) = delete;

    // Reads the catalog at the set file's position and everything below it;
    // path is the catalog's path (X: for the root), current_extent the number
    // of the extent open (the part a spanned file's entry names must be in it).
    // 0: the whole tree was read; 1: a catalog was unreadable and the walk was
    // abandoned. Called once per extent: the bound on the entries read is
    // taken from the set file's size here.
    int walk_catalog(const std::string& path, int16_t current_extent);

    // The end of the restore: a spanned file whose continuation never came is
    // closed with what was written and logged as not properly restored.
    void finish();

    // Only the files whose full path keep accepts are restored; the others,
    // and the later parts of a spanned one, are passed over without reading a
    // block and without a progress line. Unset: every file.
    void set_file_filter(std::function<bool(const std::string& full_path)> keep) {
        keep_ = std::move(keep);
    }
    // Told of every data block read for a file, before its bytes go to the
    // writer (a preservation record cites where each byte came from).
    void set_block_observer(std::function<void(const block_read&)> observer) {
        block_observer_ = std::move(observer);
    }
    // The full path of the file open in the writer, "" when none is: what a
    // stop leaves not properly restored.
    const std::string& open_file() const { return open_path_; }
    // A file whose name holds "/" or NUL and is otherwise one name is
    // damaged, and recorded; with this set it goes to the writer instead, not
    // recorded: a host writer keeps it under an escaped name and tells so.
    void pass_escapable_names(bool pass) { pass_escapable_ = pass; }

    // Observers for tests.
    uint32_t pending() const { return pending_; }
    bool spanned_in_progress() const { return spanned_in_progress_; }
    // The full path of the spanned file open for its next part, or "".
    const std::string& open_spanned_path() const { return open_path_; }

  private:
    int walk(const std::string& path, int depth, int16_t current_extent);
    // Restores one file entry: the whole file or one part of a spanned file.
    // item's name is the bare name on entry and again on return.
    void extract_file(const std::string& path, catalog_item& item, int16_t current_extent);
    // Records an entry whose path fails the check; a part of the open spanned
    // file that has become a directory ends that file.
    void damaged_entry(const catalog_item& item, const entry_check& check);
    // Reads the next data block and decodes it to the output buffer at place
    // (0 or 16384 plus pending bytes); stores the decoded length. False when
    // the block cannot be read or is malformed.
    bool read_block(size_t place, int& length);
    // A fatal stop when the stop source asks for one.
    void poll_stop();
    // Runs the fatal stop, naming the read error, when a read of the set file
    // failed with one.
    void stop_on_read_error();
    // Closes the open file; it is no longer in progress.
    void close_file();
    // Logs and closes a spanned file left open.
    void abandon_open_file();
    // Skips the later parts of the open spanned file (or of the one at
    // full_path) while these many of its bytes are still to come.
    void skip_later_parts(const std::string& full_path, int64_t bytes_to_come);

    set_file& file_;
    fatvol::file_writer& writer_;
    error_log& log_;
    restore_ui& ui_;
    stop_source& stop_;
    std::function<bool(const std::string&)> keep_;
    std::function<void(const block_read&)> block_observer_;

    // Writes the pairs held in the output buffer, if any.
    void write_held();

    // Decoded pairs are held here until write_run_bytes of them can go to the
    // writer in one call; the pair being decoded lies behind them.
    std::unique_ptr<uint8_t[]> output_;
    std::array<uint8_t, block_data_bytes> input_{};
    uint32_t held_ = 0;       // bytes of whole pairs at the buffer's start not yet written
    std::string saved_name_;  // bare name of the file being restored
    std::string open_path_;   // full path of the file open in the writer
    int64_t file_total_ = 0;  // decoded bytes of the current file, over all its parts
    uint32_t pending_ = 0;    // decoded bytes of the pair being decoded
    bool spanned_in_progress_ = false;  // a spanned file is open, waiting for its next part
    catalog_entry first_part_{};        // the open spanned file's first part
    int16_t last_part_extent_ = 0;      // and the extent of its last part joined
    // The later parts of the spanned file at skip_path_ are skipped while
    // these bytes of it are still to come (its earlier part failed).
    int64_t skip_remaining_ = 0;
    std::string skip_path_;
    int64_t entries_left_ = 0;  // catalog entries this extent's walk may still read
    catalog_stack catalogs_;
    entry_kinds kinds_;
    bool pass_escapable_ = false;
    // The file open in the writer; the walk alone holds it, from the open
    // to the close (a stop that unwinds the walk releases it as it stands).
    fatvol::open_file target_;
};

}  // namespace backupset
