// --help and --version of unstow, krvhlp and dvstool: the text on standard
// output, nothing on standard error, status 0, and no screen started (without a
// terminal the programs that need one would fail). In tmux the text is what
// the terminal shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;

// Both tests read expected[0] or run every row unchecked, so each row needs at least one piece;
// the pieces after the first may stand anywhere in the output, in any order.
struct information_case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // pieces the output holds; the first begins it
};

// The terminal test picks rows by position (0, 3, 6 and 8), so a row inserted before the last one
// shifts its choice.
const std::vector<information_case> cases = {
    {UNSTOW_EXE,
     {"--help"},
     {"Usage: unstow [X:]\n", "UNSTOW_DRIVE_A to\nUNSTOW_DRIVE_Z",
      "UNSTOW_DRIVE_E=~/cartridge UNSTOW_DRIVE_D=/tmp/disk.img unstow d:", "A:\\UNSTOW.LOG",
      "Exit status:", "  255  "}},
    {UNSTOW_EXE, {"-h"}, {"Usage: unstow [X:]\n"}},
    {UNSTOW_EXE, {"--version"}, {"unstow " UNSTOW_SUITE_VERSION "\n"}},
    {KRVHLP_EXE, {"--help"}, {"Usage: krvhlp [/M]\n", "/M, -M", "Exit status: 0"}},
    {KRVHLP_EXE, {"--version"}, {"krvhlp " UNSTOW_SUITE_VERSION "\n"}},
    {KRVHLP_EXE, {"/M", "--version", "--help"}, {"krvhlp " UNSTOW_SUITE_VERSION "\n"}},
    {DVSTOOL_EXE, {"--help"}, {"usage: dvstool COMMAND", "help [COMMAND]", "--cartridge-size"}},
    {DVSTOOL_EXE, {"help", "create"}, {"usage: dvstool create [OPTION]... SRC_DIR OUT_DIR"}},
    {DVSTOOL_EXE, {"--version"}, {"dvstool " UNSTOW_SUITE_VERSION "\n"}},
};

// Holds no redirections: one test appends its own, the other hands the bare command to tmux so
// that the output reaches the terminal.
std::string command_line(const information_case& c) {
    std::string cmd = sh_quote(c.program);
    for (const auto& a : c.args) cmd.append(" ").append(sh_quote(a));
    return cmd;
}

std::string name_of(const information_case& c) {
    std::string name = fs::path(c.program).filename().string();
    for (const auto& a : c.args) name += " " + a;
    return name;
}

TEST(Information, PrintedOnStandardOutputWithStatusZeroAndNoScreen) {
    testsupport::temp_dir tmp;
    for (const information_case& c : cases) {
        SCOPED_TRACE(name_of(c));
        // Every case reuses these two names; the shell's > empties them at each run, so no text of
        // the case before is left.
        const fs::path out = tmp / "out";
        const fs::path err = tmp / "err";
        const testsupport::run_result r =
            testsupport::run(command_line(c) + " </dev/null >" + sh_quote(out.string()) + " 2>" +
                             sh_quote(err.string()));
        EXPECT_EQ(r.status, 0);
        const std::string text = testsupport::read_file(out);
        EXPECT_EQ(testsupport::read_file(err), "");
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind(c.expected[0], 0), 0u) << text;
        for (const std::string& piece : c.expected)
            EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
        // Stops here because back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        size_t start = 0;
        // Lengths are in bytes without the newline: "ab\ncd\n" gives 2 and 2, then the search from
        // 6 finds nothing and the loop ends. A last line without a newline would go unmeasured,
        // hence the check before.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
    }
}

TEST(Information, OnATerminalTheTextIsWhatTheUserSees) {
    REQUIRE_TOOLS("tmux");
    for (const information_case& c : {cases[0], cases[3], cases[6], cases[8]}) {
        SCOPED_TRACE(name_of(c));
        const std::string text = testsupport::run(command_line(c) + " </dev/null").output;
        testsupport::tmux_session::options tall;
        // Tall enough that the text does not scroll, as the comparison starts at the top row.
        tall.rows = 400;
        testsupport::tmux_session t(command_line(c), tall);
        ASSERT_TRUE(t.started()) << t.start_error();
        // The exit comes before the capture, so the screen holds the complete text.
        EXPECT_EQ(t.wait_for_exit(), 0) << t.dump();
        const std::vector<std::string> rows = t.capture();
        size_t row = 0;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            // Trailing blanks cannot be told from unused cells on a screen. For an empty or
            // all-blank line npos + 1 wraps to 0 and the whole line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            ASSERT_LT(row, rows.size());
            EXPECT_EQ(rows[row++], line) << t.dump();
        }
        EXPECT_EQ(t.modes_after(), t.modes_before());
        // 0 means the pane shows its normal screen, not the alternate one that full-screen
        // programs use.
        EXPECT_EQ(t.pane_format("#{alternate_on}"), "0");
    }
}

}  // namespace
