// dvstool carve: whatever survives of the extents of a set, read through the
// salvage reading, with every extent also scanned for catalogs that no
// catalog read reaches and for chains of data blocks that none reaches: the
// first keep their paths (or go under LOST.n), the second go to
// OUT_DIR/_orphans/extentN-offsetX.bin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "arguments.h"
#include "carve_orphans.h"
#include "commands.h"
#include "counting_writer.h"
#include "host_writer.h"
#include "json.h"
#include "options.h"
#include "path_patterns.h"
#include "salvage_commands.h"
#include "salvage_report.h"
#include "salvage_set.h"
#include "salvage_walk.h"
#include "set_reader.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

// The text starts with its own "usage:" line and ends in a newline, because usage_error and the
// help of dvstool.cpp are both handed it whole. An option added to specs in carve_command has to
// be described here by hand.
const char carve_usage[] =
    "usage: dvstool carve [OPTION]... EXTENT... OUT_DIR\n"
    "\n"
    "Reads whatever survives of the extents of one set, as extract --salvage\n"
    "does, and scans every extent for what no catalog read reaches: catalogs\n"
    "(an entry count followed by entries whose names, offsets and lengths are\n"
    "in range) and chains of data blocks that decode. Files of a catalog found\n"
    "keep their names, under the path its directory entries name, or under\n"
    "OUT_DIR/LOST.n when it holds only files; data that no catalog reaches goes\n"
    "to OUT_DIR/_orphans/extentN-offsetX.bin (N the cartridge, numbered from 1,\n"
    "X the offset of its first block in the extent file). Lost ranges of a file\n"
    "are zeros (holes where the file system makes them). Nothing is written\n"
    "outside OUT_DIR. One record per file is named on standard error where\n"
    "something of it was lost (with -v every file), and a summary.\n"
    "\n"
    "      --map EXTENT=MAPFILE  a GNU ddrescue mapfile of EXTENT: bytes it does\n"
    "                        not mark finished (+) are lost, never data; with one\n"
    "                        EXTENT, --map MAPFILE; may be repeated\n"
    "  -f, --force           replace existing files (default: keep them)\n"
    "      --json            one JSON document: the report (every file with its\n"
    "                        size, status, lost ranges and cartridges) and a summary\n"
    "  -q, --quiet           print only errors: no summary\n"
    "  -v, --verbose         a record for every file\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 nothing was lost, 1 something was (a file partial or lost,\n"
    "an orphan, a cartridge missing, a catalog lost), 2 nothing could be read or\n"
    "bad usage.\n";

// Runs in two passes over one reader and one writer: write_salvaged first writes the files the
// catalogs name, then carve_orphans writes the blocks that pass left unclaimed. Both passes add
// their records to the same report, from which the exit status, the JSON document and the printed
// records are taken. A failure before the first pass returns exit_not_done.
int carve_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    static constexpr option_spec specs[] = {map_option,   {"force", 'f', false}, json_option,
                                            quiet_option, verbose_option,        help_option};
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, specs) || !line.read_verbosity(verbose))
        return usage_error(err, "carve", line.error(), carve_usage);
    std::vector<std::string> positional = line.operands();
    // At least two operands are needed because the last one is the destination: "a.dvs b.dvs out"
    // reads two extents into out. A single operand would leave no extent to read once dest is
    // popped.
    if (positional.size() < 2)
        return usage_error(err, "carve", "needs EXTENT... and OUT_DIR", carve_usage);
    const std::string dest = positional.back();
    positional.pop_back();
    const bool json = line.has(json_option.name);
    salvage_set set;
    setindex::set_tree tree;
    if (!open_salvage("carve", positional, line.values(map_option.name), set, tree, err, true))
        return exit_not_done;
    // The descriptors are opened in the order of set.sources and handed to the reader as one list,
    // so none may be skipped: a gap would shift every later extent. Opening them before mkdir also
    // means that an unreadable extent leaves no new destination folder behind.
    std::vector<dos::unique_fd> fds;
    for (const setindex::extent_source& s : set.sources) {
        fds.emplace_back(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fds.back().valid()) {
            std::fprintf(err, "dvstool carve: %s cannot be opened: %s\n", shown(s.path).c_str(),
                         std::strerror(errno));
            return exit_not_done;
        }
    }
    // An existing destination is accepted, so a carve can be repeated into the same folder. EEXIST
    // is also what mkdir gives for a plain file of that name; the O_DIRECTORY of the open below
    // turns that case away.
    if (mkdir(dest.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(err, "dvstool carve: %s cannot be made: %s\n", shown(dest).c_str(),
                     std::strerror(errno));
        return exit_not_done;
    }
    dos::unique_fd dest_fd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.valid()) {
        std::fprintf(err, "dvstool carve: %s cannot be opened: %s\n", shown(dest).c_str(),
                     std::strerror(errno));
        return exit_not_done;
    }
    setindex::set_reader reader(tree, std::move(fds));
    salvage_report report(set, tree);
    extract_options options;
    options.force = line.has("force");
    options.holes = true;
    path_patterns everything({});
    host_writer writer(std::move(dest_fd), options, everything, err);
    counting_writer counter(writer);
    std::string written_relative;
    // The hook leaves the path of the file written last in written_relative, and whoever makes the
    // record takes it with std::exchange. Taking it empties the string, so a file that was not
    // written gets an empty written_as instead of the path of the file before it.
    writer.written = [&](const std::string& relative) { written_relative = relative; };
    salvage_walk_options walk;
    walk.recorded = [&](salvage_record& r) { r.written_as = std::exchange(written_relative, {}); };
    // Skips go straight to writer and not through counter, so bytes skipped here are not part of
    // the "bytes" of the summary.
    walk.skip = [&writer](uint64_t bytes) { return writer.skip_data(bytes); };
    write_salvaged(tree, set.list, reader, counter, report, walk);

    // This has to follow write_salvaged: the block spans that the reader collected during that
    // walk are what tells claimed blocks from orphans. Run earlier, it would take the data of
    // ordinary files for orphans.
    carve_orphans(tree, set, reader, counter, report, written_relative, err);
    writer.finish();
    // Two sources decide the status: losses known to the report and problems the writer met on the
    // host. A set read without loss still ends in exit_damaged when one file could not be written.
    // It is computed after finish(), so that problems met there count too.
    const int status =
        report.exit_status() != 0 || writer.problems() > 0 ? exit_damaged : exit_sound;
    if (json) {
        json_object doc;
        doc.raw("salvage", report.json());
        doc.raw("summary", json_object()
                               .number("files", writer.files_written())
                               .number("directories", writer.directories_made())
                               .number("bytes", counter.bytes)
                               .text("destination", dest)
                               .number("problems", writer.problems())
                               .number("exit_status", status)
                               .str());
        std::fprintf(out, "%s\n", doc.str().c_str());
    } else if (verbose != verbosity::quiet) {
        std::fprintf(out, "%lld file%s written and %lld director%s made in %s\n",
                     static_cast<long long>(writer.files_written()),
                     writer.files_written() == 1 ? "" : "s",
                     static_cast<long long>(writer.directories_made()),
                     writer.directories_made() == 1 ? "y" : "ies", shown(dest).c_str());
    }
    // Quiet drops the summary but not the news of a loss: the report is still printed when
    // anything was lost. It goes to err, so it does not mix with the JSON document on out.
    if (verbose != verbosity::quiet || report.anything_lost())
        report.print(err, "carve", verbose == verbosity::verbose);
    return status;
}

}  // namespace dvstool
