// dvstool list: the catalog tree of a set, read from the catalogs alone (no
// block is decoded), one line an entry or one JSON document.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

#include "arguments.h"
#include "catalog_walk.h"
#include "commands.h"
#include "json.h"
#include "options.h"
#include "preservation.h"
#include "salvage_commands.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

const char list_usage[] =
    "usage: dvstool list [OPTION]... EXTENT...\n"
    "\n"
    "Lists the catalog tree of a backup set, one line an entry: attributes\n"
    "(D directory, R read-only, H hidden, S system, A archive), size,\n"
    "modification time (\"-\" where the set stores none), full path, and for a\n"
    "file split over cartridges its parts; then the number of files,\n"
    "directories, bytes and extents. No data block is read.\n"
    "EXTENT is an extent file, or a folder that holds the extents of one set\n"
    "(NAME.DVS, or cart1/NAME.DVS, cart2/NAME.DVS ... as create writes them);\n"
    "the extents may be given in any order. Cartridges are numbered from 1, as\n"
    "unstow shows them.\n"
    "\n"
    "      --json          one JSON document: entries with path, type, size, times\n"
    "                      in ISO 8601 (UTC; null where the set stores none),\n"
    "                      attributes and parts (cartridge and size), and the\n"
    "                      summary\n"
    "      --hash ALG,...  with --json: every file decoded and hashed with each of\n"
    "                      md5, sha1, sha256, sha512 named, in one pass; its\n"
    "                      entry gains its status and hashes\n"
    "  -q, --quiet         print only errors: no summary, no progress bar\n"
    "  -v, --verbose       accepted: the list has a line per entry anyway\n"
    "  -h, --help          show this text\n"
    "\n"
    "Exit status: 0 every catalog read, 1 damaged entries or directories\n"
    "lost (or files damaged, with --hash), 2 not a set or bad usage, 255 a\n"
    "fatal stop.\n";

namespace {

struct part {
    int32_t extent;
    int32_t bytes;
};

struct listed_entry {
    backupset::catalog_entry entry{};
    backupset::catalog_entry first_part{};  // spanned files: what every part must agree with
    std::string path;                       // code page 437 bytes
    bool directory = false;
    std::vector<part> parts;  // spanned files
    // 64 bits wide, so that adding up 32-bit part sizes does not overflow.
    int64_t part_total = 0;
};

class lister {
  public:
    lister(set_reading& reading, std::FILE* out, bool json, bool quiet)
        : reading_(reading), out_(json || !quiet ? out : nullptr), json_(json) {}

    // More members of a file's JSON entry, by its full path (code page 437).
    std::function<std::string(const std::string& path)> file_members;

    void run();

  private:
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int walk(backupset::set_file& file, const std::string& path, int depth, int32_t extent);
    void file_entry(const backupset::catalog_item& item, std::string full_path, int32_t extent);
    void emit(const listed_entry& e);
    void emit_open_file();

    set_reading& reading_;
    std::FILE* out_;
    bool json_;
    bool first_json_entry_ = true;
    // A directory is listed by every extent that holds something below it.
    std::unordered_set<std::string> directories_seen_;
    listed_entry open_file_;  // a spanned file whose parts are still being gathered
    bool file_open_ = false;
    std::string skip_path_;  // a spanned file whose later parts are not listed
    backupset::catalog_stack catalogs_;
    backupset::entry_kinds kinds_;
    // Entries that may still be read in the current extent, shared by all levels of the recursion.
    int64_t entries_left_ = 0;
    int64_t files_ = 0;
    int64_t bytes_ = 0;
};

// Nothing goes out when quiet: only the errors are named.
void lister::print(const char* format, ...) {
    if (out_ == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
}

void lister::run() {
    if (json_) print("{\n  \"entries\": [");
    backupset::set_file file;
    const extent_list& list = reading_.extents();
    for (size_t i = 0; i < list.extents.size(); ++i) {
        if (!reading_.open_extent(i, file)) break;
        entries_left_ = backupset::max_catalog_entries(file.size());
        catalogs_.clear();
        walk(file, list.root_path(), 0, list.extents[i].fields.extent_number);
        file.close();
        if (reading_.stopped()) break;
    }
    emit_open_file();
    const size_t directories = directories_seen_.size();
    const size_t extents = list.extents.size();
    if (json_) {
        print(
            "\n  ],\n  \"summary\": {\"files\": %lld, \"directories\": %zu, \"bytes\": "
            "%lld, \"extents\": %zu, \"drive\": \"%c\"}\n}\n",
            static_cast<long long>(files_), directories, static_cast<long long>(bytes_), extents,
            list.drive_letter);
    } else {
        print("%lld file%s, %zu director%s, %lld bytes, %zu extent%s\n",
              static_cast<long long>(files_), files_ == 1 ? "" : "s", directories,
              directories == 1 ? "y" : "ies", static_cast<long long>(bytes_), extents,
              extents == 1 ? "" : "s");
    }
}

// The same reading as the catalog walk's, with its bounds and checks: a
// catalog that cannot be read in full, nests too deep, passes the extent's
// entry bound, ends at an entry without a name or lies where no catalog can
// is a lost directory, and the rest of the extent's tree is abandoned; an
// entry whose path is no DOS path is a damaged entry, named and not listed.
int lister::walk(backupset::set_file& file, const std::string& path, int depth, int32_t extent) {
    auto lost = [&](const std::string& catalog_path) {
        // A read error is the drive failing, not damage in the set.
        if (file.read_failed())
            reading_.stop(file.read_error());
        else
            reading_.record_error(backupset::recorded_text(catalog_path), backupset::err_directory);
        return 1;
    };
    int32_t count = 0;
    const int64_t start = file.tell();
    if (depth > backupset::max_catalog_depth || !backupset::read_catalog_count(file, count))
        return lost(path);
    catalogs_.enter(start);
    struct leave_catalog {
        backupset::catalog_stack& stack;
        ~leave_catalog() { stack.leave(); }
    } leave{catalogs_};
    backupset::catalog_item item;
    for (int32_t i = 0; i < count; ++i) {
        if (entries_left_ == 0) return lost(path);
        --entries_left_;
        if (!backupset::read_catalog_item(file, item)) return lost(path);
        const int64_t after_entry = file.tell();
        const std::string name(item.name, static_cast<size_t>(item.entry.name_length));
        const backupset::entry_check check = backupset::check_entry(path, item);
        if (check.fault == backupset::entry_fault::empty_name) return lost(path);
        if (check.fault == backupset::entry_fault::bad_path) {
            reading_.record_error(check.record_path, check.record_directory
                                                         ? backupset::err_directory
                                                         : backupset::err_file);
        } else if (!kinds_.note(item.is_directory() ? std::string_view() : path, name,
                                item.is_directory())) {
            reading_.record_error(
                item.is_directory() ? name : path + "\\" + name,
                item.is_directory() ? backupset::err_directory : backupset::err_file);
        } else if (item.is_directory()) {
            if (directories_seen_.insert(name).second) {
                listed_entry e;
                e.entry = item.entry;
                e.path = name;
                e.directory = true;
                emit(e);
            }
            if (!catalogs_.plausible_offset(file, item.entry.offset) ||
                !file.seek(item.entry.offset))
                return lost(name);
            if (walk(file, name, depth + 1, extent) == 1) return 1;
        } else {
            file_entry(item, path + "\\" + name, extent);
        }
        if (!file.seek(after_entry)) return lost(path);
    }
    return 0;
}

// The parts of a spanned file follow one another from extent to extent; the
// file is listed once, when its parts are complete or the next file comes.
//
// A part that does not agree with the first (size, times, attributes, the
// next extent) is not joined: the file is named as damaged and listed with
// the parts it has, and its later parts are not listed.
void lister::file_entry(const backupset::catalog_item& item, std::string full_path,
                        int32_t extent) {
    const backupset::catalog_entry& entry = item.entry;
    if (entry.spanned != 0 && full_path == skip_path_) return;
    skip_path_.clear();
    if (entry.spanned != 0 && file_open_ && open_file_.path == full_path) {
        const int32_t previous = open_file_.parts.back().extent;
        if (!backupset::part_agrees(open_file_.first_part, entry, static_cast<int16_t>(previous))) {
            reading_.record_error(backupset::recorded_text(full_path), backupset::err_file);
            emit_open_file();
            skip_path_ = full_path;
            return;
        }
        open_file_.entry = entry;
        open_file_.parts.push_back({extent, entry.part_size});
        open_file_.part_total += entry.part_size;
    } else {
        emit_open_file();
        open_file_ = {};
        open_file_.entry = entry;
        open_file_.first_part = entry;
        open_file_.path = std::move(full_path);
        open_file_.part_total = entry.part_size;
        if (entry.spanned != 0) open_file_.parts.push_back({extent, entry.part_size});
        file_open_ = true;
    }
    if (entry.spanned == 0 || open_file_.part_total >= entry.size) emit_open_file();
}

void lister::emit_open_file() {
    if (!file_open_) return;
    // Cleared first, so that a second call, such as the one at the end of run, does not print or
    // count the file again.
    file_open_ = false;
    ++files_;
    // Adds the size of the whole file once, however many parts it has.
    bytes_ += open_file_.entry.size;
    emit(open_file_);
}

void lister::emit(const listed_entry& e) {
    const backupset::catalog_entry& en = e.entry;
    const std::string path = set_text_utf8(e.path);
    if (!json_) {
        std::string size = e.directory ? "<DIR>" : std::to_string(en.size);
        std::string line = attribute_letters(en.attributes) + "  " +
                           std::string(size.size() < 10 ? 10 - size.size() : 0, ' ') + size + "  " +
                           (en.write_time == 0 ? std::string("-").append(18, ' ')
                                               : local_time_text(en.write_time)) +
                           "  " + path;
        if (!e.parts.empty()) {
            line += "  (parts:";
            for (size_t i = 0; i < e.parts.size(); ++i) {
                line += (i == 0 ? " " : ", ") + std::to_string(e.parts[i].bytes) +
                        " on cartridge " +
                        std::to_string(reading_.extents().cartridge_of(e.parts[i].extent));
            }
            line += ")";
        }
        print("%s\n", line.c_str());
        return;
    }
    static constexpr struct {
        uint8_t bit;
        const char* name;
    } bits[] = {{0x01, "read-only"}, {0x02, "hidden"},    {0x04, "system"},
                {0x08, "volume"},    {0x10, "directory"}, {0x20, "archive"}};
    std::string attributes;
    for (const auto& b : bits) {
        if ((en.attributes & b.bit) == 0) continue;
        if (!attributes.empty()) attributes += ", ";
        attributes += std::string("\"") + b.name + "\"";
    }
    std::string parts;
    for (const part& p : e.parts) {
        if (!parts.empty()) parts += ", ";
        parts += "{\"cartridge\": " + std::to_string(reading_.extents().cartridge_of(p.extent)) +
                 ", \"size\": " + std::to_string(p.bytes) + "}";
    }
    // A time of 0 is one the set does not store.
    const auto time = [](int32_t t) {
        return t == 0 ? std::string("null") : json_string(iso_time_utc(t));
    };
    print(
        "%s\n    {\"path\": %s, \"type\": \"%s\", \"size\": %lld, \"created\": %s, "
        "\"accessed\": %s, \"modified\": %s, \"attribute_byte\": %u, "
        "\"attributes\": [%s], \"parts\": [%s]%s}",
        first_json_entry_ ? "" : ",", json_string(path).c_str(), e.directory ? "directory" : "file",
        static_cast<long long>(e.directory ? 0 : en.size), time(en.create_time).c_str(),
        time(en.access_time).c_str(), time(en.write_time).c_str(),
        static_cast<unsigned>(en.attributes), attributes.c_str(), parts.c_str(),
        !e.directory && file_members ? file_members(e.path).c_str() : "");
    first_json_entry_ = false;
}

}  // namespace

int list_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    static constexpr option_spec specs[] = {json_option, hash_option,  salvage_option,
                                            map_option,  quiet_option, verbose_option,
                                            help_option};
    command_line line;
    verbosity verbose = verbosity::normal;
    if (!line.parse(args, specs) || !line.read_verbosity(verbose))
        return usage_error(err, "list", line.error(), list_usage);
    if (line.operands().empty())
        return usage_error(err, "list", "needs at least one EXTENT", list_usage);
    if (const std::string p = salvage_usage_problem(line); !p.empty())
        return usage_error(err, "list", p, list_usage);
    if (line.has(salvage_option.name)) return salvage_list(line, out, err);
    preservation_request keep;
    if (std::string problem; !read_preservation(line, keep, problem))
        return usage_error(err, "list", problem, list_usage);
    if (keep.hash_given && !line.has(json_option.name))
        return usage_error(err, "list", "--hash needs --json", list_usage);
    extent_list extents;
    if (!set_extents("list", line.operands(), extents, err)) return exit_not_done;
    set_reading reading(extents, err);
    if (!keep.hash_given) {
        lister(reading, out, line.has(json_option.name), verbose == verbosity::quiet).run();
        return reading.exit_status();
    }
    // Every file is decoded first, and what is damaged or lost is named then;
    // the list takes the record of each file, and what its own reading of
    // the catalogs finds lost again is not named twice.
    decoded_records decoded(keep, reading, show_progress(verbose, out, err) ? err : nullptr);
    decoded.run(reading);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> unnamed(std::fopen("/dev/null", "w"),
                                                                  &std::fclose);
    if (!unnamed) {
        std::fprintf(err, "dvstool list: /dev/null cannot be opened\n");
        return exit_not_done;
    }
    set_reading listing(extents, unnamed.get());
    lister list(listing, out, true, verbose == verbosity::quiet);
    list.file_members = [&](const std::string& path) { return decoded.json_members(path); };
    list.run();
    const int status = reading.exit_status();
    if (status != exit_fatal && listing.stopped()) {
        std::fprintf(err, "dvstool: %s\n", listing.stop_text().c_str());
        return exit_fatal;
    }
    return status;
}

}  // namespace dvstool
