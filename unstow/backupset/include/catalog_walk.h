// The catalog walk of one extent: reads the catalog tree depth first, creates
// every directory on the target, restores every file by decoding its blocks
// into a 32768-byte output buffer and handing them to the file writer in
// pieces of up to 32768 bytes, joins the parts of a spanned file across
// extents, reports each path as a progress line and logs what is damaged.
//
// One catalog_walk object holds the walk state for the whole run: the
// buffers, the saved name, the file total, the pending bytes and the one
// writer record keep their values from one extent to the next, which is how a
// spanned file is joined.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "catalog_entry.h"
#include "error_log.h"
#include "fatal.h"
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
    // file: the open extent, shared with the restore control, which reopens it
    // for every extent. ui: where the progress lines go. fatal: the fatal stop.
    catalog_walk(set_file& file, fatvol::file_writer& writer, error_log& log, restore_ui& ui,
                 fatal::handler fatal);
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

    // Observers for tests.
    uint32_t pending() const { return pending_; }
    bool spanned_in_progress() const { return spanned_in_progress_; }
    const fatvol::writer_record& record() const { return record_; }
    // The full path of the spanned file open for its next part, or "".
    const std::string& open_spanned_path() const { return open_path_; }

  private:
    int walk(const std::string& path, int depth, int16_t current_extent);
    // Restores one file entry: the whole file or one part of a spanned file.
    // item's name is the bare name on entry and again on return.
    void extract_file(const std::string& path, catalog_item& item, int16_t current_extent);
    // Reads the next data block and decodes it to the output buffer at place
    // (0 or 16384 plus pending bytes); stores the decoded length. False when
    // the block cannot be read or is malformed.
    bool read_block(size_t place, int& length);
    // Runs the fatal stop when the ui asks for a stop.
    void poll_stop();
    // Runs the fatal stop, naming the read error, when a read of the set file
    // failed with one.
    void stop_on_read_error();
    // Closes the open file; it is no longer in progress.
    void close_file();
    // Logs and closes a spanned file left open.
    void abandon_open_file();

    set_file& file_;
    fatvol::file_writer& writer_;
    error_log& log_;
    restore_ui& ui_;
    fatal::handler fatal_;
    std::function<bool(const std::string&)> keep_;
    std::function<void(const block_read&)> block_observer_;

    std::array<uint8_t, output_buffer_bytes> output_{};
    std::array<uint8_t, block_data_bytes> input_{};
    std::string saved_name_;            // bare name of the file being restored
    std::string open_path_;             // full path of the file open in the writer
    int64_t file_total_ = 0;            // decoded bytes of the current file, over all its parts
    uint32_t pending_ = 0;              // decoded bytes at the buffer's start not yet written
    bool spanned_in_progress_ = false;  // a spanned file is open, waiting for its next part
    // The later parts of a failed spanned file are skipped while these bytes
    // of it are still to come.
    int64_t skip_remaining_ = 0;
    int64_t entries_left_ = 0;  // catalog entries this extent's walk may still read
    fatvol::writer_record record_{};
};

}  // namespace backupset
