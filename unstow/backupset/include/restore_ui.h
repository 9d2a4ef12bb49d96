// What the reading side needs from the person at the screen, and nothing
// more: the catalog walk reports each progress line it finishes, the error
// log and the restore session ask their questions, each named by a
// question and answered yes or no. The restore control implements it with
// the window toolkit, dvstool without a screen; tests record the calls.
#pragma once

#include <string>

namespace backupset {

// Every box the reading side can show.
enum class question {
    log_too_many,       // the records reached their limit: write them now? (confirm)
    log_at_end,         // records are held at the end: write them? (confirm)
    log_written,        // the log was written (any key)
    log_failed,         // the log could not be written (any key)
    extent_incomplete,  // a catalog of the extent was lost: go on with the next? (confirm)
    next_cartridge,     // put in the next cartridge (the drive-ready footer)
    aborted,            // the next cartridge was declined (any key)
    wrong_cartridge,    // the cartridge put in is not the one expected (any key)
    done,               // everything is restored (any key)
};

enum class answer { yes, no };

class restore_ui {
  public:
    virtual ~restore_ui() = default;

    // A progress line is finished: a file's or a directory's, ending in a new
    // line (file_progress_line, directory_progress_line).
    virtual void line_finished(const std::string& line) = 0;
    // Shows text, the box of question q, and reads the answer. Every line
    // finished before it is on the screen first.
    virtual answer ask(question q, const std::string& text) = 0;
    // A file took the place of one restored earlier in the run (full paths);
    // the earlier one is logged as not properly restored.
    virtual void file_replaced(const std::string& later, const std::string& earlier) {
        (void)later;
        (void)earlier;
    }
};

// Whether the run must stop now (a signal, or the terminal gone). The walk
// and the session look between their steps.
class stop_source {
  public:
    virtual ~stop_source() = default;
    // The text of the stop, or "" to go on.
    virtual std::string stop_requested() = 0;
};

// A stop source that never stops.
class no_stop final : public stop_source {
  public:
    std::string stop_requested() override { return {}; }
};

}  // namespace backupset
