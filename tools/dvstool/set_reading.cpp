#include "set_reading.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "dos.h"
#include "json.h"
#include "restore_ui.h"
#include "set_text.h"

namespace dvstool {

namespace {

// A fatal stop leaves the walk, the error log and the volume writer through
// this; it is caught where they were entered.
struct stop_request {
    std::string text;
};

}  // namespace

// The error log reaches its file through the DOS services: this drive gives it
// the log file and nothing else. Without one (the records are named on
// standard error anyway) the log goes to a scratch file that is removed again:
// the error log writes only to regular files.
class set_reading::log_drive final : public dos::services {
  public:
    explicit log_drive(std::string file) : file_(std::move(file)) {
        if (!file_.empty()) return;
        const char* dir = std::getenv("TMPDIR");
        std::string scratch =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dvstool-log-XXXXXX";
        const int fd = ::mkstemp(scratch.data());
        if (fd < 0) return;
        ::close(fd);
        file_ = scratch_ = scratch;
    }
    ~log_drive() override {
        if (!scratch_.empty()) ::unlink(scratch_.c_str());
    }
    log_drive(const log_drive&) = delete;
    log_drive& operator=(const log_drive&) = delete;

    int version() override { return 710; }
    bool windows_dos_mode() override { return false; }
    int ioctl_removable(int) override { return -1; }
    bool find_first(const std::string&, unsigned, dos::find_data&) override { return false; }
    bool find_next(dos::find_data&) override { return false; }
    bool abs_read(int, uint32_t, uint32_t, void*) override { return true; }
    bool abs_write(int, uint32_t, uint32_t, const void*) override { return true; }
    bool lock_volume(int) override { return false; }
    void unlock_volume(int) override {}
    bool disk_reset() override { return false; }
    std::string host_path(const std::string& path) override {
        return path == backupset::log_path ? file_ : path;
    }
    std::string drive_problem(int) override { return "no drive"; }
    std::string describe_drive(int) override { return {}; }
    void set_critical_error_handler(dos::critical_handler) override {}

  private:
    std::string file_;
    std::string scratch_;  // the scratch file this drive made, removed with it
};

// No screen: finished lines go to the line hook, and the error log's questions
// are answered at once. Before each writing of the log the records are named on
// standard error; a writing that fails is not tried again (the log is
// unattended): its records were named, and the run goes on.
class set_reading::reading_ui final : public backupset::restore_ui {
  public:
    explicit reading_ui(set_reading& owner) : owner_(owner) {}

    void line_finished(const std::string& line) override {
        if (line_hook) line_hook(line);
    }

    std::string stop_requested() override { return stop_poll ? stop_poll() : std::string(); }

    void file_replaced(const std::string& later, const std::string& earlier) override {
        if (replaced_hook) replaced_hook(later, earlier);
    }

    int ask(const std::string& text, int) override {
        if (text == backupset::too_many_request || text == backupset::end_request) {
            owner_.print_records();
            return 'Y';
        }
        // Written or not, the records are released.
        if (text == backupset::logged_text || text == backupset::log_failed_text)
            owner_.printed_ = 0;
        return 'N';
    }

    std::function<void(const std::string&)> line_hook;
    std::function<std::string()> stop_poll;
    std::function<void(const std::string&, const std::string&)> replaced_hook;

  private:
    set_reading& owner_;
};

set_reading::set_reading(const extent_list& extents, std::FILE* err, std::string log_file)
    : extents_(extents),
      err_(err),
      log_drive_(std::make_unique<log_drive>(std::move(log_file))),
      ui_(std::make_unique<reading_ui>(*this)) {
    log_ = std::make_unique<backupset::error_log>(*log_drive_, *ui_, stop_handler());
    log_->set_unattended(true);
    for (const extent_file& e : extents_.extents) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(e.path, ec);
        if (!ec) set_bytes_ += static_cast<int64_t>(bytes);
    }
}

set_reading::~set_reading() = default;

void set_reading::set_line_hook(std::function<void(const std::string& line)> hook) {
    ui_->line_hook = std::move(hook);
}

void set_reading::set_stop_poll(std::function<std::string()> poll) {
    ui_->stop_poll = std::move(poll);
}

void set_reading::set_stop_hook(std::function<void()> hook) {
    stop_hook_ = std::move(hook);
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

void set_reading::begin_stop(const std::string& text) {
    if (!stop_text_.empty()) return;
    stop_text_ = text;
    // The file the walk leaves open is short of what the set holds.
    if (walk_ != nullptr && !walk_->open_file().empty())
        log_->record_without_question(walk_->open_file(), backupset::ERR_FILE);
    // A stop raised inside the hook keeps this text and does not run it again.
    if (stop_hook_) stop_hook_();
}

fatal::handler set_reading::stop_handler() {
    return fatal::handler([this](const std::string& text) {
        begin_stop(text);
        throw stop_request{text};
    });
}

bool set_reading::guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const stop_request&) {
        return false;
    }
    return !stopped();
}

void set_reading::stop(const std::string& text) {
    try {
        begin_stop(text);
    } catch (const stop_request&) {
    }
}

bool set_reading::open_extent(size_t index, backupset::set_file& file) {
    const extent_file& e = extents_.extents.at(index);
    std::array<uint8_t, backupset::set_header_bytes> header{};
    const int32_t status = backupset::open_set(e.path.c_str(), header.data(), file);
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
    backupset::catalog_walk walk(file, writer, *log_, *ui_, stop_handler());
    if (keep_) walk.set_file_filter(keep_);
    int64_t cartridge = 0;
    if (block_hook_)
        walk.set_block_observer(
            [&](const backupset::block_read& block) { block_hook_(cartridge, block); });
    walk_ = &walk;
    walk.pass_escapable_names(pass_escapable_);
    const bool walked = guarded([&] {
        for (size_t i = 0; i < extents_.extents.size(); ++i) {
            if (!open_extent(i, file)) return;
            cartridge = extents_.cartridge_of(extents_.extents[i].fields.extent_number);
            open_file_ = &file;
            // A catalog that cannot be read is logged as a lost directory;
            // the next extent is walked all the same.
            walk.walk_catalog(extents_.root_path(),
                              static_cast<int16_t>(extents_.extents[i].fields.extent_number));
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

bool set_reading::dump_error_log() {
    return guarded([&] { log_->dump_error_log(0); });
}

void set_reading::write_log_after_stop() {
    print_records();
    log_->write_without_question();
    if (log_->records() == 0) printed_ = 0;
}

const std::vector<std::string>& set_reading::writing_reports() const {
    return log_->writing_reports();
}

void set_reading::print_records() {
    const auto& held = log_->held();
    for (; printed_ < held.size(); ++printed_) {
        const auto& [text, kind] = held[printed_];
        const bool file = kind == backupset::ERR_FILE;
        (file ? damaged_files_ : lost_directories_) += 1;
        std::fprintf(err_, "%s%s\n", file ? backupset::file_heading : backupset::directory_heading,
                     set_text_utf8(text).c_str());
        named_.push_back({text, file});
        json_records_.push_back(json_object()
                                    .text("kind", file ? "damaged file" : "lost directory")
                                    .text("path", set_text_utf8(text))
                                    .str());
    }
}

int set_reading::exit_status(int other_problems) {
    print_records();
    if (stopped()) {
        std::fprintf(err_, "dvstool: %s\n", stop_text_.c_str());
        return exit_fatal;
    }
    if (damaged_files_ + lost_directories_ + other_problems > 0) return exit_damaged;
    return exit_sound;
}

}  // namespace dvstool
