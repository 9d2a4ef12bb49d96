// What hashing adds to dvstool extract and verify: each run beside the same
// command without digests, on a generated tree of about 1 GiB.
//
//   extract                     the base
//   extract --hash sha256       goal: at most 15 % more than the base
//   extract --hash md5,sha1,sha256
//   extract --hash sha256,sha512
//   extract --bag               sha256 and sha512, the extents' own sha256, tag files
//   verify, and verify with the same two --hash lists
//
// The commands take turns in every round, the page cache warm for all alike;
// each figure is the best of the rounds.
//
//   hash_bench [--mib N] [--reps N] [--work DIR]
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

struct figure {
    std::string name;
    std::string command;
    bool empties_out;  // the output folder must be empty before it runs
    double best = 1e300;
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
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
            std::fprintf(stderr, "usage: hash_bench [--mib N] [--reps N] [--work DIR]\n");
            return 2;
        }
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
    const fs::path set = work / "set";
    fs::remove_all(set);
    if (timed(dvstool + " create -q " + sh_quote(tree.string()) + " " + sh_quote(set.string()) +
              " --cartridge-size 100M") < 0)
        return 1;
    fs::remove_all(tree);  // not needed again: room for the extracted trees

    const fs::path out = work / "out";
    const std::string extract = dvstool + " extract -q " + sh_quote(set.string()) + " ";
    const std::string verify = dvstool + " verify -q " + sh_quote(set.string());
    std::vector<figure> figures = {
        {"extract", extract + sh_quote(out.string()), true},
        {"extract --hash sha256", extract + "--hash sha256 " + sh_quote(out.string()), true},
        {"extract --hash md5,sha1,sha256",
         extract + "--hash md5,sha1,sha256 " + sh_quote(out.string()), true},
        {"extract --hash sha256,sha512", extract + "--hash sha256,sha512 " + sh_quote(out.string()),
         true},
        {"extract --bag", extract + "--bag " + sh_quote(out.string()), true},
        {"verify", verify, false},
        {"verify --hash sha256", verify + " --hash sha256", false},
        {"verify --hash md5,sha1,sha256", verify + " --hash md5,sha1,sha256", false},
    };
    for (int round = 0; round < reps; ++round) {
        for (figure& f : figures) {
            if (f.empties_out) fs::remove_all(out);
            const double s = timed(f.command);
            if (s < 0) return 1;
            f.best = std::min(f.best, s);
        }
    }
    fs::remove_all(out);

    std::printf("tree: %u files, %u directories, %.1f MiB; best of %d\n", plan.files,
                plan.directories, static_cast<double>(plan.total_bytes) / (1 << 20), reps);
    for (const figure& f : figures) {
        const double base = f.name.rfind("verify", 0) == 0 ? figures[5].best : figures[0].best;
        std::printf("  %-32s %7.3f s  %+6.1f %%%s\n", f.name.c_str(), f.best,
                    (f.best / base - 1) * 100,
                    f.name == "extract --hash sha256" ? "  (goal <= +15 %)" : "");
    }
    return 0;
}
