/*
 * Turns a directory tree on the host into a backup set. Control runs from create_command, which
 * parses the options, to run_create, which checks them, scans the source, warns about names and
 * root entries, writes the set and reports. run_create is also open to other tools: they pass
 * their own starting set_options, their own texts for messages, and a step to run on the finished
 * set. Problems of the scan and of the writing do not stop the run; they are printed, counted and
 * turned into the exit status at the end.
 */
#include "create_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cp437.h"
#include "dvstool.h"
#include "fatvol.h"
#include "options.h"
#include "progress_bar.h"
#include "set_plan.h"
#include "set_text.h"
#include "set_writer.h"
#include "source_tree.h"

namespace dvstool {

// The default usage text of create_texts. The exit statuses it promises are those chosen on the
// last line of run_create, so the two have to change together.
const char create_usage[] =
    "usage: dvstool create [OPTION]... SRC_DIR OUT_DIR\n"
    "\n"
    "Writes a backup set of the tree SRC_DIR: OUT_DIR/NAME.DVS, or, when it needs\n"
    "more than one cartridge, OUT_DIR/cart1/NAME.DVS, OUT_DIR/cart2/NAME.DVS ...\n"
    "(cartridges numbered from 1, as unstow shows them, whatever the numbering\n"
    "stored in the extents).\n"
    "\n"
    "  -n, --name NAME.DVS          file name of every extent (default BACKUP.DVS)\n"
    "  -d, --drive C                letter of the backed-up drive (default C)\n"
    "  -s, --cartridge-size BYTES   largest extent file, with an optional K, M or G\n"
    "                               (default: one extent, split only at 2 GiB)\n"
    "      --one-based              store the extent numbers from 1 instead of 0\n"
    "      --progress               show the progress bar even off a terminal\n"
    "  -q, --quiet                  print only errors: no summary, no progress bar\n"
    "                               and no warning\n"
    "  -v, --verbose                a line per file written into the set\n"
    "  -h, --help                   show this text\n"
    "\n"
    "Entries the set cannot hold (names too long or outside code page 437,\n"
    "unreadable files, links to directories, devices) are named and left out.\n"
    "Names in one directory that differ only in case are named: they are\n"
    "written, but a restore onto FAT keeps one entry for both. A top directory\n"
    "that needs more than 512 root directory entries (long-name pieces counted)\n"
    "is named: most FAT16 volumes cannot take it.\n"
    "Exit status: 0 written, 1 written with entries left out or names that\n"
    "differ only in case, 2 not written.\n";

namespace {

// Trees of this size or more get a progress bar on a terminal.
constexpr int64_t progress_threshold_bytes = 16 * 1024 * 1024;
// The root directory entries of most FAT16 volumes.
constexpr unsigned standard_root_entries = 512;

// Reads a decimal number with an optional K, M or G in powers of 1024: "2M" gives 2097152.
// Anything after the suffix, as in "2MB", makes the text invalid. strtoll itself accepts leading
// blanks and a plus sign, so callers that want digits alone must check for that, as parse_count
// does.
std::optional<int64_t> parse_size(const std::string& text) {
    if (text.empty() || text[0] == '-') return std::nullopt;
    // strtoll sets errno when the number is out of range but does not clear it on success, so a
    // value left by an earlier call would look like an overflow.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) return std::nullopt;
    int64_t scale = 1;
    const std::string suffix(end);
    if (suffix == "K" || suffix == "k") {
        scale = 1024;
    } else if (suffix == "M" || suffix == "m") {
        scale = 1024 * 1024;
    } else if (suffix == "G" || suffix == "g") {
        scale = 1024 * 1024 * 1024;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    // Dividing the limit avoids an overflow in the test itself. With G the largest number taken is
    // 8589934591; 8589934592G would be 2^63, one more than an int64_t holds.
    if (value > INT64_MAX / scale) return std::nullopt;
    return value * scale;
}

// Pairs of names in one directory that FAT, which compares names without
// regard to case, takes for one: each later name with the first of its
// spelling. Such names merge on a restore (the later file replaces the
// earlier, directories share one entry).
void case_clashes(const setwriter::source_entry& dir, std::vector<std::string>& out) {
    std::map<std::u16string, const setwriter::source_entry*> first;
    for (const setwriter::source_entry& e : dir.children) {
        std::u16string key;
        for (unsigned char b : e.name)
            key += cp437::fold_case(static_cast<char16_t>(cp437::to_unicode(b)));
        // emplace leaves an existing key alone, so at stays on the first spelling. README, Readme
        // and readme give two messages, both naming README first. The pointers stay valid because
        // dir.children is not changed here.
        const auto [at, fresh] = first.emplace(key, &e);
        if (!fresh)
            out.push_back(at->second->relative_path + " and " + e.relative_path +
                          " differ only in case; a restore onto FAT keeps one entry for both");
    }
    for (const setwriter::source_entry& e : dir.children)
        if (e.is_directory) case_clashes(e, out);
}

// The root directory entries the top of the tree takes on a restore, long-name
// pieces counted; names that differ only in case share one entry.
uint64_t top_directory_slots(const setwriter::source_entry& root) {
    std::set<std::u16string> seen;
    uint64_t slots = 0;
    for (const setwriter::source_entry& e : root.children) {
        std::u16string key;
        for (unsigned char b : e.name)
            key += cp437::fold_case(static_cast<char16_t>(cp437::to_unicode(b)));
        // insert reports true only for a spelling not seen before, so among clashing names the
        // slots of the first one are counted and the later ones add nothing.
        if (seen.insert(key).second) slots += fatvol::directory_slots(e.name);
    }
    return slots;
}

constexpr option_spec create_specs[] = {
    {"name", 'n', true},
    {"drive", 'd', true},
    {"cartridge-size", 's', true},
    {"one-based", 0, false},
    {"progress", 0, false},
    quiet_option,
    verbose_option,
    help_option,
};

}  // namespace

// parse_size does the conversion and the overflow check; the digit test then refuses what it would
// let through, such as "2K", "+5" or a leading blank. The upper limit of 1000000000 keeps the cast
// to int in range. An empty text gives nullopt.
std::optional<int> parse_count(const std::string& text) {
    const auto v = parse_size(text);
    if (!v || text.find_first_not_of("0123456789") != std::string::npos || *v > 1000000000) {
        return std::nullopt;
    }
    return static_cast<int>(*v);
}

// The span points at an array with static storage, so a caller may keep it for the whole run.
std::span<const option_spec> create_option_specs() {
    return create_specs;
}

int create_usage_error(const create_texts& texts, std::FILE* err, const std::string& text) {
    std::fprintf(err, "%s: %s\n\n%s", texts.program, shown(text).c_str(), texts.usage);
    return exit_failed;
}

// An unparsable command line is reported here, since run_create expects one that has been parsed.
// Plain create starts from default set_options and passes no step to run after the writing.
int create_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    command_line line;
    const create_texts texts;
    if (!line.parse(args, create_specs)) return create_usage_error(texts, err, line.error());
    return run_create(line, setwriter::set_options{}, out, err, texts);
}

// Values in options are the caller's defaults: name, drive and cartridge size replace them only
// when given on the command line. All usage errors are found before the source is scanned, and a
// failed scan returns before anything is written. then runs only after a successful write_set, and
// its failure counts as a failure of the whole create.
int run_create(const command_line& parsed, setwriter::set_options options, std::FILE* out,
               std::FILE* err, const create_texts& texts, const after_write& then) {
    command_line line = parsed;
    const auto usage_error = [&](const std::string& text) {
        return create_usage_error(texts, err, text);
    };
    verbosity verbose = verbosity::normal;
    if (!line.read_verbosity(verbose)) return usage_error(line.error());
    const std::vector<std::string>& positional = line.operands();
    if (line.has("name")) options.set_name = line.value("name");
    if (line.has("drive")) {
        const std::string v = line.value("drive");
        // Takes "C" or "C:", and nothing longer.
        if (v.empty() || v.size() > 2 || (v.size() == 2 && v[1] != ':'))
            return usage_error("--drive needs a letter A to Z");
        // Clearing bit 0x20 turns a lower-case ASCII letter into its capital: 'c' (0x63) becomes
        // 'C' (0x43). Other characters end up outside A to Z and are refused by the next test.
        const char c = static_cast<char>(v[0] & ~0x20);
        if (c < 'A' || c > 'Z') return usage_error("--drive needs a letter A to Z");
        options.drive_letter = c;
    }
    if (line.has("cartridge-size")) {
        const auto bytes = parse_size(line.value("cartridge-size"));
        if (!bytes || *bytes <= 0)
            return usage_error("--cartridge-size needs a positive number of bytes");
        options.cartridge_bytes = *bytes;
    }
    // Unlike the three options above, this one is assigned whether or not it was given, so a value
    // the caller put in options.one_based does not last.
    options.one_based = line.has("one-based");
    enum class progress_mode { automatic, always, never } progress = progress_mode::automatic;
    if (line.has("progress")) progress = progress_mode::always;
    // Tested after --progress, so -q wins when both are given.
    if (verbose == verbosity::quiet) progress = progress_mode::never;
    if (positional.size() != 2) return usage_error("needs SRC_DIR and OUT_DIR");

    setwriter::source_tree tree;
    std::string error;
    if (!setwriter::scan_tree(positional[0], tree, error)) {
        std::fprintf(err, "%s: %s\n", texts.program, shown(error).c_str());
        return exit_failed;
    }
    // Problems are entries left out and count towards the exit status below; notes are printed and
    // have no further effect.
    for (const std::string& p : tree.problems)
        std::fprintf(err, "%s: %s\n", texts.program, shown(p).c_str());
    for (const std::string& n : tree.notes)
        std::fprintf(err, "%s: %s\n", texts.program, shown(n).c_str());
    std::vector<std::string> clashes;
    case_clashes(tree.root, clashes);
    for (const std::string& c : clashes)
        std::fprintf(err, "%s: %s\n", texts.program, shown(c).c_str());

    // A restore stops before writing when the root cannot take the top
    // directory; most FAT16 volumes have 512 root entries.
    if (const uint64_t slots = top_directory_slots(tree.root);
        slots > standard_root_entries && verbose != verbosity::quiet)
        std::fprintf(err,
                     "%s: the top directory takes %s root directory entries "
                     "(long-name pieces counted); a FAT16 root directory holds %u on most "
                     "volumes (mkfs.fat gives 1024 or 2048 above about 1 GiB, the FAT16 limit "
                     "is 65,535), so a restore onto such a target stops before it writes: put "
                     "the entries in a folder\n",
                     texts.program, backupset::grouped(slots).c_str(), standard_root_entries);

    const int64_t total = setwriter::tree_file_bytes(tree.root);
    // Without --progress the bar needs a tree of at least 16 MiB and a terminal on err. It also
    // stays off when -v lists files on a terminal, where the lines and the bar would run into each
    // other.
    const bool show =
        progress == progress_mode::always ||
        (progress == progress_mode::automatic && total >= progress_threshold_bytes &&
         isatty(fileno(err)) != 0 && !(verbose == verbosity::verbose && isatty(fileno(out)) != 0));
    if (verbose == verbosity::verbose)
        options.file_added = [out](const std::string& full_path, int64_t) {
            std::fprintf(out, "%s\n", set_text_utf8(full_path).c_str());
        };
    std::unique_ptr<progress_bar> bar;
    if (show) {
        bar = std::make_unique<progress_bar>(err, total);
        // The callback holds a reference to bar, so it may be called only until bar.reset() below.
        options.progress = [&bar](int64_t done) { bar->update(done); };
    }
    setwriter::written_set written;
    bool ok = setwriter::write_set(tree, positional[1], options, written, error);
    if (ok && then) ok = then(written, error);
    // The bar draws on err, so it is removed before the messages that follow go to the same
    // stream. Until then it stays up, also while the caller's step runs.
    bar.reset();
    // Printed before ok is tested, so that the entries left out are named even when the writing
    // failed.
    for (const std::string& p : written.problems) {
        std::fprintf(err, "%s: %s\n", texts.program, shown(p).c_str());
    }
    if (!ok) {
        std::fprintf(err, "%s: %s\n", texts.program, shown(error).c_str());
        return exit_failed;
    }
    if (verbose != verbosity::quiet) {
        std::fprintf(out, "%zu extent%s, %lld bytes of files in %lld bytes:\n",
                     written.extents.size(), written.extents.size() == 1 ? "" : "s",
                     static_cast<long long>(written.file_bytes),
                     static_cast<long long>(written.stored_bytes));
        for (const auto& p : written.extents)
            std::fprintf(out, "  %s\n", shown(p.string()).c_str());
    }
    const size_t left_out = tree.problems.size() + written.problems.size();
    if (left_out > 0) {
        std::fprintf(err, "%s: %zu entr%s left out\n", texts.program, left_out,
                     left_out == 1 ? "y" : "ies");
    }
    if (!clashes.empty()) {
        std::fprintf(err, "%s: %zu pair%s of names differ%s only in case\n", texts.program,
                     clashes.size(), clashes.size() == 1 ? "" : "s",
                     clashes.size() == 1 ? "s" : "");
    }
    // Clashing names give exit_left_out although both files were written, because a restore onto
    // FAT would merge them. The warning about root entries does not change the status.
    return left_out > 0 || !clashes.empty() ? exit_left_out : exit_ok;
}

}  // namespace dvstool
