#include <cstdlib>

#include "restore.h"

namespace restore {

// The first fatal stop closes the screen and makes what was written so far
// consistent on disk. A file it leaves open is short of what the set holds:
// it goes in the error log, which is written without a question (nobody may
// be there to answer after a signal or with the terminal gone, and a stop
// that asks could be declined), before the flush, which may stop again. A
// terminal that went away takes the text of the stop with it: after a signal
// or a lost terminal the log keeps it too. A fatal stop raised inside the
// flush does not flush again: it ends the program with the first text.
void program::fatal_stop(const std::string& text) {
    if (!stopping_) {
        stopping_ = true;
        fatal_text_ = text;
        screen_.show_now();
        kit_.shutdown_windows(1);
        const std::string open_file = walk_ ? walk_->open_file() : std::string();
        if (!open_file.empty()) log_.record_without_question(open_file, backupset::ERR_FILE);
        // A signal or a terminal gone once the restore began: the terminal
        // that would show why may be gone with it.
        const bool unattended = console_.stop_pending();
        std::string note;
        if (unattended && volume_) note = "Restore failed.\n\n" + fatal_text_ + "\n";
        if (unattended || !open_file.empty()) log_.write_without_question(note);
        if (volume_) {
            volume_->close_open_file_for_stop();
            volume_->volume_flush();
        }
    }
    unlock_volume();
    std::fprintf(io_.out, "Restore failed.\n\n%s\n", fatal_text_.c_str());
    std::fflush(io_.out);
    print_end_notes();
    io_.end(exit_failure);
    std::abort();  // io_.end does not return
}

void program::flush_before_wait() {
    if (volume_) volume_->volume_flush();
}

// A quit key under the small-terminal notice before the volume is opened is
// the user declining: every question answers no and the run ends normally,
// with nothing written. Afterwards it is a stop like any other.
void program::stop_if_requested() {
    if (!console_.stop_pending()) return;
    if (kit_.quit_requested() && !volume_) return;
    fatal_stop(console_.stop_reason());
}

// "Done" comes once everything is restored and flushed: a stop while it waits
// ends the run as the key would, and the end of the run names it.
void program::ask_done() {
    stop_if_requested();
    flush_before_wait();
    console_.message_box(done_text, console::MSG_ANY_KEY);
    if (console_.stop_pending()) stopped_at_done_ = console_.stop_reason();
}

int program::ask(const std::string& text, int kind, const std::string& footer) {
    stop_if_requested();
    flush_before_wait();
    const int answer = console_.message_box(text, kind, footer);
    stop_if_requested();
    return answer;
}

fatal::handler program::fatal_handler() {
    return fatal::handler([this](const std::string& text) { fatal_stop(text); });
}

}  // namespace restore
