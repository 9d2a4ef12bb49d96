// The whole restore against mcopy, side by side in one run, and the peak
// memory of the unstow process.
//
// Speed: the generated mixed tree (about 3,000 files, 256 MiB, 150
// directories) is made into a set by dvstool create; each round restores the
// set into a fresh FAT16 image (8 KiB clusters) through unstow's own program
// object (set list, questions and progress lines on the test terminal, the
// catalog walk, the decoder, the volume writer, the host DOS services), and
// copies the uncompressed tree with "mcopy -s" into a fresh image of the same
// geometry. Fresh images are made outside the timed part. The volume writer's
// disk reset is not timed as an fsync by default (mcopy does not sync); --sync
// times it too.
//
// Memory (--memory): the real unstow binary restores sets of 64 MiB and 1 GiB
// under /usr/bin/time -v in tmux; its maximum resident set size is reported.
//
//   restore_bench [--reps N] [--work DIR] [--sync] [--quick] [--memory] [--no-speed]
//                 [--restore-only]
//
// --restore-only leaves mcopy out (for profiling).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "host_dos.h"
#include "restore.h"
#include "testsupport.h"
#include "textwin.h"
#include "textwin_test.h"
#include "tmux_session.h"
#include "tree_gen.h"

namespace fs = std::filesystem;

namespace {

using testsupport::sh_quote;

bool sh(const std::string& cmd) {
    testsupport::run_result r = testsupport::run(cmd);
    if (r.status != 0)
        std::fprintf(stderr, "failed (%d): %s\n%s", r.status, cmd.c_str(), r.output.c_str());
    return r.status == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void make_image(const fs::path& image, int size_mib, int cluster_bytes) {
    if (std::string e = testsupport::make_fat16_image(image, size_mib, cluster_bytes); !e.empty()) {
        std::fprintf(stderr, "mkfs.fat failed: %s\n", e.c_str());
        std::exit(1);
    }
}

// The set of a tree, one extent; returns the folder that holds it.
fs::path make_set(const fs::path& tree, const fs::path& out) {
    fs::remove_all(out);
    if (!sh(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
            sh_quote(out.string()) + " --quiet"))
        std::exit(1);
    return out;
}

// The host services with the disk reset optionally not syncing.
class bench_services : public dos::host_services {
  public:
    bench_services(dos::drive_table t, bool sync) : dos::host_services(std::move(t)), sync_(sync) {}
    bool disk_reset() override { return sync_ && dos::host_services::disk_reset(); }

  private:
    bool sync_;
};

// unstow's program restores the set on E: to the image as C:, its questions
// answered: the introduction, the first set of the list, the target, "Done".
double run_restore(const fs::path& set_dir, const fs::path& image, const fs::path& work,
                   bool sync) {
    auto t0 = std::chrono::steady_clock::now();
    dos::drive_table table;
    table['A'].path = work.string();
    table['C'].path = image.string();
    table['E'].path = set_dir.string();
    bench_services host(table, sync);
    auto kit = textwin::test_terminal::make(console::unstow_palette());
    const std::string keys = "y\ryx";
    kit->set_key_wait_hook([&keys, next = size_t{0}]() mutable {
        return next < keys.size() ? static_cast<int>(keys[next++]) : -1;
    });
    restore::program unstow(host, *kit);
    if (unstow.run(0) != 0) {
        std::fprintf(stderr, "the restore failed\n");
        std::exit(1);
    }
    return seconds_since(t0);
}

double run_mcopy(const fs::path& source, const fs::path& image) {
    auto t0 = std::chrono::steady_clock::now();
    if (!sh("cd " + sh_quote(source.string()) + " && mcopy -s -D o -i " + sh_quote(image.string()) +
            " * ::"))
        std::exit(1);
    return seconds_since(t0);
}

void speed(const fs::path& work, int reps, bool sync, bool quick, bool restore_only) {
    treegen::shape s = treegen::mixed_tree_shape();
    if (quick) s.files = 300, s.total_bytes = 24ull << 20, s.directories = 30;
    const treegen::tree t = treegen::plan(s);
    const fs::path tree = work / "mixed";
    if (std::string err = treegen::write(tree, t); !err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    const fs::path set = make_set(tree, work / "set");
    uintmax_t set_bytes = 0;
    for (const auto& e : fs::directory_iterator(set)) set_bytes += e.file_size();

    const fs::path ours = work / "restore.img", theirs = work / "mcopy.img";
    std::vector<double> r, m;
    for (int round = -1; round < reps; ++round) {  // round -1 warms the page cache
        make_image(ours, 400, 8192);
        const double tr = run_restore(set, ours, work, sync);
        if (round == -1) {
            std::string problems = testsupport::fsck_problems(ours);
            if (!problems.empty()) std::printf("  WARNING: %s", problems.c_str());
        }
        double tm = 1;
        if (!restore_only) {
            make_image(theirs, 400, 8192);
            tm = run_mcopy(tree, theirs);
        }
        if (round < 0) continue;
        r.push_back(tr);
        m.push_back(tm);
    }
    std::printf("mixed tree: %u files, %u directories, %.1f MiB; the set %.1f MiB\n", t.files,
                t.directories, static_cast<double>(t.total_bytes) / (1 << 20),
                static_cast<double>(set_bytes) / (1 << 20));
    std::printf("  restore %.3f s   mcopy -s %.3f s   restore/mcopy %.2f   (goal <= 1.5)\n",
                median(r), median(m), median(r) / median(m));
    fs::remove(ours);
    fs::remove(theirs);
    fs::remove_all(tree);
    fs::remove_all(set);
}

// The maximum resident set size in KiB of the real unstow over one restore.
long peak_kib(const fs::path& work, uint64_t total_bytes) {
    treegen::shape s = treegen::mixed_tree_shape();
    s.total_bytes = total_bytes;
    s.files = static_cast<uint32_t>(std::max<uint64_t>(300, 3000 * total_bytes / (256ull << 20)));
    const treegen::tree t = treegen::plan(s);
    const fs::path tree = work / "memory-tree";
    if (std::string err = treegen::write(tree, t); !err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    const fs::path set = make_set(tree, work / "memory-set");
    fs::remove_all(tree);
    const int cluster = total_bytes > (400ull << 20) ? 32768 : 8192;
    const int mib = static_cast<int>(total_bytes / (1 << 20) * 5 / 4 + 64);
    const fs::path image = work / "memory.img";
    make_image(image, std::min(mib, 2000), cluster);

    const fs::path report = work / "time-v.txt";
    testsupport::tmux_session::options o;
    o.directory = work;
    o.env = {{"UNSTOW_DRIVE_C", image.string()}, {"UNSTOW_DRIVE_E", set.string()}};
    testsupport::tmux_session session(
        "/usr/bin/time -v -o " + sh_quote(report.string()) + " " + sh_quote(UNSTOW_EXE), o);
    const int long_wait = 30 * 60 * 1000;
    bool ok = session.started() && session.wait_for_text("Would you like to continue?") &&
              session.send_keys({"y"}) && session.wait_for_text("Enter a file name") &&
              session.send_keys({"Enter"}) && session.wait_for_text("Restore to C:") &&
              session.send_keys({"y"}) && session.wait_for_text("Done", long_wait) &&
              session.send_keys({"x"});
    std::optional<int> status = session.wait_for_exit(long_wait);
    if (!ok || !status || *status != 0) {
        std::fprintf(stderr, "the restore did not end normally:\n%s", session.dump().c_str());
        std::exit(1);
    }
    std::string problems = testsupport::fsck_problems(image);
    if (!problems.empty()) std::printf("  WARNING: %s", problems.c_str());
    long kib = -1;
    std::istringstream in(testsupport::read_file(report));
    for (std::string line; std::getline(in, line);) {
        const std::string key = "Maximum resident set size (kbytes): ";
        if (auto at = line.find(key); at != std::string::npos)
            kib = std::stol(line.substr(at + key.size()));
    }
    fs::remove(image);
    fs::remove_all(set);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    bool sync = false, quick = false, memory = false, no_speed = false, restore_only = false;
    fs::path work;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else if (a == "--sync")
            sync = true;
        else if (a == "--quick")
            quick = true;
        else if (a == "--memory")
            memory = true;
        else if (a == "--no-speed")
            no_speed = true;
        else if (a == "--restore-only")
            restore_only = true;
        else {
            std::fprintf(stderr,
                         "usage: restore_bench [--reps N] [--work DIR] [--sync] [--quick] "
                         "[--memory] [--no-speed] [--restore-only]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool own_work = work.empty();
    if (own_work) {
        const char* tmp = std::getenv("TMPDIR");
        work =
            fs::path(tmp && *tmp ? tmp : "/tmp") / ("restore-bench-" + std::to_string(::getpid()));
    }
    fs::create_directories(work);
    work = fs::absolute(work);

    if (!no_speed) {
        std::printf("restore_bench: medians of %d rounds, 8 KiB clusters%s\n", reps,
                    sync ? ", the disk reset syncing" : "");
        speed(work, reps, sync, quick, restore_only);
    }
    if (memory) {
        if (!fs::exists("/usr/bin/time")) {
            std::fprintf(stderr, "/usr/bin/time is missing (Debian package time)\n");
            return 1;
        }
        std::printf("peak memory of unstow over a restore (maximum resident set size):\n");
        for (uint64_t bytes : {64ull << 20, 1ull << 30}) {
            const long kib = peak_kib(work, bytes);
            std::printf("  set of %4llu MiB: %ld KiB (%.1f MiB)   (goal < 16 MiB, flat)\n",
                        static_cast<unsigned long long>(bytes >> 20), kib, kib / 1024.0);
        }
    }
    if (own_work) fs::remove_all(work);
    return 0;
}
