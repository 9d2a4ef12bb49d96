#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "fake_dos.h"
#include "restore.h"
#include "textwin.h"
#include "textwin_test.h"

namespace {

// A memory stream for the program's standard output.
class captured_output {
  public:
    captured_output() : file_(open_memstream(&data_, &size_)) {}
    ~captured_output() {
        std::fclose(file_);
        std::free(data_);
    }
    std::FILE* file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

TEST(CommandLine, OneDriveArgumentOrNone) {
    struct {
        std::vector<std::string> args;
        bool ok;
        char drive;
    } cases[] = {
        {{}, true, 0},       {{"d:"}, true, 'D'},      {{"D:"}, true, 'D'},  {{"a:"}, true, 'A'},
        {{"Z:"}, true, 'Z'}, {{"D:", "E:"}, false, 0}, {{"D:\\"}, false, 0}, {{"1:"}, false, 0},
        {{"D"}, false, 0},   {{""}, false, 0},         {{":"}, false, 0},    {{"DD"}, false, 0},
        {{"D: "}, false, 0}, {{"\xE9:"}, false, 0},    {{"/M"}, false, 0},
    };
    for (const auto& c : cases) {
        char drive = 'x';
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(restore::parse_command_line(c.args, drive), c.ok) << shown;
        if (c.ok) {
            EXPECT_EQ(drive, c.drive) << shown;
        }
    }
}

// The help and the version only as the one argument; beside anything else
// they are a bad command line, as before.
TEST(CommandLine, HelpAndVersionAloneOnly) {
    struct {
        std::vector<std::string> args;
        const char* begins;  // nullptr: no information, the line is judged as usual
    } cases[] = {
        {{"--help"}, "Usage: unstow [X:]\n"},
        {{"-h"}, "Usage: unstow [X:]\n"},
        {{"--version"}, "unstow "},
        {{}, nullptr},
        {{"d:"}, nullptr},
        {{"--help", "d:"}, nullptr},
        {{"d:", "--version"}, nullptr},
        {{"--HELP"}, nullptr},
        {{"-help"}, nullptr},
        {{"-H"}, nullptr},
        {{"--versio"}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        const std::string text = restore::information_text(c.args);
        if (c.begins == nullptr) {
            EXPECT_EQ(text, "") << shown;
        } else {
            EXPECT_EQ(text.rfind(c.begins, 0), 0u) << shown << "\n" << text;
        }
    }
    const std::string help = restore::information_text({"--help"});
    for (const char* piece : {"X:", "UNSTOW_DRIVE_A", "UNSTOW_DRIVE_E=~/cartridge", "@@OFFSET",
                              "A:\\UNSTOW.LOG", "  0  ", "  255  "})
        EXPECT_NE(help.find(piece), std::string::npos) << piece;
}

class Program : public ::testing::Test {
  protected:
    Program() {
        io.out = out.file();
        io.err = out.file();
    }

    // A fresh test terminal (one toolkit at a time) and no program over it.
    void fresh_terminal() {
        prog.reset();
        kit.reset();
        kit = textwin::test_terminal::make(console::unstow_palette());
    }

    // Runs the program; the introduction is answered with key, and the screen
    // at that moment is kept in intro.
    int run_answering(int key, char drive = 0) {
        kit->set_key_wait_hook([this, key, used = false]() mutable {
            if (used) return -1;
            used = true;
            intro = kit->screen_snapshot();
            return key;
        });
        prog = std::make_unique<restore::program>(dos, *kit, io);
        return prog->run(drive);
    }

    dos::fake_dos dos;
    captured_output out;
    restore::program_io io;
    std::unique_ptr<textwin::test_terminal> kit =
        textwin::test_terminal::make(console::unstow_palette());
    std::unique_ptr<restore::program> prog;
    textwin::snapshot intro;
};

TEST_F(Program, TheTitleScreenAndTheIntroduction) {
    EXPECT_EQ(run_answering('n'), 0);
    const textwin::snapshot& s = intro;

    // Title rows, centred over 78 columns from column 2, in yellow on blue.
    std::string title = "Korvath DOS Restore Program Release 1.02";
    EXPECT_EQ(s.row(0), std::string(19, ' ') + title + std::string(21, ' ')) << s.dump();
    std::string notice = restore::title_notice;
    size_t pad = 2 + (74 - notice.size()) / 2;
    EXPECT_EQ(s.row(1).substr(0, pad + notice.size()), std::string(pad, ' ') + notice);
    EXPECT_EQ(s.row(2), std::string(80, ' '));
    // Row 3's line shows beside the box; the main screen is yellow on blue.
    EXPECT_EQ(s.text(3, 0, 1), "\xC4");
    EXPECT_EQ(s.text(3, 78, 2), "\xC4\xC4");
    for (int r = 0; r < 25; ++r) EXPECT_EQ(s.attr(r, 79), 0x1E) << r;

    // The introduction: 15 lines of up to 71 characters give an 18-row box at
    // row 3, columns 1 to 77, its shadow at rows 4 to 21, columns 0 to 76.
    EXPECT_EQ(s.ch(3, 1), 0xC9);
    EXPECT_EQ(s.ch(3, 77), 0xBB);
    EXPECT_EQ(s.ch(20, 1), 0xC8);
    EXPECT_EQ(s.ch(20, 77), 0xBC);
    EXPECT_EQ(s.attr(3, 1), 0x70);
    EXPECT_NE(s.row(3).find("  WARNING  "), std::string::npos);
    EXPECT_EQ(s.text(4, 4, 64), "This program restores files from a backup set created by Dalvex.");
    EXPECT_EQ(s.text(9, 4, 71),
              "make sure the drive you are restoring into is larger than the original,");
    EXPECT_EQ(s.text(17, 4, 27), "Would you like to continue?");
    EXPECT_EQ(s.text(19, 4, 46), "Press 'Y' to confirm or any other key to abort");
    EXPECT_EQ(s.attr(4, 4), 0x5E);
    EXPECT_EQ(s.attr(21, 0), 0x0A);
    EXPECT_EQ(s.attr(21, 76), 0x0A);
    EXPECT_EQ(s.attr(4, 0), 0x0A);
    EXPECT_EQ(s.attr(3, 0), 0x1E);    // above the shadow: the title window
    EXPECT_EQ(s.attr(21, 77), 0x1E);  // right of the shadow: the progress window
    EXPECT_EQ(s.attr(22, 10), 0x1E);
    EXPECT_EQ(out.text(), "");
}

TEST_F(Program, WindowsDosModeDecidesTheLock) {
    struct {
        int version;
        bool win;
        bool locked;
    } cases[] = {{710, true, true}, {700, true, true}, {622, true, false}, {710, false, false}};
    for (const auto& c : cases) {
        dos.dos_version = c.version;
        dos.win95 = c.win;
        fresh_terminal();
        EXPECT_EQ(run_answering('n'), 0);
        EXPECT_EQ(prog->state().volume_locked, c.locked) << c.version;
        EXPECT_EQ(prog->state().dos_version, c.version);
    }
    EXPECT_EQ(dos.handler, &console::critical_error_handler);
    EXPECT_TRUE(dos.locked.empty());  // nothing is locked before a target is chosen
}

TEST_F(Program, TheRunEndsWithTheScreenClosed) {
    for (int answer : {'n', 'y'}) {
        fresh_terminal();
        // After a confirmed introduction the set list is left with Esc.
        kit->set_key_wait_hook([answer, used = false]() mutable {
            if (used) return int{textwin::key_esc};
            used = true;
            return answer;
        });
        prog = std::make_unique<restore::program>(dos, *kit, io);
        EXPECT_EQ(prog->run('D'), 0);
        EXPECT_EQ(prog->state().command_line_drive, 'D');
        EXPECT_EQ(prog->restore(), nullptr) << "no restore, no log to write";
        EXPECT_EQ(kit->screen_snapshot().row(0), std::string(80, ' '));
    }
    // Only the run that scanned the drives, and found no set on them, says so
    // once the screen is closed.
    EXPECT_EQ(out.text(),
              "unstow: the list of backup sets offered only \"Enter a file name\": no set file "
              "(*.dvs) lies in the root of a drive C: to Z: that is mapped to a directory.\n"
              "unstow: no drive from C: to Z: is mapped.\n"
              "unstow: map the cartridge's drive to the directory that holds the set file, for "
              "example UNSTOW_DRIVE_E=~/cartridge (see unstow --help).\n");
}

// The error log's file is A:\UNSTOW.LOG through the drive table; a drive A:
// that holds no files says why, with its mapping.
TEST(DosLogSink, TheLogFileIsOnDriveAOrTheReasonNamesItsMapping) {
    dos::fake_dos dos;
    restore::dos_log_sink sink(dos);
    std::string why;
    dos.paths["A:\\UNSTOW.LOG"] = "/tmp/x/UNSTOW.LOG";
    EXPECT_EQ(sink.log_file(why), "/tmp/x/UNSTOW.LOG");
    EXPECT_EQ(why, "");
    dos.paths.clear();
    dos.descriptions[1] = "Drive A: is the file /f.img (UNSTOW_DRIVE_A), a fixed disk.";
    EXPECT_EQ(sink.log_file(why), "");
    EXPECT_EQ(why,
              "drive A: is not a directory. Drive A: is the file /f.img (UNSTOW_DRIVE_A), a fixed "
              "disk.");
}

TEST_F(Program, FatalStopClosesTheScreenAndPrintsTheText) {
    prog = std::make_unique<restore::program>(dos, *kit, io);
    ASSERT_EQ(kit->init_video(0), 0);
    kit->open_window(4, 0, 24, 79, nullptr, 0, 0, 0, 1, ' ');
    EXPECT_EQ(prog->fatal_stop("Target drive is full."), 255);
    EXPECT_EQ(out.text(), "Restore failed.\n\nTarget drive is full.\n");
    EXPECT_EQ(kit->current_window(), 0);
}

}  // namespace
