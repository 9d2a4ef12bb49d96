#include "restore_session.h"

#include <algorithm>
#include <cstdio>

#include "fatal.h"
#include "set_plan.h"

namespace session {

namespace {

std::string formatted(const char* format, int a, int b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// The walk and the error log see the UI through the session, so that their
// questions follow the session's rules too.
class restore_session::reading_ui final : public backupset::restore_ui {
  public:
    explicit reading_ui(restore_session& owner) : owner_(owner) {}
    void line_finished(const std::string& line) override { owner_.ui_.line_finished(line); }
    backupset::answer ask(backupset::question q, const std::string& text) override {
        return owner_.ask(q, text);
    }
    void file_replaced(const std::string& later, const std::string& earlier) override {
        owner_.ui_.file_replaced(later, earlier);
    }

  private:
    restore_session& owner_;
};

restore_session::restore_session(dos::services& dos, const target& to, backupset::log_sink& sink,
                                 session_ui& ui, backupset::stop_source& stop,
                                 extent_source& extents)
    : dos_(dos),
      to_(to),
      ui_(ui),
      stop_(stop),
      extents_(extents),
      reading_ui_(std::make_unique<reading_ui>(*this)),
      log_(sink, *reading_ui_),
      device_(dos, to.drive),
      volume_(fatvol::make_writer(device_, fatal::handler())),
      walk_writer_(volume_.get()) {
    // With nobody to answer, a writing that fails is reported, and its
    // records (named elsewhere) are let go instead of asked for again.
    log_.set_unattended(!ui_.attended());
}

restore_session::~restore_session() = default;

bool restore_session::open_volume() {
    if (to_.lock) {
        if (!dos_.lock_volume(dos::drive_letter(to_.drive))) return false;
        locked_ = true;
    }
    ui_.writing_begins();
    volume_opened_ = true;
    volume_->volume_init();
    return true;
}

void restore_session::close_volume() {
    volume_->volume_flush();
    unlock();
    // After a stop at "Done" nobody may be there to answer.
    if (stopped_at_done_.empty())
        log_.dump_error_log(0);
    else
        log_.write_without_question();
}

outcome restore_session::run() {
    if (!open_volume()) return outcome::lock_refused;
    const bool planned = extents_.extents_known_ahead() > 0;
    if (planned && !plan_ahead()) {
        unlock();
        return outcome::no_room;
    }

    opened_ = extents_.open_extent(0, file_, header_.data());
    if (!opened_.ok())
        fatal::raise(file_.read_failed() ? file_.read_error() : "The first extent cannot be read");
    first_header_ = header_;
    const backupset::set_header first = backupset::decode_set_header(header_.data());
    first_drive_letter_ = first.drive_letter;
    one_based_ = first.one_based_extents != 0 ? 1 : 0;
    current_extent_ = static_cast<int16_t>(one_based_);
    walk_ =
        std::make_unique<backupset::catalog_walk>(file_, *walk_writer_, log_, *reading_ui_, stop_);

    const std::string root_path = std::string(1, first_drive_letter_) + ":";
    ui_.walk_begins();
    for (size_t index = 0;; ++index) {
        if (!planned) check_room(index == 0);
        const int walk_result = walk_->walk_catalog(root_path, current_extent_);
        ui_.show_progress();
        bytes_before_ += file_.size();
        file_.close();
        ++current_extent_;
        if (opened_.status != backupset::status_more_follow) {
            ask_done();
            break;
        }
        if (walk_result == 1 && ask(backupset::question::extent_incomplete,
                                    incomplete_extent_text) != backupset::answer::yes)
            break;
        if (!next_cartridge(index + 1)) break;
    }

    // Finish. A spanned file still open is closed before the flush, so that
    // no cluster is left that no entry owns.
    walk_->finish();
    ui_.show_progress();
    close_volume();
    return outcome::restored;
}

outcome restore_session::run(file_source& files) {
    if (!open_volume()) return outcome::lock_refused;
    room_problem_ = backupset::room_problem(files.planned(), *volume_, to_.drive,
                                            "What was recovered", "Nothing was written.");
    if (!room_problem_.empty()) {
        unlock();
        return outcome::no_room;
    }
    files_ = &files;
    ui_.walk_begins();
    files.write(*walk_writer_, log_);
    ui_.show_progress();
    ask_done();
    close_volume();
    return outcome::restored;
}

// The pair that makes the volume consistent after a stop is here and
// nowhere else.
void settle_after_stop(fatvol::writer& volume) {
    try {
        volume.close_open_file_for_stop();
        volume.volume_flush();
    } catch (const fatal::stop&) {
        // A stop inside the flush: the first stop's text stands.
    }
}

void restore_session::abandon() {
    if (abandoned_) return;
    abandoned_ = true;
    if (walk_) left_open_ = walk_->open_file();
    if (files_ != nullptr) left_open_ = files_->open_file();
    if (!left_open_.empty()) log_.record_without_question(left_open_, backupset::err_file);
    if (volume_opened_) settle_after_stop(*volume_);
    unlock();
    // The extent's read-ahead threads end with it.
    file_.close();
}

void restore_session::unlock() {
    if (!locked_) return;
    locked_ = false;
    dos_.unlock_volume(dos::drive_letter(to_.drive));
}

int64_t restore_session::bytes_walked() const {
    return bytes_before_ + (file_.is_open() ? std::max<int64_t>(file_.tell(), 0) : 0);
}

void restore_session::stop_if_requested() {
    if (std::string why = stop_.stop_requested(); !why.empty()) fatal::raise(why);
}

backupset::answer restore_session::ask(backupset::question q, const std::string& text) {
    if (!ui_.attended()) return ui_.ask(q, text);
    stop_if_requested();
    volume_->volume_flush();
    const backupset::answer a = ui_.ask(q, text);
    stop_if_requested();
    return a;
}

// "Done" comes once everything is restored and flushed: a stop while it
// waits ends the run as the key would, and the end of the run names it.
void restore_session::ask_done() {
    if (!ui_.attended()) {
        ui_.ask(backupset::question::done, done_text);
        return;
    }
    stop_if_requested();
    volume_->volume_flush();
    ui_.ask(backupset::question::done, done_text);
    stopped_at_done_ = stop_.stop_requested();
}

bool restore_session::plan_ahead() {
    backupset::set_plan plan;
    const size_t count = extents_.extents_known_ahead();
    char letter = 'C';
    for (size_t i = 0; i < count; ++i) {
        backupset::set_file file;
        std::array<uint8_t, backupset::set_header_bytes> header{};
        if (!extents_.open_extent(i, file, header.data()).ok())
            fatal::raise(file.read_failed() ? file.read_error() : "An extent cannot be read");
        if (i == 0) letter = backupset::decode_set_header(header.data()).drive_letter;
        plan.add_extent(file, std::string(1, letter) + ":");
    }
    room_problem_ =
        backupset::room_problem(plan, *volume_, to_.drive, "The set", "Nothing was written.");
    return room_problem_.empty();
}

// Only the extent in the drive is known: its catalogs, read before its
// walk, against what the target has left. The first extent's check comes
// before anything is written.
void restore_session::check_room(bool first_extent) {
    backupset::set_plan plan(walk_->open_spanned_path());
    plan.add_extent(file_, std::string(1, first_drive_letter_) + ":");
    const int shift = one_based_ == 0 ? 1 : 0;
    const std::string subject = opened_.status == backupset::status_single_extent
                                    ? "The backup set"
                                    : "Cartridge " + std::to_string(current_extent_ + shift);
    if (std::string problem = backupset::room_problem(
            plan, *volume_, to_.drive, subject,
            first_extent ? "Nothing was written."
                         : "What the cartridges before it hold is restored.");
        !problem.empty())
        fatal::raise(problem);
}

std::string restore_session::read_error_line() const {
    if (!file_.read_failed()) return {};
    std::string line(1, '\n');
    line += file_.read_error();
    return line;
}

// The cartridge is accepted when it is a valid set, holds the extent expected,
// comes from the same drive as the first and, when both carry a set identity,
// belongs to the same set. The message counts from 1 when the set counts from 0.
bool restore_session::next_cartridge(size_t index) {
    using backupset::answer;
    using backupset::question;
    for (;;) {
        if (ask(question::next_cartridge, next_cartridge_text) != answer::yes) {
            ask(question::aborted, aborted_text);
            return false;
        }
        opened_ = extents_.open_extent(index, file_, header_.data());
        const backupset::set_header header = backupset::decode_set_header(header_.data());
        const bool other_set =
            opened_.ok() && backupset::other_set(first_header_.data(), header_.data());
        if (opened_.ok() && !other_set &&
            header.extent_number == static_cast<int32_t>(current_extent_) &&
            header.drive_letter == first_drive_letter_)
            return true;
        const std::string cause = read_error_line();
        file_.close();
        const int shift = one_based_ == 0 ? 1 : 0;
        if (other_set) {
            const std::string made =
                backupset::identity_time_text(*backupset::header_identity(header_.data()));
            const std::string first_made =
                backupset::identity_time_text(*backupset::header_identity(first_header_.data()));
            char text[256];
            std::snprintf(text, sizeof text, other_set_format, current_extent_ + shift,
                          made.c_str(), first_made.c_str());
            ask(question::wrong_cartridge, text);
            continue;
        }
        const auto found = static_cast<int32_t>(static_cast<uint32_t>(header.extent_number) +
                                                static_cast<uint32_t>(shift));
        ask(question::wrong_cartridge,
            formatted(wrong_extent_format, current_extent_ + shift, found) + cause);
    }
}

}  // namespace session
