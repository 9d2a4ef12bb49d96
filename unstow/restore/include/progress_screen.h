// The restore's screen as the session sees it: progress lines go to the
// progress window, questions to message boxes, and a stop is the toolkit's
// (a signal in its stop mode, or the terminal gone).
#pragma once

#include <chrono>
#include <deque>
#include <string>

#include "console.h"
#include "restore_session.h"
#include "restore_ui.h"
#include "textwin.h"

namespace restore {

// Progress lines reach the terminal at most this often.
inline constexpr std::chrono::milliseconds screen_interval{40};

// The footer the box of each question shows: its message kind and, for
// MSG_FOOTER, the footer's text.
struct question_box {
    int kind = console::MSG_ANY_KEY;
    const char* footer = "";
};
question_box box_of(backupset::question q);

inline constexpr char drive_ready_footer[] = "Press 'Y' when drive becomes ready";

class progress_screen final : public session::session_ui, public backupset::stop_source {
  public:
    progress_screen(textwin::toolkit& kit, console::services& console)
        : kit_(kit), console_(console) {}

    // The window the lines go to, once it is open.
    void set_window(int window) { window_ = window; }

    // A line's text is data: a name's control characters (CR, LF, TAB, ...)
    // show as their glyphs on the line's one row; only its final new line
    // moves to the next row.
    void line_finished(const std::string& line) override;
    // Brings the lines to the terminal first; yes for a 'Y' of the box.
    backupset::answer ask(backupset::question q, const std::string& text) override;
    bool attended() const override { return true; }
    // From here a signal is a stop (the toolkit's stop mode), which the
    // session turns into the fatal stop that leaves the volume consistent.
    void writing_begins() override { kit_.stop_on_signals(true); }
    void show_progress() override { show_now(); }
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

    textwin::toolkit& kit_;
    console::services& console_;
    int window_ = -1;
    bool waiting_ = false;           // lines came since the last redraw
    std::deque<held_line> pending_;  // their text, without the rows dropped
    int pending_newlines_ = 0;
    int dropped_newlines_ = 0;  // the new lines of the rows dropped, at most two windows' worth
    std::chrono::steady_clock::time_point shown_at_{};
};

}  // namespace restore
