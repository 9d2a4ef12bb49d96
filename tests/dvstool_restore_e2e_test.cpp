// dvstool restore against the real unstow: the same set restored onto two
// copies of one image, unstow driven in tmux, leaves the same bytes; stop
// signals during a restore leave a clean volume and status 255.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

// Builds source trees of pseudo-random files with fixed write times, packs them into extents with
// dvstool create, then runs the real programs on them as child processes. One test restores a set
// twice from the same starting image and compares the results, one reads the terminal screen after
// verify and extract, and one starts dvstool with a preloaded library and checks how it exits. The
// first two work through tmux sessions; the last spawns the process itself and passes the
// environment declared here on to it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;
using strings = std::vector<std::string>;

// An even second, and the offsets added to it are even too: FAT keeps write times in steps of two
// seconds, so an odd one would not survive a restore.
constexpr int64_t t2001 = 978307200;  // 2001-01-01 00:00:00 UTC

// A linear congruential generator that takes bits 16 to 23 of each state. The same n and seed give
// the same bytes on each run, the unsigned arithmetic wraps by definition, and n of 0 gives an
// empty string.
std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return s;
}

// The times are set last because writing the file would move its write time to now.
void put(const fs::path& path, const std::string& bytes, int64_t write_time) {
    fs::create_directories(path.parent_path());
    testsupport::write_file(path, bytes);
    struct timespec times[2] = {{write_time, 0}, {write_time, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class DvstoolRestoreEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy", "cmp"); }

    // dvstool create TREE OUT OPTIONS...; the extents written, in order.
    std::vector<fs::path> make_set(const fs::path& tree, const fs::path& out,
                                   const strings& options) {
        std::string cmd = sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
                          sh_quote(out.string()) + " --quiet";
        // Quoted one by one, since the command is a line for the shell and paths may hold spaces.
        for (const auto& o : options) cmd.append(" ").append(sh_quote(o));
        const testsupport::run_result r = testsupport::run(cmd);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result does not allow. Callers that need a certain number of extents check it
        // themselves.
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<fs::path> found;
        // A set of one extent lies directly in out; a larger one lies in cart1, cart2 and so on,
        // and the search ends at the first number that is not there.
        if (fs::exists(out / "BACKUP.DVS")) return {out / "BACKUP.DVS"};
        for (int i = 1; fs::exists(out / ("cart" + std::to_string(i)) / "BACKUP.DVS"); ++i)
            found.push_back(out / ("cart" + std::to_string(i)) / "BACKUP.DVS");
        return found;
    }

    testsupport::temp_dir tmp;
};

TEST_F(DvstoolRestoreEndToEnd, LeavesTheImageThatUnstowLeaves) {
    const fs::path tree = tmp / "tree";
    // File i has i * 700 bytes, so file 0 is empty and file 39 has 27300. Odd numbers go to a
    // directory with a long name, even ones to DOS, which the image already holds.
    for (int i = 0; i < 40; ++i)
        put(tree / (i % 2 ? "My Documents" : "DOS") / ("file number " + std::to_string(i) + ".txt"),
            pseudo_random(static_cast<size_t>(i) * 700, static_cast<uint32_t>(i)), t2001 + 2 * i);
    // Larger than one cartridge of 65536 bytes, so that its data runs across extents.
    put(tree / "dir" / "Big Spanned.bin", pseudo_random(100000, 5), t2001 + 100);
    put(tree / "caf\u00e9.txt", "caf\u00e9\n", t2001 + 102);
    const std::vector<fs::path> set =
        make_set(tree, tmp / "set", {"--drive", "D", "--cartridge-size", "65536"});
    // With three or more there is an extent that is neither the first nor the last.
    ASSERT_GE(set.size(), 3u);
    const fs::path by_unstow = tmp / "unstow.img";
    ASSERT_EQ(testsupport::make_fat16_image(by_unstow, 16, 2048), "");
    // Something there already, replaced by the restore.
    ASSERT_EQ(testsupport::run("mmd -D o -i " + sh_quote(by_unstow.string()) + " ::/DOS").status,
              0);
    // Copied only after the image is formatted and has its directory: two images made separately
    // could differ before anything is restored, and the byte comparison would fail.
    const fs::path by_dvstool = tmp / "dvstool.img";
    fs::copy_file(by_unstow, by_dvstool);

    // unstow, with the cartridges put in one after the other.
    const fs::path cart = tmp / "cart";
    fs::create_directories(cart);
    // The rename within one directory swaps the extent in at once, so the running unstow cannot
    // open a half-copied file.
    auto insert = [&](size_t i) {
        fs::copy_file(set[i], cart / "next.tmp", fs::copy_options::overwrite_existing);
        fs::rename(cart / "next.tmp", cart / "BACKUP.DVS");
    };
    insert(0);
    {
        tmux_session::options o;
        o.directory = tmp.path();
        // FAT stores local time, so both programs run in the same zone; otherwise the directory
        // entries would differ.
        o.env = {{"TZ", "UTC"},
                 {"UNSTOW_DRIVE_E", cart.string()},
                 {"UNSTOW_DRIVE_D", by_unstow.string()}};
        tmux_session t(sh_quote(UNSTOW_EXE), o);
        ASSERT_TRUE(t.started()) << t.start_error();
        ASSERT_TRUE(t.answer("Would you like to continue?", {"y"})) << t.dump();
        ASSERT_TRUE(t.answer("Select Backup Set", {"Enter"})) << t.dump();
        ASSERT_TRUE(t.answer("Restore to D:", {"y"})) << t.dump();
        // Extent 0 is already in. The next one goes in only after the prompt shows, so that the
        // extent being read is not replaced, and before the key that lets unstow go on.
        for (size_t i = 1; i < set.size(); ++i) {
            ASSERT_TRUE(t.wait_for_text("Press 'Y' when drive becomes ready")) << t.dump();
            insert(i);
            ASSERT_TRUE(t.answer("Please insert next cartridge", {"y"})) << t.dump();
        }
        ASSERT_TRUE(t.answer("Done", {"x"})) << t.dump();
        ASSERT_EQ(t.wait_for_exit(), 0) << t.dump();
    }

    // dvstool, on a terminal so that its progress bar is drawn, the extents
    // in reverse order.
    {
        std::string cmd =
            sh_quote(DVSTOOL_EXE) + " restore --target " + sh_quote(by_dvstool.string());
        for (auto it = set.rbegin(); it != set.rend(); ++it) cmd += " " + sh_quote(it->string());
        tmux_session::options o;
        o.env = {{"TZ", "UTC"}};
        tmux_session t(cmd, o);
        ASSERT_TRUE(t.started()) << t.start_error();
        ASSERT_EQ(t.wait_for_exit(), 0) << t.dump();
        const strings rows = t.capture();
        ASSERT_GE(rows.size(), 2u);
        // 40 numbered files, the spanned one and the one with the accent make 42.
        EXPECT_NE(rows[0].find("] 100%  42 files  "), std::string::npos) << t.dump();
        EXPECT_NE(rows[0].find(" MiB/s  0:00 left"), std::string::npos) << t.dump();
        EXPECT_EQ(rows[1].rfind("42 files, ", 0), 0u) << t.dump();
    }

    EXPECT_EQ(testsupport::fsck_problems(by_dvstool), "");
    // Every byte counts here: the FATs, the order of directory entries and their times as well as
    // the file data.
    const testsupport::run_result same = testsupport::run("cmp " + sh_quote(by_unstow.string()) +
                                                          " " + sh_quote(by_dvstool.string()));
    EXPECT_EQ(same.status, 0) << same.output;
    // Two equal images could still both be wrong, so the files are also compared with the source
    // tree.
    const testsupport::run_result copied = testsupport::mcopy_out(by_dvstool, tmp / "back");
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(testsupport::compare_trees(tree, tmp / "back"), strings{});
}

// verify and extract draw the progress bar of restore on a terminal; with a
// line per file on the same terminal there is none.
TEST_F(DvstoolRestoreEndToEnd, VerifyAndExtractShowTheProgressBarOnATerminal) {
    const fs::path tree = tmp / "tree";
    // 5 files of 30000 bytes are the 150000 bytes of the summary, shown as 0.1 MiB by the bar; at
    // 65536 bytes a cartridge they need 3 extents.
    for (int i = 0; i < 5; ++i)
        put(tree / ("file " + std::to_string(i) + ".bin"), pseudo_random(30000, 7), t2001);
    make_set(tree, tmp / "set", {"--cartridge-size", "65536"});
    const std::string set = sh_quote((tmp / "set").string());
    const struct {
        std::string args;
        std::string summary;  // the start of the row below the bar
        bool bar;
    } cases[] = {
        {"verify " + set, "3 extents, 5 files, 150000 bytes decoded: every catalog and block read",
         true},
        {"extract " + set + " " + sh_quote((tmp / "out").string()), "5 files written", true},
        {"verify -v " + set, "C:\\file 0.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        tmux_session t(sh_quote(DVSTOOL_EXE) + " " + c.args);
        ASSERT_TRUE(t.started()) << t.start_error();
        ASSERT_EQ(t.wait_for_exit(), 0) << t.dump();
        const strings rows = t.capture();
        ASSERT_GE(rows.size(), 2u);
        if (c.bar) {
            EXPECT_EQ(rows[0].rfind("[################] 100%  5 files  0.1 MiB  ", 0), 0u)
                << t.dump();
            EXPECT_EQ(rows[1].rfind(c.summary, 0), 0u) << t.dump();
        } else {
            // The whole row must match, not just its start, so nothing of a bar may share the
            // line.
            EXPECT_EQ(rows[0], c.summary) << t.dump();
        }
    }
}

// The signal comes right after the first write to the target (the fault
// shim sends it): it is seen where the walk finishes its next line.
TEST_F(DvstoolRestoreEndToEnd, AStopSignalEndsTheRestoreCleanly) {
    const fs::path tree = tmp / "tree";
    // About 12 MB in seven directories, so that nearly all the work is still ahead when the first
    // write has been made.
    for (int i = 0; i < 1500; ++i)
        put(tree / std::string("dir").append(std::to_string(i % 7)) /
                std::string("f").append(std::to_string(i)),
            pseudo_random(8192, static_cast<uint32_t>(i)), t2001);
    const std::vector<fs::path> set = make_set(tree, tmp / "set", {});
    ASSERT_EQ(set.size(), 1u);
    // Kept unchanged; each case restores onto a fresh copy, not onto what the stopped run before
    // it left.
    const fs::path blank = tmp / "blank.img";
    ASSERT_EQ(testsupport::make_fat16_image(blank, 32, 2048), "");

    struct {
        int signal;
        const char* text;
    } cases[] = {{SIGTERM, "Stopped by signal SIGTERM."}, {SIGINT, "Stopped by signal SIGINT."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path img = tmp / "target.img";
        fs::copy_file(blank, img, fs::copy_options::overwrite_existing);
        const fs::path err = tmp / "err";

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Truncated on opening, so the second case does not read the message of the first.
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {DVSTOOL_EXE, "restore", "--target", img.string(),
                                         set[0].string()};
        std::vector<char*> argv;
        // The pointers are taken only once args is complete, because a growing vector moves its
        // strings. The same holds for env below.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The preload is set for the child alone. The signal goes over as its number: SIGTERM
        // gives "signal:15".
        std::vector<std::string> env = {
            std::string("LD_PRELOAD=") + FAULT_SHIM, "UNSTOW_FAULT_TARGET=" + img.string(),
            "UNSTOW_FAULT_TARGET_AFTER=1",
            "UNSTOW_FAULT_TARGET_DOES=signal:" + std::to_string(c.signal)};
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, DVSTOOL_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A process killed by the signal fails here: dvstool has to catch it and exit by itself.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_EQ(testsupport::read_file(err).rfind(
                      std::string("Restore failed.\n\n") + c.text + "\n", 0),
                  0u)
            << testsupport::read_file(err);
        EXPECT_EQ(testsupport::fsck_problems(img), "");
    }
}

}  // namespace
