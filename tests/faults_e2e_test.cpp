// The real dvstool restore and unstow under faults that a shim loaded with
// LD_PRELOAD makes at chosen moments: reads of the set that fail (at its
// first, a middle and its last byte, once or for good), syncs interrupted by
// a signal, a target deleted or cut while it is written, an error log on a
// full disk, a signal during the final sync; and a target too small, and a
// terminal that goes away. Each ends with the status and the words the fault
// deserves, never success that is not one, and a volume fsck.fat finds clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "require_tools.h"
#include "set_damage.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;
using env_list = std::vector<std::pair<std::string, std::string>>;

std::string content(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string env_prefix(const env_list& env) {
    std::string out = "env LD_PRELOAD=" + sh_quote(FAULT_SHIM);
    for (const auto& [name, value] : env) out += " " + name + "=" + sh_quote(value);
    return out + " ";
}

class Faults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::missing_tools({"tmux", "mkfs.fat", "fsck.fat", "mcopy", "mdel"}).empty())
            return;
        shared = std::make_unique<testsupport::temp_dir>();
        const fs::path tree = shared->path() / "tree";
        for (int i = 0; i < 30; ++i)
            testsupport::write_file(tree / ("file " + std::to_string(i) + ".bin"),
                                    content(20000 + 9000 * static_cast<size_t>(i), i));
        for (int i = 0; i < 10; ++i)
            testsupport::write_file(tree / "DIR" / ("notes " + std::to_string(i) + ".txt"),
                                    content(3000, 100 + i));
        // Ten files of 1 MiB, for a disk that fills up under the target.
        for (int i = 0; i < 10; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02d.bin", i);
            testsupport::write_file(shared->path() / "mib" / name, content(1 << 20, 200 + i));
        }
        ready = make_set(tree, "set") && make_set(shared->path() / "mib", "mibset") &&
                make_set(tree, "twoset", "--cartridge-size", "400000");
        // The same tree with a block of file 3.bin damaged.
        setwriter::source_tree scanned;
        setwriter::written_set written;
        const setdamage::set_damage damage{
            {{"file 3.bin", 0, setdamage::block_damage_kind::bad_length}}, {}};
        std::string error;
        ready = ready && setwriter::scan_tree(tree, scanned, error) &&
                setdamage::write_damaged_set(scanned, shared->path() / "damaged", {}, damage,
                                             written, error);
        // A used volume: files written, most of them deleted again.
        const fs::path img = shared->path() / "used.img";
        ready = ready && testsupport::make_fat16_image(img, 16, 2048) == "";
        const fs::path old = shared->path() / "old";
        for (int i = 0; i < 40; ++i)
            testsupport::write_file(old / ("old " + std::to_string(i)), content(30000, 500 + i));
        const testsupport::run_result used = testsupport::run(
            "cd " + sh_quote(old.string()) + " && mcopy -D o -i " + sh_quote(img.string()) +
            " * :: && mdel -i " + sh_quote(img.string()) + " '::old 1*' '::old 2*'");
        ready = ready && used.status == 0;
    }
    static void TearDownTestSuite() { shared.reset(); }

    static bool make_set(const fs::path& tree, const std::string& name,
                         const std::string& option = {}, const std::string& value = {}) {
        std::string cmd = sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
                          sh_quote((shared->path() / name).string()) + " --quiet";
        if (!option.empty()) cmd += " " + option + " " + value;
        return testsupport::run(cmd).status == 0;
    }
    static fs::path set_file(const std::string& name = "set") {
        return shared->path() / name / "BACKUP.DVS";
    }

    void SetUp() override {
        REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy", "mdel");
        ASSERT_TRUE(ready);
    }

    // A fresh copy of the used volume.
    fs::path used_image(const std::string& name = "d.img") {
        const fs::path img = tmp / name;
        fs::copy_file(shared->path() / "used.img", img, fs::copy_options::overwrite_existing);
        return img;
    }

    testsupport::run_result dvstool_restore(const env_list& env, const fs::path& img,
                                            const fs::path& set, const fs::path& log) {
        return testsupport::run("cd " + sh_quote(tmp.path().string()) + " && " + env_prefix(env) +
                                sh_quote(DVSTOOL_EXE) + " restore --target " +
                                sh_quote(img.string()) + " --log " + sh_quote(log.string()) + " " +
                                sh_quote(set.string()) + " 2>&1");
    }

    // Of the ten files of 1 MiB, the one named in what the run told (and in
    // the log) as not properly restored is shorter on the volume than in the
    // set, every file the volume holds before it is whole (what the last
    // write-back before the disk filled up had recorded), and the volume is
    // clean.
    void expect_the_short_file_logged(const std::string& told, const std::string& log,
                                      const fs::path& img, const std::string& line_end) {
        const std::string heading = "The following file is not properly restored." + line_end;
        const size_t at = told.find(heading + "C:\\f0");
        ASSERT_NE(at, std::string::npos) << told;
        const std::string name = told.substr(at + heading.size() + 3, 7);  // f0N.bin
        EXPECT_TRUE(
            contains(log, "The following file is not properly restored.\r\nC:\\" + name + "\r\n"))
            << log;
        EXPECT_EQ(testsupport::fsck_problems(img), "");
        const testsupport::run_result back = testsupport::mcopy_out(img, tmp / "back");
        if (back.status != 0) {
            // Nothing was recorded before the disk filled up: an empty volume.
            EXPECT_TRUE(contains(back.output, "not found")) << back.output;
            return;
        }
        const int short_one = name[2] - '0';
        for (int i = 0; i < short_one; ++i) {
            const std::string earlier = "f0" + std::to_string(i) + ".bin";
            if (!fs::exists(tmp / "back" / earlier)) continue;
            EXPECT_EQ(testsupport::read_file(tmp / "back" / earlier),
                      testsupport::read_file(shared->path() / "mib" / earlier))
                << earlier;
        }
        if (fs::exists(tmp / "back" / name)) {
            EXPECT_LT(fs::file_size(tmp / "back" / name), 1u << 20);
        }
        fs::remove_all(tmp / "back");
    }

    // unstow in tmux for drive C: (the image) with the set in drive E: and
    // A: in tmp, the faults of env made in it; standard error goes to tmp/err.
    std::unique_ptr<tmux_session> unstow(const env_list& env, const fs::path& img,
                                         const fs::path& set) {
        fs::create_directories(tmp / "cart");
        fs::copy_file(set, tmp / "cart" / "BACKUP.DVS", fs::copy_options::overwrite_existing);
        tmux_session::options o;
        o.directory = tmp.path();
        o.env = {{"UNSTOW_DRIVE_C", img.string()},
                 {"UNSTOW_DRIVE_E", (tmp / "cart").string()},
                 {"TZ", "UTC"}};
        return std::make_unique<tmux_session>(
            env_prefix(env) + sh_quote(UNSTOW_EXE) + " 2>" + sh_quote((tmp / "err").string()), o);
    }
    // Through the introduction and the set list to "Restore to C:", answered.
    static bool start_restore(tmux_session& t) {
        return t.started() && t.answer("Would you like to continue?", {"y"}) &&
               t.answer("Select Backup Set", {"Enter"}) && t.answer("Restore to C:", {"y"});
    }
    std::string log_text() {
        return fs::exists(tmp / "UNSTOW.LOG") ? testsupport::read_file(tmp / "UNSTOW.LOG") : "";
    }

    static std::unique_ptr<testsupport::temp_dir> shared;
    static bool ready;
    testsupport::temp_dir tmp;
};

// The screen's text as one line: the rows, the frames of boxes taken off
// and the blanks at the ends of rows dropped, so that a text that a box or
// the terminal wrapped reads whole.
std::string joined(const tmux_session& t) {
    std::string out;
    for (std::string row : t.capture()) {
        const size_t first = row.find("\u2551"), last = row.rfind("\u2551");
        if (first != std::string::npos && last > first)
            row = row.substr(first + 3, last - first - 3);
        const size_t begin = row.find_first_not_of(' ');
        if (begin == std::string::npos) continue;
        out += row.substr(begin, row.find_last_not_of(' ') - begin + 1);
    }
    return out;
}

// Polls until the joined screen holds text.
bool wait_for_joined(const tmux_session& t, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        if (joined(t).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The pid of the program that the pane's shell runs, or 0.
int child_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    in >> child;
    return child;
}

std::unique_ptr<testsupport::temp_dir> Faults::shared;
bool Faults::ready = false;

TEST_F(Faults, DvstoolRestoreTellsEachFaultForWhatItIs) {
    const fs::path set = set_file();
    const uint64_t bytes = fs::file_size(set);
    const std::string set_text = set.string();
    const std::string read_error = "Can not read " + set_text + " at byte ";
    struct fault_case {
        const char* name;
        env_list env;
        int status;
        std::vector<std::string> said;  // each in the output
        bool whole = false;             // every file restored
    };
    const fs::path log = tmp / "restore.log";
    const fault_case cases[] = {
        {"the first read fails",
         {{"UNSTOW_FAULT_READ_FILE", set_text}, {"UNSTOW_FAULT_READ_AT", "0"}},
         2,
         {read_error + "0: Input/output error"}},
        {"the first read fails once",
         {{"UNSTOW_FAULT_READ_FILE", set_text},
          {"UNSTOW_FAULT_READ_AT", "0"},
          {"UNSTOW_FAULT_READ_TIMES", "1"}},
         0,
         {"40 files"},
         true},
        {"a read in the middle fails",
         {{"UNSTOW_FAULT_READ_FILE", set_text},
          {"UNSTOW_FAULT_READ_AT", std::to_string(bytes / 2)}},
         255,
         {"Restore failed.\n\n" + read_error, ": Input/output error",
          "The following file is not properly restored.\nC:\\file "}},
        {"a read in the middle fails once",
         {{"UNSTOW_FAULT_READ_FILE", set_text},
          {"UNSTOW_FAULT_READ_AT", std::to_string(bytes / 2)},
          {"UNSTOW_FAULT_READ_TIMES", "1"}},
         0,
         {"40 files"},
         true},
        {"the last read fails",
         {{"UNSTOW_FAULT_READ_FILE", set_text},
          {"UNSTOW_FAULT_READ_AT", std::to_string(bytes - 1)}},
         255,
         {"Restore failed.\n\n" + read_error, ": Input/output error"}},
        {"three syncs are interrupted", {{"UNSTOW_FAULT_SYNC_EINTR", "3"}}, 0, {"40 files"}, true},
        {"the target is deleted",
         {{"UNSTOW_FAULT_TARGET", (tmp / "d.img").string()},
          {"UNSTOW_FAULT_TARGET_AFTER", "10"},
          {"UNSTOW_FAULT_TARGET_DOES", "unlink"}},
         255,
         {"Drive C: no longer holds what was written to it.\nDrive C: failed: " +
          (tmp / "d.img").string() + " was deleted while it was written"}},
        {"the target is emptied",
         {{"UNSTOW_FAULT_TARGET", (tmp / "d.img").string()},
          {"UNSTOW_FAULT_TARGET_AFTER", "10"},
          {"UNSTOW_FAULT_TARGET_DOES", "empty"}},
         255,
         {"Drive C: no longer holds what was written to it.", "smaller than the volume"}},
        {"the target is cut to half",
         {{"UNSTOW_FAULT_TARGET", (tmp / "d.img").string()},
          {"UNSTOW_FAULT_TARGET_AFTER", "10"},
          {"UNSTOW_FAULT_TARGET_DOES", "halve"}},
         255,
         {"Drive C: no longer holds what was written to it.",
          "smaller than the volume (16777216 bytes)"}},
        {"a signal during the final sync",
         {{"UNSTOW_FAULT_SYNC_SIGNAL", std::to_string(SIGTERM)}},
         0,
         {"Stopped by signal SIGTERM. It came during the final sync, which was finished",
          "40 files"},
         true},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path img = used_image();
        const std::string before = testsupport::read_file(img);
        fs::remove(log);
        const testsupport::run_result r = dvstool_restore(c.env, img, set, log);
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const std::string& s : c.said) EXPECT_TRUE(contains(r.output, s)) << r.output;
        EXPECT_FALSE(contains(r.output, "not a backup set")) << r.output;
        EXPECT_FALSE(contains(r.output, "changed or went away")) << r.output;
        if (!fs::exists(img)) continue;
        if (c.status == 2) {
            EXPECT_EQ(testsupport::read_file(img), before) << "nothing written";
        }
        if (std::string(c.name).find("target") != std::string::npos) continue;
        EXPECT_EQ(testsupport::fsck_problems(img), "");
        if (!c.whole) continue;
        const testsupport::run_result back = testsupport::mcopy_out(img, tmp / "back");
        ASSERT_EQ(back.status, 0) << back.output;
        for (int i = 0; i < 30; ++i) {
            const std::string name = "file " + std::to_string(i) + ".bin";
            EXPECT_EQ(testsupport::read_file(tmp / "back" / name),
                      testsupport::read_file(shared->path() / "tree" / name))
                << name;
        }
        fs::remove_all(tmp / "back");
    }
}

// A log that cannot be written says why; the records are on standard error
// and the run ends with status 1, the restore itself done.
TEST_F(Faults, AnErrorLogOnAFullDiskSaysWhyAndTheRecordsStayOnStandardError) {
    const fs::path img = used_image();
    const fs::path log = tmp / "full.log";
    const testsupport::run_result r =
        dvstool_restore({{"UNSTOW_FAULT_FULL", log.string()}}, img, set_file("damaged"), log);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(
        contains(r.output, "The following file is not properly restored.\nC:\\file 3.bin\n"))
        << r.output;
    EXPECT_TRUE(contains(r.output,
                         "error log not written to " + log.string() + ": No space left on device"))
        << r.output;
    EXPECT_FALSE(contains(r.output, "User decline")) << r.output;
    EXPECT_TRUE(contains(r.output, "40 files")) << r.output;
    EXPECT_EQ(testsupport::fsck_problems(img), "");
}

// The host's disk under the image fills up in the middle of a file: the stop
// names the failed write, the file being written is logged as short, the log
// is written without a question, and the volume holds what came before.
TEST_F(Faults, AFullDiskUnderTheTargetLogsTheFileItCutShort) {
    const fs::path img = tmp / "full.img";
    ASSERT_EQ(testsupport::make_fat16_image(img, 16, 1024), "");
    const fs::path log = tmp / "restore.log";
    const testsupport::run_result r = dvstool_restore({{"UNSTOW_FAULT_TARGET", img.string()},
                                                       {"UNSTOW_FAULT_TARGET_AFTER", "20"},
                                                       {"UNSTOW_FAULT_TARGET_DOES", "full"}},
                                                      img, set_file("mibset"), log);
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_TRUE(contains(r.output, "Restore failed.\n\nCan not write sector ")) << r.output;
    EXPECT_TRUE(contains(r.output, "No space left on device")) << r.output;
    expect_the_short_file_logged(r.output, testsupport::read_file(log), img, "\n");
}

// The same faults in unstow: the read error is the cause line of the box of
// a set that cannot be taken, and a stop naming it in the walk; a target gone
// or full stops, the file left short in the log without a question.
TEST_F(Faults, UnstowTellsEachFaultForWhatItIs) {
    const std::string cart = (tmp / "cart" / "BACKUP.DVS").string();
    const std::string read_error = "Can not read " + cart + " at byte ";
    {
        SCOPED_TRACE("the first read fails");
        const fs::path img = used_image();
        auto t = unstow({{"UNSTOW_FAULT_READ_FILE", cart}, {"UNSTOW_FAULT_READ_AT", "0"}}, img,
                        set_file());
        ASSERT_TRUE(t->started() && t->answer("Would you like to continue?", {"y"}) &&
                    t->answer("Select Backup Set", {"Enter"}))
            << t->dump();
        ASSERT_TRUE(t->wait_for_text("The file you selected is either not a valid backup set"))
            << t->dump();
        EXPECT_TRUE(wait_for_joined(*t, read_error + "0: Input/output error")) << t->dump();
        ASSERT_TRUE(t->send_keys({"x"}));
        EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
    }
    {
        // The second cartridge cannot be read: the box that asks for it again
        // says why.
        SCOPED_TRACE("the second cartridge cannot be read");
        const fs::path first = shared->path() / "twoset" / "cart1" / "BACKUP.DVS";
        const fs::path second = shared->path() / "twoset" / "cart2" / "BACKUP.DVS";
        ASSERT_TRUE(fs::exists(second));
        const fs::path img = used_image();
        auto t = unstow({{"UNSTOW_FAULT_READ_FILE", cart},
                         {"UNSTOW_FAULT_READ_AT", "0"},
                         {"UNSTOW_FAULT_READ_SIZE", std::to_string(fs::file_size(second))}},
                        img, first);
        ASSERT_TRUE(start_restore(*t)) << t->dump();
        ASSERT_TRUE(t->wait_for_text("Please insert next cartridge")) << t->dump();
        fs::copy_file(second, cart, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(t->send_keys({"y"}));
        EXPECT_TRUE(wait_for_joined(*t, "is expected.  This cartridge is extent")) << t->dump();
        EXPECT_TRUE(wait_for_joined(*t, read_error + "0: Input/output error")) << t->dump();
        ASSERT_TRUE(t->send_keys({"x"}));
        ASSERT_TRUE(t->answer("Please insert next cartridge", {"n"})) << t->dump();
        ASSERT_TRUE(t->answer("Aborted.", {"x"})) << t->dump();
        // The spanned file that never ended is logged.
        ASSERT_TRUE(t->answer("There are files that this program had failed", {"y"})) << t->dump();
        ASSERT_TRUE(t->answer("Errors are logged in A:", {"x"})) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
        EXPECT_EQ(testsupport::fsck_problems(img), "");
    }
    {
        SCOPED_TRACE("a read in the middle fails");
        const fs::path img = used_image();
        auto t = unstow({{"UNSTOW_FAULT_READ_FILE", cart},
                         {"UNSTOW_FAULT_READ_AT", std::to_string(fs::file_size(set_file()) / 2)}},
                        img, set_file());
        ASSERT_TRUE(start_restore(*t)) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 255) << t->dump();
        EXPECT_TRUE(t->wait_for_text("Restore failed.")) << t->dump();
        EXPECT_TRUE(wait_for_joined(*t, read_error)) << t->dump();
        EXPECT_TRUE(
            contains(log_text(), "The following file is not properly restored.\r\nC:\\file "))
            << log_text();
        EXPECT_EQ(testsupport::fsck_problems(img), "");
    }
    {
        SCOPED_TRACE("the target is deleted");
        const fs::path img = used_image();
        auto t = unstow({{"UNSTOW_FAULT_TARGET", img.string()},
                         {"UNSTOW_FAULT_TARGET_AFTER", "10"},
                         {"UNSTOW_FAULT_TARGET_DOES", "unlink"}},
                        img, set_file());
        ASSERT_TRUE(start_restore(*t)) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 255) << t->dump();
        EXPECT_TRUE(t->wait_for_text("Drive C: no longer holds what was written to it."))
            << t->dump();
        EXPECT_TRUE(wait_for_joined(*t, img.string() + " was deleted while it was written"))
            << t->dump();
    }
    {
        // The host's disk fills up inside a file: it is logged, the log
        // written without a question, and the volume holds the rest.
        SCOPED_TRACE("the disk under the target is full");
        const fs::path img = tmp / "full.img";
        ASSERT_EQ(testsupport::make_fat16_image(img, 16, 1024), "");
        auto t = unstow({{"UNSTOW_FAULT_TARGET", img.string()},
                         {"UNSTOW_FAULT_TARGET_AFTER", "20"},
                         {"UNSTOW_FAULT_TARGET_DOES", "full"}},
                        img, set_file("mibset"));
        ASSERT_TRUE(start_restore(*t)) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 255) << t->dump();
        EXPECT_TRUE(t->wait_for_text("Can not write sector")) << t->dump();
        EXPECT_EQ(log_text().find("There are files"), std::string::npos);
        expect_the_short_file_logged(log_text(), log_text(), img, "\r\n");
    }
}

// A terminal closed in the middle of the walk takes the text of the stop
// with it: the error log's folder keeps it, in UNSTOW.LOG.
TEST_F(Faults, ATerminalClosedMidWalkLeavesItsReasonInTheLog) {
    const fs::path img = used_image();
    // A slow drive: the walk is still on when the terminal goes.
    auto t = unstow({{"UNSTOW_FAULT_TARGET", img.string()}, {"UNSTOW_FAULT_SLOW_US", "20000"}}, img,
                    set_file());
    ASSERT_TRUE(start_restore(*t)) << t->dump();
    ASSERT_TRUE(t->wait_for_text("C:\\file ")) << t->dump();
    const int pid = child_of(std::stoi(t->pane_format("#{pane_pid}")));
    ASSERT_GT(pid, 0);
    t.reset();
    for (int i = 0; i < 2000 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(::kill(pid, 0), 0) << "unstow still runs";
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, "Restore failed.\r\n\r\n"))
        << log << testsupport::read_file(tmp / "err");
    EXPECT_TRUE(contains(log, "Stopped by signal SIGHUP.") ||
                contains(log, "The terminal was closed."))
        << log;
    EXPECT_EQ(testsupport::fsck_problems(img), "");
}

}  // namespace
