// What the reading side needs from the person at the screen, and nothing
// more: the catalog walk reports each progress line it finishes, the error
// log asks its questions. The restore control implements it with the window
// toolkit; tests record the calls.
#pragma once

#include <string>

namespace backupset {

class restore_ui {
  public:
    virtual ~restore_ui() = default;

    // A progress line is finished: a file's or a directory's, ending in a new
    // line (file_progress_line, directory_progress_line).
    virtual void line_finished(const std::string& line) = 0;
    // Asks a question in a message box (kind 0: any key, 1: confirm) and gives
    // 'Y' or 'N'. Every line finished before it is on the screen first.
    virtual int ask(const std::string& text, int kind) = 0;
    // Whether the run must stop now (a signal, or the terminal gone): the
    // text of the stop, or "" to go on. The walk looks between its steps.
    virtual std::string stop_requested() { return {}; }
    // A file took the place of one restored earlier in the run (full paths);
    // the earlier one is logged as not properly restored.
    virtual void file_replaced(const std::string& later, const std::string& earlier) {
        (void)later;
        (void)earlier;
    }
};

}  // namespace backupset
