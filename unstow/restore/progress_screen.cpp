#include "progress_screen.h"

namespace restore {

// The progress window comes to the front, over the title window that covers
// its top rows, and the line goes at its cursor; it scrolls at the bottom.
// Redrawing the terminal for every line would cost more than restoring most
// files, so the lines reach it at most every screen_interval, and at once
// before anything else is shown (a question, the end of a walk).
void progress_screen::line_finished(const std::string& line) {
    if (!held_) {
        kit_.hold_updates();
        held_ = true;
    }
    kit_.select_window(window_);
    kit_.print_at_cursor(line.c_str());
    if (std::chrono::steady_clock::now() - shown_at_ >= screen_interval) show_now();
}

void progress_screen::show_now() {
    if (!held_) return;
    held_ = false;
    kit_.release_updates();
    shown_at_ = std::chrono::steady_clock::now();
}

int progress_screen::ask(const std::string& text, int kind) {
    show_now();
    return question_ ? question_(text, kind) : console_.message_box(text, kind);
}

std::string progress_screen::stop_requested() {
    return console_.stop_pending() ? console_.stop_reason() : std::string();
}

}  // namespace restore
