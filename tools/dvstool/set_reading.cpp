/*
 * Drives one pass over a set: walk_extents opens the extents in turn and feeds them to a single
 * catalog walk, while the error log and log_records collect what was damaged. The file filter and
 * the block hook are read when walk_extents starts, so they must be set before it. Fatal stops
 * meet in begin_stop, whether thrown inside guarded or given to stop(), and the first text kept
 * there is what stopped() and exit_status go by.
 */
#include "set_reading.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "fatal.h"
#include "restore_ui.h"
#include "set_text.h"

namespace dvstool {

// No screen: finished lines go to the line hook, and the questions are
// answered at once (log_records::answer).
class set_reading::reading_ui final : public backupset::restore_ui {
  public:
    explicit reading_ui(set_reading& owner) : owner_(owner) {}

    void line_finished(const std::string& line) override {
        if (line_hook) line_hook(line);
    }

    void file_replaced(const std::string& later, const std::string& earlier) override {
        if (replaced_hook) replaced_hook(later, earlier);
    }

    backupset::answer ask(backupset::question q, const std::string&) override {
        return owner_.records_.answer(q, *owner_.log_);
    }

    std::function<void(const std::string&)> line_hook;
    std::function<void(const std::string&, const std::string&)> replaced_hook;

  private:
    set_reading& owner_;
};

set_reading::set_reading(const extent_list& extents, std::FILE* err, std::string log_file)
    : extents_(extents),
      err_(err),
      sink_(std::move(log_file)),
      records_(err),
      ui_(std::make_unique<reading_ui>(*this)) {
    // The log is built on ui_, so ui_ has to exist first. In return reading_ui::ask uses
    // *owner_.log_, so no question may be asked before this assignment is done.
    log_ = std::make_unique<backupset::error_log>(sink_, *ui_);
    log_->set_unattended(true);
    for (const extent_file& e : extents_.extents) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(e.path, ec);
        // A size that cannot be read is left out, so set_bytes() may then be less than the extents
        // hold.
        if (!ec) set_bytes_ += static_cast<int64_t>(bytes);
    }
}

set_reading::~set_reading() = default;

void set_reading::set_line_hook(std::function<void(const std::string& line)> hook) {
    ui_->line_hook = std::move(hook);
}

void set_reading::set_replaced_hook(
    std::function<void(const std::string& later, const std::string& earlier)> hook) {
    ui_->replaced_hook = std::move(hook);
}

void set_reading::set_file_filter(std::function<bool(const std::string& full_path)> keep) {
    keep_ = std::move(keep);
}

void set_reading::set_block_hook(
    std::function<void(int64_t cartridge, const backupset::block_read& block)> hook) {
    block_hook_ = std::move(hook);
}

// The text must not be empty, because stopped() tells a stop by the text alone. It is stored
// before the open file is logged, so a later stop cannot replace it.
void set_reading::begin_stop(const std::string& text) {
    if (!stop_text_.empty()) return;
    stop_text_ = text;
    // The file the walk leaves open is short of what the set holds.
    if (walk_ != nullptr && !walk_->open_file().empty())
        log_->record_without_question(walk_->open_file(), backupset::err_file);
}

// The result is also false when step called stop() without throwing, or when a stop came earlier;
// step itself runs even then.
bool set_reading::guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const fatal::stop& stop) {
        begin_stop(stop.text());
        return false;
    }
    return !stopped();
}

void set_reading::stop(const std::string& text) {
    begin_stop(text);
}

bool set_reading::open_extent(size_t index, backupset::set_file& file) {
    const extent_file& e = extents_.extents.at(index);
    std::array<uint8_t, backupset::set_header_bytes> header{};
    const int32_t status = backupset::open_set(e.path.c_str(), header.data(), file);
    // A status that differs from the one found at the first check counts as a change, even if the
    // file opens. The file's own read error, where there is one, is named instead of the general
    // text.
    if (backupset::is_open_failure(status) || status != e.status || header != e.header) {
        const std::string why =
            file.read_failed() ? file.read_error()
                               : shown(e.path) + ": changed or went away while the set was read";
        file.close();
        stop(why);
        return false;
    }
    return true;
}

bool set_reading::walk_extents(fatvol::file_writer& writer) {
    backupset::set_file file;
    backupset::catalog_walk walk(file, writer, *log_, *ui_, no_stop_);
    if (keep_) walk.set_file_filter(keep_);
    int64_t cartridge = 0;
    if (block_hook_)
        walk.set_block_observer(
            [&](const backupset::block_read& block) { block_hook_(cartridge, block); });
    walk_ = &walk;
    walk.pass_escapable_names(pass_escapable_);
    // walk_ and open_file_ point at locals of this method. guarded catches a thrown stop while
    // they are still set, so begin_stop can log the file the walk left open; they are cleared
    // right after.
    const bool walked = guarded([&] {
        for (size_t i = 0; i < extents_.extents.size(); ++i) {
            // This leaves only the lambda: open_extent has recorded the stop, so guarded returns
            // false, and walk.finish() is not reached.
            if (!open_extent(i, file)) return;
            cartridge = extents_.cartridge_of(extents_.extents[i].fields.extent_number);
            open_file_ = &file;
            // A catalog that cannot be read is logged as a lost directory;
            // the next extent is walked all the same.
            walk.walk_catalog(extents_.root_path(),
                              static_cast<int16_t>(extents_.extents[i].fields.extent_number));
            // Cleared before the size is added, so that set_bytes_read() cannot count this extent
            // twice. At position 200 of a third extent, after two of 1000 bytes, it gives 2200.
            open_file_ = nullptr;
            bytes_before_ += file.size();
            file.close();
        }
        walk.finish();
    });
    open_file_ = nullptr;
    walk_ = nullptr;
    return walked;
}

int64_t set_reading::set_bytes_read() const {
    return bytes_before_ + (open_file_ != nullptr ? std::max<int64_t>(open_file_->tell(), 0) : 0);
}

void set_reading::record_error(const std::string& path, int16_t kind) {
    guarded([&] { log_->record_error(path, kind); });
}

void set_reading::file_replaced(const std::string& later, const std::string& earlier) {
    record_error(backupset::recorded_text(earlier), backupset::err_file);
    ui_->file_replaced(later, earlier);
}

bool set_reading::dump_error_log() {
    return guarded([&] { log_->dump_error_log(0); });
}

const std::vector<std::string>& set_reading::writing_reports() const {
    return log_->writing_reports();
}

void set_reading::print_records() {
    records_.print(*log_);
}

// A stop outranks damage: one damaged file together with a stop gives 255, the damaged file alone
// gives 1.
int set_reading::exit_status(int other_problems) {
    print_records();
    if (stopped()) {
        std::fprintf(err_, "dvstool: %s\n", stop_text_.c_str());
        return exit_fatal;
    }
    if (damaged_files() + lost_directories() + other_problems > 0) return exit_damaged;
    return exit_sound;
}

}  // namespace dvstool
