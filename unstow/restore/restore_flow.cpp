// The restore after the introduction: the set, the target drive, the lock, the
// volume, the extents one after the other with the cartridge changes, Finish.
#include <cstdio>

#include "restore.h"
#include "set_plan.h"

namespace restore {

namespace {

std::string formatted(const char* format, int a, int b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// The cause line of a box about a set that could not be taken, when a read
// error of the drive was the cause.
std::string program::read_error_line() const {
    if (!state_.set_file.read_failed()) return {};
    std::string line(1, '\n');
    line += state_.set_file.read_error();
    return line;
}

int32_t program::open_set() {
    const std::string host = dos_.host_path(state_.set_path);
    state_.extent_status = backupset::open_set(host.c_str(), state_.header.data(), state_.set_file);
    return state_.extent_status;
}

bool program::choose_set() {
    for (;;) {
        select_backup_set();
        if (state_.set_path.empty()) return false;
        const bool opened = !backupset::is_open_failure(open_set());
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
        state_.one_based = header.one_based_extents != 0 ? 1 : 0;
        if (state_.extent_status == backupset::status_single_extent ||
            header.extent_number == state_.one_based)
            return true;
        state_.set_file.close();
        if (ask(first_extent_text, console::MSG_FOOTER, drive_ready_footer) != 'Y') return false;
    }
}

void program::restore_set() {
    if (!choose_set()) return;
    state_.first_header = state_.header;
    if (ask(formatted(restore_to_format, state_.target_drive), console::MSG_CONFIRM) != 'Y') return;
    if (state_.volume_locked && !lock_volume()) {
        ask(lock_refused_text, console::MSG_ANY_KEY);
        return;
    }

    fatvol::writer& volume = open_volume();
    walk_ = std::make_unique<backupset::catalog_walk>(state_.set_file, volume, log_, screen_,
                                                      fatal_handler());
    state_.current_extent = static_cast<int16_t>(state_.one_based);
    restore_extents();

    // Finish. A spanned file still open is closed before the flush, so that no
    // cluster is left that no entry owns.
    walk_->finish();
    screen_.show_now();
    volume.volume_flush();
    unlock_volume();
}

// From here on a signal no longer ends the program at once: it is a stop that
// the walk and every key wait turn into the fatal stop, which leaves the
// volume consistent.
fatvol::writer& program::open_volume() {
    kit_.stop_on_signals(true);
    device_ = std::make_unique<dos::drive_device>(dos_, state_.target_drive);
    volume_ = fatvol::make_writer(*device_, fatal_handler());
    volume_->volume_init();
    return *volume_;
}

void program::restore_extents() {
    const std::string root_path = std::string(1, state_.first_drive_letter) + ":";
    for (bool first = true;; first = false) {
        check_room(first);
        state_.walk_result =
            static_cast<int16_t>(walk_->walk_catalog(root_path, state_.current_extent));
        screen_.show_now();
        state_.set_file.close();
        ++state_.current_extent;
        if (state_.extent_status != backupset::status_more_follow) {
            ask_done();
            return;
        }
        if (state_.walk_result == 1 && ask(incomplete_extent_text, console::MSG_CONFIRM) != 'Y')
            return;
        if (!next_cartridge()) return;
    }
}

// Only the extent in the drive is known: its catalogs, read before its
// walk, against what the target has left. The first extent's check comes
// before anything is written.
void program::check_room(bool first_extent) {
    backupset::set_plan plan(walk_->open_spanned_path());
    plan.add_extent(state_.set_file, std::string(1, state_.first_drive_letter) + ":");
    const int shift = state_.one_based == 0 ? 1 : 0;
    const std::string subject = state_.extent_status == backupset::status_single_extent
                                    ? "The backup set"
                                    : "Cartridge " + std::to_string(state_.current_extent + shift);
    if (std::string problem = backupset::room_problem(
            plan, *volume_, state_.target_drive, subject,
            first_extent ? "Nothing was written."
                         : "What the cartridges before it hold is restored.");
        !problem.empty())
        fatal_stop(problem);
}

// The cartridge is accepted when it is a valid set, holds the extent expected,
// comes from the same drive as the first and, when both carry a set identity,
// belongs to the same set. The message counts from 1 when the set counts from 0.
bool program::next_cartridge() {
    for (;;) {
        if (ask(next_cartridge_text, console::MSG_FOOTER, drive_ready_footer) != 'Y') {
            ask(aborted_text, console::MSG_ANY_KEY);
            return false;
        }
        const int32_t status = open_set();
        const backupset::set_header header = backupset::decode_set_header(state_.header.data());
        const bool other_set =
            !backupset::is_open_failure(status) &&
            backupset::other_set(state_.first_header.data(), state_.header.data());
        if (!backupset::is_open_failure(status) && !other_set &&
            header.extent_number == static_cast<int32_t>(state_.current_extent) &&
            header.drive_letter == state_.first_drive_letter)
            return true;
        const std::string cause = read_error_line();
        state_.set_file.close();
        const int shift = state_.one_based == 0 ? 1 : 0;
        if (other_set) {
            const std::string made =
                backupset::identity_time_text(*backupset::header_identity(state_.header.data()));
            const std::string first_made = backupset::identity_time_text(
                *backupset::header_identity(state_.first_header.data()));
            char text[256];
            std::snprintf(text, sizeof text, other_set_format, state_.current_extent + shift,
                          made.c_str(), first_made.c_str());
            ask(text, console::MSG_ANY_KEY);
            continue;
        }
        const auto found = static_cast<int32_t>(static_cast<uint32_t>(header.extent_number) +
                                                static_cast<uint32_t>(shift));
        ask(formatted(wrong_extent_format, state_.current_extent + shift, found) + cause,
            console::MSG_ANY_KEY);
    }
}

}  // namespace restore
