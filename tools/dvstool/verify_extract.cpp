// dvstool verify and dvstool extract: every extent through the catalog walk,
// into nothing or into a host directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "arguments.h"
#include "bag_folder.h"
#include "commands.h"
#include "counting_writer.h"
#include "host_writer.h"
#include "index_extract.h"
#include "json.h"
#include "manifest.h"
#include "options.h"
#include "path_patterns.h"
#include "preservation.h"
#include "progress_bar.h"
#include "recording_writer.h"
#include "salvage_commands.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

// The exit statuses at the end of this text and of extract_usage are a promise to scripts: a
// change to how the commands below return has to be matched here.
const char verify_usage[] =
    "usage: dvstool verify [OPTION]... EXTENT...\n"
    "\n"
    "Checks a backup set without writing anything: the header checksums, the\n"
    "numbering and the set identity of the extents, every catalog entry's\n"
    "path, every block of every file decoded, the part sizes and the order and\n"
    "agreement of the parts of files split over cartridges. Each extent is read\n"
    "once, one after the other. Damaged files and lost directories are named on\n"
    "standard error. The format stores no checksum of file data: a changed byte\n"
    "inside a block that still decodes cannot be seen. A progress bar is shown\n"
    "on standard error when it is a terminal.\n"
    "EXTENT is an extent file, or a folder that holds the extents of one set\n"
    "(NAME.DVS, or cart1/NAME.DVS, cart2/NAME.DVS ... as create writes them);\n"
    "the extents may be given in any order. Cartridges are numbered from 1, as\n"
    "unstow shows them.\n"
    "\n"
    "      --json          one JSON document: the records (damaged files, lost\n"
    "                      directories) and the summary; with --hash or --dfxml\n"
    "                      every file with its size, status and hashes, and the\n"
    "                      extents with their header checksums\n"
    "      --hash ALG,...  hash every file as it is decoded, with each of md5,\n"
    "                      sha1, sha256, sha512 named, in the same pass; a line\n"
    "                      \"SHA256 (PATH) = HASH\" per file and algorithm\n"
    "      --dfxml FILE    write DFXML: a fileobject per file with its path, size,\n"
    "                      times, DOS attributes, hashes (sha256 without --hash)\n"
    "                      and byte runs (cartridge, offset in the extent file,\n"
    "                      stored and decoded length), lost ranges marked\n"
    "  -q, --quiet         print only errors: no summary, no progress bar\n"
    "  -v, --verbose       a line per file as it is decoded\n"
    "  -h, --help          show this text\n"
    "\n"
    "Exit status: 0 every catalog and block read and decoded, 1 damaged files\n"
    "or lost directories (or a record that could not be written), 2 not a set\n"
    "or bad usage, 255 a fatal stop.\n";

const char extract_usage[] =
    "usage: dvstool extract [OPTION]... EXTENT... DEST_DIR\n"
    "  or:  dvstool extract [OPTION]... --bag DIR EXTENT...\n"
    "\n"
    "Restores the tree of a backup set into the host directory DEST_DIR (made if\n"
    "missing): names in UTF-8, modification and access times, read-only files\n"
    "without write permission. Nothing is written outside DEST_DIR: symbolic\n"
    "links are never followed, and names \".\", \"..\" and empty names are refused.\n"
    "A \"/\" or NUL in a name is written as %2F or %00. Damaged files keep what\n"
    "could be read. Every entry refused, escaped or kept is named on standard\n"
    "error, and so is a file that replaced one of the same run (DEST_DIR does\n"
    "not tell their names apart). A progress bar is shown on standard error\n"
    "when it is a terminal.\n"
    "EXTENT is an extent file, or a folder that holds the extents of one set\n"
    "(NAME.DVS, or cart1/NAME.DVS, cart2/NAME.DVS ... as create writes them);\n"
    "the extents may be given in any order. Cartridges are numbered from 1, as\n"
    "unstow shows them.\n"
    "\n"
    "  -f, --force           replace existing files (default: keep them)\n"
    "      --only PATTERN    only paths that match PATTERN, or lie below a\n"
    "                        directory that does; may be repeated. Paths as list\n"
    "                        prints them, with or without the drive, with \\ or /\n"
    "                        between names (C:\\DOCS\\*.TXT, docs/*.txt); matched\n"
    "                        without regard to case, a * or ? never reaching past\n"
    "                        a separator. Only the blocks of the files selected\n"
    "                        are read; a pattern that matches nothing is named.\n"
    "      --json            one JSON document: the records (damaged files, lost\n"
    "                        directories, replaced files, patterns that matched\n"
    "                        nothing) and the summary; with --hash, --manifest,\n"
    "                        --bag or --dfxml every file with its hashes\n"
    "      --hash ALG,...    hash every file as it is decoded, with each of md5,\n"
    "                        sha1, sha256, sha512 named, in the same pass; a line\n"
    "                        \"SHA256 (PATH) = HASH\" per file written\n"
    "      --manifest FILE   write \"HASH  PATH\" lines of the files written, with\n"
    "                        the first --hash algorithm (sha256 without one), that\n"
    "                        sha256sum -c (md5sum -c ...) checks from DEST_DIR\n"
    "      --bag DIR         make a BagIt bag in DIR (new or empty): the tree in\n"
    "                        DIR/data, manifests and tag manifests of sha256 and\n"
    "                        sha512 (and of each --hash algorithm), bag-info.txt\n"
    "                        with the extents' own sha256 and what was lost\n"
    "      --source-organization TEXT\n"
    "                        the Source-Organization of the bag\n"
    "      --dfxml FILE      write DFXML: a fileobject per file with its path, size,\n"
    "                        times, DOS attributes, hashes and byte runs, lost\n"
    "                        ranges marked\n"
    "  -q, --quiet           print only errors: no summary, no progress bar\n"
    "  -v, --verbose         a line per file written\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 everything written, 1 damaged files, lost directories,\n"
    "entries refused, escaped, renamed or kept, files replaced, a pattern that\n"
    "matched nothing, or a record that could not be written, 2 not a set or bad\n"
    "usage, 255 a fatal stop.\n";

namespace {

// Decodes every file and writes nothing; counts what it is given.
class no_target final : public fatvol::file_writer {
  public:
    fatvol::name_result create_directory(const backupset::catalog_item&) override { return {}; }
    // A file counts from the moment it is opened, so one whose blocks turn out damaged later is
    // still in the total. Each file gets the same value from hand_out, since write_data does not
    // look at the handle.
    fatvol::open_result open_target_file(const backupset::catalog_item&) override {
        ++files;
        return {{}, hand_out(0), {}};
    }
    // The data is dropped and its length added, so bytes is the decoded size and not the size
    // stored in the extents.
    void write_data(const fatvol::open_file&, uint32_t length, const uint8_t*) override {
        bytes += length;
    }
    void close_target_file(fatvol::open_file& file) override { let_go(file); }

    int64_t files = 0;
    int64_t bytes = 0;
};

// Anything that is neither exit_sound nor exit_damaged reads as "stopped", so a new exit status
// needs its own case here to get another word.
std::string status_name(int status) {
    return status == exit_sound ? "sound" : status == exit_damaged ? "damaged" : "stopped";
}

// The JSON document of a run: its records, the files (with -v) and the summary.
void print_json(std::FILE* out, const set_reading& reading, const std::vector<std::string>& files,
                bool verbose, json_object summary) {
    // The stop field is in the summary of each document, as the text of the stop or as null when
    // the run was not stopped, so a reader need not test for a missing key. It is set before str()
    // turns the summary into text.
    json_object doc;
    doc.raw("records", json_array(reading.json_records(), 4));
    if (verbose) doc.raw("files", json_array(files, 4));
    if (reading.stopped())
        summary.text("stop", reading.stop_text());
    else
        summary.null("stop");
    doc.raw("summary", summary.str());
    std::fprintf(out, "%s\n", doc.str().c_str());
}

// The progress bar of a run on a terminal, fed by the counting writer.
class run_progress {
  public:
    run_progress(bool shown, std::FILE* err, set_reading& reading, counting_writer& counter)
        : counter_(counter) {
        // The hooks hold this object, and the bar's lambda holds reading, by address: the object
        // must stay where it was made, and reading must live as long as the bar is in use. Without
        // a bar the hooks are still set, and update and finish do nothing.
        if (shown)
            bar_ = std::make_unique<restore_progress>(
                err, reading.set_bytes(), [&reading] { return reading.set_bytes_read(); });
        counter.tick = [this] { update(); };
        reading.set_line_hook([this](const std::string&) { update(); });
    }
    void update() {
        if (bar_) bar_->update(counter_.files, counter_.bytes);
    }
    void finish() {
        if (bar_) bar_->finish();
    }

  private:
    counting_writer& counter_;
    std::unique_ptr<restore_progress> bar_;
};

}  // namespace

// Works in a fixed order: the command line is checked, the set is found, the DFXML file is opened,
// and then the walk decodes the blocks. Usage errors and a record file that cannot be opened thus
// end the run before the long reading.
int verify_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    static constexpr option_spec specs[] = {json_option,    hash_option, dfxml_option,
                                            salvage_option, map_option,  quiet_option,
                                            verbose_option, help_option};
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, specs) || !line.read_verbosity(verbose))
        return usage_error(err, "verify", line.error(), verify_usage);
    if (line.operands().empty())
        return usage_error(err, "verify", "needs at least one EXTENT", verify_usage);
    preservation_request keep;
    if (std::string problem; !read_preservation(line, keep, problem))
        return usage_error(err, "verify", problem, verify_usage);
    if (const std::string p = salvage_usage_problem(line); !p.empty())
        return usage_error(err, "verify", p, verify_usage);
    // A salvage run leaves here with the parsed line and the raw arguments; nothing below, such as
    // opening the DFXML file, is done for it.
    if (line.has(salvage_option.name)) return salvage_verify(line, args, out, err);
    const bool json = line.has(json_option.name);
    extent_list extents;
    if (!set_extents("verify", line.operands(), extents, err)) return exit_not_done;
    record_file dfxml;
    // Opened before the walk, so that a path that cannot be opened is found out now and not after
    // the whole set was decoded. Without --dfxml nothing is opened, and the is_open() test below
    // then keeps the document from being built.
    if (!keep.dfxml.empty() && !dfxml.open(keep.dfxml, "verify", err)) return exit_not_done;
    const std::string started = now_utc();
    set_reading reading(extents, err);
    no_target target;
    // The walk hands data to counter, which was built on records.front(), and records in turn was
    // built on target, whose counts the summary prints. They are declared from the inside out, so
    // each is destroyed before the one it was built on.
    run_records records(keep, target, reading);
    counting_writer counter(records.front());
    std::vector<std::string> files;
    // With --json the names are gathered for print_json, since a line printed now would break up
    // the single document on out; without it each name is printed as its file is opened.
    counter.opened = [&](const std::string& path) {
        if (verbose != verbosity::verbose) return;
        if (json)
            files.push_back(json_string(set_text_utf8(path)));
        else
            std::fprintf(out, "%s\n", set_text_utf8(path).c_str());
    };
    run_progress progress(show_progress(verbose, out, err), err, reading, counter);
    reading.walk_extents(counter);
    // The bar is ended before the summary is printed, and the records are completed before the
    // document, the JSON and the digest lines are made from them.
    progress.finish();
    records.finish(reading);
    // Null when the run keeps no records of its files. The DFXML document and the digest lines use
    // it without a test, so run_records has to make a recorder for --dfxml and for --hash.
    const recording_writer* recorder = records.recorder();
    const bool unwritten =
        dfxml.is_open() &&
        !dfxml.write_all(dfxml_document(*recorder, extents, command_text("verify", args), started));
    // Worked out after the DFXML file was written, so that a failed write can count in the status.
    const int status = reading.exit_status(unwritten ? 1 : 0);
    // --json is tested before quiet, so the document is printed even with -q.
    if (json) {
        json_object summary;
        summary.number("extents", static_cast<int64_t>(extents.extents.size()))
            .number("files", target.files)
            .number("bytes", target.bytes)
            .text("status", status_name(status))
            .number("exit_status", status);
        if (recorder != nullptr) summary.raw("cartridges", json_extents(extents));
        // With a recorder the list holds the recorded files and is printed even without -v;
        // otherwise it holds the names gathered by the hook, and print_json leaves it out unless
        // -v was given.
        print_json(out, reading, recorder ? json_file_records(*recorder, false) : files,
                   verbose == verbosity::verbose || recorder != nullptr, summary);
    } else if (verbose != verbosity::quiet) {
        if (keep.hash_given) print_digest_lines(out, *recorder, false);
        // What a pass means, and what it cannot: no checksum covers the data.
        std::fprintf(out, "%zu extent%s, %lld file%s, %lld bytes decoded: %s\n",
                     extents.extents.size(), extents.extents.size() == 1 ? "" : "s",
                     static_cast<long long>(target.files), target.files == 1 ? "" : "s",
                     static_cast<long long>(target.bytes),
                     status == exit_sound ? "every catalog and block read and decoded; the format "
                                            "stores no checksum of file data: use --hash to "
                                            "compare with a manifest"
                                          : status_name(status).c_str());
    }
    return status;
}

// Follows the same path as verify_command, with a host_writer at the end of the chain in place of
// no_target, and with two ways of reading: the full walk, or the set index when --only is given.
// What went wrong in the writer, the patterns and the record files is added up into one exit
// status.
int extract_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    static constexpr option_spec specs[] = {
        {"force", 'f', false}, {"only", 0, true}, json_option,  hash_option,
        manifest_option,       bag_option,        dfxml_option, organization_option,
        salvage_option,        map_option,        quiet_option, verbose_option,
        help_option,
    };
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, specs) || !line.read_verbosity(verbose))
        return usage_error(err, "extract", line.error(), extract_usage);
    preservation_request keep;
    if (std::string problem; !read_preservation(line, keep, problem))
        return usage_error(err, "extract", problem, extract_usage);
    std::vector<std::string> positional = line.operands();
    // A bag takes the tree into its data folder: every operand is an extent.
    const bool bagged = line.has(bag_option.name);
    // For "a.dvs b.dvs out" without --bag there are three operands: out is the destination and two
    // extents remain. With --bag DIR the destination comes from the option, so one operand is
    // enough.
    if (positional.size() < (bagged ? 1u : 2u))
        return usage_error(err, "extract",
                           bagged ? "needs EXTENT..." : "needs EXTENT... and DEST_DIR",
                           extract_usage);
    if (const std::string p = salvage_usage_problem(line); !p.empty())
        return usage_error(err, "extract", p, extract_usage);
    if (line.has(salvage_option.name)) return salvage_extract(line, args, out, err);
    const bool json = line.has(json_option.name);
    extract_options options;
    options.force = line.has("force");
    // The patterns go to the writer and to extract_selected, and are asked at the end which of
    // them matched nothing; an empty set means the whole tree.
    path_patterns only(line.values("only"));
    bag_folder bag;
    // back() has to be read before the pop_back() on the next line removes it; the count check
    // above makes sure the list is not empty.
    const std::string dest = bagged ? bag_folder::data_path(keep.bag) : positional.back();
    if (!bagged) positional.pop_back();
    extent_list extents;
    if (!set_extents("extract", positional, extents, err)) return exit_not_done;
    record_file manifest;
    record_file dfxml;
    // The tests stop at the first failure, and a file is opened here if its option was given. The
    // bag is opened before open_destination is called, as the destination is then the data path
    // inside it.
    if ((!keep.manifest.empty() && !manifest.open(keep.manifest, "extract", err)) ||
        (!keep.dfxml.empty() && !dfxml.open(keep.dfxml, "extract", err)) ||
        (bagged && !bag.open(keep.bag, err)))
        return exit_not_done;
    if (bagged) bag.start_extent_digests(extents);
    const std::string started = now_utc();

    dos::unique_fd dest_fd = open_destination(dest, err);
    if (!dest_fd.valid()) return exit_not_done;
    set_reading reading(extents, err);
    // Ownership of the descriptor moves into the writer here, so dest_fd must not be used any
    // more.
    host_writer writer(std::move(dest_fd), options, only, err);
    run_records records(keep, writer, reading);
    counting_writer counter(records.front());
    std::vector<std::string> files;
    // The recorder is told first, whatever the verbosity, so that the path a file was written
    // under reaches the records; the early return concerns just the listing.
    writer.written = [&](const std::string& relative) {
        if (records.recorder() != nullptr) records.recorder()->written_as(relative);
        if (verbose != verbosity::verbose) return;
        if (json)
            files.push_back(json_string(relative));
        else
            std::fprintf(out, "%s\n", shown(relative).c_str());
    };
    // A replaced file is named on err at once and also kept as a JSON record. Both names come from
    // the set and go through set_text_utf8, while dest is a host path and goes through shown.
    reading.set_replaced_hook([&](const std::string& later, const std::string& earlier) {
        std::fprintf(err, "dvstool extract: %s replaced %s: %s does not tell the names apart\n",
                     set_text_utf8(later).c_str(), set_text_utf8(earlier).c_str(),
                     shown(dest).c_str());
        reading.add_json_record(json_object()
                                    .text("kind", "replaced")
                                    .text("path", set_text_utf8(later))
                                    .text("replaced", set_text_utf8(earlier))
                                    .str());
    });
    reading.pass_escapable_names(true);
    run_progress progress(show_progress(verbose, out, err), err, reading, counter);
    // With --only the selected files are read through the set index: their
    // blocks, and nothing else of the set but its catalogs.
    const int refused = only.empty() ? 0 : extract_selected(reading, only, counter, err);
    // Exactly one of the two readings runs, chosen by only.empty(); a full walk leaves refused at
    // 0.
    if (only.empty()) reading.walk_extents(counter);
    // The writer is finished before its counts and problems are read, the bar before the summary
    // is printed, and the records before the manifest, the DFXML and the bag are made from them.
    writer.finish();
    progress.finish();
    reading.print_records();
    records.finish(reading);
    const recording_writer* recorder = records.recorder();
    // Each record is tried even if an earlier one failed, and each failure counts one: a manifest
    // and a DFXML file that both fail give 2. recorder is used without a test, so run_records has
    // to make one for --manifest, --dfxml and --bag.
    int unwritten = 0;
    if (manifest.is_open() && !manifest.write_all(preserve::checksum_manifest(
                                  recorder->records(), keep.manifest_algorithm)))
        ++unwritten;
    if (dfxml.is_open() && !dfxml.write_all(dfxml_document(*recorder, extents,
                                                           command_text("extract", args), started)))
        ++unwritten;
    if (bagged && !bag.finish(*recorder, extents, keep.organization)) ++unwritten;
    // A pattern that selected nothing is reported, as tar reports a name it did not find.
    const std::vector<std::string> unmatched =
        reading.stopped() ? std::vector<std::string>{} : only.unmatched();
    // The list is empty after a stop, because a pattern may match something the run did not get
    // to.
    for (const std::string& p : unmatched) {
        std::fprintf(err, "dvstool extract: --only '%s' matched nothing\n", shown(p).c_str());
        reading.add_json_record(
            json_object().text("kind", "unmatched pattern").text("pattern", p).str());
    }
    // Four counts go in as one sum: 2 problems of the writer, 1 unmatched pattern, 1 unwritten
    // record and 0 refused give 4. The problems field of the JSON summary holds just the first
    // two, 3 in this case, so it can be lower than the sum behind the status.
    const int status = reading.exit_status(writer.problems() + static_cast<int>(unmatched.size()) +
                                           unwritten + refused);
    if (json) {
        print_json(out, reading, recorder ? json_file_records(*recorder, true) : files,
                   verbose == verbosity::verbose || recorder != nullptr,
                   json_object()
                       .number("files", writer.files_written())
                       .number("directories", writer.directories_made())
                       .number("bytes", counter.bytes)
                       .text("destination", dest)
                       .number("problems", writer.problems() + static_cast<int>(unmatched.size()))
                       .text("status", status_name(status))
                       .number("exit_status", status));
    } else if (verbose != verbosity::quiet) {
        if (keep.hash_given) print_digest_lines(out, *recorder, true);
        std::fprintf(out, "%lld file%s written and %lld director%s made in %s\n",
                     static_cast<long long>(writer.files_written()),
                     writer.files_written() == 1 ? "" : "s",
                     static_cast<long long>(writer.directories_made()),
                     writer.directories_made() == 1 ? "y" : "ies", shown(dest).c_str());
    }
    return status;
}

}  // namespace dvstool
