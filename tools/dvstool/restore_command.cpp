// dvstool restore: the extents of a set into a FAT16 image or block device
// through the restore session that unstow drives too, without a screen: the
// extents come from the command line, the questions are answered at once,
// and a stop comes from the stop signals.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "arguments.h"
#include "commands.h"
#include "counting_writer.h"
#include "dos.h"
#include "fatal.h"
#include "json.h"
#include "log_records.h"
#include "options.h"
#include "progress_bar.h"
#include "restore_session.h"
#include "salvage_commands.h"
#include "salvage_restore.h"
#include "salvage_set.h"
#include "set_reading.h"
#include "set_text.h"
#include "stop_signals.h"

namespace dvstool {

// Handed out with each usage error as well, so the options named here have to agree with
// restore_specs.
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
    "      --salvage                 restore what survives of any subset of the\n"
    "                                set's extents, cut or damaged: a file that\n"
    "                                lost bytes is written with zeros in their\n"
    "                                place and logged, as is one of which nothing\n"
    "                                survives; the report of what was lost is\n"
    "                                named on standard error (in --json, its\n"
    "                                \"salvage\" object)\n"
    "      --map EXTENT=MAPFILE      with --salvage: a GNU ddrescue mapfile of\n"
    "                                EXTENT; bytes it does not mark finished (+)\n"
    "                                are lost, never data\n"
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

// The extents as the command line gave them, in order; an extent that has
// changed since it was checked stops the restore.
class listed_extents final : public session::extent_source {
  public:
    // Only a reference is kept: the list has to outlive this object and must not change while the
    // restore runs.
    explicit listed_extents(const extent_list& extents) : extents_(extents) {}

    // The index is the place in the list, not a cartridge number, and at() throws when it is past
    // the end. The extent is opened afresh, and both its status and its header bytes must equal
    // those noted when the list was made.
    backupset::opened_extent open_extent(size_t index, backupset::set_file& file,
                                         uint8_t* header) override {
        const extent_file& e = extents_.extents.at(index);
        const backupset::opened_extent opened =
            backupset::open_extent(e.path.c_str(), header, file);
        if (!opened.ok() || opened.status != e.status ||
            !std::equal(e.header.begin(), e.header.end(), header)) {
            // A read error of the file itself is the better explanation and comes first. The text
            // is made before the file is closed, while its error can still be asked for.
            const std::string why =
                file.read_failed()
                    ? file.read_error()
                    : shown(e.path) + ": changed or went away while the set was read";
            file.close();
            // This must not return: the file is closed by now, and the line after the block would
            // hand the extent back as opened.
            fatal::raise(why);
        }
        return opened;
    }
    size_t extents_known_ahead() const override { return extents_.extents.size(); }

  private:
    const extent_list& extents_;
};

// No screen: the questions are answered at once (log_records::answer), the
// lines and the replaced files go to the hooks.
class command_ui final : public session::session_ui {
  public:
    // The session is not known yet, as its own constructor needs this object; restore_command sets
    // the pointer afterwards.
    explicit command_ui(log_records& records) : records_(records) {}

    bool attended() const override { return false; }
    // The hooks are optional and set later than the object is made, and calling an empty
    // std::function throws, hence the test before each call.
    void line_finished(const std::string& line) override {
        if (line_hook) line_hook(line);
    }
    void file_replaced(const std::string& later, const std::string& earlier) override {
        if (replaced_hook) replaced_hook(later, earlier);
    }
    // Needs the session pointer, which has to be set before the run can ask anything. The answer
    // may depend on the session's log, so that is passed along.
    backupset::answer ask(backupset::question q, const std::string&) override {
        return records_.answer(q, session->log());
    }
    void walk_begins() override {
        if (walk_hook) walk_hook();
    }

    session::restore_session* session = nullptr;
    std::function<void()> walk_hook;
    std::function<void(const std::string&)> line_hook;
    std::function<void(const std::string&, const std::string&)> replaced_hook;

  private:
    log_records& records_;
};

// A stop is one of the stop signals.
class signal_stop final : public backupset::stop_source {
  public:
    // An empty text means that no stop was asked for.
    std::string stop_requested() override { return stopsig::caught_text(); }
};

// The third value tells that an option takes an argument, as --target and --log do.
const option_spec restore_specs[] = {
    {"target", 't', true}, {"log", 'l', true}, json_option, salvage_option, map_option,
    quiet_option,          verbose_option,     help_option,
};

// Binds the command's name and usage text, so that the checks below give only what is wrong.
int usage_error(std::FILE* err, const std::string& text) {
    return dvstool::usage_error(err, "restore", text, restore_usage);
}

// The default takes in the fatal status, and any value not listed with it.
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

// The target must be there and be an image file or a block device.
bool target_usable(dos::drive_mapping& target, std::FILE* err) {
    // The drive texts name what the user gave, not a variable nobody set.
    target.given_as = "--target";
    struct stat st;
    // stat follows symbolic links, so a link to an image or to a device is judged by what it
    // points to.
    if (::stat(target.path.c_str(), &st) != 0) {
        std::fprintf(err, "dvstool restore: %s: %s\n", shown(target.path).c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        std::fprintf(err, "dvstool restore: %s: not an image file or block device\n",
                     shown(target.path).c_str());
        return false;
    }
    return true;
}

// The key is written either way, so a reader of the JSON finds it in each summary and can tell
// "none" by null.
void text_or_null(json_object& o, const char* name, const std::string& text) {
    if (text.empty())
        o.null(name);
    else
        o.text(name, text);
}

}  // namespace

// The work goes in stages: the arguments and the target are checked, the extents opened, the
// session and its hooks put together, then the restore runs and its outcome is reported. Returns
// before the run give status 2 or that of a usage error. After the run one status is worked out
// and used for the messages, the JSON and the return value alike.
int restore_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    command_line line;
    verbosity verbose = verbosity::normal;
    // Verbosity is read only once the parse has succeeded; line.error() speaks for whichever of
    // the two failed.
    if (!line.parse(args, restore_specs) || !line.read_verbosity(verbose))
        return usage_error(err, line.error());
    const std::string target_text = line.value("target");
    // The default applies only when the option is absent. An empty FILE given on purpose is
    // refused below.
    const std::string log_file = line.has("log") ? line.value("log") : "UNSTOW.LOG";
    const bool json = line.has(json_option.name);
    if (target_text.empty()) return usage_error(err, "needs --target IMAGE");
    if (log_file.empty()) return usage_error(err, "--log needs a FILE");
    if (line.operands().empty()) return usage_error(err, "needs at least one EXTENT");
    if (const std::string p = salvage_usage_problem(line); !p.empty()) return usage_error(err, p);
    const bool salvage = line.has(salvage_option.name);
    dos::drive_mapping target;
    if (!dos::parse_drive_value(target_text, target))
        return usage_error(err, "--target " + shown(target_text) +
                                    " is not IMAGE or IMAGE@@OFFSET (bytes, with a K or M "
                                    "suffix)");
    // The target is looked at before the extents, so a mistyped one is reported without reading
    // the set first.
    if (!target_usable(target, err)) return exit_not_done;
    extent_list given;
    salvage_set salvaged;
    setindex::set_tree tree;
    // Just one of the two calls runs, and it fills either salvaged and tree or given. The
    // reference below must pick by the same flag, or it would name an empty list.
    if (salvage ? !open_salvage("restore", line.operands(), line.values(map_option.name), salvaged,
                                tree, err)
                : !set_extents("restore", line.operands(), given, err))
        return exit_not_done;
    const extent_list& extents = salvage ? salvaged.list : given;

    // The target is the drive the set was made from, mapped to IMAGE.
    const char letter = extents.drive_letter;
    const std::unique_ptr<dos::services> dos =
        dos::make_host_services(dos::drive_table{{letter, target}});
    // It has a name so that it lives until the command returns; a temporary would be gone at the
    // end of this line.
    const stopsig::catcher signals;
    file_log_sink sink(log_file);
    log_records records(err);
    command_ui ui(records);
    signal_stop stop;
    // What the session is given is declared ahead of it and so is destroyed after it, in reverse
    // order.
    listed_extents source(extents);
    // The volume is locked, read, and every extent's catalogs are held
    // against the room on it (the clusters of all files and directories,
    // and the root entries of the top directory) before anything is written.
    session::restore_session restore(*dos, {letter, true}, sink, ui, stop, source);
    // Closes the circle between the two objects, and has to be done before run(), since ask() goes
    // through this pointer.
    ui.session = &restore;
    // --salvage: the files recovered take the place of the extents' walk.
    std::unique_ptr<salvage_files> recovered;
    if (salvage) {
        recovered = std::make_unique<salvage_files>(salvaged, tree, stop, ui);
        // A failure here leaves before run(), so none of the recovered files reaches the target.
        if (!recovered->open(err)) return exit_not_done;
    }

    int64_t set_bytes = 0;
    for (const extent_file& e : extents.extents) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(e.path, ec);
        // An extent whose size cannot be had adds nothing. The sum only scales the progress bar,
        // so that is no reason to stop.
        if (!ec) set_bytes += static_cast<int64_t>(bytes);
    }
    std::unique_ptr<restore_progress> bar;
    // The counter stands between the walk and the volume. Its counts of files and bytes feed the
    // bar, the summary line and the JSON.
    counting_writer writer(restore.volume());
    restore.set_walk_writer(writer);
    // The bar shows once the room is known to be there.
    ui.walk_hook = [&] {
        if (!show_progress(verbose, out, err)) return;
        if (recovered)
            bar = std::make_unique<restore_progress>(err, recovered->file_bytes(),
                                                     [&] { return writer.bytes; });
        else
            bar = std::make_unique<restore_progress>(err, set_bytes,
                                                     [&] { return restore.bytes_walked(); });
    };
    // There is no bar before the walk begins, nor at any time when progress is not shown, so it is
    // tested at each call.
    const auto update_bar = [&] {
        if (bar) bar->update(writer.files, writer.bytes);
    };
    writer.tick = update_bar;
    std::vector<std::string> files_json;
    writer.opened = [&](const std::string& path) {
        if (verbose != verbosity::verbose) return;
        // With --json the paths are collected for the document, since a plain line on the output
        // would break it.
        if (json)
            files_json.push_back(json_string(set_text_utf8(path)));
        else
            std::fprintf(out, "%s\n", set_text_utf8(path).c_str());
    };
    // Finished lines move the bar too, so it advances where no file data is being written.
    ui.line_hook = [&](const std::string&) { update_bar(); };
    // Named on standard error whatever the verbosity, and kept as a record for the JSON document.
    ui.replaced_hook = [&](const std::string& later, const std::string& earlier) {
        std::fprintf(err, "dvstool restore: %s replaced %s: FAT names do not differ by case\n",
                     set_text_utf8(later).c_str(), set_text_utf8(earlier).c_str());
        records.add_json_record(json_object()
                                    .text("kind", "replaced")
                                    .text("path", set_text_utf8(later))
                                    .text("replaced", set_text_utf8(earlier))
                                    .str());
    };

    // The one place where this command catches a fatal stop.
    session::outcome outcome = session::outcome::restored;
    std::string stop_text;
    try {
        // With --salvage the recovered files are handed to the same session, so both ways share
        // the checks, the log and the handling of stops.
        outcome = recovered ? restore.run(*recovered) : restore.run();
    } catch (const fatal::stop& s) {
        stop_text = s.text();
        // After a fatal stop the session is told to give up before its log is read below.
        restore.abandon();
    }
    // The text alone marks a stop, so a stop has to carry one.
    const bool stopped = !stop_text.empty();
    // Nothing was restored, so this leaves ahead of the log, the summary and the JSON document;
    // the refusal appears on standard error only.
    if (outcome == session::outcome::lock_refused) {
        std::fprintf(err, "%s\ndvstool restore: %s\n", dos::lock_refused_text,
                     dos->drive_problem(dos::drive_letter(letter)).c_str());
        return exit_not_done;
    }
    // A signal after the walk's last look came while the volume was written
    // back and synced, which went on to the end: it stopped nothing.
    const std::string late_signal = stopped ? std::string() : stopsig::caught_text();
    // The bar is ended before the reports below go to the same stream.
    if (bar) bar->finish();
    // The text is asked for only when room was the trouble. From here on a text in room stands for
    // that outcome, in the status as well as in the JSON.
    const std::string room =
        outcome == session::outcome::no_room ? restore.room_problem() : std::string();
    if (!room.empty()) std::fprintf(err, "dvstool restore: %s\n", room.c_str());
    backupset::error_log& log = restore.log();
    if (stopped) {
        // The records still held are named and written, the file the walk
        // left open among them.
        records.print(log);
        // After a stop nobody is asked whether to write the log. released() is called only when
        // the log holds no more records.
        log.write_without_question();
        if (log.records() == 0) records.released();
    }

    records.print(log);
    if (stopped) std::fprintf(err, "Restore failed.\n\n%s\n", stop_text.c_str());
    for (const std::string& report : log.writing_reports())
        std::fprintf(err, "dvstool: %s\n", report.c_str());
    if (recovered) recovered->report().print(err, "restore", verbose == verbosity::verbose);
    // A salvage can lose something without a damaged file or lost directory in the records, so its
    // own report has a say in the status.
    const bool lost = recovered && recovered->report().anything_lost();
    // The first case that holds wins: lack of room, then a stop, then losses. A run stopped after
    // two damaged files thus returns the fatal status, not the damaged one.
    const int status = !room.empty() ? exit_not_done
                       : stopped     ? exit_fatal
                       : records.damaged_files() + records.lost_directories() > 0 || lost
                           ? exit_damaged
                           : exit_sound;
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
        text_or_null(summary, "stop", stop_text);
        text_or_null(summary, "problem", room);
        json_object doc;
        doc.raw("records", json_array(records.json_records(), 4));
        if (recovered) doc.raw("salvage", recovered->report().json());
        // The key is there only with --verbose; a reader must not take its absence to mean that no
        // file was restored.
        if (verbose == verbosity::verbose) doc.raw("files", json_array(files_json, 4));
        doc.raw("summary", summary.str());
        // The document is printed for a fatal stop and for lack of room too, whereas the plain
        // summary line is left out in both cases.
        std::fprintf(out, "%s\n", doc.str().c_str());
    } else if (status != exit_fatal && status != exit_not_done && verbose != verbosity::quiet) {
        std::fprintf(out, "%lld file%s, %lld bytes restored to %s\n",
                     static_cast<long long>(writer.files), writer.files == 1 ? "" : "s",
                     static_cast<long long>(writer.bytes), shown(target_text).c_str());
    }
    return status;
}

}  // namespace dvstool
