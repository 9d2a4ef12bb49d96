// One directory of many files, in both naming schemes: how the time grows
// per doubling of the file count.
//
// For 1,000 to 16,000 small files in one directory, named number first
// ("00017 small file.txt") or behind a prefix they all share ("Scan
// 2023-04-17 00017.pdf"), two figures:
// - in-process: the volume writer alone, the files' bytes from memory, the
//   image in memory (a fresh copy of a mkfs.fat image each round), from
//   volume_init to volume_flush;
// - the real binary: "dvstool restore" of the set that "dvstool create" made
//   of the tree, into a fresh image file under --work (/dev/shm by default),
//   from start to exit.
// Round 0 is not counted; its images are checked with fsck.fat -n. Medians of
// the counted rounds. --against PATH times another build of dvstool in the
// same rounds (the two take turns at going first) for a before and after.
//
//   BUILD/bench/dir_bench [--reps N] [--counts 2000,4000] [--names number,prefix]
//                         [--work DIR] [--root] [--no-binary] [--dvstool PATH] [--against PATH]
//
// --root puts the files into the root directory (of 32,768 entries) instead.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "block_device.h"
#include "fatvol.h"
#include "testsupport.h"
#include "tree_gen.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;
using testsupport::sh_quote;
// One MiB of image holds 128 clusters of this size, and prepare() counts on that when it sizes the
// image. The table heading in main() says 8 KiB in words, so change both together.
constexpr int cluster_bytes = 8192;

// An empty path switches something here: with work empty, main() makes a folder of its own and
// removes it at the end; with against empty, no second build is run.
struct options {
    int reps = 5;
    // Each row's growth is taken against the row before it, so these have to double from one to
    // the next for the figures to be per doubling.
    std::vector<uint32_t> counts = {1000, 2000, 4000, 8000, 16000};
    std::string names = "number,prefix";
    fs::path work;
    bool binary = true;
    std::string dvstool = DVSTOOL_EXE;
    std::string against;
    bool root =
        false;  // the files in the root directory (of 32,768 entries), not in a subdirectory
};

// Leaves through std::exit, so callers have no error path to write: the code after a failed check
// is not reached.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "dir_bench: %s\n", what.c_str());
    std::exit(1);
}

// cmd is one command line, so paths put into it go through sh_quote first. A status other than 0
// ends the benchmark, with the command's output in the message.
void sh(const std::string& cmd) {
    const testsupport::run_result r = testsupport::run(cmd);
    if (r.status != 0) fail("failed (" + std::to_string(r.status) + "): " + cmd + "\n" + r.output);
}

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Takes its own copy because it sorts. With an even count it returns the upper of the two middle
// values: 1, 2, 3, 4 gives index 2, which is 3. No values give 0, which growth() shows as a dash.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A drive served from memory.
class memory_device final : public blockdev::block_device {
  public:
    explicit memory_device(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // A request that reaches past the end is refused whole, before a byte is copied. The sector
    // number is widened before the multiplication so that the byte offset is not worked out in 32
    // bits.
    blockdev::io_status read_sectors(uint32_t first, uint32_t count, void* buffer) override {
        if (!inside(first, count)) return blockdev::io_status::failed;
        std::memcpy(buffer, bytes_.data() + size_t{first} * blockdev::sector_bytes,
                    size_t{count} * blockdev::sector_bytes);
        return blockdev::io_status::ok;
    }
    blockdev::io_status write_sectors(uint32_t first, uint32_t count, const void* buffer) override {
        if (!inside(first, count)) return blockdev::io_status::failed;
        std::memcpy(bytes_.data() + size_t{first} * blockdev::sector_bytes, buffer,
                    size_t{count} * blockdev::sector_bytes);
        return blockdev::io_status::ok;
    }
    // Writes land in the vector at once, so there is nothing left to push out.
    blockdev::io_status sync() override { return blockdev::io_status::ok; }
    // The same letter that run_writer() puts in front of its paths.
    char drive_letter() const override { return 'C'; }
    std::string problem() override { return {}; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    // Adds in 64 bits: sector 0xFFFFFFFF with a count of 2 would wrap to 1 in 32 bits and pass. A
    // request that ends exactly at the last byte is inside.
    bool inside(uint32_t first, uint32_t count) const {
        return (uint64_t{first} + count) * blockdev::sector_bytes <= bytes_.size();
    }
    std::vector<uint8_t> bytes_;
};

// What the rounds of one file count share. measure() holds it const, and each round works on
// copies of the image, so a round can't see what an earlier one wrote.
struct prepared {
    treegen::tree plan;
    std::vector<std::string> contents;  // per entry of the plan
    fs::path image;                     // the fresh image
    std::vector<uint8_t> image_bytes;
    fs::path tree, set;
};

// Does the slow work once, outside the timed parts: plan, file contents, empty image and, for the
// binary, the set to restore.
prepared prepare(const treegen::shape& s, const fs::path& work, bool binary, bool root) {
    prepared p;
    p.plan = treegen::plan(s);
    // Has to come before the contents are made: contents[i] belongs to entries[i], and dropping
    // the directories later would shift one against the other. Cutting each path to its file name
    // moves the files to the root.
    if (root) {
        std::erase_if(p.plan.entries, [](const treegen::entry& e) { return e.directory; });
        for (treegen::entry& e : p.plan.entries) e.path = fs::path(e.path).filename().string();
    }
    for (const treegen::entry& e : p.plan.entries)
        p.contents.push_back(e.directory ? std::string() : treegen::content(e));
    p.image = work / "fresh.img";
    // A cluster for every file, and room.
    const int mib = static_cast<int>(std::max<uint64_t>(64, p.plan.files / 112 + 16));
    // For 16,000 files the size is 16000 / 112 + 16 = 158 MiB, or 20,224 clusters, which leaves
    // over 4,000 spare. For 1,000 files the sum is only 24, so the floor of 64 MiB applies.
    if (std::string e =
            testsupport::make_fat16_image(p.image, mib, cluster_bytes, 2, root ? 32768 : 512);
        !e.empty())
        fail("mkfs.fat: " + e);
    const std::string bytes = testsupport::read_file(p.image);
    p.image_bytes.assign(bytes.begin(), bytes.end());
    if (binary) {
        p.tree = work / "tree";
        p.set = work / "set";
        // The work folder is shared by all counts and may be the user's own, so leftovers of an
        // earlier run are cleared before the tree is written.
        fs::remove_all(p.tree);
        fs::remove_all(p.set);
        if (std::string err = treegen::write(p.tree, p.plan); !err.empty()) fail(err);
        // The set is made by the built-in DVSTOOL_EXE even when --dvstool names another build, so
        // both timed builds restore the same set.
        sh(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(p.tree.string()) + " " +
           sh_quote(p.set.string()) + " --quiet");
    }
    return p;
}

// The writer over the plan, from volume_init to volume_flush; the image it leaves.
double run_writer(const prepared& p, std::vector<uint8_t>& image) {
    // Copies the fresh image before the clock starts, so the copying is not timed.
    memory_device device(p.image_bytes);
    const auto t0 = clock_type::now();
    // An error reported by the writer ends the whole benchmark, so a time is returned only for a
    // run that got through.
    const auto writer = fatvol::make_writer(
        device, fatal::handler([](const std::string& text) { fail("Restore failed: " + text); }));
    fatvol::writer& vol = *writer;
    vol.volume_init();
    for (size_t i = 0; i < p.plan.entries.size(); ++i) {
        const treegen::entry& e = p.plan.entries[i];
        // Zeroed first, because strncpy below copies at most one byte less than the field and the
        // last byte has to stay the terminator.
        backupset::catalog_item item{};
        std::string dos_path = "C:\\" + e.path;
        std::replace(dos_path.begin(), dos_path.end(), '/', '\\');
        std::strncpy(item.name, dos_path.c_str(), sizeof item.name - 1);
        // A constant and not the current time, so what is written doesn't depend on when the
        // benchmark runs.
        item.entry.write_time = item.entry.create_time = item.entry.access_time = 1681718400;
        if (e.directory) {
            item.entry.attributes = 0x10;
            vol.create_directory(item);
            continue;
        }
        item.entry.attributes = 0x20;
        fatvol::open_file rec = vol.open_target_file(item).file;
        const std::string& bytes = p.contents[i];
        // Hands the data over in pieces of at most 32,768 bytes: a file of 70,000 goes as 32768,
        // 32768 and 4464. For an empty file the loop does not run, and the file is just opened and
        // closed.
        for (size_t at = 0; at < bytes.size(); at += 32768) {
            const size_t n = std::min<size_t>(32768, bytes.size() - at);
            vol.write_data(rec, static_cast<uint32_t>(n),
                           reinterpret_cast<const uint8_t*>(bytes.data() + at));
        }
        vol.close_target_file(rec);
    }
    vol.volume_flush();
    // Read before the image is copied out, so the time ends with the flush.
    const double elapsed = seconds_since(t0);
    image = device.bytes();
    return elapsed;
}

// The copy is made before the clock starts. The time does include starting the process, a fixed
// cost that weighs more on the small counts and flattens their growth.
double run_restore(const std::string& dvstool, const prepared& p, const fs::path& image) {
    fs::copy_file(p.image, image, fs::copy_options::overwrite_existing);
    const auto t0 = clock_type::now();
    sh(sh_quote(dvstool) + " restore -q --log /dev/null --target " + sh_quote(image.string()) +
       " " + sh_quote(p.set.string()));
    return seconds_since(t0);
}

// Only warns, so the timings still come out when an image has problems.
void check_clean(const fs::path& image, const char* who) {
    if (std::string problems = testsupport::fsck_problems(image); !problems.empty())
        std::printf("  WARNING: fsck.fat on %s's image: %s", who, problems.c_str());
}

// Medians in seconds; 0 stands for a figure that was not measured.
struct row {
    double writer = 0, restore = 0, against = 0;
};

row measure(const treegen::shape& s, const options& o) {
    const bool binary = o.binary;
    const prepared p = prepare(s, o.work, binary, o.root);
    const fs::path ours = o.work / "restore.img", other = o.work / "against.img";
    std::vector<double> w, r, a;
    // Runs reps + 1 times, since round 0 is the one left out.
    for (int round = 0; round <= o.reps; ++round) {
        std::vector<uint8_t> image;
        const double tw = run_writer(p, image);
        double tr = 0, ta = 0;
        if (binary) {
            // Odd rounds start with the other build. With 5 counted rounds it goes first in 1, 3
            // and 5, and second in 2 and 4.
            const bool other_first = !o.against.empty() && round % 2 == 1;
            if (other_first) ta = run_restore(o.against, p, other);
            tr = run_restore(o.dvstool, p, ours);
            if (!o.against.empty() && !other_first) ta = run_restore(o.against, p, other);
        }
        // Checked here, while both restored images of this round are still on disk; later rounds
        // overwrite them.
        if (round == 0) {
            const fs::path written = o.work / "writer.img";
            testsupport::write_file(written, std::string(image.begin(), image.end()));
            check_clean(written, "the writer");
            fs::remove(written);
            if (binary) check_clean(ours, "dvstool restore");
            if (binary && !o.against.empty() &&
                testsupport::read_file(ours) != testsupport::read_file(other))
                std::printf("  WARNING: the two builds leave different images\n");
            continue;
        }
        w.push_back(tw);
        r.push_back(tr);
        a.push_back(ta);
    }
    // Removing a file that was never made is no error, so this also serves runs without the binary
    // or a second build.
    for (const fs::path& f : {ours, other, p.image}) fs::remove(f);
    if (binary) {
        fs::remove_all(p.tree);
        fs::remove_all(p.set);
    }
    return {median(w), median(r), median(a)};
}

// Empty items are dropped, so "2000,,4000" gives two.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string growth(double now, double before) {
    if (before <= 0 || now <= 0) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2fx", now / before);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--counts" && i + 1 < argc) {
            o.counts.clear();
            for (const std::string& c : split(argv[++i]))
                o.counts.push_back(static_cast<uint32_t>(std::max(1, std::atoi(c.c_str()))));
        } else if (a == "--names" && i + 1 < argc) {
            o.names = argv[++i];
        } else if (a == "--work" && i + 1 < argc) {
            o.work = argv[++i];
        } else if (a == "--root") {
            o.root = true;
        } else if (a == "--no-binary") {
            o.binary = false;
        } else if (a == "--dvstool" && i + 1 < argc) {
            // Made absolute so that a bare file name means the file in the current folder and is
            // not looked up on the PATH.
            o.dvstool = fs::absolute(argv[++i]).string();
        } else if (a == "--against" && i + 1 < argc) {
            o.against = fs::absolute(argv[++i]).string();
        } else {
            std::fprintf(stderr,
                         "usage: dir_bench [--reps N] [--counts 2000,4000] [--names number,prefix] "
                         "[--work DIR] [--root] [--no-binary] [--dvstool PATH] [--against PATH]\n");
            return 2;
        }
    }
    // Needed even with --no-binary, since the writer's own image is made and checked with them
    // too.
    for (const char* tool : {"mkfs.fat", "fsck.fat"})
        if (!testsupport::have_program(tool)) fail(std::string(tool) + " is missing");
    // Line buffering shows each row as soon as it is measured, also when the output goes to a pipe
    // or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Noted before the path is filled in, as it decides at the end whether the folder may be
    // deleted.
    const bool own_work = o.work.empty();
    if (own_work) {
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path("/tmp");
        o.work = base / ("dir-bench-" + std::to_string(::getpid()));
    }
    fs::create_directories(o.work);
    o.work = fs::absolute(o.work);

    std::printf("dir_bench: one directory, 8 KiB clusters, medians of %d counted rounds\n", o.reps);
    for (const std::string& names : split(o.names)) {
        const treegen::dir_naming naming = names == "prefix" ? treegen::dir_naming::shared_prefix
                                                             : treegen::dir_naming::number_first;
        const treegen::shape first = treegen::one_directory_shape(1, naming);
        // Plans a single file just to show a sample of the names.
        std::printf("\nnames like \"%s\":\n", treegen::plan(first).entries.back().path.c_str());
        std::printf("  %6s %10s %8s", "files", "writer s", "growth");
        if (o.binary) std::printf(" %10s %8s", "restore s", "growth");
        if (!o.against.empty()) std::printf(" %10s %8s %8s", "other s", "growth", "this/oth");
        std::printf("\n");
        // Starts at zero for each naming scheme, so the first row shows a dash and is not compared
        // with the other scheme's last row.
        row prev;
        bool met = true;
        for (uint32_t n : o.counts) {
            const row r = measure(treegen::one_directory_shape(n, naming), o);
            std::printf("  %6u %10.4f %8s", n, r.writer, growth(r.writer, prev.writer).c_str());
            if (o.binary)
                std::printf(" %10.4f %8s", r.restore, growth(r.restore, prev.restore).c_str());
            if (!o.against.empty())
                std::printf(" %10.4f %8s %8.2f", r.against, growth(r.against, prev.against).c_str(),
                            r.restore / r.against);
            std::printf("\n");
            // Growth counts from 2,000 files on.
            if (n > 2000 && prev.writer > 0) {
                // One miss sticks for the rest of the scheme. The first step judged in the default
                // list is 2,000 to 4,000: from 0.10 s to 0.21 s is 2.1 and passes, to 0.23 s is
                // 2.3 and fails.
                met = met && r.writer / prev.writer <= 2.2;
                if (o.binary) met = met && r.restore / prev.restore <= 2.2;
            }
            prev = r;
        }
        // The verdict is only printed; a missed goal does not change the exit status.
        std::printf("  (goal: growth <= 2.2x per doubling from 2,000 files on: %s)\n",
                    met ? "met" : "NOT MET");
    }
    // A folder given with --work is left in place, as it may hold other things.
    if (own_work) fs::remove_all(o.work);
    return 0;
}
