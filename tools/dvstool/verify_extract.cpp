// dvstool verify and dvstool extract: every extent through the catalog walk,
// into nothing or into a host directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "host_writer.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

const char verify_usage[] =
    "usage: dvstool verify EXTENT...\n"
    "\n"
    "Checks a backup set without writing anything: the header checksums, the\n"
    "numbering and the set identity of the extents, every catalog entry's\n"
    "path, every block of every file decoded, the part sizes and the order and\n"
    "agreement of the parts of files split over extents. Each extent is read\n"
    "once, one after the other; they may be given in any order. Damaged files\n"
    "and lost directories are named on standard error. The format stores no\n"
    "checksum of file data: a changed byte inside a block that still decodes\n"
    "cannot be seen.\n"
    "\n"
    "Exit status: 0 every catalog and block read and decoded, 1 damaged files\n"
    "or lost directories, 2 not a set or bad usage, 255 a fatal stop.\n";

const char extract_usage[] =
    "usage: dvstool extract EXTENT... DEST_DIR [--force] [--only PATTERN]...\n"
    "\n"
    "Restores the tree of a backup set into the host directory DEST_DIR (made if\n"
    "missing): names in UTF-8, modification and access times, read-only files\n"
    "without write permission. Nothing is written outside DEST_DIR: symbolic\n"
    "links are never followed, and names \".\", \"..\" and empty names are refused.\n"
    "A \"/\" or NUL in a name is written as %2F or %00. Damaged files keep what\n"
    "could be read. Every entry refused, escaped or kept is named on standard\n"
    "error.\n"
    "\n"
    "  --force          replace existing files (default: keep them)\n"
    "  --only PATTERN   only paths that match PATTERN, or lie below a directory\n"
    "                   that does; paths below the root with '/' (DOCS/*.TXT),\n"
    "                   matched without regard to case, a * not reaching past\n"
    "                   a '/'; may be repeated\n"
    "\n"
    "Exit status: 0 everything written, 1 damaged files, lost directories, or\n"
    "entries refused, escaped, renamed or kept, 2 not a set or bad usage, 255 a\n"
    "fatal stop.\n";

namespace {

// Decodes every file and writes nothing; counts what it is given.
class no_target final : public fatvol::file_writer {
  public:
    fatvol::name_result create_directory(const backupset::catalog_item&) override { return {}; }
    fatvol::name_result open_target_file(const backupset::catalog_item&,
                                         fatvol::writer_record&) override {
        ++files;
        return {};
    }
    void write_data(fatvol::writer_record&, uint32_t length, const uint8_t*) override {
        bytes += length;
    }
    void close_target_file(fatvol::writer_record&) override {}

    int64_t files = 0;
    int64_t bytes = 0;
};

int usage_error(std::FILE* err, const char* command, const std::string& text, const char* usage) {
    std::fprintf(err, "dvstool %s: %s\n\n%s", command, text.c_str(), usage);
    return exit_not_done;
}

bool ordered(const char* command, const std::vector<std::string>& paths, extent_list& extents,
             std::FILE* err) {
    std::vector<std::string> problems;
    if (order_extents(paths, extents, problems)) return true;
    for (const std::string& p : problems) std::fprintf(err, "dvstool %s: %s\n", command, p.c_str());
    return false;
}

}  // namespace

int verify_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    for (const std::string& a : args) {
        if (a.size() > 1 && a[0] == '-')
            return usage_error(err, "verify", "unknown option " + shown(a), verify_usage);
    }
    if (args.empty()) return usage_error(err, "verify", "needs at least one EXTENT", verify_usage);
    extent_list extents;
    if (!ordered("verify", args, extents, err)) return exit_not_done;
    set_reading reading(extents, err);
    no_target target;
    reading.walk_extents(target);
    const int status = reading.exit_status();
    // What a pass means, and what it cannot: no checksum covers the data.
    std::fprintf(out, "%zu extent%s, %lld file%s, %lld bytes decoded: %s\n", extents.extents.size(),
                 extents.extents.size() == 1 ? "" : "s", static_cast<long long>(target.files),
                 target.files == 1 ? "" : "s", static_cast<long long>(target.bytes),
                 status == exit_sound     ? "every catalog and block read and decoded; the format "
                                            "stores no checksum of file data"
                 : status == exit_damaged ? "damaged"
                                          : "stopped");
    return status;
}

int extract_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    extract_options options;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--force") {
            options.force = true;
        } else if (a == "--only") {
            if (i + 1 >= args.size())
                return usage_error(err, "extract", "--only needs a PATTERN", extract_usage);
            options.patterns.push_back(args[++i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error(err, "extract", "unknown option " + shown(a), extract_usage);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2)
        return usage_error(err, "extract", "needs EXTENT... and DEST_DIR", extract_usage);
    const std::string dest = positional.back();
    positional.pop_back();
    extent_list extents;
    if (!ordered("extract", positional, extents, err)) return exit_not_done;

    if (mkdir(dest.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(err, "dvstool extract: %s cannot be made: %s\n", shown(dest).c_str(),
                     std::strerror(errno));
        return exit_not_done;
    }
    dos::unique_fd dest_fd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.valid()) {
        std::fprintf(err, "dvstool extract: %s cannot be opened: %s\n", shown(dest).c_str(),
                     std::strerror(errno));
        return exit_not_done;
    }
    set_reading reading(extents, err);
    host_writer writer(std::move(dest_fd), options, err);
    reading.pass_escapable_names(true);
    reading.walk_extents(writer);
    writer.finish();
    const int status = reading.exit_status(writer.problems());
    std::fprintf(out, "%lld file%s written and %lld director%s made in %s\n",
                 static_cast<long long>(writer.files_written()),
                 writer.files_written() == 1 ? "" : "s",
                 static_cast<long long>(writer.directories_made()),
                 writer.directories_made() == 1 ? "y" : "ies", shown(dest).c_str());
    return status;
}

}  // namespace dvstool
