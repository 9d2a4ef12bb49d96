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

#include "arguments.h"
#include "catalog_walk.h"
#include "commands.h"
#include "counting_writer.h"
#include "dos.h"
#include "drive_device.h"
#include "fatvol.h"
#include "host_dos.h"
#include "json.h"
#include "options.h"
#include "progress_bar.h"
#include "set_plan.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

const char restore_usage[] =
    "usage: dvstool restore [OPTION]... --target IMAGE[@@OFFSET] EXTENT...\n"
    "\n"
    "Restores every file and directory of a backup set into the FAT16 volume in\n"
    "IMAGE (a disk image or a block device; @@OFFSET: the volume starts that many\n"
    "bytes in, with a K or M suffix), as unstow does, and leaves the same volume\n"
    "byte for byte. Existing files of the same names are overwritten. The target\n"
    "is locked for the run; a block device must not be mounted. A progress bar\n"
    "is shown on standard error when it is a terminal.\n"
    "EXTENT is an extent file, or a folder that holds the extents of one set\n"
    "(NAME.DVS, or cart1/NAME.DVS, cart2/NAME.DVS ... as create writes them);\n"
    "the extents may be given in any order. Cartridges are numbered from 1, as\n"
    "unstow shows them.\n"
    "\n"
    "Before anything is written, the catalogs of all extents are held against\n"
    "the target: the clusters every file and directory needs (names already\n"
    "there are reused, files replaced free theirs) and the root directory\n"
    "entries of the top directory. When either does not fit, both figures are\n"
    "named and nothing is written (status 2). A file that replaces one restored\n"
    "earlier in the run (FAT names do not differ by case) is named, and the\n"
    "earlier one logged.\n"
    "\n"
    "  -t, --target IMAGE[@@OFFSET]  the volume to restore into\n"
    "  -l, --log FILE                where the error log is written when files are\n"
    "                                damaged or directories lost (default\n"
    "                                UNSTOW.LOG in the current directory); a log\n"
    "                                that cannot be written is named, the records\n"
    "                                stay on standard error\n"
    "      --json                    one JSON document: the records (damaged\n"
    "                                files, lost directories, replaced files) and\n"
    "                                the summary\n"
    "  -q, --quiet                   print only errors: no summary, no progress bar\n"
    "  -v, --verbose                 a line per file restored\n"
    "  -h, --help                    show this text\n"
    "\n"
    "SIGHUP, SIGINT, SIGQUIT and SIGTERM stop the restore after the file being\n"
    "written, which is kept as far as it got and logged, and leave the volume\n"
    "consistent; one that comes during the final sync stops nothing.\n"
    "\n"
    "Exit status: 0 sound, 1 damaged files, lost directories or files replaced,\n"
    "2 not a set, bad usage or nothing written, 255 a fatal stop (the signals\n"
    "included).\n";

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

const option_spec restore_specs[] = {
    {"target", 't', true}, {"log", 'l', true}, json_option,
    quiet_option,          verbose_option,     help_option,
};

int usage_error(std::FILE* err, const std::string& text) {
    return dvstool::usage_error(err, "restore", text, restore_usage);
}

std::string status_name(int status) {
    switch (status) {
        case exit_sound:
            return "sound";
        case exit_damaged:
            return "damaged";
        case exit_not_done:
            return "not done";
        default:
            return "stopped";
    }
}

}  // namespace

int restore_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, restore_specs) || !line.read_verbosity(verbose))
        return usage_error(err, line.error());
    const std::string target_text = line.value("target");
    const std::string log_file = line.has("log") ? line.value("log") : "UNSTOW.LOG";
    const bool json = line.has(json_option.name);
    if (target_text.empty()) return usage_error(err, "needs --target IMAGE");
    if (log_file.empty()) return usage_error(err, "--log needs a FILE");
    if (line.operands().empty()) return usage_error(err, "needs at least one EXTENT");
    dos::drive_mapping target;
    if (!dos::parse_drive_value(target_text, target))
        return usage_error(err, "--target " + shown(target_text) +
                                    " is not IMAGE or IMAGE@@OFFSET (bytes, with a K or M "
                                    "suffix)");
    // The drive texts name what the user gave, not a variable nobody set.
    target.given_as = "--target";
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
    if (!set_extents("restore", line.operands(), extents, err)) return exit_not_done;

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

    set_reading reading(extents, err, log_file);
    dos::drive_device device(dos, letter);
    const std::unique_ptr<fatvol::writer> volume =
        fatvol::make_writer(device, reading.stop_handler());
    // A stop records the open file and makes what was written consistent.
    reading.set_stop_hook([&] {
        volume->close_open_file_for_stop();
        volume->volume_flush();
    });
    std::unique_ptr<restore_progress> bar;
    counting_writer writer(*volume);
    writer.tick = [&] {
        if (bar) bar->update(writer.files, writer.bytes);
    };
    std::vector<std::string> files_json;
    writer.opened = [&](const std::string& path) {
        if (verbose != verbosity::verbose) return;
        if (json)
            files_json.push_back(json_string(set_text_utf8(path)));
        else
            std::fprintf(out, "%s\n", set_text_utf8(path).c_str());
    };
    reading.set_line_hook([&](const std::string&) {
        if (bar) bar->update(writer.files, writer.bytes);
    });
    reading.set_replaced_hook([&](const std::string& later, const std::string& earlier) {
        std::fprintf(err, "dvstool restore: %s replaced %s: FAT names do not differ by case\n",
                     set_text_utf8(later).c_str(), set_text_utf8(earlier).c_str());
        reading.add_json_record(json_object()
                                    .text("kind", "replaced")
                                    .text("path", set_text_utf8(later))
                                    .text("replaced", set_text_utf8(earlier))
                                    .str());
    });
    // The walk looks for a stop between its steps, inside long files too.
    reading.set_stop_poll([] { return stop_signals::stop_text(); });

    // Nothing is written before the volume is read and every extent's
    // catalogs are held against the room on it: the clusters of all files and
    // directories, and the root entries of the top directory.
    std::string room;
    const auto check_room = [&] {
        backupset::set_plan plan;
        for (size_t i = 0; i < extents.extents.size(); ++i) {
            backupset::set_file file;
            if (!reading.open_extent(i, file)) return;
            plan.add_extent(file, extents.root_path());
        }
        room = backupset::room_problem(plan, *volume, letter, "The set", "Nothing was written.");
    };
    const bool ready = reading.guarded([&] {
        volume->volume_init();
        check_room();
    });
    if (ready && room.empty()) {
        if (show_progress(verbose, out, err))
            bar = std::make_unique<restore_progress>(err, reading.set_bytes(),
                                                     [&] { return reading.set_bytes_read(); });
        if (reading.walk_extents(writer)) reading.guarded([&] { volume->volume_flush(); });
    }
    // A signal after the walk's last look came while the volume was written
    // back and synced, which went on to the end: it stopped nothing.
    const std::string late_signal = reading.stopped() ? std::string() : stop_signals::stop_text();
    if (bar) bar->finish();
    dos.unlock_volume(drive_number);
    if (!room.empty()) std::fprintf(err, "dvstool restore: %s\n", room.c_str());
    if (reading.stopped())
        reading.write_log_after_stop();
    else if (room.empty())
        reading.dump_error_log();

    reading.print_records();
    if (reading.stopped())
        std::fprintf(err, "Restore failed.\n\n%s\n", reading.stop_text().c_str());
    for (const std::string& report : reading.writing_reports())
        std::fprintf(err, "dvstool: %s\n", report.c_str());
    const int status = !room.empty()       ? exit_not_done
                       : reading.stopped() ? exit_fatal
                                           : reading.exit_status();
    if (!late_signal.empty() && status != exit_fatal)
        std::fprintf(err,
                     "dvstool restore: %s It came during the final sync, which was finished: "
                     "every file was restored and the volume is consistent.\n",
                     late_signal.c_str());
    if (json) {
        json_object summary;
        summary.number("files", writer.files)
            .number("bytes", writer.bytes)
            .text("target", target_text)
            .text("status", status_name(status))
            .number("exit_status", status);
        if (reading.stopped())
            summary.text("stop", reading.stop_text());
        else
            summary.null("stop");
        if (!room.empty())
            summary.text("problem", room);
        else
            summary.null("problem");
        json_object doc;
        doc.raw("records", json_array(reading.json_records(), 4));
        if (verbose == verbosity::verbose) doc.raw("files", json_array(files_json, 4));
        doc.raw("summary", summary.str());
        std::fprintf(out, "%s\n", doc.str().c_str());
    } else if (status != exit_fatal && status != exit_not_done && verbose != verbosity::quiet) {
        std::fprintf(out, "%lld file%s, %lld bytes restored to %s\n",
                     static_cast<long long>(writer.files), writer.files == 1 ? "" : "s",
                     static_cast<long long>(writer.bytes), shown(target_text).c_str());
    }
    return status;
}

}  // namespace dvstool
