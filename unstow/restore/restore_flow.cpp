// The restore after the introduction: the set, the target drive, then the
// restore session, which locks, walks the extents with the cartridge changes
// and finishes; and the one catch of a fatal stop.
#include <cstdio>

#include "cartridges.h"
#include "fatal.h"
#include "restore.h"

namespace restore {

namespace {

std::string formatted(const char* format, int a) {
    char text[128];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

}  // namespace

std::string dos_log_sink::log_file(std::string& why_not) {
    const std::string host = dos_.host_path(backupset::log_path);
    // A: unchanged means the drive holds no files that could take the log.
    if (host != backupset::log_path) return host;
    const std::string mapping = dos_.describe_drive(dos::drive_letter('A'));
    why_not = std::string("drive A: is not a directory.") + (mapping.empty() ? "" : " " + mapping);
    return {};
}

program::~program() = default;

// The cause line of a box about a set that could not be taken, when a read
// error of the drive was the cause.
std::string program::read_error_line() const {
    if (!state_.set_file.read_failed()) return {};
    std::string line(1, '\n');
    line += state_.set_file.read_error();
    return line;
}

backupset::opened_extent program::open_set() {
    const std::string host = dos_.host_path(state_.set_path);
    state_.opened = backupset::open_extent(host.c_str(), state_.header.data(), state_.set_file);
    return state_.opened;
}

bool program::choose_set() {
    for (;;) {
        select_backup_set();
        if (state_.set_path.empty()) return false;
        const bool opened = open_set().ok();
        const backupset::set_header header = backupset::decode_set_header(state_.header.data());
        // The drive letter names the target and the root of every path; a
        // header without one is as corrupt as one with a bad checksum.
        if (!opened || header.drive_letter < 'A' || header.drive_letter > 'Z') {
            const std::string cause = read_error_line();
            state_.set_file.close();
            ask(invalid_set_text + cause, console::MSG_ANY_KEY);
            return false;
        }
        state_.first_drive_letter = header.drive_letter;
        state_.target_drive =
            state_.command_line_drive != 0 ? state_.command_line_drive : header.drive_letter;
        const int one_based = header.one_based_extents != 0 ? 1 : 0;
        if (state_.opened.status == backupset::status_single_extent ||
            header.extent_number == one_based)
            return true;
        state_.set_file.close();
        if (ask(first_extent_text, console::MSG_FOOTER, drive_ready_footer) != 'Y') return false;
    }
}

void program::restore_set() {
    if (!choose_set()) return;
    if (ask(formatted(restore_to_format, state_.target_drive), console::MSG_CONFIRM) != 'Y') return;
    cartridges_ = std::make_unique<cartridges>(*this);
    session_ = std::make_unique<session::restore_session>(
        dos_, session::target{state_.target_drive, state_.volume_locked}, log_sink_, screen_,
        screen_, *cartridges_);
    if (session_->run() == session::outcome::lock_refused)
        ask(lock_refused_text, console::MSG_ANY_KEY);
}

// A quit key under the small-terminal notice before the volume is opened is
// the user declining: every question answers no and the run ends normally,
// with nothing written. Afterwards it is a stop like any other.
void program::stop_if_requested() {
    if (!console_.stop_pending()) return;
    if (kit_.quit_requested() && !(session_ && session_->volume_opened())) return;
    fatal::raise(console_.stop_reason());
}

int program::ask(const std::string& text, int kind, const std::string& footer) {
    stop_if_requested();
    const int answer = console_.message_box(text, kind, footer);
    stop_if_requested();
    return answer;
}

int program::run(char command_line_drive) {
    state_.command_line_drive = command_line_drive;
    try {
        return run_to_end();
    } catch (const fatal::stop& stop) {
        return fatal_stop(stop.text());
    }
}

// What was written so far is made consistent on disk. A file left open is
// short of what the set holds: the session records it in the error log,
// which is then written without a question (nobody may be there to answer
// after a signal or with the terminal gone, and a stop that asks could be
// declined). A terminal that went away takes the text of the stop with it:
// after a signal or a lost terminal the log keeps it too.
int program::fatal_stop(const std::string& text) {
    screen_.show_now();
    kit_.shutdown_windows(1);
    if (session_) {
        session_->abandon();
        // A signal or a terminal gone once the restore began: the terminal
        // that would show why may be gone with it.
        const bool unattended = console_.stop_pending();
        std::string note;
        if (unattended && session_->volume_opened()) note = "Restore failed.\n\n" + text + "\n";
        if (unattended || !session_->file_left_open().empty())
            session_->log().write_without_question(note);
    }
    std::fprintf(io_.out, "Restore failed.\n\n%s\n", text.c_str());
    std::fflush(io_.out);
    print_end_notes();
    return exit_failure;
}

}  // namespace restore
