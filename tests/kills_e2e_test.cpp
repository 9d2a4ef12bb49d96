// The real unstow (in tmux) and dvstool restore stopped by a signal at
// pseudo-random moments of a restore onto a volume that held files, most of
// them deleted: a preloaded shim sends the signal right after a chosen write
// to the target, anywhere from the first data cluster to the last write-back,
// on a drive slowed so that checkpoints come in the middle. SIGKILL leaves
// what the writes so far left; a caught signal ends through the fatal stop.
// Every run must leave a volume that fsck.fat finds clean but for what a stop
// in the middle may leave (clusters that no entry owns, and for a kill the
// chain of the file being written longer than its size, or long-name pieces
// cut off from their short entry), and every file on it holding its old
// bytes or the start of its new ones, whole where it was finished.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;

std::string content(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The lines of fsck.fat -n output that tell of more than a stop may leave.
std::vector<std::string> fsck_harm(const std::string& output, bool killed) {
    static const std::regex harmless(
        R"(fsck\.fat \d.*|.*: \d+ files?, \d+/\d+ clusters|Leaving filesystem unchanged\.|)"
        R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|Free cluster summary wrong.*|  \d+ vs\. .*|)"
        R"(FATs differ but appear to be intact\.|  Using first FAT\.)");
    // What only a kill in the middle of a write-back leaves.
    static const std::regex killed_only(
        R"(Long filename fragment ".*" found outside a LFN sequence\.|)"
        R"(  \(Maybe the start bit is missing on the last fragment\)|  Not auto-correcting this\.|)"
        R"(Orphaned long file name part ".*"|  Auto-deleting\.)");
    static const std::regex size_line(
        R"(  File size is \d+ bytes, cluster chain length is > \d+ bytes\.)");
    static const std::regex truncating(R"(  Truncating file to \d+ bytes\.)");
    std::vector<std::string> lines, harm;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    int truncated = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty() || std::regex_match(lines[i], harmless)) continue;
        if (killed && std::regex_match(lines[i], killed_only)) continue;
        if (killed && i + 2 < lines.size() && std::regex_match(lines[i + 1], size_line) &&
            std::regex_match(lines[i + 2], truncating) && truncated++ == 0) {
            i += 2;
            continue;
        }
        harm.push_back(lines[i]);
    }
    return harm;
}

struct outcome {
    std::string what;  // the program, the signal and the write it came after
    int status = -1;
    bool stopped = false;  // the signal came before the end
    std::vector<std::string> problems;
};

class Kills : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::missing_tools({"tmux", "mkfs.fat", "fsck.fat", "mcopy", "mdel"}).empty())
            return;
        shared = std::make_unique<testsupport::temp_dir>();
        const fs::path& dir = shared->path();
        // The set: a directory that grows over many clusters and holds files
        // of the volume before, nested directories, a file over several FAT
        // sectors, and a file of the root that replaces an older one.
        const fs::path tree = dir / "tree";
        uint32_t seed = 1;
        auto put_new = [&](const std::string& path, size_t n) {
            const std::string bytes = content(n, seed++);
            testsupport::write_file(tree / path, bytes);
            new_files[upper(path)] = bytes;
        };
        put_new("README.TXT", 7000);
        for (int i = 0; i < 80; ++i)
            put_new("A/item with a long name " + std::to_string(i) + ".dat", 1000 + 397 * i);
        for (int i = 0; i < 30; ++i)
            put_new("B/deep/er/part " + std::to_string(i), 30000 + 5000 * static_cast<size_t>(i));
        put_new("BIG.BIN", 1500000);
        ready = testsupport::run(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) +
                                 " " + sh_quote((dir / "set").string()) + " --quiet")
                    .status == 0;
        // The volume before.
        const fs::path old = dir / "old";
        auto put_old = [&](const std::string& path, size_t n) {
            const std::string bytes = content(n, seed++);
            testsupport::write_file(old / path, bytes);
            return bytes;
        };
        for (int i = 0; i < 50; ++i) put_old("JUNK/junk " + std::to_string(i), 40000);
        old_files["KEEP ME.TXT"] = put_old("KEEP ME.TXT", 3333);
        old_files["README.TXT"] = put_old("README.TXT", 12000);
        for (int i = 0; i < 80; i += 9) {
            const std::string path = "A/item with a long name " + std::to_string(i) + ".dat";
            old_files[upper(path)] = put_old(path, 20000);
        }
        const fs::path img = dir / "used.img";
        const std::string i = " -i " + sh_quote(img.string());
        ready = ready && testsupport::make_fat16_image(img, 32, 2048) == "" &&
                testsupport::run("cd " + sh_quote(old.string()) + " && mcopy -s -D o" + i +
                                 " JUNK A README.TXT 'KEEP ME.TXT' :: && mdeltree" + i + " ::JUNK")
                        .status == 0;
    }
    static void TearDownTestSuite() { shared.reset(); }

    void SetUp() override {
        REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy", "mdel", "mdeltree");
        ASSERT_TRUE(ready);
    }

    static fs::path set_file() { return shared->path() / "set" / "BACKUP.DVS"; }

    // The shim's variables: a slow drive, and the signal after write `after`
    // (none for 0); count: where the number of writes goes at the end.
    static std::string shim(const fs::path& img, long after, int sig, const fs::path& count = {}) {
        std::string env = "env LD_PRELOAD=" + sh_quote(FAULT_SHIM) +
                          " UNSTOW_FAULT_TARGET=" + sh_quote(img.string()) +
                          " UNSTOW_FAULT_SLOW_US=3000";
        if (after > 0)
            env += " UNSTOW_FAULT_TARGET_AFTER=" + std::to_string(after) +
                   " UNSTOW_FAULT_TARGET_DOES=signal:" + std::to_string(sig);
        if (!count.empty()) env += " UNSTOW_FAULT_COUNT=" + sh_quote(count.string());
        return env + " ";
    }

    // What is wrong with the volume a run left. finished: paths (upper case,
    // "/" between) of files the run showed as finished.
    static std::vector<std::string> judge(const fs::path& img, const fs::path& work, bool killed,
                                          const std::vector<std::string>& finished) {
        std::vector<std::string> problems;
        const testsupport::run_result fsck =
            testsupport::run("fsck.fat -n " + sh_quote(img.string()) + " 2>&1");
        for (const std::string& line : fsck_harm(fsck.output, killed))
            problems.push_back("fsck.fat: " + line);
        const fs::path out = work / "back";
        const testsupport::run_result copied = testsupport::mcopy_out(img, out);
        if (copied.status != 0) problems.push_back("mcopy: " + copied.output);
        std::map<std::string, std::string> back;
        if (fs::exists(out))
            for (const auto& e : fs::recursive_directory_iterator(out))
                if (e.is_regular_file())
                    back[upper(fs::relative(e.path(), out).string())] =
                        testsupport::read_file(e.path());
        int partial = 0;
        for (const auto& [path, bytes] : back) {
            const auto was = old_files.find(path);
            const auto now = new_files.find(path);
            const bool old_bytes = was != old_files.end() && bytes == was->second;
            const bool new_start = now != new_files.end() && bytes.size() <= now->second.size() &&
                                   now->second.compare(0, bytes.size(), bytes) == 0;
            if (!old_bytes && !new_start) {
                problems.push_back(path + ": bytes neither old nor the start of new ones");
                continue;
            }
            if (!old_bytes && bytes.size() != now->second.size() && !bytes.empty()) ++partial;
        }
        if (partial > 1) problems.push_back(std::to_string(partial) + " files cut short");
        for (const std::string& path : finished) {
            const auto it = back.find(path);
            if (it == back.end() || it->second != new_files.at(path))
                problems.push_back(path + ": shown finished but not whole");
        }
        return problems;
    }

    static std::unique_ptr<testsupport::temp_dir> shared;
    static bool ready;
    static std::map<std::string, std::string> old_files, new_files;  // by upper-case path
};

std::unique_ptr<testsupport::temp_dir> Kills::shared;
bool Kills::ready = false;
std::map<std::string, std::string> Kills::old_files, Kills::new_files;

// The file paths (upper case, "/" between) of the progress lines on the
// screen but the last one: those files were finished.
std::vector<std::string> finished_on(const std::vector<std::string>& screen,
                                     const std::map<std::string, std::string>& files) {
    std::vector<std::string> shown;
    for (const std::string& row : screen) {
        if (row.rfind("C:\\", 0) != 0) continue;
        std::string path = row.substr(3);
        path.erase(path.find_last_not_of(' ') + 1);
        std::replace(path.begin(), path.end(), '\\', '/');
        path = upper(path);
        if (files.count(path) != 0) shown.push_back(path);
    }
    if (!shown.empty()) shown.pop_back();
    return shown;
}

TEST_F(Kills, AtPseudoRandomMomentsEveryVolumeStaysSound) {
    // How many writes a whole restore makes, from one run that is not stopped.
    testsupport::temp_dir calibration;
    const fs::path full = calibration / "d.img";
    fs::copy_file(shared->path() / "used.img", full);
    const testsupport::run_result whole = testsupport::run(
        shim(full, 0, 0, calibration / "count") + sh_quote(DVSTOOL_EXE) + " restore --target " +
        sh_quote(full.string()) + " --log " + sh_quote((calibration / "log").string()) + " " +
        sh_quote(set_file().string()) + " 2>&1");
    ASSERT_EQ(whole.status, 0) << whole.output;
    const long writes = std::stol(testsupport::read_file(calibration / "count"));
    ASSERT_GT(writes, 100);
    std::vector<std::string> all_new;
    for (const auto& [path, bytes] : new_files) all_new.push_back(path);
    EXPECT_EQ(judge(full, calibration.path(), false, all_new), std::vector<std::string>{});

    struct run_plan {
        bool unstow;
        long after;
        int sig;
    };
    std::vector<run_plan> plan;
    std::mt19937 random(4711);
    const int signals[] = {SIGKILL, SIGKILL, SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    // Half of the moments anywhere, half among the last tenth of the writes,
    // where the last write-backs are.
    for (int i = 0; i < 60; ++i) {
        const long span = i % 2 == 0 ? writes - 1 : writes / 10;
        const long after =
            writes - span + static_cast<long>(random() % static_cast<uint32_t>(span));
        plan.push_back({i < 40, after, signals[random() % 7]});
    }

    std::vector<outcome> outcomes(plan.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next++) < plan.size();) {
            const run_plan& p = plan[k];
            outcome& o = outcomes[k];
            o.what = std::string(p.unstow ? "unstow" : "dvstool restore") + ", signal " +
                     std::to_string(p.sig) + " after write " + std::to_string(p.after);
            testsupport::temp_dir work;
            const fs::path img = work / "d.img";
            fs::copy_file(shared->path() / "used.img", img);
            const bool killed = p.sig == SIGKILL;
            std::vector<std::string> finished;
            if (!p.unstow) {
                const testsupport::run_result r = testsupport::run(
                    "cd " + sh_quote(work.path().string()) + " && " + shim(img, p.after, p.sig) +
                    sh_quote(DVSTOOL_EXE) + " restore --target " + sh_quote(img.string()) + " " +
                    sh_quote(set_file().string()) + " 2>&1");
                o.status = r.status;
                o.stopped = r.status != 0;
                if (o.stopped && o.status != (killed ? 128 + SIGKILL : 255))
                    o.problems.push_back("status " + std::to_string(r.status) + ": " + r.output);
            } else {
                fs::create_directories(work / "cart");
                fs::copy_file(set_file(), work / "cart" / "BACKUP.DVS");
                tmux_session::options opts;
                opts.directory = work.path();
                opts.env = {{"UNSTOW_DRIVE_C", img.string()},
                            {"UNSTOW_DRIVE_E", (work / "cart").string()}};
                tmux_session t(shim(img, p.after, p.sig) + sh_quote(UNSTOW_EXE), opts);
                std::vector<std::string> screen;
                const bool started =
                    t.started() && t.answer("Would you like to continue?", {"y"}) &&
                    t.answer("Select Backup Set", {"Enter"}) && t.answer("Restore to C:", {"y"});
                if (!started) {
                    o.problems.push_back("could not start: " + t.dump());
                    continue;
                }
                std::optional<int> status;
                for (int i = 0; i < 3000 && !status; ++i) {
                    status = t.wait_for_exit(10);
                    if (status) break;
                    const std::vector<std::string> rows = t.capture();
                    for (const std::string& row : rows)
                        if (row.find("Done") != std::string::npos) t.send_keys({"x"});
                    if (std::any_of(rows.begin(), rows.end(),
                                    [](const std::string& r) { return r.rfind("C:\\", 0) == 0; }))
                        screen = rows;
                }
                if (!status) {
                    o.problems.push_back("did not end: " + t.dump());
                    continue;
                }
                o.status = *status;
                o.stopped = *status != 0;
                if (o.stopped && *status != (killed ? 128 + SIGKILL : 255))
                    o.problems.push_back("status " + std::to_string(*status) + ": " + t.dump());
                // What a caught signal leaves: every file the screen last showed finished.
                if (!killed) finished = finished_on(screen, new_files);
            }
            if (!o.stopped)
                for (const auto& [path, bytes] : new_files) finished.push_back(path);
            for (const std::string& problem : judge(img, work.path(), killed, finished))
                o.problems.push_back(problem);
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();

    int stopped_unstow = 0, stopped_dvstool = 0, kills = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
        const outcome& o = outcomes[k];
        for (const std::string& problem : o.problems) ADD_FAILURE() << o.what << ": " << problem;
        if (!o.stopped) continue;
        (plan[k].unstow ? stopped_unstow : stopped_dvstool) += 1;
        kills += plan[k].sig == SIGKILL;
    }
    std::printf(
        "[ kills    ] %ld writes in a whole restore; stopped %d runs of unstow, %d of dvstool "
        "restore, %d of them by SIGKILL\n",
        writes, stopped_unstow, stopped_dvstool, kills);
    // A caught signal after the last file ends nothing: most runs stop (file
    // data goes in writes of up to 1 MiB, so the last write-backs are a good
    // part of all the writes).
    EXPECT_GE(stopped_unstow, 24);
    EXPECT_GE(stopped_dvstool, 10);
}

}  // namespace
