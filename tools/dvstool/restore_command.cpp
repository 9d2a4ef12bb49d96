// dvstool restore: the extents of a set into a FAT16 image or block device
// through the same volume writer, catalog walk and error log as unstow's
// restore, in the same order (volume_init, every extent, the walk's finish,
// volume_flush, the error log), without a screen.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "catalog_walk.h"
#include "commands.h"
#include "dos.h"
#include "drive_device.h"
#include "fatvol.h"
#include "host_dos.h"
#include "progress_bar.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

const char restore_usage[] =
    "usage: dvstool restore --target IMAGE[@@OFFSET] [--log FILE] EXTENT...\n"
    "\n"
    "Restores every file and directory of a backup set into the FAT16 volume in\n"
    "IMAGE (a disk image or a block device; @@OFFSET: the volume starts that many\n"
    "bytes in, with a K or M suffix), as unstow does, and leaves the same volume\n"
    "byte for byte. Existing files of the same names are overwritten. The target\n"
    "is locked for the run; a block device must not be mounted. The extents may\n"
    "be given in any order. A progress bar is shown on standard error when it is\n"
    "a terminal.\n"
    "\n"
    "  --target IMAGE[@@OFFSET]   the volume to restore into\n"
    "  --log FILE                 where the error log is written when files are\n"
    "                             damaged or directories lost (default UNSTOW.LOG\n"
    "                             in the current directory)\n"
    "\n"
    "SIGHUP, SIGINT, SIGQUIT and SIGTERM stop the restore after the file being\n"
    "written, which is kept as far as it got, and leave the volume consistent.\n"
    "\n"
    "Exit status: 0 sound, 1 damaged files or lost directories, 2 not a set,\n"
    "bad usage or nothing done, 255 a fatal stop (the signals included).\n";

namespace {

// The one state a signal handler may touch: the stop signal that came.
volatile sig_atomic_t stop_signal_seen = 0;

void on_stop_signal(int sig) {
    stop_signal_seen = sig;
}

// While it lives, SIGHUP, SIGINT, SIGQUIT and SIGTERM only note that they came
// (a signal that was ignored stays ignored).
class stop_signals {
  public:
    stop_signals() {
        stop_signal_seen = 0;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < count; ++i) {
            sigaction(signals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_IGN) sigaction(signals[i], &action, nullptr);
        }
    }
    ~stop_signals() {
        for (size_t i = 0; i < count; ++i) sigaction(signals[i], &previous_[i], nullptr);
    }
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

    // "Stopped by signal SIGTERM." once one has come, else empty.
    static std::string stop_text() {
        const int sig = stop_signal_seen;
        if (sig == 0) return {};
        const char* name = sig == SIGHUP    ? "SIGHUP"
                           : sig == SIGINT  ? "SIGINT"
                           : sig == SIGQUIT ? "SIGQUIT"
                                            : "SIGTERM";
        return std::string("Stopped by signal ") + name + ".";
    }

  private:
    static constexpr int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    static constexpr size_t count = sizeof signals / sizeof signals[0];
    struct sigaction previous_[count] {};
};

// The volume writer as the walk sees it, counting what passes for the progress
// bar and the summary.
class counting_writer final : public fatvol::file_writer {
  public:
    counting_writer(fatvol::file_writer& volume, std::function<void()> tick)
        : volume_(volume), tick_(std::move(tick)) {}

    fatvol::name_result create_directory(const backupset::catalog_item& item) override {
        return volume_.create_directory(item);
    }
    fatvol::name_result open_target_file(const backupset::catalog_item& item,
                                         fatvol::writer_record& rec) override {
        fatvol::name_result r = volume_.open_target_file(item, rec);
        if (r.made()) ++files;
        return r;
    }
    void write_data(fatvol::writer_record& rec, uint32_t length, const uint8_t* data) override {
        volume_.write_data(rec, length, data);
        bytes += length;
        tick_();
    }
    void close_target_file(fatvol::writer_record& rec) override { volume_.close_target_file(rec); }

    int64_t files = 0;  // each file once, however many parts it has
    int64_t bytes = 0;

  private:
    fatvol::file_writer& volume_;
    std::function<void()> tick_;
};

struct restore_options {
    std::string target;
    std::string log_file = "UNSTOW.LOG";
    std::vector<std::string> extents;
};

int usage_error(std::FILE* err, const std::string& text) {
    std::fprintf(err, "dvstool restore: %s\n\n%s", text.c_str(), restore_usage);
    return exit_not_done;
}

// Empty when the options are whole, else what is wrong.
std::string parse_options(const std::vector<std::string>& args, restore_options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--target" || a == "--log") {
            if (i + 1 >= args.size()) return a + " needs a value";
            (a == "--target" ? o.target : o.log_file) = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + shown(a);
        } else {
            o.extents.push_back(a);
        }
    }
    if (o.target.empty()) return "needs --target IMAGE";
    if (o.log_file.empty()) return "--log needs a FILE";
    if (o.extents.empty()) return "needs at least one EXTENT";
    return {};
}

}  // namespace

int restore_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    restore_options options;
    if (const std::string problem = parse_options(args, options); !problem.empty())
        return usage_error(err, problem);
    dos::drive_mapping target;
    if (!dos::parse_drive_value(options.target, target))
        return usage_error(err, "--target " + shown(options.target) +
                                    " is not IMAGE or IMAGE@@OFFSET (bytes, with a K or M "
                                    "suffix)");
    struct stat st;
    if (::stat(target.path.c_str(), &st) != 0) {
        std::fprintf(err, "dvstool restore: %s: %s\n", shown(target.path).c_str(),
                     std::strerror(errno));
        return exit_not_done;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        std::fprintf(err, "dvstool restore: %s: not an image file or block device\n",
                     shown(target.path).c_str());
        return exit_not_done;
    }
    extent_list extents;
    std::vector<std::string> problems;
    if (!order_extents(options.extents, extents, problems)) {
        for (const std::string& p : problems) std::fprintf(err, "dvstool restore: %s\n", p.c_str());
        return exit_not_done;
    }

    // The target is the drive the set was made from, mapped to IMAGE.
    const char letter = extents.drive_letter;
    const int drive_number = letter - 'A' + 1;
    dos::host_services dos(dos::drive_table{{letter, target}});
    const stop_signals signals;
    if (!dos.lock_volume(drive_number)) {
        std::fprintf(err, "%s\ndvstool restore: %s\n", dos::lock_refused_text,
                     dos.drive_problem(drive_number - 1).c_str());
        return exit_not_done;
    }

    set_reading reading(extents, err, options.log_file);
    dos::drive_device device(dos, letter);
    const std::unique_ptr<fatvol::writer> volume =
        fatvol::make_writer(device, reading.stop_handler());
    // A stop records the open file and makes what was written consistent.
    reading.set_stop_hook([&] {
        volume->close_open_file_for_stop();
        volume->volume_flush();
    });
    std::unique_ptr<restore_progress> bar;
    counting_writer writer(*volume, [&] {
        if (bar) bar->update(writer.files, writer.bytes);
    });
    if (::isatty(::fileno(err)))
        bar = std::make_unique<restore_progress>(err, reading.set_bytes(),
                                                 [&] { return reading.set_bytes_read(); });
    reading.set_line_hook([&](const std::string&) {
        if (bar) bar->update(writer.files, writer.bytes);
    });
    // The walk looks for a stop between its steps, inside long files too.
    reading.set_stop_poll([] { return stop_signals::stop_text(); });

    // Nothing is written before the volume is read and the first extent's top
    // directory is known to fit the root.
    const auto check_root = [&] {
        backupset::set_file first;
        if (!reading.open_extent(0, first)) return;
        if (std::string problem = backupset::root_room_problem(first, *volume, letter);
            !problem.empty())
            reading.stop_handler()(problem);
    };
    if (reading.guarded([&] {
            volume->volume_init();
            check_root();
        }) &&
        !reading.stopped() && reading.walk_extents(writer))
        reading.guarded([&] { volume->volume_flush(); });
    if (bar) bar->finish();
    dos.unlock_volume(drive_number);
    if (!reading.stopped()) reading.dump_error_log();

    reading.print_records();
    if (reading.stopped())
        std::fprintf(err, "Restore failed.\n\n%s\n", reading.stop_text().c_str());
    for (const std::string& report : reading.writing_reports())
        std::fprintf(err, "dvstool: %s\n", report.c_str());
    if (reading.stopped()) return exit_fatal;
    std::fprintf(out, "%lld file%s, %lld bytes restored to %s\n",
                 static_cast<long long>(writer.files), writer.files == 1 ? "" : "s",
                 static_cast<long long>(writer.bytes), shown(options.target).c_str());
    return reading.exit_status();
}

}  // namespace dvstool
