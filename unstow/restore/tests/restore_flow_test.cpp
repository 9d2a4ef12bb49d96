// The restore flow in-process: sets written by the set writer, the target an
// image made by mkfs.fat and served by the fake DOS, keys scripted on the test
// terminal, and every question the program asks recorded from the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "fake_dos.h"
#include "host_dos.h"
#include "require_tools.h"
#include "restore.h"
#include "set_damage.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"
#include "textwin.h"
#include "textwin_test.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

constexpr int drive_d = 3;
constexpr int drive_e_number = 5;

class RestoreFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
        ASSERT_EQ(testsupport::make_fat16_image(tmp / "d.img", 16, 2048), "");
        const std::string bytes = testsupport::read_file(tmp / "d.img");
        dos.images[drive_d].assign(bytes.begin(), bytes.end());
        dos.removable[drive_e_number] = 0;
        dos.directories["E:\\"] = {{"BACKUP.DVS", 0x20}};
        dos.paths["E:\\BACKUP.DVS"] = (tmp / "cart" / "BACKUP.DVS").string();
        dos.paths["A:\\UNSTOW.LOG"] = (tmp / "UNSTOW.LOG").string();
        fs::create_directories(tmp / "cart");
        out = open_memstream(&out_data, &out_size);
        io.out = out;
    }
    void TearDown() override {
        if (out) std::fclose(out);
        std::free(out_data);
    }

    // A set of the tree in tmp/set (options as given); the extents in order.
    std::vector<fs::path> make_set(const setwriter::set_options& options,
                                   const setdamage::set_damage& damage = {}) {
        setwriter::source_tree tree;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(tmp / "tree", tree, error)) << error;
        setwriter::written_set written;
        EXPECT_TRUE(
            setdamage::write_damaged_set(tree, tmp / "set", options, damage, written, error))
            << error;
        return written.extents;
    }
    // The bytes of big.bin in two_cartridge_set.
    static std::string big_bytes() {
        std::string big(70000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
        return big;
    }
    // a.txt and big.bin, stored as they are, on two cartridges: big.bin spans them.
    std::vector<fs::path> two_cartridge_set() {
        testsupport::write_file(tmp / "tree" / "a.txt", "first\n");
        testsupport::write_file(tmp / "tree" / "big.bin", big_bytes());
        setwriter::set_options options;
        options.cartridge_bytes = 40000;
        options.store_only = true;
        return make_set(options);
    }
    void insert(const fs::path& extent) {
        fs::copy_file(extent, tmp / "cart" / "BACKUP.DVS", fs::copy_options::overwrite_existing);
    }

    // Runs unstow for the target D:; each key of the script answers one read,
    // and the screen at each read is kept. Returns the exit status.
    int run(const std::string& keys, const std::function<void(size_t)>& before_key = {}) {
        kit->set_key_wait_hook([this, keys, next = size_t{0}, before_key]() mutable {
            screens.push_back(kit->screen_snapshot().dump());
            if (next >= keys.size()) return -1;
            if (before_key) before_key(next);
            return static_cast<int>(static_cast<unsigned char>(keys[next++]));
        });
        prog = std::make_unique<restore::program>(dos, *kit, io);
        return prog->run('D');
    }
    // A new test terminal (one toolkit at a time) and no program over it.
    void fresh_terminal() {
        prog.reset();
        kit.reset();
        kit = textwin::test_terminal::make(console::unstow_palette());
    }
    // True when the screens, in order, show each text (one screen each).
    ::testing::AssertionResult asked_in_order(const strings& texts) {
        size_t at = 0;
        for (const std::string& text : texts) {
            while (at < screens.size() && screens[at].find(text) == std::string::npos) ++at;
            if (at == screens.size())
                return ::testing::AssertionFailure() << "not asked (in order): " << text;
            ++at;
        }
        return ::testing::AssertionSuccess();
    }
    bool ever_asked(const std::string& text) const {
        for (const auto& s : screens)
            if (s.find(text) != std::string::npos) return true;
        return false;
    }
    fs::path image_on_disk() {
        const auto& img = dos.images[drive_d];
        testsupport::write_file(tmp / "after.img", std::string(img.begin(), img.end()));
        return tmp / "after.img";
    }
    std::string output() {
        std::fflush(out);
        return std::string(out_data, out_size);
    }

    testsupport::temp_dir tmp;
    dos::fake_dos dos;
    std::FILE* out = nullptr;
    char* out_data = nullptr;
    size_t out_size = 0;
    restore::program_io io;
    std::unique_ptr<textwin::test_terminal> kit =
        textwin::test_terminal::make(console::unstow_palette());
    std::unique_ptr<restore::program> prog;
    strings screens;
};

// Declining the next cartridge ends the restore normally: the file spanned
// into it keeps what was written, is logged, and the volume is consistent.
TEST_F(RestoreFlow, DecliningTheNextCartridgeClosesTheSpannedFileAndLogsIt) {
    const auto set = two_cartridge_set();
    ASSERT_EQ(set.size(), 2u);
    const std::string big = big_bytes();
    insert(set[0]);

    EXPECT_EQ(run("y\ryn"
                  "xyx"),
              0)
        << screens.back();
    EXPECT_TRUE(asked_in_order({"Restore to D:", "Please insert next cartridge", "Aborted.",
                                "There are files that this program had failed",
                                "Errors are logged in A:\\UNSTOW.LOG."}));
    const fs::path img = image_on_disk();
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    ASSERT_EQ(testsupport::mcopy_out(img, tmp / "out").status, 0);
    const std::string kept = testsupport::read_file(tmp / "out" / "big.bin");
    EXPECT_EQ(kept.size() % 16384, 0u);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "a.txt"), "first\n");
    EXPECT_NE(testsupport::read_file(tmp / "UNSTOW.LOG")
                  .find("The following file is not properly restored.\r\nC:\\big.bin\r\n"),
              std::string::npos);
    EXPECT_EQ(dos.unlocked, std::vector<int>{4});
    EXPECT_EQ(output(), "");
}

// Monday's first cartridge and Tuesday's second, of one tree whose big.bin
// changed between the two backups: a set identity in both refuses Tuesday's
// at the cartridge request (and Monday's second is then taken); sets without
// one are joined as before, but big.bin's part does not agree with its first
// part and is not joined.
TEST_F(RestoreFlow, ACartridgeOfAnotherBackupIsNotJoined) {
    for (const bool identities : {true, false}) {
        SCOPED_TRACE(identities ? "with set identities" : "older sets");
        fs::remove_all(tmp / "tree");
        fs::remove_all(tmp / "set");
        testsupport::write_file(tmp / "tree" / "a.txt", "first\n");
        testsupport::write_file(tmp / "tree" / "big.bin", big_bytes());
        setwriter::set_options options;
        options.cartridge_bytes = 40000;
        options.store_only = true;
        if (!identities) options.identity.reset();
        const auto monday = make_set(options);
        ASSERT_EQ(monday.size(), 2u);
        fs::rename(tmp / "set", tmp / "monday");
        std::string tuesday_big = big_bytes();
        tuesday_big[50000] = '!';
        testsupport::write_file(tmp / "tree" / "big.bin", tuesday_big);
        const struct timespec later[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "tree" / "big.bin").c_str(), later, 0), 0);
        if (identities) options.identity = backupset::new_set_identity();
        const auto tuesday = make_set(options);
        ASSERT_EQ(tuesday.size(), 2u);
        const fs::path first = tmp / "monday" / monday[0].lexically_relative(tmp / "set");
        const fs::path second = tmp / "monday" / monday[1].lexically_relative(tmp / "set");
        insert(first);

        screens.clear();
        fresh_terminal();
        EXPECT_EQ(run("y\ryyxyx",
                      [&](size_t next) {
                          if (next == 3) insert(tuesday[1]);
                          if (identities && next == 5) insert(second);
                      }),
                  0)
            << screens.back();
        const fs::path img = image_on_disk();
        EXPECT_EQ(testsupport::fsck_problems(img), "");
        ASSERT_EQ(testsupport::mcopy_out(img, tmp / ("out" + std::to_string(identities))).status,
                  0);
        const std::string restored =
            testsupport::read_file(tmp / ("out" + std::to_string(identities)) / "big.bin");
        if (identities) {
            EXPECT_TRUE(asked_in_order(
                {"Please insert next cartridge",
                 "Extent 2 is expected.  This cartridge belongs to another backup set:",
                 "Please insert next cartridge", "Done"}))
                << screens.back();
            EXPECT_EQ(restored, big_bytes());
        } else {
            EXPECT_TRUE(asked_in_order({"Please insert next cartridge", "Done",
                                        "There are files that this program had failed"}))
                << screens.back();
            EXPECT_EQ(restored, big_bytes().substr(0, restored.size()));
            EXPECT_LT(restored.size(), big_bytes().size());
            EXPECT_NE(testsupport::read_file(tmp / "UNSTOW.LOG")
                          .find("The following file is not properly restored.\r\nC:\\big.bin\r\n"),
                      std::string::npos);
        }
        fs::remove_all(tmp / "monday");
    }
}

// The extent status decides what follows a walk: "Done" after the only or
// the last extent (whatever its walk gave), the question after an incomplete
// extent that is not the last, and a further cartridge after a status of -1.
TEST_F(RestoreFlow, WhatFollowsAnExtent) {
    testsupport::write_file(tmp / "tree" / "sub" / "one.txt", "1");
    testsupport::write_file(tmp / "tree" / "sub" / "two.txt", "2");
    std::string z(50000, '\0');
    for (size_t i = 0; i < z.size(); ++i) z[i] = static_cast<char>((i * 2654435761u) >> 11);
    testsupport::write_file(tmp / "tree" / "z.txt", z);
    struct {
        const char* name;
        bool cut;           // the catalog of sub is cut after one entry
        int64_t cartridge;  // 0: one extent
        int32_t status;     // patched into a single extent when not 0
        int8_t extent;      // patched into the header's extent_number when not 0
        std::string keys;
        strings asked;
        const char* not_asked;
    } cases[] = {
        {"a single extent with a lost catalog",
         true,
         0,
         0,
         0,
         "y\ryxyx",
         {"Done"},
         "This extent is not completely restored"},
        {"a lost catalog before the last extent",
         true,
         40000,
         0,
         0,
         "y\ryn"
         "yx",
         {"This extent is not completely restored due to errors."},
         "Done"},
        {"an only extent that says more follow",
         false,
         0,
         -1,
         0,
         "y\ryn"
         "x",
         {"Please insert next cartridge", "Aborted."},
         "Done"},
        {"a single extent numbered 5",
         false,
         0,
         0,
         5,
         "y\ryx",
         {"Done"},
         "This backup set consists of multiple extents."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screens.clear();
        fs::remove_all(tmp / "set");
        setwriter::set_options options;
        options.cartridge_bytes = c.cartridge;
        options.store_only = true;
        setdamage::set_damage damage;
        if (c.cut) damage.catalogs.push_back({"sub", 1});
        const auto set = make_set(options, damage);
        insert(set[0]);
        std::string bytes = testsupport::read_file(tmp / "cart" / "BACKUP.DVS");
        if (c.status != 0)
            for (int i = 0; i < 4; ++i) bytes[288 + i] = static_cast<char>(c.status >> (8 * i));
        if (c.extent != 0) {
            bytes[0x114] = static_cast<char>(bytes[0x114] + c.extent);
            bytes[287] = static_cast<char>(bytes[287] - c.extent);  // the sum stays 0
        }
        testsupport::write_file(tmp / "cart" / "BACKUP.DVS", bytes);
        fresh_terminal();
        EXPECT_EQ(run(c.keys), 0) << screens.back();
        EXPECT_EQ(set.size(), c.cartridge != 0 ? 2u : 1u);
        EXPECT_TRUE(asked_in_order(c.asked)) << screens.back();
        EXPECT_FALSE(ever_asked(c.not_asked));
        EXPECT_EQ(testsupport::fsck_problems(image_on_disk()), "");
    }
}

// A header that does not sum to 0, and one whose drive letter is no letter
// (its sum kept right), are not a valid set.
TEST_F(RestoreFlow, AnInvalidSetEndsTheRunWithoutTouchingTheTarget) {
    testsupport::write_file(tmp / "tree" / "a.txt", "a");
    const auto set = make_set({});
    for (bool letter : {false, true}) {
        SCOPED_TRACE(letter ? "no drive letter" : "bad checksum");
        insert(set[0]);
        std::string bytes = testsupport::read_file(tmp / "cart" / "BACKUP.DVS");
        const int at = letter ? 0x113 : 10;
        const char old = bytes[at];
        bytes[at] = letter ? '\0' : static_cast<char>(old + 1);
        if (letter) bytes[287] = static_cast<char>(bytes[287] + old);  // sums to 0 again
        testsupport::write_file(tmp / "cart" / "BACKUP.DVS", bytes);
        screens.clear();
        fresh_terminal();
        EXPECT_EQ(run("y\rx"), 0);
        EXPECT_TRUE(asked_in_order(
            {"The file you selected is either not a valid backup set or is corrupt."}));
        EXPECT_FALSE(ever_asked("Restore to"));
        EXPECT_EQ(dos.writes, 0);
    }
}

TEST_F(RestoreFlow, TheLockIsTakenOnlyInWindowsDosModeAndARefusalEndsTheRun) {
    testsupport::write_file(tmp / "tree" / "a.txt", "a");
    insert(make_set({})[0]);

    dos.dos_version = 622;
    EXPECT_EQ(run("y\ryx"), 0);
    EXPECT_TRUE(dos.locked.empty());
    EXPECT_TRUE(dos.unlocked.empty());
    EXPECT_GT(dos.writes, 0);

    dos.dos_version = 710;
    dos.refuse_lock = true;
    dos.writes = dos.reads = 0;
    screens.clear();
    fresh_terminal();
    EXPECT_EQ(run("y\ryx"), 0);
    EXPECT_TRUE(
        asked_in_order({"Can not get rights to access volume directly.  Please close all"}));
    EXPECT_EQ(dos.writes, 0);
    EXPECT_EQ(dos.reads, 0);
}

}  // namespace

namespace {

// Where the restore is when the stop comes, and how it comes.
struct stop_case {
    const char* what;
    const char* keys;     // typed before the stop
    const char* waiting;  // text of the box that waits when it comes
    int signal;           // 0: the terminal goes away
    bool volume_open;     // the stop came once the volume was opened
    const char* reason;   // "": everything was restored, and the run ends as it would
};

TEST_F(RestoreFlow, AStopAtAnyWaitEndsThroughTheFatalStopWithTheVolumeConsistent) {
    const auto set = two_cartridge_set();
    ASSERT_EQ(set.size(), 2u);
    const std::string big = big_bytes();
    const std::string blank(dos.images[drive_d].begin(), dos.images[drive_d].end());

    const stop_case cases[] = {
        {"the title", "", "Would you like to continue?", 0, false, "The terminal was closed."},
        {"the set list", "y", "Select Backup Set", 0, false, "The terminal was closed."},
        {"the path form", "y2", "Enter path of backup set", 0, false, "The terminal was closed."},
        {"the target", "y\r", "Restore to D:", 0, false, "The terminal was closed."},
        {"the cartridge request", "y\ry", "Please insert next cartridge", SIGTERM, true,
         "Stopped by signal SIGTERM."},
        {"the cartridge request, terminal gone", "y\ry", "Please insert next cartridge", 0, true,
         "The terminal was closed."},
        // Everything is restored and flushed: it ends as the key would.
        {"Done", "y\ryy", "Done", SIGHUP, true, ""},
        {"the error log request", "y\rynx", "There are files that this program had failed", SIGQUIT,
         true, "Stopped by signal SIGQUIT."},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        dos.images[drive_d].assign(blank.begin(), blank.end());
        dos.writes = 0;
        dos.unlocked.clear();
        fs::remove(tmp / "UNSTOW.LOG");
        insert(set[0]);
        screens.clear();
        fresh_terminal();
        kit->clear_stop();  // the signal flag is the process's, not the toolkit's
        std::fclose(out);
        std::free(out_data);
        out_data = nullptr;
        out = open_memstream(&out_data, &out_size);
        io.out = out;

        // The image as a process killed while the box waits would leave it.
        std::string at_wait;
        bool stopped = false;
        const std::string keys = c.keys;
        kit->set_key_wait_hook([&, next = size_t{0}]() mutable {
            const std::string screen = kit->screen_snapshot().dump();
            screens.push_back(screen);
            if (next < keys.size()) {
                if (keys[next] == 'y' && next == 3) insert(set[1]);  // the second cartridge
                return static_cast<int>(static_cast<unsigned char>(keys[next++]));
            }
            if (stopped) return textwin::hook_no_key;
            EXPECT_NE(screen.find(c.waiting), std::string::npos) << screen;
            at_wait.assign(dos.images[drive_d].begin(), dos.images[drive_d].end());
            stopped = true;
            if (c.signal == 0) return textwin::hook_input_ended;
            kill(getpid(), c.signal);
            return textwin::hook_no_key;
        });
        prog = std::make_unique<restore::program>(dos, *kit, io);
        const int status = prog->run('D');
        const bool at_done = std::string(c.what) == "Done";
        EXPECT_EQ(status, at_done ? 0 : 255);
        EXPECT_EQ(output(), at_done ? "" : std::string("Restore failed.\n\n") + c.reason + "\n");
        if (!c.volume_open) {
            EXPECT_EQ(dos.writes, 0);
            continue;
        }
        EXPECT_EQ(dos.unlocked, std::vector<int>{4}) << "the lock is released";
        testsupport::write_file(tmp / "wait.img", at_wait);
        EXPECT_EQ(testsupport::fsck_problems(tmp / "wait.img"), "") << "killed while waiting";
        const fs::path img = image_on_disk();
        EXPECT_EQ(testsupport::fsck_problems(img), "");
        if (testsupport::have_program("mcopy")) {
            for (const fs::path& image : {tmp / "wait.img", img}) {
                fs::remove_all(tmp / "out");
                ASSERT_EQ(testsupport::mcopy_out(image, tmp / "out").status, 0);
                EXPECT_EQ(testsupport::read_file(tmp / "out" / "a.txt"), "first\n");
                const std::string kept = testsupport::read_file(tmp / "out" / "big.bin");
                EXPECT_GT(kept.size(), 0u) << "the spanned file keeps what was written";
                EXPECT_EQ(kept, big.substr(0, kept.size()));
            }
        }
        if (std::string(c.what) == "the error log request") {
            EXPECT_NE(testsupport::read_file(tmp / "UNSTOW.LOG").find("big.bin"), std::string::npos)
                << "written without a question";
        }
    }
}

}  // namespace

namespace {

// Before the first write the top directory of the set is held against the
// free root entries of the target: names already there are reused.
TEST_F(RestoreFlow, ATopDirectoryThatTheRootCannotTakeStopsBeforeAnyWrite) {
    const struct {
        const char* what;
        int files;
        const char* pattern;  // printf pattern of the names
        int runs;             // restores of the same set, one after the other
        bool fits;
    } cases[] = {
        {"510 short names", 510, "F%03d.TXT", 1, true},
        {"300 long names in 600 entries", 300, "Long %03d.txt", 1, false},
        {"200 long names, restored again", 200, "Long %03d.txt", 2, true},
    };
    const std::string blank(dos.images[drive_d].begin(), dos.images[drive_d].end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp / "tree");
        for (int i = 0; i < c.files; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, c.pattern, i);
            testsupport::write_file(tmp / "tree" / name, "x");
        }
        insert(make_set({})[0]);
        dos.images[drive_d].assign(blank.begin(), blank.end());
        for (int r = 0; r < c.runs; ++r) {
            fresh_terminal();
            dos.writes = 0;
            const int status = run(c.fits ? "y\ryx" : "y\ry");
            EXPECT_EQ(status, c.fits ? 0 : 255) << screens.back();
        }
        if (c.fits) {
            EXPECT_EQ(testsupport::fsck_problems(image_on_disk()), "");
            continue;
        }
        EXPECT_EQ(dos.writes, 0) << "nothing written";
        EXPECT_NE(output().find("Restore failed.\n\nThe backup set needs "), std::string::npos)
            << output();
        EXPECT_NE(output().find("\nIts top directory needs 600 entries in the root directory of "
                                "drive D:, which has 512 of its 512 free.\nNothing was written.\n"),
                  std::string::npos)
            << output();
    }
}

// Each cartridge's catalogs are held against the room left before it is
// walked: one that does not fit stops the restore there, naming what it needs
// and what is free; what the cartridges before it held stays, and the volume
// is consistent.
TEST_F(RestoreFlow, ACartridgeThatDoesNotFitStopsBeforeItIsWalked) {
    const std::vector<fs::path> set = two_cartridge_set();
    ASSERT_EQ(set.size(), 2u);
    // Leave 20 clusters of 2 KiB free: the first cartridge needs at most 17
    // (a.txt and 32768 bytes of big.bin), both need 36.
    const fs::path img = tmp / "full.img";
    testsupport::write_file(img,
                            std::string(dos.images[drive_d].begin(), dos.images[drive_d].end()));
    const testsupport::run_result info =
        testsupport::run("fsck.fat -n " + testsupport::sh_quote(img));
    const size_t slash = info.output.rfind('/');
    const uint64_t total = std::stoull(info.output.substr(slash + 1));
    testsupport::write_file(tmp / "filler", std::string((total - 20) * 2048, 'f'));
    ASSERT_EQ(testsupport::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + testsupport::sh_quote(img) + " " +
                               testsupport::sh_quote(tmp / "filler") + " ::FILLER")
                  .status,
              0);
    const std::string filled = testsupport::read_file(img);
    dos.images[drive_d].assign(filled.begin(), filled.end());

    insert(set[0]);
    const int status =
        run("y\ry"
            "y",
            [&](size_t key) {
                if (key == 3) insert(set[1]);
            });
    EXPECT_EQ(status, 255);
    EXPECT_TRUE(asked_in_order({"Please insert next cartridge"}));
    EXPECT_NE(output().find("Restore failed.\n\nCartridge 2 needs "), std::string::npos)
        << output();
    EXPECT_NE(output().find("; drive D: has "), std::string::npos) << output();
    EXPECT_NE(output().find("\nWhat the cartridges before it hold is restored.\n"),
              std::string::npos)
        << output();
    const fs::path after = image_on_disk();
    EXPECT_EQ(testsupport::fsck_problems(after), "");
    const testsupport::run_result back = testsupport::mcopy_out(after, tmp / "back");
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(testsupport::read_file(tmp / "back" / "a.txt"), "first\n");
}

}  // namespace

namespace {

uint16_t u16(const std::string& img, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(img[at]) | static_cast<uint8_t>(img[at + 1])
                                                                     << 8);
}

// The clusters of every directory of a FAT16 image (first FAT), found on its own.
std::set<uint32_t> directory_clusters(const std::string& img) {
    const uint32_t reserved = u16(img, 0x0E), per_fat = u16(img, 0x16);
    const uint32_t spc = static_cast<uint8_t>(img[0x0D]), fats = static_cast<uint8_t>(img[0x10]);
    const uint32_t root = reserved + fats * per_fat;
    const uint32_t data = root + (u16(img, 0x11) * 32u + 511) / 512;
    std::set<uint32_t> dirs;
    std::vector<std::pair<uint32_t, uint32_t>> todo = {{root, data - root}};  // (sector, count)
    while (!todo.empty()) {
        const auto [first, count] = todo.back();
        todo.pop_back();
        for (uint32_t e = 0; e < count * 16; ++e) {
            const size_t at = size_t{first} * 512 + e * 32;
            const auto mark = static_cast<uint8_t>(img[at]);
            if (mark == 0) break;
            const auto attr = static_cast<uint8_t>(img[at + 11]);
            if (mark == 0xE5 || mark == '.' || attr == 0x0F || (attr & 0x10) == 0) continue;
            for (uint32_t c = u16(img, at + 26); c >= 2 && c < 0xFFF8 && dirs.insert(c).second;
                 c = u16(img, reserved * 512 + 2 * c))
                todo.push_back({data + (c - 2) * spc, spc});
        }
    }
    return dirs;
}

// Every transfer of a small restore fails in turn: the run ends once, through
// the fatal stop naming the drive and the sector; a failed data write leaves a
// volume that fsck.fat finds clean.
TEST_F(RestoreFlow, EachFailedTransferEndsOnceWithTheDriveAndTheSector) {
    testsupport::write_file(tmp / "tree" / "a.txt", "first\n");
    testsupport::write_file(tmp / "tree" / "sub" / "b.bin", std::string(40000, 'b'));
    testsupport::write_file(tmp / "tree" / "sub" / "deeper" / "c.txt", "c");
    testsupport::write_file(tmp / "tree" / "d.bin", std::string(20000, 'd'));
    for (int i = 0; i < 12; ++i)
        testsupport::write_file(tmp / "tree" / "more" / ("file " + std::to_string(i)),
                                std::string(3000 * i, static_cast<char>('a' + i)));
    setwriter::set_options options;
    options.store_only = true;
    insert(make_set(options)[0]);
    const std::string blank(dos.images[drive_d].begin(), dos.images[drive_d].end());

    ASSERT_EQ(run("y\ryx"), 0);
    const int transfers = dos.reads + dos.writes;
    const std::string done(dos.images[drive_d].begin(), dos.images[drive_d].end());
    const std::set<uint32_t> dirs = directory_clusters(done);
    ASSERT_EQ(dirs.size(), 3u);
    const uint32_t spc = static_cast<uint8_t>(done[0x0D]);
    const uint32_t data = u16(done, 0x0E) + 2u * u16(done, 0x16) + 32;
    EXPECT_GT(transfers, 24);
    EXPECT_LT(transfers, 80);

    int data_writes = 0;
    for (int n = 1; n <= transfers; ++n) {
        SCOPED_TRACE("transfer " + std::to_string(n));
        dos.images[drive_d].assign(blank.begin(), blank.end());
        dos.reads = dos.writes = 0;
        dos.failed.clear();
        dos.fail_transfer = n;
        screens.clear();
        fresh_terminal();
        std::fclose(out);
        std::free(out_data);
        out_data = nullptr;
        out = open_memstream(&out_data, &out_size);
        io.out = out;
        EXPECT_EQ(run("y\ryx"), 255);
        ASSERT_EQ(dos.failed.size(), 1u);
        const auto& f = dos.failed.front();
        EXPECT_EQ(
            output().rfind("Restore failed.\n\nCan not " + std::string(f.write ? "write" : "read") +
                               " sector " + std::to_string(f.first_sector) + " of drive D:.\n",
                           0),
            0u)
            << output();
        EXPECT_EQ(output().find("Restore failed.", 1), std::string::npos) << "stopped twice";
        const bool data_write =
            f.write && f.first_sector >= data && dirs.count((f.first_sector - data) / spc + 2) == 0;
        if (data_write) {
            ++data_writes;
            EXPECT_EQ(testsupport::fsck_problems(image_on_disk()), "");
        }
    }
    EXPECT_GE(data_writes, 3);
    RecordProperty("transfers", transfers);
    RecordProperty("data_writes", data_writes);
    dos.fail_transfer = 0;
}

}  // namespace

namespace {

// A small tmpfs, mounted for one test and unmounted after it.
class small_tmpfs {
  public:
    small_tmpfs(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        const testsupport::run_result r =
            testsupport::run("mount -t tmpfs -o size=" + size + " tmpfs " +
                             testsupport::sh_quote(where.string()) + " 2>&1");
        mounted_ = r.status == 0;
        why_ = r.output;
    }
    ~small_tmpfs() {
        if (mounted_) testsupport::run("umount " + testsupport::sh_quote(where_.string()));
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_;
};

// A sparse image on a tmpfs that fills up while the files are written: the
// run ends through the fatal stop naming the drive and the sector, and what
// did reach the image is a clean volume.
TEST_F(RestoreFlow, ATargetThatRunsOutOfSpaceEndsWithTheSectorAndACleanVolume) {
    small_tmpfs space(tmp / "small", "12m");
    if (!space.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << space.why();
    const fs::path img = tmp / "small" / "d.img";
    ASSERT_EQ(testsupport::make_fat16_image(img, 64, 2048), "");
    for (int i = 0; i < 40; ++i) {
        std::string bytes(700000, '\0');
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
        for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345) >> 24);
        testsupport::write_file(
            tmp / "tree" / ("dir " + std::to_string(i % 4)) / ("file " + std::to_string(i)), bytes);
    }
    insert(make_set({})[0]);

    dos::drive_table table;
    table['D'] = {img.string(), 0, ""};
    table['E'] = {(tmp / "cart").string(), 0, ""};
    table['A'] = {tmp.path().string(), 0, ""};
    auto host = dos::make_host_services(table);
    kit->set_key_wait_hook([this, keys = std::string("y\ryx"), next = size_t{0}]() mutable {
        screens.push_back(kit->screen_snapshot().dump());
        return next < keys.size() ? static_cast<int>(keys[next++]) : -1;
    });
    restore::program unstow(*host, *kit, io);
    const int status = unstow.run('D');
    EXPECT_EQ(status, 255);
    EXPECT_EQ(output().rfind("Restore failed.\n\nCan not write sector ", 0), 0u) << output();
    EXPECT_NE(output().find(" of drive D:.\n"), std::string::npos) << output();
    EXPECT_NE(output().find("No space left on device"), std::string::npos) << output();
    EXPECT_EQ(testsupport::fsck_problems(img), "");
}

}  // namespace

namespace {

// Keys typed while the walk runs (here: right after the answer that starts
// it) reach the cartridge request before it is drawn; it throws them away and
// waits for the key typed once it shows.
TEST_F(RestoreFlow, KeysTypedDuringTheWalkAnswerNoCartridgeRequest) {
    const auto set = two_cartridge_set();
    ASSERT_EQ(set.size(), 2u);
    insert(set[0]);
    const int restore_to = 2, cartridge = 3;
    EXPECT_EQ(run("y\ryyx",
                  [&](size_t next) {
                      if (next == restore_to) {
                          for (int k : {textwin::key_enter, int{' '}, int{'n'}, int{'y'}})
                              kit->type_ahead(k);
                      }
                      if (next == cartridge) {
                          EXPECT_NE(screens.back().find("Please insert next cartridge"),
                                    std::string::npos)
                              << screens.back();
                          insert(set[1]);
                      }
                  }),
              0)
        << screens.back();
    EXPECT_TRUE(asked_in_order({"Restore to D:", "Please insert next cartridge", "Done"}));
    EXPECT_FALSE(ever_asked("Aborted."));
    const fs::path img = image_on_disk();
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    ASSERT_EQ(testsupport::mcopy_out(img, tmp / "out").status, 0);
    EXPECT_TRUE(testsupport::read_file(tmp / "out" / "big.bin") == big_bytes());
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "a.txt"), "first\n");
    EXPECT_EQ(output(), "");
}

// A quit key under the small-terminal notice: before the volume is opened the
// run ends as declining would (status 0, nothing written, no text); after it,
// through the fatal stop with the volume consistent.
TEST_F(RestoreFlow, AQuitKeyUnderTheSmallTerminalNoticeDeclinesOrStops) {
    const auto set = two_cartridge_set();
    ASSERT_EQ(set.size(), 2u);
    const std::string blank(dos.images[drive_d].begin(), dos.images[drive_d].end());
    const struct {
        const char* what;
        const char* keys;     // typed before the window shrinks
        const char* waiting;  // the question that waits then
        int quit;
        bool volume_open;
    } cases[] = {
        {"the title", "", "Would you like to continue?", textwin::key_esc, false},
        {"the set list", "y", "Select Backup Set", 3, false},
        {"the path form", "y2", "Enter path of backup set", 'q', false},
        {"the target", "y\r", "Restore to D:", textwin::key_f10, false},
        {"the cartridge request", "y\ry", "Please insert next cartridge", textwin::key_esc, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dos.images[drive_d].assign(blank.begin(), blank.end());
        dos.writes = 0;
        dos.unlocked.clear();
        insert(set[0]);
        screens.clear();
        fresh_terminal();
        std::fclose(out);
        std::free(out_data);
        out_data = nullptr;
        out = open_memstream(&out_data, &out_size);
        io.out = out;
        const std::string keys = c.keys;
        kit->set_key_wait_hook([&, next = size_t{0}, shrunk = false]() mutable {
            screens.push_back(kit->screen_snapshot().dump());
            if (next < keys.size()) return static_cast<int>(keys[next++]);
            if (shrunk) return c.quit;  // asked again under the notice
            EXPECT_NE(screens.back().find(c.waiting), std::string::npos) << screens.back();
            kit->simulate_terminal_size(24, 80);
            shrunk = true;
            return textwin::hook_no_key;
        });
        prog = std::make_unique<restore::program>(dos, *kit, io);
        const int status = prog->run('D');
        if (!c.volume_open) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(output(), "");
            EXPECT_EQ(dos.writes, 0);
            continue;
        }
        EXPECT_EQ(status, 255);
        EXPECT_EQ(output(), "Restore failed.\n\nQuit while the window was smaller than 80 x 25.\n");
        EXPECT_EQ(dos.unlocked, std::vector<int>{4}) << "the lock is released";
        EXPECT_EQ(testsupport::fsck_problems(image_on_disk()), "");
    }
}

}  // namespace
