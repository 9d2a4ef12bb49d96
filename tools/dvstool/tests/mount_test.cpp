// dvstool mount for real: the dvstool binary mounts sets through FUSE, and
// host tools (diff, sha256sum, dd, stat, getfattr) read them. FUSE must be
// there (/dev/fuse); without it the tests are skipped, or fail with CI=true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvstool_run.h"
#include "hand_set.h"
#include "mount/mount_checks.h"
#include "require_tools.h"
#include "testsupport.h"

// Handed to posix_spawn, so that the child runs with the environment of the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;

// The tests start this binary as a process of its own, whereas dvstool_test::run calls the command
// inside the test process.
const std::string dvstool_exe = DVSTOOL_EXE;

// This has to be a macro: GTEST_SKIP and GTEST_FAIL return from the function they stand in, which
// must be the test body itself. It belongs at the top of a test, before anything is created. The
// do-while makes it a single statement.
#define REQUIRE_FUSE()                                                               \
    do {                                                                             \
        REQUIRE_TOOLS("fusermount3", "getfattr", "diff", "sha256sum", "dd", "stat"); \
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {                               \
            if (::testsupport::tools_required())                                     \
                GTEST_FAIL() << "no usable /dev/fuse (required with CI=true)";       \
            GTEST_SKIP() << "no usable /dev/fuse";                                   \
        }                                                                            \
    } while (0)

// Reads the kernel's mount table, whose fifth field is the mount point. The table holds resolved
// paths, so dir is resolved before the comparison. A space in a path is written there as an octal
// escape, so the directories used here must not contain one.
bool is_mount_point(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string want = fs::weakly_canonical(dir).string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == want) return true;
    }
    return false;
}

// Waits (a bounded while) for a condition that another process brings about.
template <typename F>
bool eventually(F done) {
    // 1000 rounds of 10 ms give the condition at least ten seconds; the call after the loop still
    // counts a change during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// dvstool mount -f in a child process, unmounted and ended when it goes.
class mounted {
  public:
    // Starts the child and returns once the mount is in place, the child has ended, or the wait
    // runs out. Callers must check up() before they use the mount. The -f option keeps dvstool in
    // the foreground, so the process started here is the one that serves the mount and can be
    // waited for.
    mounted(const std::vector<std::string>& sources, const fs::path& mount_point,
            const fs::path& err_file)
        : mount_point_(mount_point), err_file_(err_file) {
        std::vector<std::string> args = {dvstool_exe, "mount", "-f"};
        args.insert(args.end(), sources.begin(), sources.end());
        args.push_back(mount_point.string());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change from here until the spawn.
        // The null pointer added below ends the list.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output is dropped; standard error goes to a file, emptied first, that err() can
        // read while the child runs.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number and may leave pid_ unset, so -1 is stored to mark
        // that there is no child.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Also ends when the child exits, so a refused mount fails at once and not after the full
        // wait. As exited() returns true when it reaps the child, it is not called again with pid_
        // at -1, which waitpid would take as any child.
        up_ = pid_ > 0 && eventually([&] { return is_mount_point(mount_point_) || exited(); });
        // The wait may have ended because the child exited, so only the mount table decides.
        up_ = up_ && is_mount_point(mount_point_);
    }
    // Unmounts before it signals, so that no mount stays behind when a test ends early. Tests
    // declare the temporary directory first; it is therefore destroyed after this object, when
    // nothing is mounted inside it any more. If the test has already called stop(), pid_ is -1 and
    // no signal is sent.
    ~mounted() {
        if (is_mount_point(mount_point_))
            testsupport::run("fusermount3 -u " + sh_quote(mount_point_.string()));
        stop(SIGTERM);
    }
    // A copy would unmount and end the same child a second time.
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;

    bool up() const { return up_; }
    std::string err() const { return testsupport::read_file(err_file_); }

    // Sends sig and waits for the process: its exit status, or -1.
    int stop(int sig) {
        // With no child left, because it was reaped before or never started, the remembered status
        // is returned. This makes a second call harmless, such as the one from the destructor.
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        int st = 0;
        // Waits without a time limit. A child killed by the signal gives -1, so a test that
        // expects 0 also demands that dvstool catches the signal and exits by itself.
        if (::waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        return status_;
    }

  private:
    // Polls without blocking: waitpid returns 0 while the child runs. Once the child is reaped its
    // number may be used again, so pid_ is cleared and stop() cannot signal a stranger. Call it
    // only while pid_ is positive.
    bool exited() {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        return true;
    }

    fs::path mount_point_;
    fs::path err_file_;
    // Positive only while there is a child that has not been reaped.
    pid_t pid_ = -1;
    // Exit status of the reaped child; -1 before that, or if a signal ended it.
    int status_ = -1;
    bool up_ = false;
};

// Times in seconds since 1970, for a path relative to the top of the tree.
struct file_times {
    const char* path;
    int64_t access;
    int64_t write;
};

// `stat -c FORMAT` of a path.
std::string stat_of(const fs::path& p, const std::string& format) {
    const testsupport::run_result r =
        testsupport::run("stat -c " + sh_quote(format) + " " + sh_quote(p.string()));
    // On failure "?" is returned, which equals none of the expected values, so a missing file
    // shows up as a mismatch.
    return r.status == 0 ? r.output.substr(0, r.output.find('\n')) : "?";
}

// "(none)" means that the attribute could not be read, an empty string that it is there without
// letters. Error text is dropped so that it cannot mix with the letters.
std::string attribute_letters(const fs::path& p) {
    const testsupport::run_result r =
        testsupport::run("getfattr --absolute-names --only-values -n user.dos.attributes " +
                         sh_quote(p.string()) + " 2>/dev/null");
    return r.status == 0 ? r.output : "(none)";
}

// Runs dd on a file of the mount: its status, and what it read.
testsupport::run_result dd(const fs::path& f, int64_t bs, int64_t skip, int64_t count,
                           const fs::path& out) {
    // skip and count are in units of bs. status=none leaves out the transfer statistics, so any
    // output is an error message. dd empties the output file on each call, so no bytes of an
    // earlier case remain.
    testsupport::run_result r =
        testsupport::run("dd status=none if=" + sh_quote(f.string()) +
                         " of=" + sh_quote(out.string()) + " bs=" + std::to_string(bs) +
                         " skip=" + std::to_string(skip) + " count=" + std::to_string(count));
    return r;
}

// A tree of several extents with a spanned file, code page 437 names, a
// read-only file, an empty file and directory, and set times: diff, checksums
// in parallel, times, modes and the attribute letters match the source.
TEST(Mount, TreeReadsAsTheSource) {
    REQUIRE_FUSE();
    testsupport::temp_dir dir;
    const fs::path src = dir / "src";
    dvstool_test::write_sample_tree(src);
    testsupport::write_file(src / "DOCS" / "empty.dat", "");
    testsupport::write_file(src / "READ.ME", "read only\n");
    // The missing write permission is what becomes the letter R and mode 444 below.
    fs::permissions(src / "READ.ME",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const file_times times[] = {
        {"big.bin", 700000000, 800000000},
        {"DOCS/numbers.txt", 900000000, 950000000},
        {"DOCS/Ünïcode £ß/Café.TXT", 1100000000, 1000000000},
        {"READ.ME", 1200000000, 1200000001},
    };
    for (const file_times& t : times) {
        // utimensat takes the access time first. The times are set after all files are written,
        // since writing would change them again.
        const timespec ts[2] = {{static_cast<time_t>(t.access), 0},
                                {static_cast<time_t>(t.write), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src / t.path).c_str(), ts, 0), 0) << t.path;
    }
    // An extent may take 49,152 bytes. big.bin has 150,000 that hardly compress, more than the
    // 147,456 of three extents, so it has to span at least four.
    const dvstool_test::outcome made = dvstool_test::run(
        {"create", src.string(), (dir / "set").string(), "--cartridge-size", "48K"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(fs::exists(dir / "set" / "cart3"));

    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    mounted m({(dir / "set").string()}, mnt, dir / "mount.err");
    ASSERT_TRUE(m.up()) << m.err();

    // Going through both trees, diff -r also reports names that exist on one side only, the empty
    // directory included.
    const testsupport::run_result diff =
        testsupport::run("diff -r " + sh_quote(src.string()) + " " + sh_quote(mnt.string()));
    EXPECT_EQ(diff.status, 0) << diff.output;
    // Changing into the top first gives the same relative names on both sides, and the sort
    // removes the order in which find meets the files. The zero bytes between names keep those
    // with spaces whole.
    auto sums = [](const fs::path& top) {
        return testsupport::run("cd " + sh_quote(top.string()) +
                                " && find . -type f -print0 | xargs -0 -P8 sha256sum | sort")
            .output;
    };
    const std::string source_sums = sums(src);
    // Two failed commands could also give equal output; a known name proves that the sums were
    // really made.
    EXPECT_NE(source_sums.find("./big.bin"), std::string::npos);
    EXPECT_EQ(sums(mnt), source_sums);

    for (const file_times& t : times) {
        SCOPED_TRACE(t.path);
        // Compared with the table and not with the source, whose access times may have moved when
        // create and diff read it.
        EXPECT_EQ(stat_of(mnt / t.path, "%X %Y"),
                  std::to_string(t.access) + " " + std::to_string(t.write));
    }
    // The mode follows from the attributes: 444 for a read-only file, 644 for another file and 755
    // for a directory. "read only\n" makes the 10 bytes.
    EXPECT_EQ(stat_of(mnt / "READ.ME", "%a %s"), "444 10");
    EXPECT_EQ(stat_of(mnt / "big.bin", "%a %s"), "644 150000");
    EXPECT_EQ(stat_of(mnt / "EMPTY", "%a %F"), "755 directory");
    EXPECT_EQ(attribute_letters(mnt / "READ.ME"), "RA");
    EXPECT_EQ(attribute_letters(mnt / "big.bin"), "A");
    EXPECT_EQ(m.err(), "");
    // SIGTERM has to end dvstool in an orderly way: status 0, and the mount is gone once the
    // process has ended.
    EXPECT_EQ(m.stop(SIGTERM), 0);
    EXPECT_FALSE(is_mount_point(mnt));
}

// Reads at any offset give the bytes the catalog walk writes, where the copies
// of a block reach into the block before it in another extent too; attributes
// and the creation time come from the catalog.
TEST(Mount, ReadsAtAnyOffset) {
    REQUIRE_FUSE();
    testsupport::temp_dir dir;
    const handset::reaching_set set = handset::reaching_back();
    std::vector<std::string> extents;
    // Puts each extent into a cartN directory of its own under the same file name, as create does
    // for a set of several extents.
    for (size_t i = 0; i < set.extents.size(); ++i) {
        const fs::path p = dir / ("cart" + std::to_string(i + 1)) / "REACH.DVS";
        fs::create_directories(p.parent_path());
        testsupport::write_file(p, std::string(set.extents[i].begin(), set.extents[i].end()));
        extents.push_back(p.string());
    }
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    // The extents in the wrong order: the mount puts them in order.
    mounted m({extents[1], extents[0]}, mnt, dir / "mount.err");
    ASSERT_TRUE(m.up()) << m.err();

    const fs::path f = mnt / set.name;
    // Signed like skip and count, so that they can be compared without a conversion.
    const auto size = static_cast<int64_t>(set.data.size());
    // A block holds 16,384 bytes, and the first extent ends with block 0. Reading 2 bytes at 16383
    // therefore takes the last byte of one extent and the first of the next. The last row starts
    // exactly at the end, where a read succeeds and gives nothing.
    const struct {
        const char* name;
        int64_t skip;
        int64_t count;
    } cases[] = {
        {"the first byte", 0, 1},
        {"the first block", 0, 16384},
        {"the edge of the extents", 16383, 2},
        {"the first copy that reaches back", 16384, 271},
        {"inside a copy that reaches back", 16384 + 3000, 1000},
        {"past the copies that reach back", 16384 + 4098, 100},
        {"the edge of blocks 1 and 2", 2 * 16384 - 1, 2},
        {"inside the copy of the last block", 3 * 16384 + 1, 1},
        {"the last byte", size - 1, 1},
        {"past the end", size, 5},
    };
    const fs::path out = dir / "dd.out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a block size of 1, skip and count are plain byte numbers.
        const testsupport::run_result r = dd(f, 1, c.skip, c.count, out);
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string want =
            c.skip >= size ? "" : set.data.substr(static_cast<size_t>(c.skip), c.count);
        // A bare comparison keeps binary data out of the message when it fails.
        EXPECT_TRUE(testsupport::read_file(out) == want);
    }
    EXPECT_TRUE(testsupport::read_file(f) == set.data);

    const fs::path hidden = mnt / "Ünï" / "HIDDEN.SYS";
    EXPECT_EQ(attribute_letters(hidden), "RHSA");
    EXPECT_EQ(attribute_letters(mnt / "Ünï"), "A");
    // Empty and not "(none)": the top directory has the attribute, but no letters.
    EXPECT_EQ(attribute_letters(mnt), "");
    // Unix has no classic field for a creation time, so the mount shows it as the change time, %Z.
    EXPECT_EQ(stat_of(hidden, "%a %X %Y %Z"), "444 " + std::to_string(set.hidden_access_time) +
                                                  " " + std::to_string(set.hidden_write_time) +
                                                  " " + std::to_string(set.hidden_create_time));
    EXPECT_EQ(testsupport::read_file(hidden), set.hidden_data);
    EXPECT_EQ(m.err(), "");
    // SIGINT must end the mount as cleanly as SIGTERM does in the test before.
    EXPECT_EQ(m.stop(SIGINT), 0);
    EXPECT_FALSE(is_mount_point(mnt));
}

// A damaged block fails with EIO for exactly the bytes it holds: the pages
// around it, and the bytes right before and after it, read.
TEST(Mount, DamagedBlockFailsExactlyItsRange) {
    REQUIRE_FUSE();
    testsupport::temp_dir dir;
    // 200,000 bytes make blocks 0 to 12, so block 3 has intact blocks on both sides.
    const std::string data = dvstool_test::pseudo_random(200000, 9);
    testsupport::write_file(dir / "src" / "data.bin", data);
    const dvstool_test::outcome made =
        dvstool_test::run_damage({(dir / "src").string(), (dir / "set").string(), "--damage-block",
                                  "data.bin:3:bad-payload"});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    mounted m({(dir / "set" / "BACKUP.DVS").string()}, mnt, dir / "mount.err");
    ASSERT_TRUE(m.up()) << m.err();

    const fs::path f = mnt / "data.bin";
    const fs::path out = dir / "dd.out";
    // Block 3 holds bytes 49152 to 65535, pages 12 to 15.
    const struct {
        // Rows with bs 4096 read one page and rows with bs 1 a single byte. Page 11 ends at byte
        // 49151 and page 16 starts at 65536, right at the two edges of the loss; the single bytes
        // check the same edges exactly.
        int64_t bs;
        int64_t skip;
        bool lost;
    } cases[] = {
        {4096, 11, false}, {4096, 12, true},  {4096, 13, true},  {4096, 15, true},
        {4096, 16, false}, {1, 49151, false}, {1, 49152, true},  {1, 65535, true},
        {1, 65536, false}, {4096, 0, false},  {4096, 48, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bs " + std::to_string(c.bs) + " skip " + std::to_string(c.skip));
        const testsupport::run_result r = dd(f, c.bs, c.skip, 1, out);
        if (c.lost) {
            EXPECT_NE(r.status, 0);
            // dd prints the system's text for EIO, so this expects messages in English.
            EXPECT_NE(r.output.find("Input/output error"), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.status, 0) << r.output;
            // Page 48 starts at 196,608 and the file ends at 200,000, so that row yields 3392
            // bytes; substr shortens the expected text in the same way.
            EXPECT_TRUE(testsupport::read_file(out) ==
                        data.substr(static_cast<size_t>(c.bs * c.skip), c.bs));
        }
    }
    // A whole read stops at the lost range, with the bytes before it.
    const testsupport::run_result whole =
        testsupport::run("cat " + sh_quote(f.string()) + " > " + sh_quote(out.string()));
    EXPECT_NE(whole.status, 0);
    // cat writes what it got before the error, which must be blocks 0 to 2 in full: 3 * 16384 =
    // 49152 bytes.
    EXPECT_TRUE(testsupport::read_file(out) == data.substr(0, 49152));
    EXPECT_NE(m.err().find("C:\\data.bin: bytes 49152 to 65535 are lost"), std::string::npos)
        << m.err();
    // After lost bytes were met the mount ends with status 1, where an undamaged one gives 0.
    EXPECT_EQ(m.stop(SIGTERM), 1);
}

// In the background the command returns once the mount is in place; dvstool
// umount ends it. What cannot be mounted on is refused with status 2.
TEST(Mount, BackgroundAndRefusals) {
    REQUIRE_FUSE();
    testsupport::temp_dir dir;
    testsupport::write_file(dir / "src" / "a.txt", "a");
    ASSERT_EQ(dvstool_test::run({"create", (dir / "src").string(), (dir / "set").string()}).status,
              0);
    const std::string set = (dir / "set").string();
    fs::create_directories(dir / "full");
    testsupport::write_file(dir / "full" / "x", "");
    testsupport::write_file(dir / "file", "");
    // These run inside the test process, since each must be refused before anything is mounted.
    // The row without a set names a mount point that is not empty either, and yet is told about
    // the set: the source is looked at first.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    } refusals[] = {
        {"not empty", {set, (dir / "full").string()}, "is not empty"},
        {"a file", {set, (dir / "file").string()}, "is not a directory"},
        {"missing", {set, (dir / "none").string()}, "No such file or directory"},
        {"no set in the folder",
         {(dir / "src").string(), (dir / "full").string()},
         "no backup set"},
        {"no mount point", {set}, "needs EXTENT"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"mount"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const dvstool_test::outcome o = dvstool_test::run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(r.text), std::string::npos) << o.err;
    }

    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    // Without -f the command must go to the background by itself, and testsupport::run returns
    // when the command does.
    const testsupport::run_result r = testsupport::run(
        sh_quote(dvstool_exe) + " mount " + sh_quote(set) + " " + sh_quote(mnt.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    // Checked once, without eventually(), because the mount must already be there when the command
    // returns.
    const bool was_mounted = is_mount_point(mnt);
    EXPECT_TRUE(was_mounted);
    // Without a mount a.txt would not exist, and reading it would only add a second failure.
    if (was_mounted) {
        EXPECT_EQ(testsupport::read_file(mnt / "a.txt"), "a");
    }
    const testsupport::run_result u =
        testsupport::run(sh_quote(dvstool_exe) + " umount " + sh_quote(mnt.string()));
    EXPECT_EQ(u.status, 0) << u.output;
    EXPECT_FALSE(is_mount_point(mnt));
    // Cleans up if umount failed, so that the temporary directory is not removed with a mount
    // still inside it.
    if (is_mount_point(mnt)) testsupport::run("fusermount3 -u " + sh_quote(mnt.string()));
}

// The checks before a mount, where no FUSE is needed to see them: the
// command line as every command parses it, and a folder named through the
// same resolver as list and extract.
TEST(MountChecks, DeviceFoldersAndUsage) {
    // The device path is a parameter, so the message for a missing device can be checked on a host
    // that has FUSE as well.
    EXPECT_NE(
        dvstool::fuse_device_problem("/nonexistent/fuse").find("/nonexistent/fuse is missing"),
        std::string::npos);
    testsupport::temp_dir dir;
    fs::create_directories(dir / "full");
    testsupport::write_file(dir / "full" / "x", "");
    EXPECT_NE(dvstool::mount_point_problem((dir / "full").string()).find("is not empty"),
              std::string::npos);
    // The position proves that the message begins with the full path: "none" must stand right
    // after the directory's name and the slash.
    EXPECT_EQ(
        dvstool::mount_point_problem(dir.path().string() + "/none").find("none cannot be used"),
        dir.path().string().size() + 1);

    // This directory is never created, so the rows that complain about the source also show that
    // it is judged before the mount point.
    const std::string mnt = (dir / "mnt").string();
    // "two" holds files named like extents but empty, while "none" holds nothing that looks like a
    // set; the two folders get different messages.
    for (const char* p : {"two/A.DVS", "two/cart1/B.DVS", "none/notes.txt"}) {
        fs::create_directories((dir / p).parent_path());
        testsupport::write_file(dir / p, "");
    }
    // --fore is accepted as a short form of a longer option, for the message names only --bogus.
    // The rows with a single operand or none fail on the count alone.
    const struct {
        std::vector<std::string> args;
        const char* told;
    } cases[] = {
        {{"mount", (dir / "none").string(), mnt}, "holds no backup set"},
        {{"mount", (dir / "two").string(), mnt}, "not a backup set (shorter than its header)"},
        {{"mount", "--fore", "--bogus", (dir / "none").string(), mnt}, "unknown option --bogus"},
        {{"mount", "-q", "-v", (dir / "none").string(), mnt}, "-q and -v exclude each other"},
        {{"mount", mnt}, "needs EXTENT... (or DIR) and MOUNTPOINT"},
        {{"umount"}, "needs MOUNTPOINT"},
        {{"umount", "-x", mnt}, "unknown option"},
    };
    for (const auto& c : cases) {
        const dvstool_test::outcome r = dvstool_test::run(c.args);
        EXPECT_EQ(r.status, 2) << c.told;
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    }
}

}  // namespace
