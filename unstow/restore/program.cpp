/*
 * Frames the run with its screen: start-up opens the windows, the introduction leads into the
 * restore, and the end closes the screen and prints the notes held until then. The window numbers
 * go into the restore state and to the progress screen, so start-up has to succeed before a
 * question is asked. A fatal stop leaves run_to_end as an exception and so bypasses end_run.
 */
#include <string>

#include "cartridges.h"
#include "restore.h"

namespace restore {

namespace {

// The pick-list style of the set selection: a vertical list with a border, as
// wide as its longest item.
constexpr int list_width_from_items = 0;
constexpr uint8_t list_normal = 0x3F;  // bright white on cyan
constexpr uint8_t list_bar = 0x70;     // black on light grey
constexpr uint8_t list_header = 0x3E;  // yellow on cyan, header items and border

constexpr int main_screen_set = 1;  // yellow on blue
constexpr int title_width = 78;

}  // namespace

program::program(dos::services& dos, textwin::toolkit& kit, program_io io)
    : dos_(dos),
      kit_(kit),
      console_(kit),
      io_(std::move(io)),
      screen_(kit_, console_),
      log_sink_(dos) {}

int program::run_to_end() {
    if (!start_up()) return exit_failure;
    // Declining the introduction is a normal end with status 0, not a failure.
    if (ask(introduction_text, console::MSG_CONFIRM) == 'Y') restore_set();
    return end_run();
}

bool program::start_up() {
    if (kit_.init_video(0) != 0) {
        const std::string& why = kit_.last_error();
        std::fprintf(io_.err, "unstow: the screen cannot be started: %s\n",
                     why.empty() ? "no terminal" : why.c_str());
        return false;
    }
    kit_.define_style("style0", textwin::style_vertical, list_width_from_items, list_normal,
                      list_bar, list_header, list_header);

    state_.progress_window =
        kit_.open_window(4, 0, 24, 79, nullptr, textwin::window_scroll | textwin::window_control, 0,
                         0, main_screen_set, ' ');
    // Skipped when the first window failed; title_window then stays -1 and the test below catches
    // either failure.
    if (state_.progress_window >= 1)
        state_.title_window = kit_.open_window(0, 0, 8, 79, nullptr, 0, 0, 0, main_screen_set, ' ');
    screen_.set_window(state_.progress_window);
    if (state_.progress_window < 1 || state_.title_window < 1) {
        // The screen is already up here, and the caller returns without end_run, so it must be
        // closed now.
        kit_.shutdown_windows(1);
        return false;
    }

    console_.print_centred(state_.title_window, 0,
                           std::string(program_title) + " " + program_release, title_width);
    console_.print_centred(state_.title_window, 1, title_notice, title_width);
    kit_.print_in_window(state_.title_window, 3, 0,
                         std::string(textwin::screen_cols, '\xC4').c_str());

    state_.dos_version = static_cast<int16_t>(dos_.version());
    // The version is major * 100 + minor, so 7.00 gives 700; below that the mode is not asked for
    // and volume_locked stays false.
    if (state_.dos_version >= 700 && dos_.windows_dos_mode()) state_.volume_locked = true;

    dos_.set_critical_error_handler(console::critical_error_handler);
    return true;
}

int program::end_run() {
    // The screen closes before the notes are printed, so that they land on the ordinary terminal.
    kit_.shutdown_windows(1);
    print_end_notes();
    return exit_normal;
}

// A line repeated (the same failure, told again) is printed once.
void program::print_end_notes() {
    std::vector<std::string> lines = state_.scan_hint;
    // There is no session when the run ended before the target was confirmed; only the scan's
    // lines are left then.
    const std::string at_done = session_ ? session_->stopped_at_done() : std::string();
    if (session_)
        for (const std::string& report : session_->log().writing_reports()) lines.push_back(report);
    if (!at_done.empty())
        lines.push_back(at_done + " It came at \"Done\": everything was restored to drive " +
                        std::string(1, state_.target_drive) + ": and written.");
    // Only neighbours are compared: A, A, B, A prints A, B, A. The pointer refers into lines,
    // which must not grow during the loop.
    const std::string* last = nullptr;
    for (const std::string& line : lines) {
        if (last != nullptr && *last == line) continue;
        std::fprintf(io_.err, "unstow: %s\n", line.c_str());
        last = &line;
    }
    std::fflush(io_.err);
}

}  // namespace restore
