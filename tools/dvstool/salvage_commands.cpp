/*
 * Carries out list, verify and extract for a set read in salvage mode, where some of the extents
 * may be cut, damaged or absent. All three open the set into a tree and sum up the losses in a
 * report, which goes to standard error and has a say in the exit status. Listing needs only the
 * tree. Verify and extract walk the file data through a chain of writers: a byte counter, the
 * preservation records when they are asked for, and last a target that drops the bytes or writes
 * host files. The hooks have to be in place before that walk, and the records finished after it,
 * before manifests or DFXML are made from them.
 */
#include "salvage_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "arguments.h"
#include "bag_folder.h"
#include "counting_writer.h"
#include "host_writer.h"
#include "json.h"
#include "manifest.h"
#include "path_patterns.h"
#include "preservation.h"
#include "progress_bar.h"
#include "recording_writer.h"
#include "salvage_report.h"
#include "salvage_set.h"
#include "salvage_walk.h"
#include "set_reader.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

namespace {

// Takes every byte and keeps nothing.
class no_target final : public fatvol::file_writer {
  public:
    fatvol::name_result create_directory(const backupset::catalog_item&) override { return {}; }
    // No replaced name is given back, so a recorder in front never marks an earlier record as
    // replaced.
    fatvol::open_result open_target_file(const backupset::catalog_item&) override {
        return {{}, hand_out(0), {}};
    }
    void write_data(const fatvol::open_file&, uint32_t, const uint8_t*) override {}
    // Gives up what hand_out gave when the file was opened; the two calls go in pairs.
    void close_target_file(fatvol::open_file& file) override { let_go(file); }
};

// The extents opened for reading blocks, in the tree's order.
bool open_extent_files(const salvage_set& set, std::vector<dos::unique_fd>& fds,
                       const char* command, std::FILE* err) {
    // On a failure the descriptors opened so far stay in fds and are closed when the caller's
    // vector goes. The caller must not go on with such a partial list, since places in it are
    // matched to the sources.
    for (const setindex::extent_source& s : set.sources) {
        dos::unique_fd fd(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            std::fprintf(err, "dvstool %s: %s cannot be opened: %s\n", command,
                         shown(s.path).c_str(), std::strerror(errno));
            return false;
        }
        fds.push_back(std::move(fd));
    }
    return true;
}

// Has only two outcomes, because verify and extract have returned before this point when nothing
// could be done.
std::string status_name(int status) {
    return status == exit_sound ? "sound" : "damaged";
}

// The bytes of every file: what the progress bar counts down.
int64_t file_bytes(const setindex::set_tree& tree) {
    // Sums the sizes the catalogs give, which take in bytes that may turn out to be lost.
    int64_t n = 0;
    for (const setindex::tree_node& f : tree.nodes)
        if (!f.directory) n += f.size;
    return n;
}

// The blocks and losses of a salvage walk into the preservation records.
void feed_records(recording_writer* recorder, salvage_walk_options& walk) {
    // Without a recorder the hooks stay empty. With one, they hold the bare pointer, so it has to
    // outlive the walk.
    if (recorder == nullptr) return;
    walk.block = [recorder](int64_t cartridge, const backupset::block_read& block) {
        recorder->block_read(cartridge, block);
    };
    walk.lost = [recorder](const std::string& set_path, const setindex::byte_loss& l,
                           int64_t cartridge) {
        preserve::lost_range range;
        range.file_offset = l.first;
        // The end of a loss is one past its last byte: first 4096 and end 6144 make 2048 bytes
        // from offset 4096.
        range.bytes = l.end - l.first;
        range.reason = l.why;
        range.cartridge = cartridge;
        // The range goes to the latest record of this path, so the walk has to open the file
        // before it reports a loss in it. Otherwise the loss would fall to an earlier file of that
        // name or become a mere note.
        recorder->add_lost_range(set_text_utf8(set_path), range);
    };
}

// Lost directories of the tree for the preservation records.
void record_lost_directories(const setindex::set_tree& tree, recording_writer* recorder) {
    // Goes between the walk and the finishing of the records, so that the lists made from them
    // hold these directories.
    if (recorder == nullptr) return;
    for (const setindex::lost_catalog& c : tree.lost_catalogs)
        recorder->add_lost_directory(set_text_utf8(c.set_path));
}

// One line of list, as list prints it for a sound set.
std::string list_line(const setindex::set_tree& tree, const extent_list& list, uint32_t node) {
    const setindex::tree_node& n = tree.nodes[node];
    const std::string size = n.directory ? "<DIR>" : std::to_string(n.size);
    // Sizes are set flush right in ten columns: "1234" gets six spaces in front. The comparison
    // keeps the unsigned subtraction from wrapping when a size is longer, which then just widens
    // its line. A missing time is a dash and 18 spaces, 19 characters in all.
    std::string line = attribute_letters(n.attributes) + "  " +
                       std::string(size.size() < 10 ? 10 - size.size() : 0, ' ') + size + "  " +
                       (n.write_time == 0 ? std::string("-").append(18, ' ')
                                          : local_time_text(static_cast<int32_t>(n.write_time))) +
                       "  " + set_text_utf8(tree.set_path(node));
    if (n.spanned) {
        line += "  (parts:";
        bool first = true;
        // Parts with a place in the file come first, then those without one. Two of 500 and 300
        // bytes give "(parts: 500 on cartridge 1, 300 on cartridge 2)".
        for (const auto* parts : {&n.parts, &n.unplaced}) {
            for (const setindex::file_part& p : *parts) {
                line += (first ? " " : ", ") + std::to_string(p.bytes) + " on cartridge " +
                        std::to_string(list.cartridge_of(tree.extents[p.extent].number));
                first = false;
            }
        }
        line += ")";
    }
    return line;
}

// Holds the same facts as list_line in a form for programs: times are in UTC instead of local
// time, and the raw attribute byte stands beside the names of its bits.
std::string list_json(const setindex::set_tree& tree, const extent_list& list, uint32_t node) {
    const setindex::tree_node& n = tree.nodes[node];
    // The bits are those of a FAT directory entry: an attribute byte of 0x21 gives "read-only" and
    // "archive". A bit not in the table gets no name but still shows in attribute_byte.
    static constexpr struct {
        uint8_t bit;
        const char* name;
    } bits[] = {{0x01, "read-only"}, {0x02, "hidden"},    {0x04, "system"},
                {0x08, "volume"},    {0x10, "directory"}, {0x20, "archive"}};
    std::vector<std::string> attributes;
    for (const auto& b : bits)
        if ((n.attributes & b.bit) != 0) attributes.push_back(json_string(b.name));
    std::vector<std::string> parts;
    // A file that is not spanned gets an empty array, so the key can be read without a test.
    if (n.spanned) {
        for (const auto* ps : {&n.parts, &n.unplaced}) {
            for (const setindex::file_part& p : *ps) {
                parts.push_back(
                    json_object()
                        .number("cartridge", list.cartridge_of(tree.extents[p.extent].number))
                        .number("size", p.bytes)
                        .str());
            }
        }
    }
    // Zero means that no time is known and becomes null, not a date in 1970.
    const auto time = [](int64_t t) {
        return t == 0 ? std::string("null") : json_string(iso_time_utc(static_cast<int32_t>(t)));
    };
    // A directory has size 0 here, whatever its node holds.
    return json_object()
        .text("path", set_text_utf8(tree.set_path(node)))
        .text("type", n.directory ? "directory" : "file")
        .number("size", n.directory ? 0 : n.size)
        .raw("created", time(n.create_time))
        .raw("accessed", time(n.access_time))
        .raw("modified", time(n.write_time))
        .number("attribute_byte", n.attributes)
        .raw("attributes", json_array(attributes))
        .raw("parts", json_array(parts))
        .str();
}

}  // namespace

// An empty text means there is no problem. The restore command asks the same question, so the rule
// holds alike wherever it is used.
std::string salvage_usage_problem(const command_line& line) {
    if (line.has(map_option.name) && !line.has(salvage_option.name)) return "--map needs --salvage";
    return {};
}

// Works from the catalogs alone: no file data is read or decoded, so a damaged block inside an
// extent need not show here as it does in verify.
int salvage_list(const command_line& line, std::FILE* out, std::FILE* err) {
    verbosity verbose = verbosity::normal;
    // Reading the verbosity is done on a copy, as the line itself is const.
    command_line copy = line;
    copy.read_verbosity(verbose);
    // Refused before the set is opened, since a listing reads no data from which a digest could be
    // made.
    if (line.has("hash")) {
        std::fprintf(err, "dvstool list: --hash with --salvage: use verify --salvage --hash\n");
        return exit_not_done;
    }
    const bool json = line.has(json_option.name);
    salvage_set set;
    setindex::set_tree tree;
    if (!open_salvage("list", line.operands(), line.values(map_option.name), set, tree, err))
        return exit_not_done;
    salvage_report report(set, tree);
    int64_t files = 0;
    int64_t bytes = 0;
    size_t directories = 0;
    std::vector<std::string> entries;
    // The count starts at 1: node 0 gets no line and is not counted among the directories.
    for (uint32_t node = 1; node < tree.nodes.size(); ++node) {
        const setindex::tree_node& n = tree.nodes[node];
        if (n.directory) {
            ++directories;
        } else {
            ++files;
            bytes += n.size;
            // Each file is added, sound or not, so that the report and its exit status rest on the
            // whole tree.
            report.add(tree, setindex::catalog_account(tree, node));
        }
        if (json)
            entries.push_back(list_json(tree, set.list, node));
        else if (verbose != verbosity::quiet)
            std::fprintf(out, "%s\n", list_line(tree, set.list, node).c_str());
    }
    const size_t extents = set.list.extents.size();
    if (json) {
        json_object doc;
        doc.raw("entries", json_array(entries, 4));
        doc.raw("salvage", report.json());
        doc.raw("summary", json_object()
                               .number("files", files)
                               .number("directories", static_cast<int64_t>(directories))
                               .number("bytes", bytes)
                               .number("extents", static_cast<int64_t>(extents))
                               .text("drive", std::string(1, set.list.drive_letter))
                               .number("exit_status", report.exit_status())
                               .str());
        std::fprintf(out, "%s\n", doc.str().c_str());
    } else if (verbose != verbosity::quiet) {
        std::fprintf(out, "%lld file%s, %zu director%s, %lld bytes, %zu extent%s\n",
                     static_cast<long long>(files), files == 1 ? "" : "s", directories,
                     directories == 1 ? "y" : "ies", static_cast<long long>(bytes), extents,
                     extents == 1 ? "" : "s");
    }
    // Goes to standard error, so the listing or the JSON document stands alone on the output. With
    // --json the same findings are in its "salvage" object too.
    report.print(err, "list", verbose == verbosity::verbose);
    return report.exit_status();
}

// Runs the walk that extract runs, but into a target that drops the bytes. What it proves is that
// the catalogs and blocks can be read and decoded; digests are made only when records are asked
// for.
int salvage_verify(const command_line& line, const std::vector<std::string>& args, std::FILE* out,
                   std::FILE* err) {
    verbosity verbose = verbosity::normal;
    command_line copy = line;
    copy.read_verbosity(verbose);
    preservation_request keep;
    if (std::string problem; !read_preservation(line, keep, problem)) {
        std::fprintf(err, "dvstool verify: %s\n", problem.c_str());
        return exit_not_done;
    }
    const bool json = line.has(json_option.name);
    salvage_set set;
    setindex::set_tree tree;
    if (!open_salvage("verify", line.operands(), line.values(map_option.name), set, tree, err))
        return exit_not_done;
    std::vector<dos::unique_fd> fds;
    if (!open_extent_files(set, fds, "verify", err)) return exit_not_done;
    record_file dfxml;
    // Opened ahead of the walk, so a path that cannot be written is reported at once and not after
    // the whole set has been read.
    if (!keep.dfxml.empty() && !dfxml.open(keep.dfxml, "verify", err)) return exit_not_done;
    const std::string started = now_utc();
    // The reader takes over the descriptors; fds must not be used after this.
    setindex::set_reader reader(tree, std::move(fds));
    salvage_report report(set, tree);
    set_reading reading(set.list, err);
    no_target target;
    run_records records(keep, target, reading);
    // The walk writes to the counter, the counter to the front of the records, and the chain ends
    // at the target. Each is declared after the one it writes to and so is destroyed before it.
    counting_writer counter(records.front());
    std::unique_ptr<restore_progress> bar;
    if (show_progress(verbose, out, err))
        bar = std::make_unique<restore_progress>(err, file_bytes(tree),
                                                 [&counter] { return counter.bytes; });
    if (bar) counter.tick = [&] { bar->update(counter.files, counter.bytes); };
    salvage_walk_options options;
    feed_records(records.recorder(), options);
    // Without records the zeros of a lost range need not pass at all.
    if (records.recorder() == nullptr) options.skip = [](uint64_t) { return true; };
    // The hooks and the tick must be set by now, as the walk reads the data in this one call.
    write_salvaged(tree, set.list, reader, counter, report, options);
    if (bar) bar->finish();
    record_lost_directories(tree, records.recorder());
    // The digests are complete only after this, so the DFXML, the JSON records and the digest
    // lines all come later.
    records.finish(reading);
    const recording_writer* recorder = records.recorder();
    // The recorder is used here without a test: asking for DFXML has to bring one about, and the
    // same goes for the digest lines below.
    const bool unwritten =
        dfxml.is_open() && !dfxml.write_all(dfxml_document(*recorder, set.list,
                                                           command_text("verify", args), started));
    // A DFXML that could not be written counts like a loss, even when the set itself is sound.
    const int status = report.exit_status() != 0 || unwritten ? exit_damaged : exit_sound;
    if (json) {
        json_object doc;
        doc.raw("salvage", report.json());
        if (recorder != nullptr)
            doc.raw("files", json_array(json_file_records(*recorder, false), 4));
        doc.raw("summary", json_object()
                               .number("extents", static_cast<int64_t>(set.list.extents.size()))
                               .number("files", counter.files)
                               .number("bytes", counter.bytes)
                               .text("status", status_name(status))
                               .number("exit_status", status)
                               .str());
        std::fprintf(out, "%s\n", doc.str().c_str());
    } else if (verbose != verbosity::quiet) {
        if (keep.hash_given) print_digest_lines(out, *recorder, false);
        std::fprintf(out, "%zu extent%s, %lld file%s, %lld bytes decoded: %s\n",
                     set.list.extents.size(), set.list.extents.size() == 1 ? "" : "s",
                     static_cast<long long>(counter.files), counter.files == 1 ? "" : "s",
                     static_cast<long long>(counter.bytes),
                     status == exit_sound ? "every catalog and block read and decoded; the format "
                                            "stores no checksum of file data: use --hash to "
                                            "compare with a manifest"
                                          : "something was lost");
    }
    report.print(err, "verify", verbose == verbosity::verbose);
    return status;
}

// Writes what survives into a folder or a bag. The outputs are opened first, then the walk fills
// the destination, and manifest, DFXML and bag are completed from the finished records. A failure
// before the walk returns "not done"; one after it only makes the status damaged, and the files
// written stay.
int salvage_extract(const command_line& line, const std::vector<std::string>& args, std::FILE* out,
                    std::FILE* err) {
    verbosity verbose = verbosity::normal;
    command_line copy = line;
    copy.read_verbosity(verbose);
    preservation_request keep;
    if (std::string problem; !read_preservation(line, keep, problem)) {
        std::fprintf(err, "dvstool extract: %s\n", problem.c_str());
        return exit_not_done;
    }
    std::vector<std::string> positional = line.operands();
    const bool bagged = line.has(bag_option.name);
    const bool json = line.has(json_option.name);
    // Without a bag the last operand is the destination and the ones before it are extents: "cart1
    // cart2 out" extracts two folders into out. The caller must have made sure that there is an
    // operand. With a bag they are all extents.
    const std::string dest = bagged ? bag_folder::data_path(keep.bag) : positional.back();
    if (!bagged) positional.pop_back();
    salvage_set set;
    setindex::set_tree tree;
    if (!open_salvage("extract", positional, line.values(map_option.name), set, tree, err))
        return exit_not_done;
    std::vector<dos::unique_fd> fds;
    if (!open_extent_files(set, fds, "extract", err)) return exit_not_done;
    record_file manifest;
    record_file dfxml;
    bag_folder bag;
    // The tests stop at the first output that fails, and the walk does not begin unless all those
    // asked for are open.
    if ((!keep.manifest.empty() && !manifest.open(keep.manifest, "extract", err)) ||
        (!keep.dfxml.empty() && !dfxml.open(keep.dfxml, "extract", err)) ||
        (bagged && !bag.open(keep.bag, err)))
        return exit_not_done;
    if (bagged) bag.start_extent_digests(set.list);
    const std::string started = now_utc();
    // Comes after the bag is opened, because with --bag the destination is the data folder inside
    // it.
    dos::unique_fd dest_fd = open_destination(dest, err);
    if (!dest_fd.valid()) return exit_not_done;
    setindex::set_reader reader(tree, std::move(fds));
    salvage_report report(set, tree);
    set_reading reading(set.list, err);
    extract_options options;
    options.force = line.has("force");
    options.holes = true;
    // One object serves the writer and the walk by reference, so that its list of patterns that
    // matched nothing is right at the end.
    path_patterns only(line.values("only"));
    host_writer writer(std::move(dest_fd), options, only, err);
    run_records records(keep, writer, reading);
    counting_writer counter(records.front());
    std::vector<std::string> files;
    std::string written_relative;
    // Called by the writer with the path a file got on the host. The record and written_relative
    // are set before the verbosity is looked at, since they are needed at any level.
    writer.written = [&](const std::string& relative) {
        if (records.recorder() != nullptr) records.recorder()->written_as(relative);
        written_relative = relative;
        if (verbose != verbosity::verbose) return;
        if (json)
            files.push_back(json_string(relative));
        else
            std::fprintf(out, "%s\n", shown(relative).c_str());
    };
    std::unique_ptr<restore_progress> bar;
    if (show_progress(verbose, out, err))
        bar = std::make_unique<restore_progress>(err, file_bytes(tree),
                                                 [&counter] { return counter.bytes; });
    if (bar) counter.tick = [&] { bar->update(counter.files, counter.bytes); };
    salvage_walk_options walk;
    feed_records(records.recorder(), walk);
    // Lost ranges may be skipped only when there are no records: a digest has to take in the zeros
    // that stand for the lost bytes, so with a recorder they must pass as data.
    if (records.recorder() == nullptr)
        walk.skip = [&writer](uint64_t bytes) { return writer.skip_data(bytes); };
    // Without --only the hook stays empty and no file is held back.
    if (!only.empty()) walk.keep = [&](const std::string& p) { return only.selects(p); };
    // Takes the path and clears it in one step. If A is written and B after it is not, B's record
    // gets an empty path and not A's.
    walk.recorded = [&](salvage_record& r) { r.written_as = std::exchange(written_relative, {}); };
    write_salvaged(tree, set.list, reader, counter, report, walk);
    // The writer ends first, as its last work may still tell the records about a file, and the
    // records are finished only after that.
    writer.finish();
    if (bar) bar->finish();
    record_lost_directories(tree, records.recorder());
    records.finish(reading);
    const recording_writer* recorder = records.recorder();
    int unwritten = 0;
    // Each output that cannot be written adds one to the count, and the others are still tried.
    if (manifest.is_open() && !manifest.write_all(preserve::checksum_manifest(
                                  recorder->records(), keep.manifest_algorithm)))
        ++unwritten;
    if (dfxml.is_open() && !dfxml.write_all(dfxml_document(*recorder, set.list,
                                                           command_text("extract", args), started)))
        ++unwritten;
    if (bagged && !bag.finish(*recorder, set.list, keep.organization)) ++unwritten;
    // A pattern without a match is often a typing error, so it is named and counted as a problem.
    const std::vector<std::string> unmatched = only.unmatched();
    for (const std::string& p : unmatched)
        std::fprintf(err, "dvstool extract: --only '%s' matched nothing\n", shown(p).c_str());
    // One problem of the writer, two patterns without a match and one unwritten manifest make 4.
    // Any number above 0 gives the damaged status, though the report may show no loss.
    const int problems = writer.problems() + static_cast<int>(unmatched.size()) + unwritten;
    const int status = report.exit_status() != 0 || problems > 0 ? exit_damaged : exit_sound;
    if (json) {
        json_object doc;
        doc.raw("salvage", report.json());
        // With a recorder the full records are given at any verbosity; without one there are only
        // the paths the written hook gathered, and only with --verbose.
        if (recorder != nullptr)
            doc.raw("files", json_array(json_file_records(*recorder, true), 4));
        else if (verbose == verbosity::verbose)
            doc.raw("files", json_array(files, 4));
        // Files and directories are what the writer made on the host, while the bytes are those
        // that passed the counter.
        doc.raw("summary", json_object()
                               .number("files", writer.files_written())
                               .number("directories", writer.directories_made())
                               .number("bytes", counter.bytes)
                               .text("destination", dest)
                               .number("problems", problems)
                               .text("status", status_name(status))
                               .number("exit_status", status)
                               .str());
        std::fprintf(out, "%s\n", doc.str().c_str());
    } else if (verbose != verbosity::quiet) {
        if (keep.hash_given) print_digest_lines(out, *recorder, true);
        std::fprintf(out, "%lld file%s written and %lld director%s made in %s\n",
                     static_cast<long long>(writer.files_written()),
                     writer.files_written() == 1 ? "" : "s",
                     static_cast<long long>(writer.directories_made()),
                     writer.directories_made() == 1 ? "y" : "ies", shown(dest).c_str());
    }
    report.print(err, "extract", verbose == verbosity::verbose);
    return status;
}

}  // namespace dvstool
