// The restore session on its own: a set written by the set writer, the
// target an image made by mkfs.fat and served by the fake DOS, the questions
// recorded by question and answered from a script, and stops asked for by a
// stop source that counts the walk's looks.
#include "restore_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_dos.h"
#include "fatal.h"
#include "le.h"
#include "require_tools.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using backupset::answer;
using backupset::question;

constexpr int drive_d = 3;

struct scripted_ui final : session::session_ui {
    bool is_attended = true;
    std::vector<question> asked;
    std::string answers;  // 'y' answers yes, anything else no; no once it runs out
    size_t next = 0;
    dos::fake_dos* dos = nullptr;
    int resets_at_line = 0;
    // Whether the disk was reset between the last progress line and each question.
    std::vector<bool> flushed_before;

    bool attended() const override { return is_attended; }
    void line_finished(const std::string&) override { resets_at_line = dos->resets; }
    answer ask(question q, const std::string&) override {
        asked.push_back(q);
        flushed_before.push_back(dos->resets > resets_at_line);
        return next < answers.size() && answers[next++] == 'y' ? answer::yes : answer::no;
    }
};

// A stop once the walk has looked this many times.
struct counting_stop final : backupset::stop_source {
    int looks_before_stop = -1;  // -1: never
    int looks = 0;
    std::string stop_requested() override {
        ++looks;
        return looks_before_stop >= 0 && looks > looks_before_stop ? "Stopped by signal SIGTERM."
                                                                   : "";
    }
};

struct paths final : session::extent_source {
    std::vector<fs::path> extents;
    backupset::opened_extent open_extent(size_t index, backupset::set_file& file,
                                         uint8_t* header) override {
        return backupset::open_extent(extents.at(index).c_str(), header, file);
    }
};

struct sink final : backupset::log_sink {
    std::string file;
    std::string log_file(std::string&) override { return file; }
};

class RestoreSession : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
        ASSERT_EQ(testsupport::make_fat16_image(tmp / "d.img", 16, 2048), "");
        const std::string bytes = testsupport::read_file(tmp / "d.img");
        dos.images[drive_d].assign(bytes.begin(), bytes.end());
        blank = bytes;
        log.file = (tmp / "UNSTOW.LOG").string();
        ui.dos = &dos;
    }

    // big.bin of 300000 bytes, stored as it is; on cartridges of
    // cartridge_bytes when given.
    std::vector<fs::path> make_set(int64_t cartridge_bytes = 0) {
        testsupport::write_file(tmp / "tree" / "big.bin", big_bytes());
        testsupport::write_file(tmp / "tree" / "a.txt", "first\n");
        setwriter::source_tree tree;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(tmp / "tree", tree, error)) << error;
        setwriter::set_options options;
        options.store_only = true;
        options.cartridge_bytes = cartridge_bytes;
        setwriter::written_set written;
        EXPECT_TRUE(setwriter::write_set(tree, tmp / "set", options, written, error)) << error;
        return written.extents;
    }
    static std::string big_bytes() {
        std::string big(300000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
        return big;
    }
    fs::path image_on_disk() {
        const auto& img = dos.images[drive_d];
        testsupport::write_file(tmp / "after.img", std::string(img.begin(), img.end()));
        return tmp / "after.img";
    }
    std::unique_ptr<session::restore_session> make_session(bool lock = true) {
        return std::make_unique<session::restore_session>(dos, session::target{'D', lock}, log, ui,
                                                          stop, extents);
    }

    testsupport::temp_dir tmp;
    std::string blank;
    dos::fake_dos dos;
    scripted_ui ui;
    counting_stop stop;
    paths extents;
    sink log;
};

// A stop in the middle of a file: the file keeps what was written, is
// logged, the volume is consistent, the lock released, the extent closed.
TEST_F(RestoreSession, AbandonRecordsTheOpenFileFlushesAndUnlocks) {
    extents.extents = make_set();
    stop.looks_before_stop = 6;
    auto s = make_session();
    std::string text;
    try {
        s->run();
    } catch (const fatal::stop& e) {
        text = e.text();
        s->abandon();
        s->abandon();  // once
    }
    ASSERT_EQ(text, "Stopped by signal SIGTERM.");
    EXPECT_EQ(s->file_left_open(), "C:\\big.bin");
    EXPECT_EQ(s->log().held().size(), 1u);
    EXPECT_EQ(dos.locked, std::vector<int>{4});
    EXPECT_EQ(dos.unlocked, std::vector<int>{4});
    EXPECT_EQ(s->bytes_walked(), 0) << "the extent is closed";

    const fs::path img = image_on_disk();
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    ASSERT_EQ(testsupport::mcopy_out(img, tmp / "out").status, 0);
    const std::string kept = testsupport::read_file(tmp / "out" / "big.bin");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), big_bytes().size());
    EXPECT_EQ(kept, big_bytes().substr(0, kept.size()));
}

// A stop raised inside abandon's own flush ends it quietly: the first stop's
// text is the one that stands, and the lock is released all the same.
TEST_F(RestoreSession, AStopInsideTheFlushEndsAbandonQuietly) {
    extents.extents = make_set();
    stop.looks_before_stop = 6;
    auto s = make_session();
    EXPECT_THROW(s->run(), fatal::stop);
    const uint8_t* boot = dos.images[drive_d].data();
    const uint32_t root_start = le::get_u16(boot + 0x0E) + boot[0x10] * le::get_u16(boot + 0x16);
    const uint32_t root_sectors = (le::get_u16(boot + 0x11) * 32u + 511) / 512;
    for (uint32_t r = 0; r < root_sectors; ++r) dos.failing[drive_d].insert(root_start + r);
    EXPECT_NO_THROW(s->abandon());
    EXPECT_EQ(dos.unlocked, std::vector<int>{4});
}

TEST_F(RestoreSession, ARefusedLockReadsNothingAndReleasesNothing) {
    extents.extents = make_set();
    dos.refuse_lock = true;
    auto s = make_session();
    EXPECT_EQ(s->run(), session::outcome::lock_refused);
    EXPECT_EQ(dos.reads, 0);
    s->abandon();
    EXPECT_TRUE(dos.unlocked.empty());
}

// The questions of a set on two cartridges, by question: attended, the
// volume is flushed (a disk reset) before each; unattended, never.
TEST_F(RestoreSession, QuestionsComeByQuestionAndAttendedOnesFindTheVolumeFlushed) {
    extents.extents = make_set(200000);
    ASSERT_EQ(extents.extents.size(), 2u);
    for (const bool attended : {true, false}) {
        SCOPED_TRACE(attended ? "attended" : "unattended");
        ui = scripted_ui{};
        ui.dos = &dos;
        ui.is_attended = attended;
        ui.answers = "yx";
        dos.images[drive_d].assign(blank.begin(), blank.end());
        auto s = make_session(false);
        try {
            EXPECT_EQ(s->run(), session::outcome::restored);
        } catch (const fatal::stop& e) {
            FAIL() << e.text();
        }
        EXPECT_EQ(ui.asked, (std::vector<question>{question::next_cartridge, question::done}));
        EXPECT_EQ(ui.flushed_before, (std::vector<bool>{attended, attended}));
        EXPECT_EQ(testsupport::fsck_problems(image_on_disk()), "");
    }
    // Declining the next cartridge: "Aborted.", then Finish, where the file
    // spanned into it is logged; the log is written once agreed to.
    ui = scripted_ui{};
    ui.dos = &dos;
    ui.answers = "nxy";
    dos.images[drive_d].assign(blank.begin(), blank.end());
    auto s = make_session(false);
    EXPECT_EQ(s->run(), session::outcome::restored);
    EXPECT_EQ(ui.asked, (std::vector<question>{question::next_cartridge, question::aborted,
                                               question::log_at_end, question::log_written}));
    EXPECT_NE(testsupport::read_file(tmp / "UNSTOW.LOG").find("C:\\big.bin"), std::string::npos);
}

// Extents known ahead are all held against the target before anything is
// written: a set that does not fit writes nothing.
TEST_F(RestoreSession, ExtentsKnownAheadThatDoNotFitWriteNothing) {
    struct known final : session::extent_source {
        paths& inner;
        explicit known(paths& p) : inner(p) {}
        backupset::opened_extent open_extent(size_t index, backupset::set_file& file,
                                             uint8_t* header) override {
            return inner.open_extent(index, file, header);
        }
        size_t extents_known_ahead() const override { return inner.extents.size(); }
    } ahead(extents);
    testsupport::write_file(tmp / "tree" / "huge.bin", std::string(17 << 20, 'x'));
    extents.extents = make_set();
    session::restore_session s(dos, session::target{'D', true}, log, ui, stop, ahead);
    EXPECT_EQ(s.run(), session::outcome::no_room);
    EXPECT_NE(s.room_problem().find("Nothing was written."), std::string::npos) << s.room_problem();
    EXPECT_EQ(dos.writes, 0);
    EXPECT_EQ(dos.unlocked, std::vector<int>{4});
}

}  // namespace
