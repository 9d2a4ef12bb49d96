// dvstool mount, side by side with the other ways to reach the same bytes:
// fuse-zip over a zip of the same tree (the peer: another archive opened as a
// folder through FUSE), the uncompressed tree on the host, a tar of it, and
// dvstool extract.
//
//   first byte   mount (the command returns once the mount is in place) and
//                read the first byte of the deepest small file; vs fuse-zip
//                the same way, tar -xO of that file from the tar, and the same
//                read on the host tree
//   spanned      a file of 23 MB split over two extents, read whole on a fresh
//                mount; vs fuse-zip over a zip of it, extract of its set and a
//                read of the host file
//   find         find over a fresh mount; vs fuse-zip and the host tree
//   sequential   every file read whole, in tree order, on a fresh mount (MB/s
//                of file data); vs fuse-zip and dvstool extract of the set
//   memory       the peak resident set of the mount process (VmHWM) after the
//                sequential read, for both sets, and of fuse-zip's
//
// The page cache is warm for every command alike (the first round is not
// counted); each figure is the best of the counted rounds.
//
//   mount_bench [--mib N] [--files N] [--reps N] [--work DIR]
//
// Defaults: a tree of 1024 MiB in 8,000 files; 3 counted rounds. Needs
// /dev/fuse, fusermount3, tar, zip and fuse-zip (Debian packages fuse3, tar,
// zip, fuse-zip); the work folder needs about four times the tree's size.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "tree_gen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using testsupport::sh_quote;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs a command line through /bin/sh; seconds it took, or a negative value
// when it failed.
double timed(const std::string& command) {
    const auto start = clock_type::now();
    const testsupport::run_result r = testsupport::run(command);
    const double s = seconds_since(start);
    if (r.status != 0) {
        std::fprintf(stderr, "failed (%d): %s\n%s\n", r.status, command.c_str(), r.output.c_str());
        return -1;
    }
    return s;
}

// Runs a program without a shell and waits for it; its exit status or -1.
int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool is_mount_point(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string want = fs::weakly_canonical(dir).string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, device, root, point;
        f >> id >> parent >> device >> root >> point;
        if (point == want) return true;
    }
    return false;
}

// Reads a whole file with read(2); its bytes, or -1.
int64_t read_whole(const fs::path& p, std::vector<char>& buffer) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            ::close(fd);
            return n < 0 ? -1 : total;
        }
        total += n;
    }
}

int64_t first_byte(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    return n;
}

// Every file below top, in name order, read whole; bytes read, or -1.
int64_t read_tree(const fs::path& top) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<char> buffer(1 << 20);
    int64_t total = 0;
    for (const fs::path& f : files) {
        const int64_t n = read_whole(f, buffer);
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

// The mount process's peak resident set in KiB (VmHWM), or -1.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A mount program in the foreground in a child (dvstool mount -f, fuse-zip
// -f), for as long as this lives; it is ended with SIGTERM, or unmounted
// first where it does not take SIGTERM as the end.
class foreground_mount {
  public:
    foreground_mount(const std::string& set, const fs::path& mnt)
        : foreground_mount({DVSTOOL_EXE, "mount", "-f", set, mnt.string()}, mnt) {}
    foreground_mount(std::vector<std::string> args, const fs::path& mnt) : mnt_(mnt) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 2000 && pid_ > 0 && !is_mount_point(mnt_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~foreground_mount() {
        if (pid_ <= 0) return;
        if (is_mount_point(mnt_)) run_program({"/bin/fusermount3", "-u", "-q", mnt_.string()});
        ::kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    bool up() const { return pid_ > 0 && is_mount_point(mnt_); }
    pid_t pid() const { return pid_; }

  private:
    fs::path mnt_;
    pid_t pid_ = -1;
};

struct figure {
    const char* name;
    double best = 1e300;
    void add(double s) {
        if (s >= 0) best = std::min(best, s);
    }
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    uint32_t files = 8000;
    int reps = 3;
    fs::path work;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--files" && i + 1 < argc) {
            files = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: mount_bench [--mib N] [--files N] [--reps N] [--work DIR]\n");
            return 2;
        }
    }
    for (const char* tool : {"tar", "fusermount3", "zip", "fuse-zip"})
        if (!testsupport::have_program(tool)) {
            std::fprintf(stderr, "%s missing\n", tool);
            return 2;
        }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "no usable /dev/fuse\n");
        return 2;
    }
    testsupport::temp_dir own;
    if (work.empty()) work = own.path();
    fs::create_directories(work);
    const std::string dvstool = sh_quote(DVSTOOL_EXE);

    // The big tree, its set (one extent) and its tar.
    treegen::shape shape = treegen::many_files_shape(files, mib << 20, files / 20);
    shape.max_depth = 7;
    const treegen::tree plan = treegen::plan(shape);
    const fs::path tree = work / "tree";
    fs::remove_all(tree);
    if (const std::string e = treegen::write(tree, plan); !e.empty()) {
        std::fprintf(stderr, "tree: %s\n", e.c_str());
        return 1;
    }
    const fs::path set = work / "set";
    fs::remove_all(set);
    if (timed(dvstool + " create " + sh_quote(tree.string()) + " " + sh_quote(set.string()) +
              " --quiet") < 0)
        return 1;
    const fs::path tarball = work / "tree.tar";
    if (timed("tar -cf " + sh_quote(tarball.string()) + " -C " + sh_quote(tree.string()) + " .") <
        0)
        return 1;
    // The peer's archive: a zip of the same tree, compressed as zip does by default.
    const fs::path zipfile = work / "tree.zip";
    fs::remove(zipfile);
    if (timed("cd " + sh_quote(tree.string()) + " && zip -q -r " + sh_quote(zipfile.string()) +
              " .") < 0)
        return 1;
    const std::string fuse_zip = testsupport::run("command -v fuse-zip").output;
    const std::string fuse_zip_exe = fuse_zip.substr(0, fuse_zip.find('\n'));
    // The deepest of the small files.
    const treegen::entry* deep = nullptr;
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    for (const treegen::entry& e : plan.entries)
        if (!e.directory && e.size > 0 && e.size <= 64 * 1024 &&
            (deep == nullptr || depth(e.path) > depth(deep->path)))
            deep = &e;
    if (deep == nullptr) {
        std::fprintf(stderr, "no small file in the tree\n");
        return 1;
    }

    // One file of 23 MB over two extents.
    const fs::path one = work / "one";
    fs::remove_all(one);
    fs::create_directories(one);
    treegen::entry spanned_entry;
    spanned_entry.path = "spanned.bin";
    spanned_entry.size = 23000000;
    spanned_entry.content_seed = 23;
    spanned_entry.mix = treegen::content_mix::disk_like;
    testsupport::write_file(one / "spanned.bin", treegen::content(spanned_entry));
    const fs::path set23 = work / "set23";
    fs::remove_all(set23);
    if (timed(dvstool + " create " + sh_quote(one.string()) + " " + sh_quote(set23.string()) +
              " --quiet --cartridge-size 12M") < 0)
        return 1;
    const fs::path zip23 = work / "one.zip";
    fs::remove(zip23);
    if (timed("cd " + sh_quote(one.string()) + " && zip -q " + sh_quote(zip23.string()) +
              " spanned.bin") < 0)
        return 1;
    size_t extents23 = 0;
    for (const auto& e : fs::recursive_directory_iterator(set23)) extents23 += e.is_regular_file();

    const fs::path mnt = work / "mnt";
    const fs::path out = work / "out";
    fs::create_directories(mnt);
    auto mount = [&](const fs::path& s) {
        return run_program({DVSTOOL_EXE, "mount", s.string(), mnt.string()}) == 0;
    };
    auto umount = [&] { return run_program({DVSTOOL_EXE, "umount", mnt.string()}) == 0; };
    // fuse-zip returns once the mount is in place too; it is unmounted with fusermount3.
    auto zip_mount = [&](const fs::path& z) {
        return run_program({fuse_zip_exe, "-r", z.string(), mnt.string()}) == 0;
    };
    auto zip_umount = [&] {
        return run_program({"/bin/fusermount3", "-u", "-q", mnt.string()}) == 0;
    };
    auto empty_out = [&] {
        fs::remove_all(out);
        fs::create_directories(out);
    };
    std::vector<char> buffer(1 << 20);

    figure f_first{"mount + first byte"}, f_first_zip{"fuse-zip: mount + first byte"},
        f_first_tar{"tar -xO of the file"}, f_first_host{"first byte on the host"},
        f_span{"23 MB spanned file, whole"}, f_span_zip{"fuse-zip: the file, whole"},
        f_span_extract{"extract of its set"}, f_span_host{"read on the host"},
        f_find{"find over the mount"}, f_find_zip{"fuse-zip: find"},
        f_find_host{"find over the host tree"}, f_seq{"read every file"},
        f_seq_zip{"fuse-zip: read every file"}, f_extract{"dvstool extract"},
        f_seq_host{"read on the host"};
    long peak_big = -1, peak_small = -1, peak_zip = -1;
    int64_t tree_bytes = 0;
    const fs::path deep_in_mount = mnt / deep->path;
    for (int round = 0; round <= reps; ++round) {
        auto add = [&](figure& f, double s) {
            if (round > 0) f.add(s);
        };
        auto start = clock_type::now();
        if (!mount(set) || first_byte(deep_in_mount) != 1) {
            std::fprintf(stderr, "mount or first byte failed\n");
            return 1;
        }
        add(f_first, seconds_since(start));
        umount();
        start = clock_type::now();
        if (!zip_mount(zipfile) || first_byte(deep_in_mount) != 1) {
            std::fprintf(stderr, "fuse-zip mount or first byte failed\n");
            return 1;
        }
        add(f_first_zip, seconds_since(start));
        zip_umount();
        add(f_first_tar, timed("tar -xOf " + sh_quote(tarball.string()) + " " +
                               sh_quote("./" + deep->path) + " | head -c 1 > /dev/null"));
        start = clock_type::now();
        first_byte(tree / deep->path);
        add(f_first_host, seconds_since(start));

        if (!mount(set23)) return 1;
        start = clock_type::now();
        if (read_whole(mnt / "spanned.bin", buffer) != 23000000) {
            std::fprintf(stderr, "spanned read failed\n");
            return 1;
        }
        add(f_span, seconds_since(start));
        umount();
        if (!zip_mount(zip23)) return 1;
        start = clock_type::now();
        if (read_whole(mnt / "spanned.bin", buffer) != 23000000) {
            std::fprintf(stderr, "fuse-zip read failed\n");
            return 1;
        }
        add(f_span_zip, seconds_since(start));
        zip_umount();
        empty_out();
        add(f_span_extract,
            timed(dvstool + " extract " + sh_quote(set23.string() + "/cart1/BACKUP.DVS") + " " +
                  sh_quote(set23.string() + "/cart2/BACKUP.DVS") + " " + sh_quote(out.string())));
        start = clock_type::now();
        read_whole(one / "spanned.bin", buffer);
        add(f_span_host, seconds_since(start));

        if (!mount(set)) return 1;
        add(f_find, timed("find " + sh_quote(mnt.string()) + " > /dev/null"));
        umount();
        if (!zip_mount(zipfile)) return 1;
        add(f_find_zip, timed("find " + sh_quote(mnt.string()) + " > /dev/null"));
        zip_umount();
        add(f_find_host, timed("find " + sh_quote(tree.string()) + " > /dev/null"));

        {
            foreground_mount m((set / "BACKUP.DVS").string(), mnt);
            if (!m.up()) return 1;
            start = clock_type::now();
            tree_bytes = read_tree(mnt);
            add(f_seq, seconds_since(start));
            peak_big = std::max(peak_big, peak_kib(m.pid()));
        }
        {
            foreground_mount m({fuse_zip_exe, "-f", "-r", zipfile.string(), mnt.string()}, mnt);
            if (!m.up()) return 1;
            start = clock_type::now();
            if (read_tree(mnt) != tree_bytes) {
                std::fprintf(stderr, "fuse-zip read of the tree failed\n");
                return 1;
            }
            add(f_seq_zip, seconds_since(start));
            peak_zip = std::max(peak_zip, peak_kib(m.pid()));
        }
        empty_out();
        add(f_extract, timed(dvstool + " extract " + sh_quote((set / "BACKUP.DVS").string()) + " " +
                             sh_quote(out.string())));
        fs::remove_all(out);
        start = clock_type::now();
        read_tree(tree);
        add(f_seq_host, seconds_since(start));
        {
            foreground_mount m(set23.string(), mnt);
            if (!m.up()) return 1;
            read_tree(mnt);
            peak_small = std::max(peak_small, peak_kib(m.pid()));
        }
    }

    const double mb = static_cast<double>(tree_bytes) / 1e6;
    std::printf(
        "tree: %u files, %u directories, %.1f MiB; deepest small file %s (%llu bytes);\n"
        "23 MB file in %zu extents; best of %d\n",
        plan.files, plan.directories, static_cast<double>(plan.total_bytes) / (1 << 20),
        deep->path.c_str(), static_cast<unsigned long long>(deep->size), extents23, reps);
    auto line = [](const figure& f, const char* goal) {
        std::printf("  %-30s %9.4f s  %s\n", f.name, f.best, goal);
    };
    line(f_first, f_first.best <= 0.010 ? "(goal <= 0.010 s: met)" : "(goal <= 0.010 s: NOT met)");
    line(f_first_zip, "");
    line(f_first_tar, "");
    line(f_first_host, "");
    line(f_span, f_span.best <= 0.1 ? "(goal <= 0.1 s: met)" : "(goal <= 0.1 s: NOT met)");
    line(f_span_zip, "");
    line(f_span_extract, "");
    line(f_span_host, "");
    line(f_find, f_find.best <= 0.2 ? "(goal <= 0.2 s: met)" : "(goal <= 0.2 s: NOT met)");
    line(f_find_zip, "");
    line(f_find_host, "");
    const double ratio = f_extract.best / f_seq.best;
    std::printf("  %-30s %9.4f s  %7.1f MB/s  (%.2f x extract; goal >= 0.8: %s)\n", f_seq.name,
                f_seq.best, mb / f_seq.best, ratio, ratio >= 0.8 ? "met" : "NOT met");
    std::printf("  %-30s %9.4f s  %7.1f MB/s\n", f_seq_zip.name, f_seq_zip.best,
                mb / f_seq_zip.best);
    std::printf("  %-30s %9.4f s  %7.1f MB/s\n", f_extract.name, f_extract.best,
                mb / f_extract.best);
    std::printf("  %-30s %9.4f s  %7.1f MB/s\n", f_seq_host.name, f_seq_host.best,
                mb / f_seq_host.best);
    std::printf(
        "  peak memory of the mount: %.1f MiB with the tree, %.1f MiB with the 23 MB set "
        "(goal <= 64 MiB: %s); fuse-zip %.1f MiB with the tree\n",
        peak_big / 1024.0, peak_small / 1024.0,
        std::max(peak_big, peak_small) <= 64 * 1024 ? "met" : "NOT met", peak_zip / 1024.0);
    return 0;
}
