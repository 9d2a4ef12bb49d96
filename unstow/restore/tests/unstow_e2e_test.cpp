// The real unstow on a terminal (tmux) and without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;

// Runs the built unstow executable as a child process and checks what a user gets from it: the
// introduction screen, the refusal of bad arguments, and the refusal to start without a terminal.
// Terminal tests hand a quoted command to a tmux_session, wait for text or for the exit, then
// compare screen cells, exit status and terminal modes. The other checks redirect the standard
// streams and compare the bytes written.
const char bad_argument_text[] =
    "Bad argument(s).\n\nThe only argument allowed is [X:] where X: is the drive to restore "
    "to.\n";

std::string unstow_binary() {
    return UNSTOW_EXE;
}

std::string command_line(const std::vector<std::string>& args) {
    std::string cmd = sh_quote(unstow_binary());
    for (const auto& a : args) {
        cmd += ' ';
        cmd += sh_quote(a);
    }
    return cmd;
}

class UnstowOnATerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("tmux");
        // A fatal failure in SetUp keeps the test body from running, so a missing executable is
        // reported by its path.
        ASSERT_TRUE(fs::exists(unstow_binary())) << unstow_binary();
    }
};

// Row and column count from 0. With one code point per element, a box character takes one
// position, where UTF-8 would take three bytes and shift the columns.
std::u32string at(const std::vector<std::u32string>& cells, int row, int col, size_t len) {
    return cells[static_cast<size_t>(row)].substr(static_cast<size_t>(col), len);
}

TEST_F(UnstowOnATerminal, TitleScreenAndIntroductionThenNEndsWithARestoredTerminal) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"d:"}}) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        tmux_session t(command_line(args));
        ASSERT_TRUE(t.started()) << t.start_error();
        // Cells read before the prompt shows could come from a half-drawn screen.
        ASSERT_TRUE(t.wait_for_text("Press 'Y' to confirm or any other key to abort")) << t.dump();

        auto cells = t.cells();
        using testsupport::utf8_to_u32;
        // The title is 40 characters long and fills columns 19 to 58; a changed text needs a new
        // length here.
        EXPECT_EQ(at(cells, 0, 19, 40), utf8_to_u32("Korvath DOS Restore Program Release 1.02"))
            << t.dump();
        EXPECT_EQ(at(cells, 0, 0, 19), std::u32string(19, U' '));
        EXPECT_EQ(at(cells, 3, 0, 1), U"\u2500");  // the title line, left of the box
        EXPECT_EQ(at(cells, 3, 78, 2), U"\u2500\u2500");
        // The introduction box: rows 3 to 20, columns 1 to 77, double border.
        EXPECT_EQ(at(cells, 3, 1, 1), U"\u2554") << t.dump();
        EXPECT_EQ(at(cells, 3, 77, 1), U"\u2557");
        EXPECT_EQ(at(cells, 20, 1, 1), U"\u255A");
        EXPECT_EQ(at(cells, 20, 77, 1), U"\u255D");
        EXPECT_EQ(at(cells, 12, 1, 1), U"\u2551");
        EXPECT_NE(cells[3].find(U"  WARNING  "), std::u32string::npos);
        EXPECT_EQ(at(cells, 4, 4, 64),
                  utf8_to_u32("This program restores files from a backup set created by Dalvex."));
        EXPECT_EQ(at(cells, 15, 4, 64),
                  utf8_to_u32("Note: Using SMARTDRV.EXE can speed up the program significantly."));
        EXPECT_EQ(at(cells, 17, 4, 27), utf8_to_u32("Would you like to continue?"));
        EXPECT_EQ(at(cells, 19, 4, 46),
                  utf8_to_u32("Press 'Y' to confirm or any other key to abort"));
        EXPECT_EQ(t.pane_format("#{alternate_on}"), "1");

        // Any key but Y aborts, so no restore begins.
        ASSERT_TRUE(t.send_keys({"n"}));
        EXPECT_EQ(t.wait_for_exit(), 0) << t.dump();
        EXPECT_EQ(t.modes_after(), t.modes_before());
        EXPECT_EQ(t.pane_format("#{alternate_on}"), "0");
        EXPECT_EQ(t.pane_format("#{cursor_flag}"), "1");
        // The normal screen is showing again by now, and no part of the box may be left on it.
        for (const auto& row : t.capture()) EXPECT_EQ(row.find("WARNING"), std::string::npos);
    }
}

TEST_F(UnstowOnATerminal, BadArgumentsPrintTheTextAndEndWith255BeforeTheScreenIsTouched) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"D:", "E:"}, std::vector<std::string>{"D:\\"},
          std::vector<std::string>{"1:"}}) {
        SCOPED_TRACE(args[0]);
        tmux_session t(command_line(args));
        ASSERT_TRUE(t.started()) << t.start_error();
        // An exit status keeps only eight bits, so a return value of -1 also arrives as 255.
        EXPECT_EQ(t.wait_for_exit(), 255) << t.dump();
        auto rows = t.capture();
        EXPECT_EQ(rows[0], "Bad argument(s).") << t.dump();
        EXPECT_EQ(rows[1], "");
        EXPECT_EQ(rows[2],
                  "The only argument allowed is [X:] where X: is the drive to restore to.");
        EXPECT_EQ(t.modes_after(), t.modes_before());

        // Without a terminal the same bytes come out, and nothing else: the
        // screen was not started before the command line was judged.
        testsupport::run_result r = testsupport::run(command_line(args) + " </dev/null");
        EXPECT_EQ(r.status, 255);
        // Compares every byte, including the final newline that the captured rows cannot show.
        EXPECT_EQ(r.output, bad_argument_text);
    }
}

TEST(UnstowWithoutATerminal, SaysSoOnStandardErrorAndEndsWith255) {
    testsupport::temp_dir tmp;
    testsupport::run_result r =
        testsupport::run(command_line({}) + " </dev/null >" + sh_quote((tmp / "out").string()) +
                         " 2>" + sh_quote((tmp / "err").string()));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(testsupport::read_file(tmp / "out"), "");
    std::string err = testsupport::read_file(tmp / "err");
    // Must stay fatal: for an empty string, size() - 1 wraps round to npos, which is also what
    // find returns, and the one-line check would pass.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err.rfind("unstow: ", 0), 0u) << err;
}

}  // namespace
