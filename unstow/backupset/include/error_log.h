// The error log of a restore: one record per damaged file or lost directory,
// collected in memory while the restore runs and written with an explanation
// to A:\UNSTOW.LOG, at the end of the run and whenever the records collected
// reach their limit. The user agrees to every writing; declining stops the
// restore (fatal::stop). A: is one folder here, not a floppy the
// user changes: every writing after the first adds its records to the file,
// so that it ends with every record of the run, the explanation once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "restore_ui.h"

namespace backupset {

// Record kinds.
inline constexpr int16_t err_file = 8;         // the file is not properly restored
inline constexpr int16_t err_directory = 256;  // the contents of the directory are lost

// Each record counts its text's length plus this; at the limit the records are
// written out before the next one is added.
inline constexpr uint32_t record_overhead_bytes = 11;
inline constexpr uint32_t log_limit_bytes = 32768;

inline constexpr char log_path[] = "A:\\UNSTOW.LOG";

inline constexpr char log_explanation[] =
    "Too type of errors are logged.  Both are the result of either\n"
    "a defect on the cartridge or data corruption.\n\n"
    "1. A file can not be properly restored.  The file will be created\n"
    "on the target but the size will be smaller.\n"
    "2. A directory can not be properly restored.  This means some files\n"
    "or sub-directories in this sub-directory are lost.\n\n";
inline constexpr char file_heading[] = "The following file is not properly restored.\n";
inline constexpr char directory_heading[] = "Contents in the following sub-directory are lost.\n";

inline constexpr char too_many_request[] =
    "This program generates a log when an error occurs.\n\n"
    "There are too many such errors and the log must be written to a\n"
    "a file on floppy drive A: before it can continue.\n"
    "Would you like to provide a floppy so the log can be written out\n"
    "and you can continue restoring files?\n";
inline constexpr char end_request[] =
    "There are files that this program had failed to restore due to\n"
    "media problems on the backup set(s).\n\n"
    "A error log will be written to your floppy drive A:.  Please\n"
    "insert a floppy in A:";
inline constexpr char logged_text[] =
    "Errors are logged in A:\\UNSTOW.LOG.\n\nPlease make a note of it.";
inline constexpr char log_failed_text[] = "Failed to write error log.  Please try another floppy.";
inline constexpr char declined_text[] = "User decline to dump errors";
inline constexpr char no_memory_text[] = "Not enough memory for the error log";

// Where the log's file lies on the host: the one thing the log needs of the
// drives.
class log_sink {
  public:
    virtual ~log_sink() = default;
    // The host path of A:\UNSTOW.LOG; "" when drive A: can hold no file,
    // with why_not set to a sentence saying so.
    virtual std::string log_file(std::string& why_not) = 0;
};

class error_log {
  public:
    // sink: where the file lies; ui asks the questions.
    error_log(log_sink& sink, restore_ui& ui);
    virtual ~error_log() = default;
    error_log(const error_log&) = delete;
    error_log& operator=(const error_log&) = delete;

    // Keeps a copy of text with its kind (err_file or err_directory). When the
    // records held reach the limit, or memory runs out, they are written first.
    void record_error(const std::string& text, int16_t kind);
    // Writes the records to A:\UNSTOW.LOG once the user agrees (too_many 1: the
    // records reached their limit; 0: the end of the run) and empties the list.
    // Returns at once when there are none; does not return when the user
    // declines.
    void dump_error_log(int too_many);
    // For a stop: writes the records to A:\UNSTOW.LOG without a question,
    // when there are any, and then the note (a line or more, when given); the
    // records are kept when the writing fails.
    void write_without_question(const std::string& note = {});
    // For a stop: keeps a record without writing the log first, whatever
    // the records held.
    void record_without_question(const std::string& text, int16_t kind);
    // With no questions to ask (dvstool): a writing that fails is reported,
    // and its records (named elsewhere) are let go instead of asked for again.
    void set_unattended(bool on) { unattended_ = on; }

    size_t records() const { return records_.size(); }
    // The records held, in order, as (text, kind).
    const std::vector<std::pair<std::string, int16_t>>& held() const { return records_; }
    uint32_t byte_count() const { return byte_count_; }

    // What each writing of the run did, in order, for standard error once the
    // screen is closed: "error log written to HOST_PATH", or "error log not
    // written to HOST_PATH: REASON" with the host's error text.
    const std::vector<std::string>& writing_reports() const { return writing_reports_; }
    // Writings that failed.
    int failed_writings() const { return failed_writings_; }

  protected:
    // Keeps a copy of the record: the one place where its memory is got,
    // which throws std::bad_alloc when it cannot be had.
    virtual void hold_record(const std::string& text, int16_t kind);

  private:
    // Writes every record, then the note, to the log file: the first writing
    // of the run to a file starts it anew with the explanation, later ones
    // add to its end (the explanation first when it is empty). A writing that
    // fails leaves the file as it was before it. True when all of it reached
    // the file. Adds its line to the writing reports.
    bool write_log(const std::string& note = {});

    log_sink& sink_;
    restore_ui& ui_;
    std::vector<std::pair<std::string, int16_t>> records_;  // (text, kind) in order
    uint32_t byte_count_ = 0;
    std::vector<std::string> writing_reports_;
    std::vector<std::string> written_paths_;  // host files written so far in the run
    int failed_writings_ = 0;
    bool unattended_ = false;
};

}  // namespace backupset
