// The real unstow stopped by signals in tmux at each moment of a restore of
// two extents (the title, the walk, the cartridge request, "Done"): a caught
// signal ends through the fatal stop with the terminal restored (at "Done",
// with everything restored, as the key would, the signal named), a SIGKILL
// leaves at most lost clusters, and every file the progress window showed as
// finished reads back byte for byte with mcopy.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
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
using strings = std::vector<std::string>;

// The points at which a case sends its signal, in the order a restore reaches them. A later moment
// repeats the key presses of the earlier ones, so the test only adds steps as the value grows.
enum class moment { title, walk, cartridge, done };

const char* moment_name(moment m) {
    switch (m) {
        case moment::title:
            return "the title";
        case moment::walk:
            return "the walk";
        case moment::cartridge:
            return "the cartridge request";
        case moment::done:
            return "Done";
    }
    // The switch covers every enumerator; this return serves only a value outside them.
    return "";
}

// Random-looking bytes, so that the set stores them as they are.
std::string content(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. The
    // added 1 keeps seed 0 from starting at zero.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        // The top byte is used because the low bits of such a generator repeat after a few steps;
        // the lowest one merely alternates.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// The first bytes of the image: boot sector, FATs and root directory.
std::string metadata_of(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    // 2 MiB, zero-filled first, so a short read leaves zeros at the end and two snapshots of one
    // image still compare equal.
    std::string bytes(2 << 20, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The pid of the program that the pane's shell runs, or 0.
int child_of(int pid) {
    // The kernel lists the child pids here separated by spaces, and the extraction takes the
    // first. With no child or no such process it fails and leaves the 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    in >> child;
    return child;
}

bool killed_in_walk_of(int sig, moment at) {
    return sig == SIGKILL && at == moment::walk;
}

// fsck.fat -n finds nothing but clusters that no file owns.
bool only_lost_clusters(const fs::path& image, std::string& report) {
    const testsupport::run_result r =
        testsupport::run("fsck.fat -n " + sh_quote(image.string()) + " 2>&1");
    // Filled before any verdict, so the caller can print the full output when the result is false.
    report = r.output;
    // A list of permitted lines, each matched as a whole: a message not foreseen here makes the
    // check fail instead of passing unnoticed. The empty last alternative lets blank lines
    // through.
    static const std::regex allowed(
        R"(fsck\.fat .*|.*\d+ files, \d+/\d+ clusters|Checking .*|Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|Leaving filesystem unchanged\.|Free cluster summary wrong.*|  \d+ vs\. .*|)");
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_match(line, allowed)) return false;
    // fsck.fat exits with 1 when it found recoverable errors, which lost clusters are; higher
    // values mean that the check itself failed.
    return r.status == 0 || r.status == 1;
}

class Stops : public ::testing::Test {
  protected:
    // One set for every case: two extents of random-looking files.
    static void SetUpTestSuite() {
        for (const char* tool : {"tmux", "mkfs.fat", "fsck.fat", "mcopy"})
            if (!testsupport::have_program(tool)) return;
        shared = std::make_unique<testsupport::temp_dir>();
        const fs::path tree = shared->path() / "tree";
        // Many small files make the walk of the first extent last long
        // enough to be caught in the middle.
        for (int i = 0; i < 1600; ++i) {
            const std::string dir = std::string("D").append(std::to_string(i / 200));
            const std::string name =
                i % 2 == 0 ? std::string("F").append(std::to_string(i)).append(".BIN")
                           : std::string("file number ").append(std::to_string(i)).append(".dat");
            const size_t size = i % 40 == 0 ? 2u << 20 : 1000 + 37 * static_cast<size_t>(i);
            testsupport::write_file(tree / dir / name, content(size, static_cast<uint32_t>(i)));
            files[dir + "/" + name] = size;
        }
        const testsupport::run_result r =
            testsupport::run(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
                             sh_quote((shared->path() / "set").string()) +
                             " --quiet --cartridge-size 100000000 2>&1");
        ready = r.status == 0 && fs::exists(shared->path() / "set" / "cart2" / "BACKUP.DVS") &&
                !fs::exists(shared->path() / "set" / "cart3");
        if (!ready) std::fprintf(stderr, "set: %s\n", r.output.c_str());
    }
    static void TearDownTestSuite() { shared.reset(); }

    void SetUp() override {
        REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy");
        ASSERT_TRUE(ready);
    }

    static fs::path extent(int n) {
        return shared->path() / "set" / ("cart" + std::to_string(n)) / "BACKUP.DVS";
    }
    static fs::path tree() { return shared->path() / "tree"; }

    // The file paths (below the root, "/" between) of the progress lines on
    // the screen but the last one: those files were finished.
    static std::vector<std::string> finished_on(const strings& screen) {
        std::vector<std::string> shown;
        for (const std::string& row : screen) {
            // Turns a row such as "C:\D0\F0.BIN" followed by padding into "D0/F0.BIN", the form of
            // the keys in files. Rows without the prefix are other parts of the screen.
            if (row.rfind("C:\\", 0) != 0) continue;
            std::string path = row.substr(3);
            path.erase(path.find_last_not_of(' ') + 1);
            for (char& c : path)
                if (c == '\\') c = '/';
            // A path cut off at the window's edge is no key of the map and is passed over, so it
            // can't count as finished.
            if (files.count(path) != 0) shown.push_back(path);
        }
        if (!shown.empty()) shown.pop_back();
        return shown;
    }

    static std::unique_ptr<testsupport::temp_dir> shared;
    static std::map<std::string, size_t> files;  // path below the root -> size
    static bool ready;
};

std::unique_ptr<testsupport::temp_dir> Stops::shared;
std::map<std::string, size_t> Stops::files;
bool Stops::ready = false;

TEST_F(Stops, EverySignalAtEveryMoment) {
    const moment moments[] = {moment::title, moment::walk, moment::cartridge, moment::done};
    const struct {
        int number;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"},
                   {SIGHUP, "SIGHUP"},
                   {SIGINT, "SIGINT"},
                   {SIGQUIT, "SIGQUIT"},
                   {SIGKILL, "SIGKILL"}};
    for (const moment at : moments) {
        for (const auto& sig : signals) {
            SCOPED_TRACE(std::string(sig.name) + " at " + moment_name(at));
            testsupport::temp_dir run_dir;
            const fs::path img = run_dir.path() / "d.img";
            ASSERT_EQ(testsupport::make_fat16_image(img, 200, 4096), "");
            const std::string blank = metadata_of(img);
            fs::create_directories(run_dir.path() / "cart");
            fs::copy_file(extent(1), run_dir.path() / "cart" / "BACKUP.DVS");

            tmux_session::options o;
            o.directory = run_dir.path();
            o.env = {{"UNSTOW_DRIVE_D", img.string()},
                     {"UNSTOW_DRIVE_E", (run_dir.path() / "cart").string()},
                     {"TZ", "UTC"}};
            // Each write to the target takes 0.2 ms more, so that
            // the walk of the first extent lasts long enough to be caught in
            // the middle however fast the machine is.
            tmux_session t("env LD_PRELOAD=" + sh_quote(FAULT_SHIM) +
                               " UNSTOW_FAULT_TARGET=" + sh_quote(img.string()) +
                               " UNSTOW_FAULT_SLOW_US=200 " + sh_quote(UNSTOW_EXE) + " D: 2>" +
                               sh_quote((run_dir.path() / "err").string()),
                           o);
            ASSERT_TRUE(t.started()) << t.start_error();
            ASSERT_TRUE(t.wait_for_text("Would you like to continue?")) << t.dump();
            if (at != moment::title) {
                ASSERT_TRUE(t.send_keys({"y"}));
                ASSERT_TRUE(t.wait_for_text("Select Backup Set")) << t.dump();
                ASSERT_TRUE(t.send_keys({"Enter"}));
                ASSERT_TRUE(t.wait_for_text("Restore to D:")) << t.dump();
                ASSERT_TRUE(t.send_keys({"y"}));
            }
            if (at == moment::walk) {
                // Some files shown finished, the first extent not yet done.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (finished_on(t.capture()).size() < 3 &&
                       std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (at == moment::cartridge || at == moment::done) {
                ASSERT_TRUE(t.wait_for_text("Please insert next cartridge", 60000)) << t.dump();
            }
            if (at == moment::done) {
                fs::copy_file(extent(2), run_dir.path() / "cart" / "BACKUP.DVS",
                              fs::copy_options::overwrite_existing);
                ASSERT_TRUE(t.send_keys({"y"}));
                ASSERT_TRUE(t.wait_for_text("Done", 60000)) << t.dump();
            }
            const strings screen = t.capture();
            if (at == moment::walk) {
                EXPECT_GE(finished_on(screen).size(), 3u);
                for (const std::string& row : screen)
                    ASSERT_EQ(row.find("Please insert next cartridge"), std::string::npos)
                        << "the walk of the first extent ended before the signal";
            }
            const int pid = child_of(std::stoi(t.pane_format("#{pane_pid}")));
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, sig.number), 0);
            const std::optional<int> status = t.wait_for_exit(60000);
            ASSERT_TRUE(status.has_value()) << t.dump();

            if (at == moment::title) {
                EXPECT_EQ(*status, 128 + sig.number);
                if (sig.number != SIGKILL) {
                    EXPECT_EQ(t.modes_after(), t.modes_before());
                }
                EXPECT_EQ(metadata_of(img), blank) << "nothing written";
                continue;
            }
            const std::string text = "Stopped by signal " + std::string(sig.name) + ".";
            if (sig.number == SIGKILL) {
                EXPECT_EQ(*status, 128 + SIGKILL);
            } else if (at == moment::done) {
                // Everything was restored and flushed: the run ends as the key
                // would, and says what came.
                EXPECT_EQ(*status, 0);
                EXPECT_EQ(t.modes_after(), t.modes_before());
                EXPECT_NE(testsupport::read_file(run_dir.path() / "err")
                              .find("unstow: " + text + " It came at \"Done\""),
                          std::string::npos);
            } else {
                EXPECT_EQ(*status, 255);
                EXPECT_EQ(t.modes_after(), t.modes_before());
                EXPECT_TRUE(t.wait_for_text(text, 2000)) << t.dump();
            }
            std::string report;
            if (sig.number == SIGKILL && at == moment::walk) {
                EXPECT_TRUE(only_lost_clusters(img, report)) << report;
            } else {
                EXPECT_EQ(testsupport::fsck_problems(img), "");
            }

            // Every file on the volume holds the start of its own bytes, at
            // most one of them not all; those shown finished are whole.
            const fs::path out = run_dir.path() / "out";
            const testsupport::run_result copied = testsupport::mcopy_out(img, out);
            // A kill before the first checkpoint leaves the root as it was: empty.
            const bool empty = copied.output.find("\"::*\" not found") != std::string::npos;
            ASSERT_TRUE(copied.status == 0 || (empty && killed_in_walk_of(sig.number, at)))
                << copied.output;
            std::map<std::string, std::string> back;
            for (const auto& e : fs::recursive_directory_iterator(out))
                if (e.is_regular_file())
                    back[fs::relative(e.path(), out).string()] = testsupport::read_file(e.path());
            int partial = 0;
            for (const auto& [path, bytes] : back) {
                ASSERT_EQ(files.count(path), 1u) << path;
                const std::string want = testsupport::read_file(tree() / path);
                EXPECT_EQ(want.compare(0, bytes.size(), bytes), 0) << path;
                if (bytes.size() != want.size()) ++partial;
            }
            EXPECT_LE(partial, 1);
            const bool killed_in_walk = sig.number == SIGKILL && at == moment::walk;
            std::vector<std::string> finished = finished_on(screen);
            if (at == moment::done) {
                finished.clear();
                for (const auto& [path, size] : files) finished.push_back(path);
            }
            if (!killed_in_walk) {
                for (const std::string& path : finished) {
                    ASSERT_EQ(back.count(path), 1u) << path;
                    EXPECT_EQ(back[path].size(), files[path]) << path;
                }
            }
            if (at == moment::walk) {
                EXPECT_LT(back.size(), files.size());
            }
        }
    }
}

}  // namespace
