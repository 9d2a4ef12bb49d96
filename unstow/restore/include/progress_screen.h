// The restore's screen as the reading side sees it: progress lines go to the
// progress window, questions to message boxes.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "console.h"
#include "restore_ui.h"
#include "textwin.h"

namespace restore {

// Progress lines reach the terminal at most this often.
inline constexpr std::chrono::milliseconds screen_interval{40};

class progress_screen final : public backupset::restore_ui {
  public:
    progress_screen(textwin::Toolkit& kit, console::services& console)
        : kit_(kit), console_(console) {}

    // The window the lines go to, once it is open.
    void set_window(int window) { window_ = window; }

    // Asks through the restore control's question (which makes the volume
    // consistent first and turns a stop into the fatal stop); a message box
    // until it is set.
    using question = std::function<int(const std::string& text, int kind)>;
    void set_question(question q) { question_ = std::move(q); }

    // A line's text is data: a name's control characters (CR, LF, TAB, ...)
    // show as their glyphs on the line's one row; only its final new line
    // moves to the next row.
    void line_finished(const std::string& line) override;
    // Brings the lines to the terminal first.
    int ask(const std::string& text, int kind) override;
    // The toolkit's stop reason once a stop has come.
    std::string stop_requested() override;

    // Brings the lines held back so far to the terminal.
    void show_now();

  private:
    // Drops the text of rows that the lines after them scroll out of the
    // window, once more than `slack` such rows are held.
    void drop_hidden_rows(int slack);

    // A line held back: its text, and whether a new line ends it.
    struct held_line {
        std::string text;
        bool new_line = false;
    };

    textwin::Toolkit& kit_;
    console::services& console_;
    question question_;
    int window_ = -1;
    bool waiting_ = false;           // lines came since the last redraw
    std::deque<held_line> pending_;  // their text, without the rows dropped
    int pending_newlines_ = 0;
    int dropped_newlines_ = 0;  // the new lines of the rows dropped, at most two windows' worth
    std::chrono::steady_clock::time_point shown_at_{};
};

}  // namespace restore
