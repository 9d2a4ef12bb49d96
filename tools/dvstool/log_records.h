// The error log of a dvstool command: where its file lies, how a command
// without a screen answers the log's and the session's questions, and the
// records named on standard error in the log's words (and kept for JSON).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "error_log.h"
#include "restore_ui.h"

namespace dvstool {

// The log's file: the given one, or without one (the records are named on
// standard error anyway) a scratch file that is removed again, since the
// error log writes only to regular files.
class file_log_sink final : public backupset::log_sink {
  public:
    explicit file_log_sink(std::string file);
    ~file_log_sink() override;
    file_log_sink(const file_log_sink&) = delete;
    file_log_sink& operator=(const file_log_sink&) = delete;

    std::string log_file(std::string& why_not) override;

  private:
    std::string file_;
    std::string scratch_;  // the scratch file made here, removed with it
};

class log_records {
  public:
    explicit log_records(std::FILE* err) : err_(err) {}

    // How a command without a screen answers: before each writing of the
    // log its records are named, and the writing goes ahead; a writing that
    // fails is not tried again (the log is unattended), and its records were
    // named. The session's questions: go on past an incomplete extent, take
    // the next extent. q's text is never compared.
    backupset::answer answer(backupset::question q, const backupset::error_log& log);

    // Names on err every record of log not named yet.
    void print(const backupset::error_log& log);

    // Every record named so far, and the notes of the command, as JSON
    // objects ({"kind": ..., "path": ...}) in order.
    const std::vector<std::string>& json_records() const { return json_records_; }
    void add_json_record(std::string object) { json_records_.push_back(std::move(object)); }
    // Every record named so far: its path (code page 437) and whether it is a file.
    struct named_record {
        std::string path;
        bool file;
    };
    const std::vector<named_record>& named_records() const { return named_; }
    int damaged_files() const { return damaged_files_; }
    int lost_directories() const { return lost_directories_; }

    // The log let its records go (written, or given up): those named are
    // no longer held.
    void released() { printed_ = 0; }

  private:
    std::FILE* err_;
    std::vector<std::string> json_records_;
    std::vector<named_record> named_;
    size_t printed_ = 0;  // records of the log already named
    int damaged_files_ = 0;
    int lost_directories_ = 0;
};

}  // namespace dvstool
