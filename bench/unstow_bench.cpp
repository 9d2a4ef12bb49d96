// The real unstow binary against mcopy, side by side in one run.
//
// Each shape is a generated tree whose data the set encoder keeps at about
// 60 % (random bytes, machine code, text and records mixed), made into a set
// by dvstool create. A round restores the set with the unstow binary on an
// 80 x 25 terminal in tmux, the way a user runs it (the introduction, the set
// list, "Restore to C:" answered, the progress lines, the flush, "Done"), into
// a fresh FAT16 image, and copies the uncompressed tree with "mcopy -s" into
// a fresh image of the same geometry, timed until that image is fsynced.
// unstow is timed from the answer to "Restore to C:" until "Done" shows (the
// screen is polled every 2 ms); "Done" follows its flush, whose fsync is
// timed on its own with perf trace (kernel tracepoints: the process is never
// stopped, as it is under strace, which makes every lock hand-over between
// its threads a round trip through the tracer) and reported beside it. Fresh images are made
// outside the timed part; round 0 is not counted (it fills the page cache with the tree and the
// set) and its image is checked with fsck.fat -n. The two programs take turns at going first; the
// medians of the counted rounds are compared.
//
// Each round also times the bound of the machine for the shape: the set's
// files read with cat to /dev/null, and the finished image's bytes written
// into a fresh file beside it and fsynced; unstow is compared with it too,
// and the spread of its rounds (the slowest against the median) is shown.
//
// Shapes: a, 256 MiB in 3,000 files and 150 directories, 8 KiB clusters; b,
// 20,000 files of 1 to 8 KiB in 200 directories, 8 KiB clusters; c, one file
// of 1 GiB, 32 KiB clusters; e, a copy of /usr/include (names that FAT cannot
// tell apart left out), 8 KiB clusters; and one directory of 1,000 to 16,000
// files (8 KiB clusters), named number first ("00017 small file.txt") and
// with a long shared prefix ("Scan 2023-04-17 00017.pdf"), with the growth of
// unstow's time per doubling. The peak memory (maximum resident set size,
// /usr/bin/time -v) of every unstow run is reported, and --memory adds sets
// of about 64 MiB and 1 GiB.
//
// Run by hand, not by ctest (it needs tmux, mtools, dosfstools, time and
// perf, the Debian package linux-perf, run where perf may trace; several GiB of free space under
// --work for the full run):
//
//   BUILD/bench/unstow_bench [--reps N] [--quick] [--work DIR] [--only a,b,c,e,dir]
//                            [--memory] [--no-trace] [--unstow PATH] [--against PATH]
//
// --reps N counted rounds (3 by default); --quick small shapes and one
// counted round unless --reps says otherwise; --only some shapes;
// --no-trace leaves the fsync untimed; --unstow times another build of the
// program (an older one, say) in place of this build's; --against times
// another build as well, in the same rounds, and compares the two.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "tmux_session.h"
#include "tree_gen.h"

namespace fs = std::filesystem;

namespace {

using testsupport::sh_quote;
using clock_type = std::chrono::steady_clock;

struct options {
    int reps = 3;
    bool reps_given = false;
    bool quick = false;
    bool memory = false;
    bool trace = true;
    std::string only = "a,b,c,e,dir";
    fs::path work;
    std::string unstow = UNSTOW_EXE;
    std::string against;  // another build of unstow timed in the same rounds
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "unstow_bench: %s\n", what.c_str());
    std::exit(1);
}

void sh(const std::string& cmd) {
    testsupport::run_result r = testsupport::run(cmd);
    if (r.status != 0) fail("failed (" + std::to_string(r.status) + "): " + cmd + "\n" + r.output);
}

double seconds(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One shape as the bench runs it.
struct case_def {
    std::string name;
    treegen::shape shape;
    int cluster_bytes = 8192;
    int image_mib = 0;
    fs::path source;  // non-empty: the tree is a copy of this folder, not generated
};

// A tree written, its set made, both read once so that they are in the page cache.
struct prepared {
    treegen::tree plan;
    fs::path tree, set;
    uint64_t set_bytes = 0;
};

uint64_t folder_bytes(const fs::path& dir) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// A copy of source with the links followed, without the names that FAT takes
// for one (they differ only in case): the later ones of each directory go.
treegen::tree copy_tree(const fs::path& source, const fs::path& tree) {
    sh("cp -rL " + sh_quote(source.string()) + " " + sh_quote(tree.string()) +
       " 2>/dev/null || test -d " + sh_quote(tree.string()));
    std::vector<fs::path> dirs = {tree};
    treegen::tree t;
    while (!dirs.empty()) {
        const fs::path dir = dirs.back();
        dirs.pop_back();
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> seen;
        for (const fs::path& e : entries) {
            std::string folded = e.filename().string();
            for (char& ch : folded)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (std::find(seen.begin(), seen.end(), folded) != seen.end() ||
                !(fs::is_directory(e) || fs::is_regular_file(e))) {
                fs::remove_all(e);
                continue;
            }
            seen.push_back(folded);
            treegen::entry entry;
            entry.path = fs::relative(e, tree).string();
            entry.directory = fs::is_directory(e);
            if (entry.directory) {
                dirs.push_back(e);
                ++t.directories;
            } else {
                entry.size = fs::file_size(e);
                t.total_bytes += entry.size;
                ++t.files;
            }
            t.entries.push_back(entry);
        }
    }
    return t;
}

prepared prepare(const case_def& c, const fs::path& work) {
    prepared p;
    p.tree = work / "tree";
    p.set = work / "set";
    fs::remove_all(p.tree);
    fs::remove_all(p.set);
    if (!c.source.empty()) {
        p.plan = copy_tree(c.source, p.tree);
    } else {
        p.plan = treegen::plan(c.shape);
        if (std::string err = treegen::write(p.tree, p.plan); !err.empty()) fail(err);
    }
    sh(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(p.tree.string()) + " " +
       sh_quote(p.set.string()) + " --quiet");
    p.set_bytes = folder_bytes(p.set);
    return p;
}

void make_image(const fs::path& image, int mib, int cluster_bytes) {
    fs::remove(image);
    if (std::string e = testsupport::make_fat16_image(image, mib, cluster_bytes); !e.empty())
        fail("mkfs.fat: " + e);
}

struct unstow_run {
    double seconds = 0;
    double fsync_seconds = -1;  // -1 when not timed
    long peak_kib = -1;
    double cpu_seconds = 0;  // user and system
};

// Polls the screen every 2 ms until a row holds the text.
bool wait_closely(const testsupport::tmux_session& s, const std::string& text, int limit_ms) {
    const auto limit = clock_type::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        for (const std::string& row : s.capture())
            if (row.find(text) != std::string::npos) return true;
        if (clock_type::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The value behind a key in /usr/bin/time -v output, -1 when missing.
double time_v_value(const std::string& report, const std::string& key) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find(key); at != std::string::npos)
            return std::atof(line.c_str() + at + key.size());
    return -1;
}

// The seconds spent in the sync calls of a perf trace log, whose lines read
// "     0.000 ( 7.914 ms): unstow/123 fsync(fd: 4) = 0".
double sync_seconds(const std::string& log) {
    double total = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find('('), ms = line.find(" ms)");
        if (line.find("sync(") != std::string::npos && open != std::string::npos &&
            ms != std::string::npos && ms > open)
            total += std::atof(line.c_str() + open + 1) / 1000.0;
    }
    return total;
}

unstow_run run_unstow(const std::string& program, const fs::path& set, const fs::path& image,
                      const fs::path& work, const options& opts) {
    const bool trace_syncs = opts.trace;
    const fs::path report = work / "time-v.txt", trace = work / "sync-trace.txt";
    fs::remove(report);
    fs::remove(trace);
    std::string command =
        "/usr/bin/time -v -o " + sh_quote(report.string()) + " " + sh_quote(program);
    if (trace_syncs)
        command = "perf trace -e fsync,fdatasync,syncfs,sync -o " + sh_quote(trace.string()) + " " +
                  command;
    testsupport::tmux_session::options o;
    o.directory = work;
    o.env = {{"UNSTOW_DRIVE_C", image.string()}, {"UNSTOW_DRIVE_E", set.string()}};
    testsupport::tmux_session session(command, o);
    const int long_wait = 30 * 60 * 1000;
    bool ok = session.started() && session.wait_for_text("Would you like to continue?") &&
              session.send_keys({"y"}) && session.wait_for_text("Enter a file name") &&
              session.send_keys({"Enter"}) && session.wait_for_text("Restore to C:");
    const auto t0 = clock_type::now();
    ok = ok && session.send_keys({"y"}) && wait_closely(session, "Done", long_wait);
    const auto t1 = clock_type::now();
    ok = ok && session.send_keys({"x"});
    const std::optional<int> status = session.wait_for_exit(long_wait);
    if (!ok || !status || *status != 0)
        fail("the restore did not end normally:\n" + session.dump());
    unstow_run r;
    r.seconds = seconds(t0, t1);
    const std::string usage = testsupport::read_file(report);
    r.peak_kib = static_cast<long>(time_v_value(usage, "Maximum resident set size (kbytes): "));
    r.cpu_seconds = time_v_value(usage, "User time (seconds): ") +
                    time_v_value(usage, "System time (seconds): ");
    if (trace_syncs) r.fsync_seconds = sync_seconds(testsupport::read_file(trace));
    return r;
}

struct mcopy_run {
    double seconds = 0;  // the copy and the fsync
    double fsync_seconds = 0;
};

mcopy_run run_mcopy(const fs::path& tree, const fs::path& image) {
    const auto t0 = clock_type::now();
    sh("cd " + sh_quote(tree.string()) + " && mcopy -s -D o -i " + sh_quote(image.string()) +
       " * ::");
    const auto t1 = clock_type::now();
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0 || ::fsync(fd) != 0) fail("fsync of " + image.string());
    ::close(fd);
    const auto t2 = clock_type::now();
    return {seconds(t0, t2), seconds(t1, t2)};
}

// The machine's bound for a restore: the set read (cat to /dev/null), and
// the image's bytes written into a fresh file and fsynced.
struct bound_run {
    double read = 0, write = 0;
};

bound_run run_bound(const fs::path& set, const fs::path& image, const fs::path& work) {
    const std::string bytes = testsupport::read_file(image);
    bound_run b;
    const auto t0 = clock_type::now();
    sh("find " + sh_quote(set.string()) + " -type f -exec cat {} + > /dev/null");
    const auto t1 = clock_type::now();
    const fs::path copy = work / "bound.img";
    fs::remove(copy);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot make " + copy.string());
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n =
            ::write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 1 << 20));
        if (n <= 0) fail("cannot write " + copy.string());
        at += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("fsync of " + copy.string());
    ::close(fd);
    const auto t2 = clock_type::now();
    fs::remove(copy);
    b.read = seconds(t0, t1);
    b.write = seconds(t1, t2);
    return b;
}

struct result {
    double unstow = 0, unstow_fsync = -1, unstow_cpu = 0, mcopy = 0, mcopy_fsync = 0;
    double unstow_max = 0;  // the slowest counted round
    double bound = 0, bound_read = 0, bound_write = 0;
    double against = 0, against_cpu = 0;  // the other build, when there is one
    long peak_kib = -1;
    uint64_t tree_bytes = 0, set_bytes = 0;
    uint32_t files = 0, directories = 0;
};

// with_mcopy false: mcopy is not run (its figures stay 0).
result measure(const case_def& c, const fs::path& work, const options& o, bool with_mcopy = true) {
    const prepared p = prepare(c, work);
    const fs::path ours = work / "unstow.img", theirs = work / "mcopy.img",
                   other = work / "against.img";
    std::vector<double> u, uf, uc, m, mf, a, ac, br, bw, bt;
    result res;
    // The runs of a round take turns at going first.
    const int runs = o.against.empty() ? 2 : 3;
    for (int round = 0; round <= o.reps; ++round) {
        make_image(ours, c.image_mib, c.cluster_bytes);
        make_image(theirs, c.image_mib, c.cluster_bytes);
        if (runs == 3) make_image(other, c.image_mib, c.cluster_bytes);
        unstow_run ur, ar;
        mcopy_run mr;
        for (int k = 0; k < runs; ++k) {
            switch ((round + k) % runs) {
                case 0:
                    ur = run_unstow(o.unstow, p.set, ours, work, o);
                    break;
                case 1:
                    if (with_mcopy) mr = run_mcopy(p.tree, theirs);
                    break;
                default:
                    ar = run_unstow(o.against, p.set, other, work, o);
            }
        }
        res.peak_kib = std::max(res.peak_kib, ur.peak_kib);
        if (round == 0) {
            if (std::string problems = testsupport::fsck_problems(ours); !problems.empty())
                std::printf("  WARNING: fsck.fat on unstow's image: %s", problems.c_str());
            continue;
        }
        const bound_run b = run_bound(p.set, ours, work);
        br.push_back(b.read);
        bw.push_back(b.write);
        bt.push_back(b.read + b.write);
        u.push_back(ur.seconds);
        uf.push_back(ur.fsync_seconds);
        uc.push_back(ur.cpu_seconds);
        m.push_back(mr.seconds);
        mf.push_back(mr.fsync_seconds);
        a.push_back(ar.seconds);
        ac.push_back(ar.cpu_seconds);
    }
    res.unstow = median(u);
    res.unstow_max = *std::max_element(u.begin(), u.end());
    res.bound = median(bt);
    res.bound_read = median(br);
    res.bound_write = median(bw);
    res.unstow_fsync = median(uf);
    res.unstow_cpu = median(uc);
    res.mcopy = median(m);
    res.mcopy_fsync = median(mf);
    res.against = median(a);
    res.against_cpu = median(ac);
    res.tree_bytes = p.plan.total_bytes;
    res.set_bytes = p.set_bytes;
    res.files = p.plan.files;
    res.directories = p.plan.directories;
    for (const fs::path& f : {ours, theirs, other}) fs::remove(f);
    fs::remove_all(p.tree);
    fs::remove_all(p.set);
    return res;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

void print_bound(const result& r) {
    const double ratio = r.unstow / r.bound;
    std::printf(
        "  bound %.3f s (cat the set %.3f s, write the image and fsync %.3f s)   unstow/bound "
        "%.2f (goal <= 1.25: %s)   slowest round / median %.2f\n",
        r.bound, r.bound_read, r.bound_write, ratio, ratio <= 1.25 ? "met" : "NOT MET",
        r.unstow_max / r.unstow);
}

void print_result(const std::string& name, const result& r, double goal) {
    std::printf("%s: %u file(s), %u directories, %.1f MiB; the set %.1f MiB (%.0f %%)\n",
                name.c_str(), r.files, r.directories, mib(r.tree_bytes), mib(r.set_bytes),
                r.tree_bytes
                    ? 100.0 * static_cast<double>(r.set_bytes) / static_cast<double>(r.tree_bytes)
                    : 0.0);
    std::printf("  unstow %.3f s (fsync %s, CPU %.3f s)   mcopy -s %.3f s (fsync %.3f s)\n",
                r.unstow,
                r.unstow_fsync < 0 ? "not timed"
                                   : (std::to_string(r.unstow_fsync).substr(0, 5) + " s").c_str(),
                r.unstow_cpu, r.mcopy, r.mcopy_fsync);
    const double ratio = r.unstow / r.mcopy;
    std::printf("  unstow/mcopy %.2f   (goal <= %.1f: %s)   peak memory %.1f MiB (goal < 16: %s)\n",
                ratio, goal, ratio <= goal ? "met" : "NOT MET", r.peak_kib / 1024.0,
                r.peak_kib >= 0 && r.peak_kib < 16 * 1024 ? "met" : "NOT MET");
    print_bound(r);
    if (r.against > 0)
        std::printf(
            "  the other build %.3f s (CPU %.3f s)   this build / the other %.2f (CPU %.2f)\n",
            r.against, r.against_cpu, r.unstow / r.against, r.unstow_cpu / r.against_cpu);
}

bool wanted(const options& o, const std::string& name) {
    std::string list = "," + o.only + ",";
    return list.find("," + name + ",") != std::string::npos;
}

// The image for a tree: its bytes rounded up to clusters, the directories, and room.
int image_mib_for(const treegen::tree& t, int cluster_bytes) {
    uint64_t bytes = 0;
    for (const treegen::entry& e : t.entries)
        bytes += (e.directory ? 1
                              : (e.size + static_cast<uint64_t>(cluster_bytes) - 1) /
                                    static_cast<uint64_t>(cluster_bytes)) *
                 static_cast<uint64_t>(cluster_bytes);
    return static_cast<int>(bytes * 5 / 4 / (1 << 20)) + 48;
}

case_def make_case(const std::string& name, const treegen::shape& s, int cluster_bytes) {
    case_def c{name, s, cluster_bytes, 0, {}};
    const int limit = cluster_bytes * 65524 / (1 << 20) - 8;  // FAT16's cluster count
    c.image_mib = std::min(image_mib_for(treegen::plan(s), cluster_bytes), limit);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            o.reps = std::max(1, std::atoi(argv[++i]));
            o.reps_given = true;
        } else if (a == "--quick") {
            o.quick = true;
        } else if (a == "--work" && i + 1 < argc) {
            o.work = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (a == "--memory") {
            o.memory = true;
        } else if (a == "--unstow" && i + 1 < argc) {
            o.unstow = fs::absolute(argv[++i]).string();  // the session runs elsewhere
        } else if (a == "--against" && i + 1 < argc) {
            o.against = fs::absolute(argv[++i]).string();
        } else if (a == "--no-trace") {
            o.trace = false;
        } else {
            std::fprintf(stderr,
                         "usage: unstow_bench [--reps N] [--quick] [--work DIR] "
                         "[--only a,b,c,e,dir] [--memory] [--no-trace] [--unstow PATH] "
                         "[--against PATH]\n");
            return 2;
        }
    }
    if (o.quick && !o.reps_given) o.reps = 1;
    for (const char* tool : {"tmux", "mcopy", "mkfs.fat", "fsck.fat"})
        if (!testsupport::have_program(tool)) fail(std::string(tool) + " is missing");
    if (!fs::exists("/usr/bin/time")) fail("/usr/bin/time is missing (Debian package time)");
    if (o.trace && !testsupport::have_program("perf"))
        fail("perf is missing (Debian package linux-perf; or run with --no-trace)");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool own_work = o.work.empty();
    if (own_work) {
        const char* tmp = std::getenv("TMPDIR");
        o.work =
            fs::path(tmp && *tmp ? tmp : "/tmp") / ("unstow-bench-" + std::to_string(getpid()));
    }
    fs::create_directories(o.work);
    o.work = fs::absolute(o.work);

    std::printf(
        "unstow_bench: medians of %d counted rounds after one that fills the page cache%s\n",
        o.reps, o.quick ? " (quick shapes)" : "");
    const bool q = o.quick;
    if (wanted(o, "a"))
        print_result("a",
                     measure(make_case("a",
                                       q ? treegen::many_files_shape(300, 24ull << 20, 30)
                                         : treegen::many_files_shape(),
                                       8192),
                             o.work, o),
                     0.9);
    if (wanted(o, "b"))
        print_result("b",
                     measure(make_case("b",
                                       q ? treegen::small_files_shape(2000, 20)
                                         : treegen::small_files_shape(),
                                       8192),
                             o.work, o),
                     0.6);
    if (wanted(o, "c"))
        print_result(
            "c",
            measure(make_case("c", treegen::one_file_shape(q ? 64ull << 20 : 1ull << 30), 32768),
                    o.work, o),
            0.9);
    if (wanted(o, "e")) {
        case_def e{"e", {}, 8192, 0, "/usr/include"};
        e.image_mib = 400;
        print_result("e", measure(e, o.work, o), 1.0);
    }
    if (wanted(o, "dir"))
        for (const char* names : {"%05u small file.txt", "Scan 2023-04-17 %05u.pdf"}) {
            std::printf("one directory, names as \"%s\":\n", names);
            std::vector<uint32_t> counts = {1000, 2000, 4000, 8000, 16000};
            if (q) counts = {1000, 2000, 4000};
            std::vector<result> rs;
            for (uint32_t n : counts) {
                treegen::shape s = treegen::one_directory_shape(n);
                s.mix = treegen::content_mix::disk_like;
                s.single_directory_names = names;
                // mcopy takes minutes for 2,000 names of one long prefix: it is left out.
                const bool with_mcopy = names[0] == '%';
                rs.push_back(measure(make_case("dir", s, 8192), o.work, o, with_mcopy));
                const result& r = rs.back();
                const bool last = n == counts.back();
                std::printf("one directory of %5u files: unstow %.3f s (fsync %.3f s)", n, r.unstow,
                            r.unstow_fsync);
                if (with_mcopy) {
                    std::printf("   mcopy -s %.3f s   unstow/mcopy %.2f%s", r.mcopy,
                                r.unstow / r.mcopy, last && !q ? "   (goal <= 0.4: " : "");
                    if (last && !q)
                        std::printf("%s)", r.unstow / r.mcopy <= 0.4 ? "met" : "NOT MET");
                }
                if (rs.size() > 1) {
                    const double growth = r.unstow / rs[rs.size() - 2].unstow;
                    std::printf("   x %.2f per doubling", growth);
                    if (n > 2000)
                        std::printf(" (goal <= 2.2: %s)", growth <= 2.2 ? "met" : "NOT MET");
                }
                std::printf("   peak %.1f MiB", r.peak_kib / 1024.0);
                if (r.against > 0) std::printf("   the other build %.3f s", r.against);
                std::printf("\n");
                if (last) print_bound(r);
            }
        }
    if (o.memory) {
        // Trees whose sets come to about 64 MiB and 1 GiB, one counted round each.
        options once = o;
        once.reps = 1;
        std::printf("peak memory of unstow (maximum resident set size):\n");
        for (uint64_t set_bytes : {64ull << 20, 1ull << 30}) {
            const uint64_t tree_bytes = set_bytes * 5 / 3;
            const uint32_t files =
                static_cast<uint32_t>(std::max<uint64_t>(300, 3000 * tree_bytes / (256ull << 20)));
            treegen::shape s = treegen::many_files_shape(files, tree_bytes, 150);
            const result r = measure(
                make_case("memory", s, tree_bytes > (400ull << 20) ? 32768 : 8192), o.work, once);
            std::printf("  set of %6.1f MiB: %ld KiB (%.1f MiB)   (goal < 16 MiB, flat)\n",
                        mib(r.set_bytes), r.peak_kib, r.peak_kib / 1024.0);
        }
    }
    if (own_work) fs::remove_all(o.work);
    return 0;
}
