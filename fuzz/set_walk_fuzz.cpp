// Fuzz target for whole backup sets of several extents. Each input is a set:
// a count byte (1 to 4 extents are read from it) and then, for each extent, a
// 32-bit little-endian length and that many bytes (the last extent takes what
// is left when the lengths run out). The extents are restored into a blank
// 4 MiB FAT16 volume in memory as unstow restores them: the first must be the
// first of its set, the check of the root's room comes before anything is
// written, every further extent is taken as the next cartridge only when
// unstow would accept it (its number, its drive, its set identity), the walk
// goes through them in order, Finish, then the flush. A cartridge that would
// not be accepted ends the restore, as a user who declines the next one.
//
// The mutator changes one extent at a time with libFuzzer's own mutations and
// mostly keeps the header's checksum balanced, so that headers, catalogs and
// blocks are all reached.
//
// After every input: the volume is consistent (catalog_walk_check.h) and its
// boot sector as it was; no internal error and no stop meant for a target
// that held entries before the run; and every file the writer was given that
// ended short of its size, every entry the writer did not make and every
// entry it made under another name is in the error log. Anything else aborts.
#include "set_walk_fuzz.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "catalog_walk_check.h"
#include "drive_device.h"
#include "error_log.h"
#include "fake_dos.h"
#include "fatal.h"
#include "fatvol.h"
#include "le.h"
#include "restore_session.h"
#include "restore_ui.h"
#include "set_file.h"
#include "set_format.h"
#include "set_plan.h"

// libFuzzer's own mutation, for the custom mutator; the replay has none and
// never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size)
    __attribute__((weak));

namespace {

// The check unstow makes before it walks the first cartridge: its catalogs
// against the room the target has.
bool first_extent_fits(backupset::set_file& file, fatvol::writer& volume, char set_drive,
                       char target_drive) {
    backupset::set_plan plan;
    plan.add_extent(file, std::string(1, set_drive) + ":");
    return backupset::room_problem(plan, volume, target_drive, "The set", "").empty();
}

constexpr char target_drive = 'D';
constexpr int target_drive_number = target_drive - 'A';
constexpr uint32_t sector_bytes = 512;
constexpr size_t max_extents = 4;

// The harness's own failures (it cannot write its files) end the process.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "set walk fuzz: %s\n", what);
    std::abort();
}

// The extents of an input.
std::vector<std::vector<uint8_t>> split(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> extents;
    if (size == 0) return extents;
    const size_t count = std::clamp<size_t>(data[0], 1, max_extents);
    size_t at = 1;
    for (size_t k = 0; k < count && at <= size; ++k) {
        size_t n = size - at;
        if (k + 1 < count && n >= 4) {
            n = std::min<size_t>(le::get_u32(data + at), n - 4);
            at += 4;
        }
        extents.emplace_back(data + at, data + at + n);
        at += n;
    }
    return extents;
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& extents) {
    std::vector<uint8_t> out{static_cast<uint8_t>(extents.size())};
    for (size_t k = 0; k < extents.size(); ++k) {
        if (k + 1 < extents.size()) {
            uint8_t n[4];
            le::put_u32(n, static_cast<uint32_t>(extents[k].size()));
            out.insert(out.end(), n, n + 4);
        }
        out.insert(out.end(), extents[k].begin(), extents[k].end());
    }
    return out;
}

// Leaves the walk once the fatal stop has flushed the volume.
// The log's file is never written: its records are read from the log.
struct no_log_file final : backupset::log_sink {
    std::string log_file(std::string& why_not) override {
        why_not = "the harness keeps no log file.";
        return {};
    }
};

// Agrees to every writing of the log and keeps every record before it goes.
struct agreeing_ui final : backupset::restore_ui {
    void line_finished(const std::string&) override {}
    backupset::answer ask(backupset::question q, const std::string&) override {
        if (log != nullptr &&
            (q == backupset::question::log_too_many || q == backupset::question::log_at_end))
            for (const auto& r : log->held()) seen.push_back(r.first);
        return backupset::answer::yes;
    }
    const backupset::error_log* log = nullptr;
    std::vector<std::string> seen;
};

// The volume's file writer, noting what it was given: the files that ended
// short of their size and the names that were not made as given.
class noting_writer final : public fatvol::file_writer {
  public:
    explicit noting_writer(fatvol::file_writer& volume) : volume_(volume) {}

    fatvol::name_result create_directory(const backupset::catalog_item& item) override {
        const fatvol::name_result r = volume_.create_directory(item);
        note(item, r);
        return r;
    }
    fatvol::open_result open_target_file(const backupset::catalog_item& item) override {
        fatvol::open_result r = volume_.open_target_file(item);
        note(item, r.name);
        if (r.name.made()) {
            open_path_ = backupset::recorded_text(path_of(item));
            open_size_ = item.entry.size;
            written_ = 0;
        }
        return r;
    }
    void write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) override {
        volume_.write_data(file, length, data);
        written_ += length;
    }
    void close_target_file(fatvol::open_file& file) override {
        volume_.close_target_file(file);
        if (written_ != open_size_) must_be_logged.push_back(open_path_);
    }

    std::vector<std::string> must_be_logged;  // paths, as records name them

  private:
    // The full path the walk handed over, NULs of a passed name included.
    static std::string path_of(const backupset::catalog_item& item) {
        return std::string(item.name, strnlen(item.name, sizeof item.name));
    }
    void note(const backupset::catalog_item& item, const fatvol::name_result& r) {
        if (r.outcome != fatvol::name_outcome::created &&
            r.outcome != fatvol::name_outcome::replaced_earlier)
            must_be_logged.push_back(backupset::recorded_text(path_of(item)));
    }

    fatvol::file_writer& volume_;
    std::string open_path_;
    int64_t open_size_ = 0;
    int64_t written_ = 0;
};

struct harness {
    harness() : blank(walkfuzz::blank_fuzz_volume()) {
        dos.images[target_drive_number] = blank;
        dos.paths["A:\\UNSTOW.LOG"] = "/dev/null";
        folder =
            std::filesystem::temp_directory_path() / ("set_walk_fuzz." + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
    }
    ~harness() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    void reset_volume() {
        std::vector<uint8_t>& image = dos.images[target_drive_number];
        for (const auto& [first, count] : dos.write_log) {
            const size_t from = size_t{first} * sector_bytes;
            if (from >= image.size()) continue;
            const size_t n = std::min(size_t{count} * sector_bytes, image.size() - from);
            std::memcpy(image.data() + from, blank.data() + from, n);
        }
        dos.write_log.clear();
    }

    std::string extent_path(size_t k) const {
        return (folder / ("EXTENT" + std::to_string(k) + ".DVS")).string();
    }
    void write_extent(size_t k, const std::vector<uint8_t>& bytes) {
        std::FILE* f = std::fopen(extent_path(k).c_str(), "wb");
        check(f != nullptr, "an extent file cannot be written");
        const bool written =
            bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        check(std::fclose(f) == 0 && written, "an extent file cannot be written");
    }

    // What is wrong after the input, "" when nothing is.
    std::string run(const uint8_t* data, size_t size);

    const std::vector<uint8_t> blank;
    dos::fake_dos dos;
    std::filesystem::path folder;
};

std::string harness::run(const uint8_t* data, size_t size) {
    const std::vector<std::vector<uint8_t>> extents = split(data, size);
    for (size_t k = 0; k < extents.size(); ++k) write_extent(k, extents[k]);
    reset_volume();

    dos::drive_device device(dos, target_drive);
    std::unique_ptr<fatvol::writer> volume;
    std::string fatal_text;
    volume = fatvol::make_writer(device, fatal::handler());
    agreeing_ui ui;
    no_log_file sink;
    backupset::no_stop no_stop;
    backupset::error_log log(sink, ui);
    ui.log = &log;
    noting_writer writer(*volume);
    try {
        volume->volume_init();
        backupset::set_file file;
        file.set_read_ahead(0);
        uint8_t first[backupset::set_header_bytes] = {};
        uint8_t header[backupset::set_header_bytes] = {};
        int32_t status = extents.empty() ? backupset::open_cannot_open
                                         : backupset::open_set(extent_path(0).c_str(), first, file);
        const backupset::set_header h = backupset::decode_set_header(first);
        const int16_t one_based = h.one_based_extents != 0 ? 1 : 0;
        if (!backupset::is_open_failure(status) && h.drive_letter >= 'A' && h.drive_letter <= 'Z' &&
            (status == backupset::status_single_extent || h.extent_number == one_based) &&
            first_extent_fits(file, *volume, h.drive_letter, target_drive)) {
            const std::string root = std::string(1, h.drive_letter) + ":";
            backupset::catalog_walk walk(file, writer, log, ui, no_stop);
            int16_t current = one_based;
            for (size_t k = 0;; ++k) {
                walk.walk_catalog(root, current);
                file.close();
                ++current;
                if (status != backupset::status_more_follow || k + 1 >= extents.size()) break;
                status = backupset::open_set(extent_path(k + 1).c_str(), header, file);
                const backupset::set_header next = backupset::decode_set_header(header);
                if (backupset::is_open_failure(status) || backupset::other_set(first, header) ||
                    next.extent_number != current || next.drive_letter != h.drive_letter)
                    break;
            }
            walk.finish();
        }
        volume->volume_flush();
    } catch (const fatal::stop& stop) {
        fatal_text = stop.text();
        session::settle_after_stop(*volume);
    }

    std::string problem;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok && problem.empty()) problem = what;
    };
    expect(fatal_text.rfind("Internal Error", 0) != 0,
           "an internal error stopped the restore: " + fatal_text);
    expect(fatal_text.find("a file with the same\nname exists") == std::string::npos,
           "an entry of the set stopped the restore as one of the target would");
    std::vector<std::string> records = ui.seen;
    for (const auto& r : log.held()) records.push_back(r.first);
    if (fatal_text.empty()) {
        for (const std::string& path : writer.must_be_logged) {
            expect(std::any_of(
                       records.begin(), records.end(),
                       [&](const std::string& r) { return r.compare(0, path.size(), path) == 0; }),
                   "a damaged or renamed entry is not in the error log: " + path);
        }
    }

    const std::vector<uint8_t>& image = dos.images[target_drive_number];
    expect(std::memcmp(image.data(), blank.data(), sector_bytes) == 0,
           "the boot sector was changed");
    for (const auto& [first_sector, count] : dos.write_log)
        expect(uint64_t{first_sector} + count <= image.size() / sector_bytes,
               "a sector past the volume's end was written");
    for (const std::string& p : walkfuzz::volume_problems(image))
        expect(false, "the volume is not consistent: " + p);
    return problem;
}

harness& the_harness() {
    static harness h;
    return h;
}

}  // namespace

namespace setwalkfuzz {

std::string restore_problem(const uint8_t* data, size_t size) {
    return the_harness().run(data, size);
}

}  // namespace setwalkfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = the_harness().run(data, size);
    if (problem.empty()) return 0;
    std::fprintf(stderr, "set walk fuzz: %s\n", problem.c_str());
    std::abort();
}

// One extent at a time, mostly, with libFuzzer's own mutations; its header's
// checksum is balanced again three times in four, so that most mutants of a
// header are still extents. Now and then the whole input, framing included.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::vector<std::vector<uint8_t>> extents = split(data, size);
    if (extents.empty() || seed % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
    std::vector<uint8_t>& e = extents[(seed >> 3) % extents.size()];
    const size_t others = join(extents).size() - e.size();
    if (others >= max_size) return LLVMFuzzerMutate(data, size, max_size);
    const size_t room = max_size - others;
    const size_t before = std::min(e.size(), room);
    e.resize(room);
    e.resize(LLVMFuzzerMutate(e.data(), before, room));
    if ((seed >> 6) % 4 != 0 && e.size() >= backupset::set_header_bytes)
        backupset::balance_header_checksum(e.data());
    const std::vector<uint8_t> out = join(extents);
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
