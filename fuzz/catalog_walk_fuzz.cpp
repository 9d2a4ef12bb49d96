// Fuzz target for the catalog walk. Each input is one extent file: it is
// opened as the set file and, when it is a valid extent with a drive letter,
// its catalog tree is walked into a blank 4 MiB FAT16 volume held in memory by
// the fake DOS, as the restore does it (current extent 0 or 1 as the header
// numbers them, the root path from the header's letter, Finish at the end, then
// the flush). Every question of the error log is answered yes and the log goes
// to /dev/null. A fatal stop is an allowed end: like the program's, it closes
// the open target file and flushes the volume, then leaves the walk with an
// exception.
//
// Each input is walked twice, with the blocks decoded by the walk alone, and
// with two threads decoding ahead of it after the check before writing has
// read the catalogs and asked the volume what they need: both walks must end
// alike (the same volume byte for byte, result, fatal text and error records). After every
// walk the volume must be consistent (catalog_walk_check.h), its boot sector
// as it was, and every sector written inside the volume; anything else
// aborts.
//
// The blank volume and the folder for the extent file are made once per
// process; the sectors an input wrote
// are put back from the blank volume before the next one.
#include "catalog_walk_fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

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

namespace walkfuzz {

namespace {

constexpr char target_drive = 'D';
constexpr int target_drive_number = target_drive - 'A';
constexpr uint32_t sector_bytes = 512;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "catalog walk fuzz: %s\n", what);
    std::abort();
}

// Leaves the walk once the fatal stop has flushed the volume.
// The log's file is never written: its records are read from the log.
struct no_log_file final : backupset::log_sink {
    std::string log_file(std::string& why_not) override {
        why_not = "the harness keeps no log file.";
        return {};
    }
};

// Shows nothing and agrees to every writing of the log.
struct agreeing_ui final : backupset::restore_ui {
    void line_finished(const std::string&) override {}
    backupset::answer ask(backupset::question, const std::string&) override {
        return backupset::answer::yes;
    }
};

struct harness {
    harness() : blank(blank_fuzz_volume()) {
        dos.images[target_drive_number] = blank;
        dos.paths["A:\\UNSTOW.LOG"] = "/dev/null";
        const auto base = std::filesystem::temp_directory_path() /
                          ("catalog_walk_fuzz." + std::to_string(getpid()));
        std::filesystem::create_directories(base);
        folder = base;
        extent_path = (folder / "EXTENT.DVS").string();
    }
    ~harness() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // The sectors the last input wrote go back to their blank bytes.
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

    void write_extent(const uint8_t* data, size_t size) {
        std::FILE* f = std::fopen(extent_path.c_str(), "wb");
        check(f != nullptr, "the extent file cannot be written");
        const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
        check(std::fclose(f) == 0 && written, "the extent file cannot be written");
    }

    void run(const uint8_t* data, size_t size);
    // One walk of the extent file into the blank volume; with check_room, the
    // check before writing reads its catalogs and asks the volume first.
    void walk_once(unsigned read_ahead_workers, bool check_room);

    const std::vector<uint8_t> blank;
    dos::fake_dos dos;
    std::filesystem::path folder;
    std::string extent_path;
    outcome last;
};

void harness::run(const uint8_t* data, size_t size) {
    write_extent(data, size);
    walk_once(0, false);
    const outcome alone = last;
    const std::vector<uint8_t> alone_image = *last.image;
    walk_once(2, true);
    check(last.opened == alone.opened && last.walk_result == alone.walk_result &&
              last.fatal_text == alone.fatal_text && last.records == alone.records,
          "the walk ends otherwise when blocks are decoded ahead and the room is checked first");
    check(*last.image == alone_image,
          "the volume differs when blocks are decoded ahead and the room is checked first");
}

void harness::walk_once(unsigned read_ahead_workers, bool check_room) {
    reset_volume();
    last = outcome{};
    last.image = &dos.images[target_drive_number];

    dos::drive_device device(dos, target_drive);
    std::unique_ptr<fatvol::writer> volume;
    volume = fatvol::make_writer(device, fatal::handler());
    agreeing_ui ui;
    no_log_file sink;
    backupset::no_stop no_stop;
    backupset::error_log log(sink, ui);
    try {
        volume->volume_init();
        backupset::set_file file;
        file.set_read_ahead(read_ahead_workers);
        uint8_t header[backupset::set_header_bytes];
        const int32_t status = backupset::open_set(extent_path.c_str(), header, file);
        const backupset::set_header h = backupset::decode_set_header(header);
        if (!backupset::is_open_failure(status) && h.drive_letter >= 'A' && h.drive_letter <= 'Z') {
            last.opened = true;
            const int16_t current_extent = h.one_based_extents != 0 ? 1 : 0;
            const std::string root(1, h.drive_letter);
            if (check_room) {
                backupset::set_plan plan;
                plan.add_extent(file, root + ":");
                (void)backupset::room_problem(plan, *volume, h.drive_letter, "The set", "");
            }
            backupset::catalog_walk walk(file, *volume, log, ui, no_stop);
            last.walk_result = walk.walk_catalog(root + ":", current_extent);
            walk.finish();
        }
        volume->volume_flush();
    } catch (const fatal::stop& stop) {
        last.fatal_text = stop.text();
        session::settle_after_stop(*volume);
    }
    last.records = log.records();

    const std::vector<uint8_t>& image = *last.image;
    check(std::memcmp(image.data(), blank.data(), sector_bytes) == 0,
          "the boot sector was changed");
    for (const auto& [first, count] : dos.write_log)
        check(uint64_t{first} + count <= image.size() / sector_bytes,
              "a sector past the volume's end was written");
    const std::vector<std::string> problems = volume_problems(image);
    for (const std::string& p : problems) std::fprintf(stderr, "volume: %s\n", p.c_str());
    check(problems.empty(), "the volume is not consistent");
}

harness& the_harness() {
    static harness h;
    return h;
}

}  // namespace

const outcome& last_outcome() {
    return the_harness().last;
}

}  // namespace walkfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walkfuzz::the_harness().run(data, size);
    return 0;
}
