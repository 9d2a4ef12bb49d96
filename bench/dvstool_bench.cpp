// dvstool restore, extract and verify side by side with the routes a user
// would otherwise take, in one run, on the generated mixed tree:
//
//   restore           vs  mcopy -s of the uncompressed tree into the same
//                         geometry, each until its image is fsynced
//   restore           vs  dvstool extract, then mcopy -s (and the fsync)
//   extract           vs  cp -r of the uncompressed tree
//   extract           vs  tar -x of the tree as a tar file compressed by lz4
//   verify            in MB/s of decoded output, vs lz4 -d -c > /dev/null
//   extract --only    of one file of about 18 KiB (only its blocks are read), vs list
//
// Fresh images and empty folders are made outside the timed part; the page
// cache is warm for every command alike. Each figure is the best of the
// rounds. The peak resident set of each dvstool command is measured with
// /usr/bin/time on the first round.
//
//   dvstool_bench [--mib N] [--reps N] [--work DIR]
//
// --mib: size of the tree (default 256); the image is a FAT16 volume of 8 KiB
// clusters big enough for it (32 KiB clusters for trees of more than about
// 350 MiB).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "tree_gen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;

// Runs a command line through /bin/sh; seconds it took, or a negative value
// when it failed.
double timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const testsupport::run_result r = testsupport::run(command);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0) {
        std::fprintf(stderr, "failed (%d): %s\n%s\n", r.status, command.c_str(), r.output.c_str());
        return -1;
    }
    return seconds;
}

// Peak resident set of a command in KiB, by /usr/bin/time.
long peak_kib(const std::string& command, const fs::path& scratch) {
    const testsupport::run_result r = testsupport::run(
        "/usr/bin/time -f %M -o " + sh_quote(scratch.string()) + " " + command + " >/dev/null");
    if (r.status != 0) return -1;
    return std::atol(testsupport::read_file(scratch).c_str());
}

// 8 KiB clusters, or 32 KiB where FAT16 needs them (past 512 MiB).
std::string fresh_image(const fs::path& p, int mib) {
    fs::remove(p);
    return testsupport::make_fat16_image(p, mib, mib <= 500 ? 8192 : 32768);
}

struct figure {
    const char* name;
    double best = 1e300;
    void add(double s) {
        if (s >= 0) best = std::min(best, s);
    }
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 256;
    int reps = 3;
    fs::path work;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc)
            mib = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else {
            std::fprintf(stderr, "usage: dvstool_bench [--mib N] [--reps N] [--work DIR]\n");
            return 2;
        }
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "lz4", "tar", "cp", "sync"})
        if (!testsupport::have_program(tool)) {
            std::fprintf(stderr, "%s missing\n", tool);
            return 2;
        }
    testsupport::temp_dir own;
    if (work.empty()) work = own.path();
    fs::create_directories(work);

    treegen::shape shape = treegen::mixed_tree_shape();
    shape.total_bytes = mib << 20;
    shape.files = static_cast<uint32_t>(std::max<uint64_t>(100, 3000 * mib / 256));
    const treegen::tree plan = treegen::plan(shape);
    const fs::path tree = work / "tree";
    fs::remove_all(tree);
    if (const std::string e = treegen::write(tree, plan); !e.empty()) {
        std::fprintf(stderr, "tree: %s\n", e.c_str());
        return 1;
    }
    const std::string dvstool = sh_quote(DVSTOOL_EXE);
    const fs::path set_dir = work / "set";
    fs::remove_all(set_dir);
    if (timed(dvstool + " create " + sh_quote(tree.string()) + " " + sh_quote(set_dir.string()) +
              " --quiet --cartridge-size 100M") < 0)
        return 1;
    std::string extents;
    uint64_t set_bytes = 0;
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(set_dir))
        if (e.is_regular_file()) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    for (const fs::path& p : found) {
        extents += " " + sh_quote(p.string());
        set_bytes += fs::file_size(p);
    }
    const fs::path tarball = work / "tree.tar.lz4";
    if (timed("tar -cf - -C " + sh_quote(tree.string()) + " . | lz4 -q -c > " +
              sh_quote(tarball.string())) < 0)
        return 1;
    const uint64_t tar_bytes = [&] {
        const testsupport::run_result r =
            testsupport::run("lz4 -d -c " + sh_quote(tarball.string()) + " | wc -c");
        return std::strtoull(r.output.c_str(), nullptr, 10);
    }();
    // Room for the tree, a cluster of slack for every file and the FATs.
    const int image_mib = static_cast<int>(mib + mib / 4 + shape.files * 32 / 1024 + 16);

    const fs::path img = work / "target.img";
    const fs::path out = work / "out";
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 DEFAULT_CODEPAGE=437 ";
    auto mcopy_into = [&](const fs::path& from) {
        return mtools + "mcopy -s -n -D o -i " + sh_quote(img.string()) + " " +
               sh_quote(from.string()) + "/* :: && sync " + sh_quote(img.string());
    };
    auto empty_out = [&] {
        fs::remove_all(out);
        fs::create_directories(out);
    };
    const std::string restore = dvstool + " restore --log " +
                                sh_quote((work / "UNSTOW.LOG").string()) + " --target " +
                                sh_quote(img.string()) + extents;
    const std::string extract = dvstool + " extract" + extents + " " + sh_quote(out.string());
    const std::string verify = dvstool + " verify" + extents;

    // The file nearest 18 KiB whose path holds no pattern character, by --only.
    fs::path small;
    uintmax_t small_bytes = 0;
    const auto distance = [](uintmax_t n) { return n > 18432 ? n - 18432 : 18432 - n; };
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        const std::string rel = fs::relative(e.path(), tree).string();
        if (e.is_regular_file() &&
            (small.empty() || distance(e.file_size()) < distance(small_bytes)) &&
            rel.find_first_of("*?[]\\") == std::string::npos) {
            small = rel;
            small_bytes = e.file_size();
        }
    }
    const std::string only = dvstool + " extract -q --only " + sh_quote(small.string()) + extents +
                             " " + sh_quote(out.string());
    const std::string list = dvstool + " list -q" + extents;

    figure f_restore{"dvstool restore"}, f_mcopy{"mcopy -s + fsync"},
        f_two_step{"extract + mcopy -s + fsync"}, f_extract{"dvstool extract"}, f_cp{"cp -r"},
        f_tar{"lz4 -d | tar -x"}, f_verify{"dvstool verify"}, f_lz4{"lz4 -d -c > /dev/null"},
        f_only{"dvstool extract --only 1 file"}, f_list{"dvstool list"};
    long mem_restore = 0, mem_extract = 0, mem_verify = 0;
    for (int round = 0; round < reps; ++round) {
        if (!fresh_image(img, image_mib).empty()) return 1;
        f_restore.add(timed(restore));
        if (!fresh_image(img, image_mib).empty()) return 1;
        f_mcopy.add(timed(mcopy_into(tree)));
        if (!fresh_image(img, image_mib).empty()) return 1;
        empty_out();
        f_two_step.add(timed(extract + " && " + mcopy_into(out)));
        empty_out();
        f_extract.add(timed(extract));
        empty_out();
        f_cp.add(timed("cp -r " + sh_quote(tree.string()) + "/. " + sh_quote(out.string())));
        empty_out();
        f_tar.add(timed("lz4 -d -c " + sh_quote(tarball.string()) + " | tar -xf - -C " +
                        sh_quote(out.string())));
        f_verify.add(timed(verify));
        f_lz4.add(timed("lz4 -d -c " + sh_quote(tarball.string()) + " > /dev/null"));
        empty_out();
        f_only.add(timed(only));
        f_list.add(timed(list));
        if (round == 0) {
            const fs::path scratch = work / "time.out";
            if (!fresh_image(img, image_mib).empty()) return 1;
            mem_restore = peak_kib(restore, scratch);
            empty_out();
            mem_extract = peak_kib(extract, scratch);
            mem_verify = peak_kib(verify, scratch);
        }
    }

    std::printf(
        "tree: %u files, %u directories, %.1f MiB; set %.1f MiB in %zu extents; "
        "tar %.1f MiB, lz4 %.1f MiB; best of %d\n",
        plan.files, plan.directories, static_cast<double>(plan.total_bytes) / (1 << 20),
        static_cast<double>(set_bytes) / (1 << 20), found.size(),
        static_cast<double>(tar_bytes) / (1 << 20),
        static_cast<double>(fs::file_size(tarball)) / (1 << 20), reps);
    for (const figure* f : {&f_restore, &f_mcopy, &f_two_step, &f_extract, &f_cp, &f_tar, &f_verify,
                            &f_lz4, &f_only, &f_list})
        std::printf("  %-28s %8.3f s\n", f->name, f->best);
    auto ratio = [](const figure& a, const figure& b) { return a.best / b.best; };
    std::printf("restore / mcopy -s:            %.2f (goal <= 1.0)\n", ratio(f_restore, f_mcopy));
    std::printf("restore / extract + mcopy -s:  %.2f (goal <= 0.5)\n",
                ratio(f_restore, f_two_step));
    std::printf("extract / cp -r:               %.2f (goal <= 1.5)\n", ratio(f_extract, f_cp));
    std::printf("extract / lz4 -d | tar -x:     %.2f\n", ratio(f_extract, f_tar));
    std::printf("verify: %.1f MB/s decoded; lz4 -d: %.1f MB/s\n",
                static_cast<double>(plan.total_bytes) / 1e6 / f_verify.best,
                static_cast<double>(tar_bytes) / 1e6 / f_lz4.best);
    std::printf("extract --only of one file of %ju bytes: %.1f ms (goal <= 20); list %.1f ms\n",
                small_bytes, f_only.best * 1000, f_list.best * 1000);
    std::printf("peak resident set: restore %ld KiB, extract %ld KiB, verify %ld KiB\n",
                mem_restore, mem_extract, mem_verify);
    return 0;
}
