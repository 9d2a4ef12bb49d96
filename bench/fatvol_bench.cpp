// The volume writer against mcopy and cp, side by side in one run.
//
// Each round writes a generated tree into a fresh FAT16 image (8 KiB clusters)
// through the file writer, reading the host files as mcopy does; copies the
// same tree into a fresh image of the same geometry with "mcopy -s"; and
// copies it with "cp -r". Fresh images and empty targets are made outside the
// timed part. The writer's disk reset is not timed as an fsync by default
// (neither mcopy nor cp syncs); --sync times it too.
//
//   fatvol_bench [--reps N] [--work DIR] [--sync] [--quick] [--writer-only] [--small N]
//                [--mixed] [--bare-io]
//
// --writer-only runs the writer alone, --small N only the one-directory tree
// of N files and --mixed only the mixed tree (for profiling); --bare-io
// serves the writer's sector transfers with plain pread/pwrite in place of
// the host DOS services, to tell the writer's own cost from theirs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drive_device.h"
#include "fatvol.h"
#include "host_dos.h"
#include "tree_gen.h"

namespace fs = std::filesystem;

namespace {

constexpr int image_cluster_sectors = 16;  // 8 KiB

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

const char* const shell_setup =
    "export MTOOLS_SKIP_CHECK=1 DEFAULT_CODEPAGE=437 MTOOLSRC=/dev/null PATH=$PATH:/usr/sbin; ";

bool sh(const std::string& cmd) {
    return std::system((shell_setup + cmd).c_str()) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void make_image(const fs::path& image, int size_mib) {
    fs::remove(image);
    if (!sh("mkfs.fat -F 16 -a --invariant -C -s " + std::to_string(image_cluster_sectors) +
            " -f 2 -r 512 " + quote(image.string()) + " " + std::to_string(size_mib * 1024) +
            " >/dev/null")) {
        std::fprintf(stderr, "mkfs.fat failed\n");
        std::exit(1);
    }
}

// The host's sector access, with the disk reset optionally not syncing, so
// that all three contenders stop at the page cache.
class bench_services : public dos::host_services {
  public:
    bench_services(dos::drive_table t, bool sync) : dos::host_services(std::move(t)), sync_(sync) {}
    bool disk_reset() override { return sync_ && dos::host_services::disk_reset(); }
    bool abs_read(dos::drive_letter drive, uint32_t first, uint32_t count, void* buffer) override {
        ++reads;
        read_sectors += count;
        if (bare_fd >= 0)
            return ::pread(bare_fd, buffer, count * 512ul, first * 512l) !=
                   static_cast<ssize_t>(count * 512ul);
        return dos::host_services::abs_read(drive, first, count, buffer);
    }
    bool abs_write(dos::drive_letter drive, uint32_t first, uint32_t count,
                   const void* buffer) override {
        ++writes;
        written_sectors += count;
        if (bare_fd >= 0)
            return ::pwrite(bare_fd, buffer, count * 512ul, first * 512l) !=
                   static_cast<ssize_t>(count * 512ul);
        return dos::host_services::abs_write(drive, first, count, buffer);
    }
    int bare_fd = -1;  // set: plain pread/pwrite, to tell the writer's cost from the host layer's
    uint64_t reads = 0, writes = 0, read_sectors = 0, written_sectors = 0;

  private:
    bool sync_;
};

// Writes the tree through the file writer, reading each host file in pieces
// of 32768 bytes.
double run_writer(const treegen::tree& t, const fs::path& source, const fs::path& image, bool sync,
                  bool verbose, bool bare_io) {
    auto t0 = std::chrono::steady_clock::now();
    rusage u0{};
    ::getrusage(RUSAGE_SELF, &u0);
    dos::drive_table table;
    table['D'].path = image.string();
    bench_services host(table, sync);
    if (bare_io) host.bare_fd = ::open(image.c_str(), O_RDWR);
    dos::drive_device device(host, 'D');
    const auto writer =
        fatvol::make_writer(device, fatal::handler([](const std::string& text) {
                                std::fprintf(stderr, "Restore failed.\n\n%s\n", text.c_str());
                                std::exit(255);
                            }));
    fatvol::writer& vol = *writer;
    vol.volume_init();
    std::vector<uint8_t> buffer(32768);
    for (const treegen::entry& e : t.entries) {
        backupset::catalog_item item{};
        std::string dos_path = "C:\\" + e.path;
        std::replace(dos_path.begin(), dos_path.end(), '/', '\\');
        std::strncpy(item.name, dos_path.c_str(), sizeof item.name - 1);
        const std::string host_path = (source / e.path).string();
        struct stat st {};
        ::stat(host_path.c_str(), &st);
        item.entry.write_time = item.entry.create_time = item.entry.access_time =
            static_cast<int32_t>(st.st_mtime);
        if (e.directory) {
            item.entry.attributes = 0x10;
            vol.create_directory(item);
            continue;
        }
        item.entry.attributes = 0x20;
        int fd = ::open(host_path.c_str(), O_RDONLY);
        if (fd < 0) {
            std::perror(host_path.c_str());
            std::exit(1);
        }
        fatvol::open_file rec = vol.open_target_file(item).file;
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            vol.write_data(rec, static_cast<uint32_t>(n), buffer.data());
        }
        ::close(fd);
        vol.close_target_file(rec);
    }
    vol.volume_flush();
    if (host.bare_fd >= 0) ::close(host.bare_fd);
    double elapsed = seconds_since(t0);
    rusage u1{};
    ::getrusage(RUSAGE_SELF, &u1);
    auto cpu = [](const timeval& a, const timeval& b) {
        return static_cast<double>(b.tv_sec - a.tv_sec) +
               static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
    };
    if (verbose)
        std::printf(
            "  writer: %.3f s (user %.3f, system %.3f), %llu reads (%llu sectors), "
            "%llu writes (%llu sectors)\n",
            elapsed, cpu(u0.ru_utime, u1.ru_utime), cpu(u0.ru_stime, u1.ru_stime),
            static_cast<unsigned long long>(host.reads),
            static_cast<unsigned long long>(host.read_sectors),
            static_cast<unsigned long long>(host.writes),
            static_cast<unsigned long long>(host.written_sectors));
    return elapsed;
}

// What the kernel's share alone costs: every file read in pieces of 32768
// bytes and written back to back into a fresh image, with no file system
// work at all. No writer that reads and writes through the page cache goes
// below it.
double run_floor(const treegen::tree& t, const fs::path& source, const fs::path& image) {
    auto t0 = std::chrono::steady_clock::now();
    int out = ::open(image.c_str(), O_RDWR);
    std::vector<uint8_t> buffer(32768);
    off_t at = 1 << 20;
    for (const treegen::entry& e : t.entries) {
        if (e.directory) continue;
        int fd = ::open((source / e.path).c_str(), O_RDONLY);
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            if (::pwrite(out, buffer.data(), static_cast<size_t>(n), at) != n) std::exit(1);
            at += n;
        }
        ::close(fd);
    }
    ::close(out);
    return seconds_since(t0);
}

double run_mcopy(const fs::path& source, const fs::path& image) {
    auto t0 = std::chrono::steady_clock::now();
    if (!sh("cd " + quote(source.string()) + " && mcopy -s -D o -i " + quote(image.string()) +
            " * ::")) {
        std::fprintf(stderr, "mcopy failed\n");
        std::exit(1);
    }
    return seconds_since(t0);
}

double run_cp(const fs::path& source, const fs::path& dest) {
    auto t0 = std::chrono::steady_clock::now();
    if (!sh("cp -r " + quote(source.string()) + " " + quote(dest.string()))) {
        std::fprintf(stderr, "cp failed\n");
        std::exit(1);
    }
    return seconds_since(t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// fsck.fat -n prints nothing but its version and summary lines on a clean volume.
bool fsck_clean(const fs::path& image) {
    std::string cmd = shell_setup + std::string("fsck.fat -n ") + quote(image.string()) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char line[512];
    int lines = 0;
    bool other = false;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        ++lines;
        other = other || (l.rfind("fsck.fat ", 0) != 0 && l.find(" clusters") == std::string::npos);
    }
    return ::pclose(p) == 0 && lines == 2 && !other;
}

struct timings {
    double writer, mcopy, cp, floor;
};

struct options {
    int reps = 3;
    bool sync = false;
    bool quick = false;
    bool writer_only = false;
    uint32_t small_only = 0;
    bool mixed_only = false;
    bool bare_io = false;
    fs::path work;
};

// Rounds of the contenders, interleaved, after one untimed round that warms
// the page cache; the medians.
timings compare(const treegen::tree& t, const fs::path& source, const options& o, int image_mib,
                bool with_cp) {
    const fs::path& work = o.work;
    const int reps = o.reps;
    const bool sync = o.sync, writer_only = o.writer_only;
    const fs::path ours = work / "writer.img", theirs = work / "mcopy.img", copy = work / "cp-copy";
    std::vector<double> w, m, c, f;
    for (int r = -1; r < reps; ++r) {
        make_image(ours, image_mib);
        double tw = run_writer(t, source, ours, sync, writer_only, o.bare_io);
        if (r == -1 && !fsck_clean(ours)) std::printf("  WARNING: fsck.fat -n finds problems\n");
        double tm = 1, tc = 1;
        if (!writer_only) {
            make_image(theirs, image_mib);
            tm = run_mcopy(source, theirs);
        }
        if (with_cp && !writer_only) {
            fs::remove_all(copy);
            tc = run_cp(source, copy);
        }
        double tf = 0;
        if (with_cp && !writer_only) {
            make_image(theirs, image_mib);
            tf = run_floor(t, source, theirs);
        }
        if (r < 0) continue;
        w.push_back(tw);
        m.push_back(tm);
        c.push_back(tc);
        f.push_back(tf);
    }
    fs::remove(ours);
    fs::remove(theirs);
    fs::remove_all(copy);
    return {median(w), median(m), with_cp ? median(c) : 0, with_cp ? median(f) : 0};
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc)
            o.reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--work" && i + 1 < argc)
            o.work = argv[++i];
        else if (a == "--sync")
            o.sync = true;
        else if (a == "--quick")
            o.quick = true;
        else if (a == "--writer-only")
            o.writer_only = true;
        else if (a == "--mixed")
            o.mixed_only = true;
        else if (a == "--bare-io")
            o.bare_io = true;
        else if (a == "--small" && i + 1 < argc)
            o.small_only = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        else {
            std::fprintf(stderr,
                         "usage: fatvol_bench [--reps N] [--work DIR] [--sync] [--quick] "
                         "[--writer-only] [--small N] [--mixed] [--bare-io]\n");
            return 2;
        }
    }
    fs::path& work = o.work;
    const bool quick = o.quick;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool own_work = work.empty();
    if (own_work) {
        const char* tmp = std::getenv("TMPDIR");
        work =
            fs::path(tmp && *tmp ? tmp : "/tmp") / ("fatvol-bench-" + std::to_string(::getpid()));
    }
    fs::create_directories(work);
    std::printf("fatvol_bench: medians of %d rounds, 8 KiB clusters%s\n", o.reps,
                o.sync ? ", the writer's disk reset syncing" : "");

    if (o.small_only == 0) {
        treegen::shape s = treegen::mixed_tree_shape();
        if (quick) s.files = 300, s.total_bytes = 24ull << 20, s.directories = 30;
        treegen::tree t = treegen::plan(s);
        const fs::path src = work / "mixed";
        if (std::string err = treegen::write(src, t); !err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        timings r = compare(t, src, o, 400, true);
        std::printf("\nmixed tree: %u files, %u directories, %.1f MiB\n", t.files, t.directories,
                    static_cast<double>(t.total_bytes) / (1 << 20));
        if (o.writer_only) {
            std::printf("  writer %.3f s\n", r.writer);
        } else {
            std::printf(
                "  writer %.3f s   mcopy -s %.3f s   cp -r %.3f s   read+pwrite floor %.3f s\n",
                r.writer, r.mcopy, r.cp, r.floor);
            std::printf(
                "  writer/mcopy %.2f   writer/cp %.2f   mcopy/cp %.2f   floor/mcopy %.2f   "
                "(goal: writer/mcopy <= 0.5)\n",
                r.writer / r.mcopy, r.writer / r.cp, r.mcopy / r.cp, r.floor / r.mcopy);
        }
        fs::remove_all(src);
    }

    if (o.mixed_only) {
        if (own_work) fs::remove_all(work);
        return 0;
    }
    std::printf("\none directory of small files:\n");
    std::printf("  %6s %10s %10s %8s %10s %10s\n", "files", "writer s", "mcopy s", "w/m",
                "writer x", "mcopy x");
    double prev_w = 0, prev_m = 0;
    std::vector<uint32_t> counts = {1000, 2000, 4000, 8000, 16000};
    if (quick) counts = {1000, 2000};
    if (o.small_only != 0) counts = {o.small_only};
    for (uint32_t n : counts) {
        treegen::tree t = treegen::plan(treegen::one_directory_shape(n));
        const fs::path src = work / ("small-" + std::to_string(n));
        if (std::string err = treegen::write(src, t); !err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        // Twice the 8 KiB a file takes: 128 MiB up to 8,000 files.
        const int image_mib = static_cast<int>(std::max<uint32_t>(128, n / 64 + 8));
        timings r = compare(t, src, o, image_mib, false);
        auto growth = [](double now, double before) {
            char buf[16];
            if (before <= 0) return std::string("-");
            std::snprintf(buf, sizeof buf, "%.2fx", now / before);
            return std::string(buf);
        };
        if (o.writer_only)
            std::printf("  %6u %10.3f %10s %8s %10s %10s\n", n, r.writer, "-", "-",
                        growth(r.writer, prev_w).c_str(), "-");
        else
            std::printf("  %6u %10.3f %10.3f %8.2f %10s %10s\n", n, r.writer, r.mcopy,
                        r.writer / r.mcopy, growth(r.writer, prev_w).c_str(),
                        growth(r.mcopy, prev_m).c_str());
        prev_w = r.writer;
        prev_m = r.mcopy;
        fs::remove_all(src);
    }
    std::printf("  (goal: writer/mcopy <= 0.4 at 16000 files, growth <= 2.3x per doubling)\n");
    if (own_work) fs::remove_all(work);
    return 0;
}
