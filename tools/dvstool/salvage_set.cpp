/*
 * Turns the operands of a salvage command into an ordered list of extents and a tree of their
 * catalogs. Folders are expanded to paths, mapfiles are matched to those paths by index, the
 * headers are read and sorted, and the catalogs then tell the numbers that the headers could not.
 * list.extents, sources and header_damaged run parallel: one index means the same extent in all
 * three, and in the tree's extents as well. The ordering has to come before the tree is read,
 * because the tree takes its drive, first number and last number from it. An extent that cannot be
 * used becomes a note and the work goes on.
 */
#include "salvage_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "set_file.h"
#include "set_folder.h"
#include "set_format.h"
#include "set_text.h"

namespace dvstool {

namespace {

namespace fs = std::filesystem;

// A mapfile of more than this is not one of an extent.
constexpr std::uintmax_t max_map_bytes = 64u << 20;

// Equal text matches without asking the file system, so a path that does not exist still matches
// itself. Otherwise ./a.dvs and a.dvs are found to be one file, and an error in the comparison
// counts as no match.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return a == b || fs::equivalent(a, b, ec);
}

// The size is checked before the text is allocated, so a wrongly named image is refused instead of
// being loaded whole. Each error starts with the path; read_maps puts "--map " in front of it.
bool read_map_file(const std::string& path, setindex::unread_map& map, std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // On failure file_size returns the largest value, which would pass for a file too large; ec is
    // asked first so that the system's own reason is given.
    if (ec || size > max_map_bytes) {
        error = shown(path) + ": " + (ec ? ec.message() : std::string("too large for a mapfile"));
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = shown(path) + ": " + std::strerror(errno);
        return false;
    }
    std::string text(static_cast<size_t>(size), '\0');
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    // After a short read the tail of text is still NUL bytes; they are cut off so that the parser
    // sees only what came from the file.
    text.resize(got);
    std::string why;
    if (!setindex::unread_map::parse(text, map, why)) {
        error = shown(path) + ": " + why;
        return false;
    }
    return true;
}

// The extent status behind a header, read on its own (a header whose
// checksum fails leaves it unread).
std::optional<int32_t> status_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint8_t b[4];
    const ssize_t n = ::pread(fd, b, sizeof b, static_cast<off_t>(backupset::set_header_bytes));
    ::close(fd);
    if (n != 4) return std::nullopt;
    // Little-endian, put together byte by byte so that the host's own order plays no part: 01 02
    // 00 00 gives 513. The top byte is shifted as unsigned to keep it out of the sign bit of an
    // int.
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24));
}

// One extent between the reading of its header and the decision on its place in the set. Every
// entry that is kept has exactly one of sound and damaged set.
struct examined {
    extent_file file;
    setindex::unread_map unread;
    bool sound = false;    // a header that passes its checksum and names a drive
    bool damaged = false;  // a header read past; fields perhaps usable
};

}  // namespace

// maps gets one entry for each path, left empty where no value names it, so a path and its map
// share an index. Inside the loop, extent == paths.size() means that no extent has been found yet.
bool read_maps(const std::vector<std::string>& values, const std::vector<std::string>& paths,
               std::vector<setindex::unread_map>& maps, std::string& error) {
    maps.assign(paths.size(), {});
    std::vector<bool> given(paths.size(), false);
    for (const std::string& v : values) {
        size_t extent = paths.size();
        std::string map_path;
        std::error_code ec;
        // With a single extent a value that is itself a regular file is taken whole, even when its
        // name holds an '='.
        if (paths.size() == 1 && fs::is_regular_file(v, ec)) {
            extent = 0;
            map_path = v;
        }
        // EXTENT=MAPFILE, EXTENT as given (or the same file).
        for (size_t eq = v.find('='); extent == paths.size() && eq != std::string::npos;
             eq = v.find('=', eq + 1)) {
            // A path may hold an '=' of its own, so each one is tried in turn as the separator.
            // For a=b.dvs=m.map with the extent a=b.dvs, the first try is "a", which matches
            // nothing, and the second is "a=b.dvs", which leaves m.map.
            const std::string left = v.substr(0, eq);
            for (size_t i = 0; i < paths.size(); ++i) {
                if (same_file(left, paths[i])) {
                    extent = i;
                    map_path = v.substr(eq + 1);
                    break;
                }
            }
        }
        if (extent == paths.size()) {
            error = "--map " + shown(v) + ": names no extent given (--map EXTENT=MAPFILE)";
            return false;
        }
        if (given[extent]) {
            error = "--map: " + shown(paths[extent]) + " has two maps";
            return false;
        }
        given[extent] = true;
        if (!read_map_file(map_path, maps[extent], error)) {
            error = "--map " + error;
            return false;
        }
    }
    return true;
}

// Goes through the extents three times: to read the headers, to take the drive and numbering from
// one model header, and to keep or drop each extent by comparing it with that model. maps may be
// shorter than paths; the extents beyond its end get an empty map.
bool order_salvage_extents(const std::vector<std::string>& paths,
                           const std::vector<setindex::unread_map>& maps, salvage_set& set,
                           std::string& problem) {
    set = {};
    std::vector<examined> all;
    // One stream for every header: its buffers are kept from one open to the next.
    backupset::set_file file;
    for (size_t i = 0; i < paths.size(); ++i) {
        examined e;
        e.file.path = paths[i];
        e.unread = i < maps.size() ? maps[i] : setindex::unread_map{};
        // Cleared so that the reason given below for a file that cannot be opened is not left over
        // from an earlier call.
        errno = 0;
        e.file.status = backupset::open_set(paths[i].c_str(), e.file.header.data(), file);
        const std::string name = shown(paths[i]);
        // Asked before the status, so that a failing read is reported with its own text and not as
        // a file that is too short.
        if (file.read_failed()) {
            set.notes.push_back(file.read_error() + ": left out");
            continue;
        }
        if (e.file.status == backupset::open_cannot_open) {
            set.notes.push_back(name + ": cannot be opened: " + std::strerror(errno) +
                                ": left out");
            continue;
        }
        if (e.file.status == backupset::open_short_header ||
            e.file.status == backupset::open_short_status) {
            set.notes.push_back(name +
                                ": too short to hold a header and the extent status: left out");
            continue;
        }
        e.file.fields = backupset::decode_set_header(e.file.header.data());
        const bool named_drive =
            e.file.fields.drive_letter >= 'A' && e.file.fields.drive_letter <= 'Z';
        // Here open_set gave a failure in place of the extent status, so the status is read from
        // the file separately. If that fails too, the extent counts as one with more to follow,
        // which makes no claim that the set ends with it.
        if (e.file.status == backupset::open_bad_checksum) {
            e.damaged = true;
            e.file.status = status_of(paths[i]).value_or(backupset::status_more_follow);
        } else {
            // A checksum that passes is not enough: with a drive letter outside A to Z, or a
            // number above INT16_MAX, the extent is handled as one with a damaged header.
            e.sound = named_drive && e.file.fields.extent_number <= INT16_MAX;
            e.damaged = !e.sound;
        }
        all.push_back(std::move(e));
    }
    if (all.empty()) {
        problem = "no extent can be read";
        return false;
    }

    // The set's shape from the sound headers, in number order; the first one
    // given where they disagree.
    std::stable_sort(all.begin(), all.end(), [](const examined& a, const examined& b) {
        // Sound extents go to the front, so the first entry is sound if any is. Sound 3, damaged 2
        // and sound 1 become 1, 3, 2. The stable sort keeps equal numbers as given, which decides
        // below which of two duplicates stays.
        if (a.sound != b.sound) return a.sound;
        return a.file.fields.extent_number < b.file.fields.extent_number;
    });
    const examined* model = all.front().sound ? &all.front() : nullptr;
    // With no sound header, the damaged one with the lowest number among those whose drive letter
    // is A to Z lends the shape. If there is none, the set is taken as drive C, numbered from 0.
    if (model == nullptr) {
        for (const examined& e : all)
            if (e.file.fields.drive_letter >= 'A' && e.file.fields.drive_letter <= 'Z') {
                model = &e;
                break;
            }
    }
    extent_list& list = set.list;
    list.drive_letter = model != nullptr ? model->file.fields.drive_letter : 'C';
    list.first_number = model != nullptr && model->file.fields.one_based_extents != 0 ? 1 : 0;
    const uint8_t* model_header = model != nullptr ? model->file.header.data() : nullptr;

    std::vector<examined> taken;
    std::map<int32_t, std::string> numbers;  // known numbers, by the extent that holds each
    for (examined& e : all) {
        const std::string name = shown(e.file.path);
        const backupset::set_header& h = e.file.fields;
        const bool fits =
            h.drive_letter == list.drive_letter &&
            (h.one_based_extents != 0) == (list.first_number == 1) &&
            h.extent_number >= list.first_number && h.extent_number <= INT16_MAX &&
            (model_header == nullptr || !backupset::other_set(model_header, e.file.header.data()));
        bool known = fits;
        // Only a sound header is believed when it says that the extent belongs elsewhere. A
        // damaged one that does not fit stays in with its number unknown, since the fields that
        // disagree may be the damaged ones.
        if (e.sound && !fits) {
            set.notes.push_back(name + ": an extent of another set: left out");
            continue;
        }
        if (known && numbers.count(h.extent_number) != 0) {
            if (e.sound) {
                set.notes.push_back(list.cartridge_text(h.extent_number) +
                                    " given twice: " + shown(numbers[h.extent_number]) + " and " +
                                    name + ": the second left out");
                continue;
            }
            // The number in a damaged header may be wrong, so the extent is kept without it. Sound
            // extents were sorted to the front, so a damaged one cannot take a number away from a
            // sound one.
            known = false;
        }
        if (e.damaged) {
            set.notes.push_back(name + (known
                                            ? ": its header is damaged; its fields agree with the "
                                              "set and are taken"
                                            : ": its header is damaged; its cartridge is told from "
                                              "its entries"));
        }
        if (known) numbers[h.extent_number] = e.file.path;
        set.header_damaged.push_back(e.damaged);
        setindex::extent_source source;
        source.path = e.file.path;
        // The 0 is only a filler: it is also a valid first number, so number_known has to be asked
        // before number is used.
        source.number = known ? h.extent_number : 0;
        source.number_known = known;
        source.unread = std::move(e.unread);
        set.sources.push_back(std::move(source));
        taken.push_back(std::move(e));
    }
    // Known numbers first, in order; the others behind them, as given.
    std::vector<size_t> order(taken.size());
    // Indices are sorted instead of the vectors themselves, so that one order can be applied to
    // taken, sources and header_damaged alike. Known 2, unknown, known 1 gives the order 2, 0, 1.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const setindex::extent_source& x = set.sources[a];
        const setindex::extent_source& y = set.sources[b];
        if (x.number_known != y.number_known) return x.number_known;
        // Both are known or both unknown at this point. Two unknown ones compare as equal, and the
        // stable sort leaves them in the order they came in.
        return x.number_known && x.number < y.number;
    });
    salvage_set sorted;
    sorted.list.drive_letter = list.drive_letter;
    sorted.list.first_number = list.first_number;
    sorted.notes = std::move(set.notes);
    for (const size_t i : order) {
        sorted.list.extents.push_back(taken[i].file);
        sorted.sources.push_back(std::move(set.sources[i]));
        sorted.header_damaged.push_back(set.header_damaged[i]);
    }
    set = std::move(sorted);
    for (size_t i = 0; i < set.sources.size(); ++i) {
        const int32_t status = set.list.extents[i].status;
        // Only an extent with a known number and an intact header may say where the set ends. Any
        // status other than more-follow does so; if several claim it, the highest number wins.
        if (!set.sources[i].number_known || set.header_damaged[i]) continue;
        if (status == backupset::status_single_extent || status != backupset::status_more_follow)
            set.last_number = std::max(set.last_number, set.sources[i].number);
    }
    if (set.sources.empty()) {
        problem = "no extent of the set can be read";
        return false;
    }
    return true;
}

// Takes the set as order_salvage_extents left it and completes it: the numbers told by the tree
// are written back into list, and notes, more_follow and missing are filled in from them.
bool read_salvage_tree(salvage_set& set, setindex::set_tree& tree, std::string& problem,
                       bool carve) {
    setindex::tree_options options;
    options.salvage = true;
    options.carve = carve;
    options.first_number = set.list.first_number;
    options.last_number = set.last_number;
    // A set of one extent whose header is gone: it is the first and only one.
    if (set.sources.size() == 1 && !set.sources[0].number_known &&
        set.list.extents[0].status == backupset::status_single_extent) {
        set.sources[0].number = set.list.first_number;
        set.sources[0].number_known = true;
    }
    const auto naming = [](std::string_view name) {
        bool escaped = false;
        return host_component(name, escaped);
    };
    // The time handed over for the root is the modification time of the first extent file, or 0
    // when that cannot be read.
    int64_t root_time = 0;
    {
        struct stat st {};
        if (::stat(set.sources.front().path.c_str(), &st) == 0) root_time = st.st_mtime;
    }
    if (!setindex::read_set_tree(set.sources, set.list.drive_letter, naming, root_time, tree,
                                 problem, options)) {
        problem = shown(problem);
        return false;
    }
    // The numbers the tree told; what has none is left out.
    extent_list& list = set.list;
    for (size_t i = 0; i < tree.extents.size(); ++i) {
        // Written for each extent, told or not, so the tree's number_known still decides whether
        // the number means anything.
        list.extents[i].fields.extent_number = tree.extents[i].number;
        if (!tree.extents[i].number_known)
            set.notes.push_back(shown(list.extents[i].path) +
                                (carve ? ": its cartridge cannot be told: only its files that "
                                         "are not split over cartridges are read"
                                       : ": its cartridge cannot be told: nothing of it is read "
                                         "(dvstool carve reads what it holds)"));
    }
    std::map<int64_t, size_t> present;
    for (size_t i = 0; i < tree.extents.size(); ++i)
        if (tree.extents[i].number_known) present[tree.extents[i].number] = i;
    // Starts one below the first number, so that with no number known and no last extent known the
    // search for gaps has nothing to run through.
    int64_t highest = list.first_number - 1;
    for (const auto& [n, i] : present) highest = std::max(highest, n);
    // The highest extent present has to say that more follow, and no extent may have named an end
    // at or below it.
    set.more_follow =
        !present.empty() &&
        list.extents[present.rbegin()->second].status == backupset::status_more_follow &&
        (set.last_number < 0 || set.last_number > highest);
    const int64_t last = set.last_number >= 0 ? set.last_number : highest;
    const std::string of =
        set.last_number >= 0 ? " of " + std::to_string(list.cartridge_of(set.last_number))
        : set.more_follow    ? " of at least " + std::to_string(list.cartridge_of(highest + 1))
                             : "";
    // With numbering from 0, extents 0 and 3 present and 3 the last, this names 1 and 2.
    for (int64_t n = list.first_number; n <= last; ++n) {
        if (present.count(n) != 0) continue;
        set.missing.push_back(list.cartridge_text(n) + of +
                              " is missing: files and parts stored there are lost");
    }
    // Without a known last number the loop stopped at the highest extent present, so the one
    // expected after it is added here.
    if (set.more_follow && set.last_number < 0)
        set.missing.push_back(list.cartridge_text(highest + 1) + of +
                              " (and any after it) is missing: " + list.cartridge_text(highest) +
                              " says that more follow");
    return true;
}

// Operands that are not folders are passed on unchanged, even when they do not exist; the header
// reading notes those. The maps are read after the folders are expanded, because an EXTENT in
// --map is compared with the expanded paths.
bool open_salvage(const char* command, const std::vector<std::string>& operands,
                  const std::vector<std::string>& map_values, salvage_set& set,
                  setindex::set_tree& tree, std::FILE* err, bool carve) {
    // Returns false in every case, so that a caller can print and leave in one statement.
    auto fail = [&](const std::string& text) {
        std::fprintf(err, "dvstool %s: %s\n", command, text.c_str());
        return false;
    };
    std::vector<std::string> paths;
    for (const std::string& o : operands) {
        std::error_code ec;
        if (!fs::is_directory(o, ec)) {
            paths.push_back(o);
            continue;
        }
        std::vector<std::string> found;
        std::string problem;
        if (!extent_files_below(o, found, problem)) return fail(problem);
        paths.insert(paths.end(), found.begin(), found.end());
    }
    std::vector<setindex::unread_map> maps;
    std::string problem;
    if (!read_maps(map_values, paths, maps, problem)) return fail(problem);
    if (!order_salvage_extents(paths, maps, set, problem)) {
        // The notes tell why extents dropped out, so they are printed ahead of the final problem.
        // On success they stay in set for the caller.
        for (const std::string& n : set.notes) fail(n);
        return fail(problem);
    }
    if (!read_salvage_tree(set, tree, problem, carve)) return fail(problem);
    return true;
}

}  // namespace dvstool
