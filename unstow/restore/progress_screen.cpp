#include "progress_screen.h"

#include <algorithm>

namespace restore {

// The progress window comes to the front, over the title window that covers
// its top rows, and the lines go at its cursor; it scrolls at the bottom.
// Redrawing the terminal for every line would cost more than restoring most
// files, so the lines reach it at most every screen_interval, and at once
// before anything else is shown (a question, the end of a walk). Only what
// the window will show is written: in a window that scrolls, the rows that
// later lines push out are kept as bare new lines, which scroll it the same.
void progress_screen::line_finished(const std::string& line) {
    waiting_ = true;
    held_line held{std::string(line.c_str()), false};  // the window takes the text up to a NUL
    if (!held.text.empty() && held.text.back() == '\n') {
        held.text.pop_back();
        held.new_line = true;
        ++pending_newlines_;
    }
    pending_.push_back(std::move(held));
    drop_hidden_rows(64);
    if (std::chrono::steady_clock::now() - shown_at_ >= screen_interval) show_now();
}

// A window of B buffer rows that scrolls shows, after the text, at most the
// rows of its last B - 1 new lines and the row after them: every row before
// those ends above the buffer whatever row the cursor started on. Of the new
// lines before them, 2B - 1 already scroll out every row the buffer had.
void progress_screen::drop_hidden_rows(int slack) {
    if (pending_newlines_ <= slack) return;
    const textwin::toolkit::window_layout layout = kit_.get_window_layout(window_);
    const unsigned scrolls = textwin::window_scroll | textwin::window_control;
    if (layout.buf_rows < 1 || (layout.flags & scrolls) != scrolls) return;
    const int hidden = pending_newlines_ - (layout.buf_rows - 1);
    if (hidden <= slack) return;
    for (int n = 0; n < hidden;) {
        if (pending_.front().new_line) ++n;
        pending_.pop_front();
    }
    pending_newlines_ -= hidden;
    dropped_newlines_ = std::min(dropped_newlines_ + hidden, 2 * layout.buf_rows);
}

void progress_screen::show_now() {
    if (!waiting_) return;
    waiting_ = false;
    drop_hidden_rows(0);
    kit_.hold_updates();
    kit_.select_window(window_);
    kit_.print_at_cursor(std::string(static_cast<size_t>(dropped_newlines_), '\n').c_str());
    for (const held_line& held : pending_) {
        kit_.print_glyphs_at_cursor(held.text.c_str());
        if (held.new_line) kit_.print_at_cursor("\n");
    }
    pending_.clear();
    pending_newlines_ = 0;
    dropped_newlines_ = 0;
    kit_.release_updates();
    shown_at_ = std::chrono::steady_clock::now();
}

question_box box_of(backupset::question q) {
    using backupset::question;
    switch (q) {
        case question::log_too_many:
        case question::log_at_end:
        case question::extent_incomplete:
            return {console::MSG_CONFIRM};
        case question::next_cartridge:
            return {console::MSG_FOOTER, drive_ready_footer};
        case question::log_written:
        case question::log_failed:
        case question::aborted:
        case question::wrong_cartridge:
        case question::done:
            break;
    }
    return {console::MSG_ANY_KEY};
}

backupset::answer progress_screen::ask(backupset::question q, const std::string& text) {
    show_now();
    const question_box box = box_of(q);
    return console_.message_box(text, box.kind, box.footer) == 'Y' ? backupset::answer::yes
                                                                   : backupset::answer::no;
}

std::string progress_screen::stop_requested() {
    return console_.stop_pending() ? console_.stop_reason() : std::string();
}

}  // namespace restore
