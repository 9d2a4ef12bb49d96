#include "set_reading.h"

#include <cstring>

#include "dos.h"
#include "set_text.h"
#include "textwin.h"

namespace dvstool {

namespace {

// A fatal stop leaves the walk and the error log through this; it is caught
// where the walk was entered.
struct stop_request {
    std::string text;
};

[[noreturn]] void request_stop(const std::string& text) {
    throw stop_request{text};
}

}  // namespace

// The error log writes itself out when its records reach their limit. dvstool
// names them on standard error instead (the question that comes first), and
// this drive takes the writing that follows to /dev/null; it reaches no other
// drive.
class set_reading::log_drive final : public dos::services {
  public:
    int version() override { return 710; }
    bool windows_dos_mode() override { return false; }
    int ioctl_removable(int) override { return -1; }
    bool find_first(const std::string&, unsigned, dos::find_data&) override { return false; }
    bool find_next(dos::find_data&) override { return false; }
    bool abs_read(int, uint32_t, uint32_t, void*) override { return true; }
    bool abs_write(int, uint32_t, uint32_t, const void*) override { return true; }
    bool lock_volume(int) override { return false; }
    void unlock_volume(int) override {}
    void disk_reset() override {}
    std::string host_path(const std::string& path) override {
        return path == backupset::log_path ? "/dev/null" : path;
    }
    std::string drive_problem(int) override { return "no drive"; }
    void set_critical_error_handler(dos::critical_handler) override {}
};

set_reading::set_reading(const extent_list& extents, std::FILE* err)
    : extents_(extents), err_(err), log_drive_(std::make_unique<log_drive>()) {
    log_ = std::make_unique<backupset::error_log>(
        *log_drive_,
        [this](const std::string& text, int) {
            if (text == backupset::too_many_request) print_records();
            if (text == backupset::logged_text) printed_ = 0;  // the records are released
            return 'Y';
        },
        [](const std::string& text) { request_stop(text); });
}

set_reading::~set_reading() = default;

void set_reading::stop(const std::string& text) {
    if (stop_text_.empty()) stop_text_ = text;
}

bool set_reading::open_extent(size_t index, backupset::set_file& file) {
    const extent_file& e = extents_.extents.at(index);
    std::array<uint8_t, backupset::set_header_bytes> header{};
    const int32_t status = backupset::open_set(e.path.c_str(), header.data(), file);
    if (backupset::is_open_failure(status) || status != e.status || header != e.header) {
        file.close();
        stop(shown(e.path) + ": changed or went away while the set was read");
        return false;
    }
    return true;
}

bool set_reading::walk_extents(backupset::target_writer& writer) {
    backupset::set_file file;
    int16_t current_extent = 0;
    // The walk shows progress lines on a toolkit. This one is never started:
    // it has no window and draws nothing.
    textwin::Toolkit no_screen{textwin::palette{}};
    constexpr int no_window = 0;
    backupset::catalog_walk walk(file, writer, *log_, current_extent, request_stop, no_screen,
                                 no_window);
    try {
        for (size_t i = 0; i < extents_.extents.size(); ++i) {
            if (!open_extent(i, file)) return false;
            current_extent = static_cast<int16_t>(extents_.extents[i].fields.extent_number);
            // A catalog that cannot be read is logged as a lost directory;
            // the next extent is walked all the same.
            walk.walk_catalog(extents_.root_path());
            file.close();
        }
        walk.finish();
    } catch (const stop_request& s) {
        stop(s.text);
        return false;
    }
    return true;
}

void set_reading::record_error(const std::string& path, int16_t kind) {
    try {
        log_->record_error(path, kind);
    } catch (const stop_request& s) {
        stop(s.text);
    }
}

void set_reading::print_records() {
    const auto held = log_->held();
    for (; printed_ < held.size(); ++printed_) {
        const auto& [text, kind] = held[printed_];
        const bool file = kind == backupset::ERR_FILE;
        (file ? damaged_files_ : lost_directories_) += 1;
        std::fprintf(err_, "%s%s\n", file ? backupset::file_heading : backupset::directory_heading,
                     set_text_utf8(text).c_str());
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
