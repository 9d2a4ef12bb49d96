// dvstool restore and verify on 1, 2 and 4 cores (taskset), side by side in
// one run: wall time, CPU time (user and system) and CPU seconds per GiB of
// decoded data, the bytes read from the set against its size (rchar of
// /proc/PID/io), the peak resident set, and how many decoding workers the
// program chooses on that many cores. Shapes: a, 256 MiB in 3,000 files; b,
// 20,000 files of 1 to 8 KiB; c, one file of 1 GiB. The rounds rotate over the
// core counts; the medians are compared with the 1-core figures.
//
//   BUILD/bench/cores_bench [--cpus 8-11] [--reps N] [--only a,b,c] [--work DIR]
//                           [--quick] [--dvstool PATH]
//
// --cpus: at least four cores to pin to (the first one, two and four of them
// are used; by default those of this process's affinity mask); --dvstool:
// another build to time (an older one, say).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport.h"
#include "tree_gen.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "cores_bench: %s\n", what.c_str());
    std::exit(1);
}

struct run_figures {
    double wall = 0;
    double cpu = 0;
    uint64_t rchar = 0;
    long peak_kib = 0;
};

// rchar of a process that has ended but is not yet reaped.
uint64_t rchar_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Runs argv pinned to the cpu list, its output thrown away.
run_figures run_pinned(const std::string& cpus, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"taskset", "-c", cpus};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // taskset execs the program in the same process, so the pid's figures are the program's.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) fail("waitid");
    const auto t1 = std::chrono::steady_clock::now();
    run_figures r;
    r.rchar = rchar_of(pid);
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid) fail("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("failed: " + full[3] + " " + full[4] + " (status " + std::to_string(status) + ")");
    r.wall = std::chrono::duration<double>(t1 - t0).count();
    r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
            static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    r.peak_kib = use.ru_maxrss;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<int> affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

std::vector<int> parse_cpus(const std::string& list) {
    std::vector<int> cpus;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        const size_t dash = part.find('-');
        const int lo = std::atoi(part.c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
        for (int c = lo; c <= hi; ++c) cpus.push_back(c);
        at = end + 1;
    }
    return cpus;
}

std::string cpu_list(const std::vector<int>& cpus, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(cpus[i]);
    return s;
}

// The read-ahead threads the reading side starts on n cores (the reader and
// the decoding threads beside it), as it chooses them.
unsigned threads_for(unsigned cores) {
    return cores <= 1 ? 0 : std::min(cores - 1, 3u);
}

struct shape_def {
    std::string name;
    treegen::shape shape;
    int cluster_bytes;
};

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::string only = "a,b,c";
    std::vector<int> cpus = affinity_cpus();
    fs::path work;
    bool quick = false;
    std::string dvstool = DVSTOOL_EXE;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--cpus" && i + 1 < argc)
            cpus = parse_cpus(argv[++i]);
        else if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else if (a == "--quick")
            quick = true;
        else if (a == "--dvstool" && i + 1 < argc)
            dvstool = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: cores_bench [--cpus LIST] [--reps N] [--only a,b,c] "
                         "[--work DIR] [--quick] [--dvstool PATH]\n");
            return 2;
        }
    }
    if (cpus.size() < 4) fail("needs four cores to pin to (--cpus)");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testsupport::temp_dir own;
    if (work.empty()) work = own.path();
    fs::create_directories(work);

    std::vector<shape_def> shapes;
    const std::string list = "," + only + ",";
    if (list.find(",a,") != std::string::npos)
        shapes.push_back(
            {"a",
             quick ? treegen::many_files_shape(300, 24ull << 20, 30) : treegen::many_files_shape(),
             8192});
    if (list.find(",b,") != std::string::npos)
        shapes.push_back(
            {"b", quick ? treegen::small_files_shape(2000, 20) : treegen::small_files_shape(),
             8192});
    if (list.find(",c,") != std::string::npos)
        shapes.push_back({"c", treegen::one_file_shape(quick ? 64ull << 20 : 1ull << 30), 32768});

    const size_t core_counts[] = {1, 2, 4};
    std::printf("cores_bench: medians of %d rounds on cores %s\n", reps, cpu_list(cpus, 4).c_str());
    for (const shape_def& s : shapes) {
        const treegen::tree plan = treegen::plan(s.shape);
        const fs::path tree = work / "tree", set = work / "set", image = work / "image";
        fs::remove_all(tree);
        fs::remove_all(set);
        if (const std::string e = treegen::write(tree, plan); !e.empty()) fail(e);
        const testsupport::run_result made = testsupport::run(
            testsupport::sh_quote(dvstool) + " create " + testsupport::sh_quote(tree.string()) +
            " " + testsupport::sh_quote(set.string()) + " --quiet");
        if (made.status != 0) fail("create: " + made.output);
        fs::remove_all(tree);
        uint64_t set_bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(set))
            if (e.is_regular_file()) set_bytes += e.file_size();
        uint64_t image_bytes = 0;
        for (const treegen::entry& e : plan.entries)
            image_bytes += (e.size / s.cluster_bytes + 1) * s.cluster_bytes;
        const int image_mib = std::min(static_cast<int>(image_bytes * 5 / 4 / (1 << 20)) + 48,
                                       s.cluster_bytes * 65524 / (1 << 20) - 8);
        const double gib = static_cast<double>(plan.total_bytes) / (1 << 30);

        // [command][cores] -> the rounds
        std::vector<run_figures> runs[2][3];
        for (int round = 0; round <= reps; ++round) {
            for (size_t k = 0; k < 3; ++k) {
                const size_t c = (round + k) % 3;
                const std::string pin = cpu_list(cpus, core_counts[c]);
                fs::remove(image);
                if (std::string e =
                        testsupport::make_fat16_image(image, image_mib, s.cluster_bytes);
                    !e.empty())
                    fail("mkfs.fat: " + e);
                const run_figures r = run_pinned(
                    pin, {dvstool, "restore", "-q", "--target", image.string(), set.string()});
                const run_figures v = run_pinned(pin, {dvstool, "verify", "-q", set.string()});
                if (round == 0) continue;  // fills the page cache
                runs[0][c].push_back(r);
                runs[1][c].push_back(v);
            }
        }
        fs::remove(image);
        fs::remove_all(set);
        std::printf("%s: %u files, %.1f MiB, the set %.1f MiB\n", s.name.c_str(), plan.files,
                    static_cast<double>(plan.total_bytes) / (1 << 20),
                    static_cast<double>(set_bytes) / (1 << 20));
        for (int cmd = 0; cmd < 2; ++cmd) {
            double wall1 = 0, cpu1 = 0;
            for (size_t c = 0; c < 3; ++c) {
                std::vector<double> wall, cpu, rchar;
                long peak = 0;
                for (const run_figures& r : runs[cmd][c]) {
                    wall.push_back(r.wall);
                    cpu.push_back(r.cpu);
                    rchar.push_back(static_cast<double>(r.rchar));
                    peak = std::max(peak, r.peak_kib);
                }
                const double w = median(wall), u = median(cpu);
                if (c == 0) {
                    wall1 = w;
                    cpu1 = u;
                }
                std::printf(
                    "  %-7s %zu core(s), %u thread(s) ahead: %.3f s (x %.2f of 1 core)  CPU %.3f "
                    "s, "
                    "%.3f s/GiB (x %.2f)  read %.3f x the set  peak %.1f MiB\n",
                    cmd == 0 ? "restore" : "verify", core_counts[c],
                    threads_for(static_cast<unsigned>(core_counts[c])), w, w / wall1, u, u / gib,
                    u / cpu1, median(rchar) / static_cast<double>(set_bytes), peak / 1024.0);
            }
        }
    }
    return 0;
}
