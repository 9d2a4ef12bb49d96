// dvstool list: the catalog tree of a set, read from the catalogs alone (no
// block is decoded), one line an entry or one JSON document.
#include <cstring>
#include <unordered_set>

#include "catalog_walk.h"
#include "commands.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

const char list_usage[] =
    "usage: dvstool list EXTENT... [--json]\n"
    "\n"
    "Lists the catalog tree of a backup set, one line an entry: attributes\n"
    "(D directory, R read-only, H hidden, S system, A archive), size,\n"
    "modification time, full path, and for a file split over extents its parts\n"
    "and their extents; then the number of files, directories, bytes and\n"
    "extents. The extents may be given in any order.\n"
    "\n"
    "  --json   one JSON document: entries with path, type, size, times in\n"
    "           ISO 8601 (UTC), attributes and parts, and the summary\n"
    "\n"
    "Exit status: 0 every catalog read, 1 damaged entries or directories\n"
    "lost, 2 not a set or bad usage, 255 a fatal stop.\n";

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
    int64_t part_total = 0;
};

std::string json_string(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class lister {
  public:
    lister(set_reading& reading, std::FILE* out, bool json)
        : reading_(reading), out_(out), json_(json) {}

    void run();

  private:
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
    int64_t entries_left_ = 0;
    int64_t files_ = 0;
    int64_t bytes_ = 0;
};

void lister::run() {
    if (json_) std::fprintf(out_, "{\n  \"entries\": [");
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
        std::fprintf(out_,
                     "\n  ],\n  \"summary\": {\"files\": %lld, \"directories\": %zu, \"bytes\": "
                     "%lld, \"extents\": %zu, \"drive\": \"%c\"}\n}\n",
                     static_cast<long long>(files_), directories, static_cast<long long>(bytes_),
                     extents, list.drive_letter);
    } else {
        std::fprintf(out_, "%lld file%s, %zu director%s, %lld bytes, %zu extent%s\n",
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
        reading_.record_error(backupset::recorded_text(catalog_path), backupset::ERR_DIRECTORY);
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
                                                         ? backupset::ERR_DIRECTORY
                                                         : backupset::ERR_FILE);
        } else if (!kinds_.note(item.is_directory() ? std::string_view() : path, name,
                                item.is_directory())) {
            reading_.record_error(
                item.is_directory() ? name : path + "\\" + name,
                item.is_directory() ? backupset::ERR_DIRECTORY : backupset::ERR_FILE);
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
            reading_.record_error(backupset::recorded_text(full_path), backupset::ERR_FILE);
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
    file_open_ = false;
    ++files_;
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
                           local_time_text(en.write_time) + "  " + path;
        if (!e.parts.empty()) {
            line += "  (parts:";
            for (size_t i = 0; i < e.parts.size(); ++i) {
                line += (i == 0 ? " " : ", ") + std::to_string(e.parts[i].bytes) + " in extent " +
                        std::to_string(e.parts[i].extent);
            }
            line += ")";
        }
        std::fprintf(out_, "%s\n", line.c_str());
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
        parts += "{\"extent\": " + std::to_string(p.extent) +
                 ", \"size\": " + std::to_string(p.bytes) + "}";
    }
    std::fprintf(
        out_,
        "%s\n    {\"path\": %s, \"type\": \"%s\", \"size\": %lld, \"created\": \"%s\", "
        "\"accessed\": \"%s\", \"modified\": \"%s\", \"attribute_byte\": %u, "
        "\"attributes\": [%s], \"parts\": [%s]}",
        first_json_entry_ ? "" : ",", json_string(path).c_str(), e.directory ? "directory" : "file",
        static_cast<long long>(e.directory ? 0 : en.size), iso_time_utc(en.create_time).c_str(),
        iso_time_utc(en.access_time).c_str(), iso_time_utc(en.write_time).c_str(),
        static_cast<unsigned>(en.attributes), attributes.c_str(), parts.c_str());
    first_json_entry_ = false;
}

}  // namespace

int list_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    bool json = false;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(err, "dvstool list: unknown option %s\n\n%s", shown(a).c_str(),
                         list_usage);
            return exit_not_done;
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) {
        std::fprintf(err, "dvstool list: needs at least one EXTENT\n\n%s", list_usage);
        return exit_not_done;
    }
    extent_list extents;
    std::vector<std::string> problems;
    if (!order_extents(paths, extents, problems)) {
        for (const std::string& p : problems) std::fprintf(err, "dvstool list: %s\n", p.c_str());
        return exit_not_done;
    }
    set_reading reading(extents, err);
    lister(reading, out, json).run();
    return reading.exit_status();
}

}  // namespace dvstool
