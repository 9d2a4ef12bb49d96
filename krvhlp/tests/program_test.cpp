// The program from start to end on the test terminal, with the shipped help.
#include "program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "help_blocks.h"
#include "screen_fixture.h"
#include "textwin_test.h"

namespace {

using namespace krvhlp;
using krvhlp::testing::key_script;
using textwin::snapshot;

// The table pins the rule: the first character is '/' or '-', the second is 'm' or 'M', and
// whatever follows is ignored. So "/Mono" and "-mx" select monochrome, while "--m" fails on its
// second character and "x/M" on its first. The one-character and empty arguments check that a
// missing second character is no match.
TEST(KrvhlpEntry, MonochromeArguments) {
    struct arg_case {
        const char* argument;
        bool mono;
    } cases[] = {
        {"/M", true},  {"-m", true}, {"/m", true},   {"-M", true},   {"/Mono", true},
        {"-mx", true}, {"M", false}, {"m", false},   {"/X", false},  {"/", false},
        {"-", false},  {"", false},  {"x/M", false}, {"--m", false},
    };
    for (const arg_case& c : cases) EXPECT_EQ(selects_mono(c.argument), c.mono) << c.argument;
}

// The first of --help and --version decides; every other argument leaves the
// program to run as before.
TEST(KrvhlpEntry, HelpAndVersion) {
    struct {
        std::vector<const char*> args;
        const char* begins;  // "" when the program runs
    } cases[] = {
        {{"--help"}, "Usage: krvhlp [/M]\n"},
        {{"/M", "--help"}, "Usage: krvhlp [/M]\n"},
        {{"--version"}, "krvhlp "},
        {{"--version", "--help"}, "krvhlp "},
        {{}, ""},
        {{"/M"}, ""},
        {{"-h"}, ""},
        {{"--HELP"}, ""},
        {{"help"}, ""},
    };
    for (const auto& c : cases) {
        const std::string text = krvhlp::information_text(c.args);
        // Failures are labelled with the last argument, so the row "--version", "--help" is
        // reported as "--help". The empty row needs its own label because back() on an empty
        // vector is undefined.
        const std::string shown = c.args.empty() ? "(none)" : c.args.back();
        // An empty prefix would match every text in the check below, so rows where the program
        // should run compare for exactly empty text instead.
        if (*c.begins == '\0')
            EXPECT_EQ(text, "") << shown;
        else
            EXPECT_EQ(text.rfind(c.begins, 0), 0u) << shown << "\n" << text;
    }
}

// One start of the program: the arguments and NO_COLOR go in, and mono is the colouring expected
// on screen.
struct run_case {
    std::vector<const char*> arguments;
    bool mono;
    // Null and "" are different cases: "" sets the variable to an empty value, and the row using
    // it expects colours.
    const char* no_color = nullptr;  // NO_COLOR's value; unset when null
};

class KrvhlpRun : public ::testing::TestWithParam<run_case> {};

// Start-up: the main window with its title, the welcome screen before the
// list (and the list's key help only after it), the list, and at the end a
// cleared screen with the cursor at row 23, column 0.
TEST_P(KrvhlpRun, WelcomeListAndCleanEnd) {
    const run_case& c = GetParam();
    if (c.no_color != nullptr) {
        setenv("NO_COLOR", c.no_color, 1);
    } else {
        // A NO_COLOR inherited from the shell running the tests would otherwise turn the colour
        // cases monochrome.
        unsetenv("NO_COLOR");
    }
    auto tk = textwin::test_terminal::make(colour_sets());
    key_script keys;
    keys.key(' ',
             [&](const snapshot& s) {
                 // The title is 43 characters wide, so centring it in 80 columns puts its start at
                 // (80 - 43) / 2 = 18.
                 EXPECT_EQ(s.text(0, 18, 43), " Korvath Drive Questions and Answers 1.00c ");
                 EXPECT_EQ(s.attr(0, 20), c.mono ? 0x0F : 0x70);
                 EXPECT_EQ(s.text(2, 36, 9), " Welcome ");
                 EXPECT_EQ(s.attr(2, 5), c.mono ? 0x0F : 0x2F);
                 EXPECT_EQ(s.text(3, 7, 58),
                           "This is Korvath's Frequently Asked Questions help program.");
                 EXPECT_EQ(s.text(5, 7, 66),
                           "Under the topics list, use the ARROW key to select a question. Use");
                 EXPECT_EQ(s.text(6, 7, 61),
                           "the ENTER key to display the answer. Use the Esc key to quit.");
                 EXPECT_EQ(s.text(8, 7, 65),
                           "Once in an answer screen, use the ARROW, PgUp, PgDn, Home, or End");
                 EXPECT_EQ(s.text(9, 7, 65),
                           "keys to scroll up or down the screen. Use the Esc key to get back");
                 EXPECT_EQ(s.text(10, 7, 18), "to the topic menu.");
                 EXPECT_EQ(s.text(21, 23, 24), "Hit any key to Continue.");
                 EXPECT_EQ(s.attr(3, 7), c.mono ? 0x07 : 0x0A);
             })
        .key('q', [&](const snapshot& s) {
            EXPECT_EQ(s.text(1, 36, 8), " Topics ");
            EXPECT_EQ(s.text(2, 4, 53), "Can I restore only some of the files in a backup set?");
            // The list's first title is on screen row 2, so the 18th is on row 2 + 17 = 19.
            EXPECT_EQ(s.ch(19, 2), 0x0E) << "the 18th topic is selected";
            EXPECT_EQ(s.attr(19, 4), c.mono ? 0x70 : 0x79);  // 0x31 drawn as reverse
            EXPECT_EQ(s.text(23, 5, 3), "\x19 \x18");
            EXPECT_EQ(s.attr(23, 10), c.mono ? 0x07 : 0x1E);
        });
    // The script must be in place before the run, since the checks above execute inside it, each
    // when the program waits for that key.
    keys.install(*tk);
    const int status = run_krvhlp(*tk, c.arguments, message_block(), index_block());
    // The environment belongs to the whole process, so the value is removed before later tests can
    // see it.
    unsetenv("NO_COLOR");
    EXPECT_EQ(status, 0);
    // This fails if the program returned with keys left over, in which case some of the checks
    // above never ran.
    EXPECT_TRUE(keys.done());
    const snapshot end = tk->screen_snapshot();
    for (int r = 0; r < textwin::screen_rows; ++r) {
        EXPECT_EQ(end.row(r), std::string(80, ' ')) << r;
        // The mask keeps the background half of the attribute: 0x07 gives 0 and passes, 0x1F gives
        // 0x10 and fails. Column 40 stands as a sample for its row.
        EXPECT_EQ(end.attr(r, 40) & 0xF0, 0) << "no background left, row " << r;
    }
    EXPECT_EQ(end.cursor_row, 23);
    EXPECT_EQ(end.cursor_col, 0);
    EXPECT_TRUE(end.cursor_visible);
}

// Help without a WELCOME topic: the Welcome window says so, the list follows.
TEST(KrvhlpEntry, MissingWelcomeIsNotFatal) {
    // The blocks handed to the program are spans into this object's strings, so it has to outlive
    // the run.
    const krvhlp::testing::help_blocks blocks(
        krvhlp::testing::sections{{"Only topic", "\nText\n\n"}});
    auto tk = textwin::test_terminal::make(colour_sets());
    key_script keys;
    keys.key(' ',
             [](const snapshot& s) {
                 EXPECT_EQ(s.text(2, 36, 9), " Welcome ");
                 EXPECT_EQ(s.text(3, 7, 14), "No Help Found.");
                 EXPECT_EQ(s.text(5, 7, 24), "Hit any key to continue.");
             })
        .key(textwin::key_esc,
             [](const snapshot& s) { EXPECT_EQ(s.text(2, 4, 10), "Only topic"); });
    keys.install(*tk);
    // The missing topic leaves the exit status at 0; the space closes the message and Esc then
    // leaves the list.
    EXPECT_EQ(run_krvhlp(*tk, {}, blocks.message_block(), blocks.index_block()), 0);
    EXPECT_TRUE(keys.done());
}

// The rows cover unrelated arguments, which change nothing, /M found at any position, and
// NO_COLOR, which selects monochrome on its own when it has a value but not when it is empty.
INSTANTIATE_TEST_SUITE_P(KrvhlpEntry, KrvhlpRun,
                         ::testing::Values(run_case{{}, false}, run_case{{"ignored", "/x"}, false},
                                           run_case{{"/M"}, true},
                                           run_case{{"-m", "other", "/M"}, true},
                                           run_case{{}, true, "1"}, run_case{{}, false, ""},
                                           run_case{{"/M"}, true, "yes"}));

// The terminal goes away while the viewer waits: at the welcome screen, in the
// list, in an answer and at an answer's page prompt. Every wait ends, the
// screen is left as on a quit, and the status is 1.
TEST(KrvhlpEntry, ATerminalThatWentAwayEndsTheRun) {
    // Forty lines cannot fit between the Welcome window's borders on rows 2 and 24, which leave 21
    // rows, so the first wait in that case is the page prompt rather than the end of the text.
    std::string long_welcome = "\n";
    for (int i = 0; i < 40; ++i) long_welcome += "Welcome line " + std::to_string(i) + "\n";
    const struct {
        const char* moment;
        std::string welcome;
        // These keys bring the program to the wait under test. The space closes the welcome
        // screen; the list opens on its last topic, so Down leaves the selection there and Enter
        // opens the long answer.
        std::vector<int> keys_before;
    } cases[] = {
        {"welcome", "\nWelcome text\n\n", {}},
        {"page prompt", long_welcome + "\n", {}},
        {"list", "\nWelcome text\n\n", {' '}},
        {"answer", "\nWelcome text\n\n", {' ', textwin::key_down, textwin::key_enter}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        const krvhlp::testing::help_blocks blocks(krvhlp::testing::sections{
            {"WELCOME", c.welcome},
            {"Long topic", "\n" + std::string(400, 'x') + "\n\n"},
        });
        auto tk = textwin::test_terminal::make(colour_sets());
        key_script keys;
        for (int k : c.keys_before) keys.key(k);
        // The end of input is the script's last step. Asking for one more key would exhaust the
        // script and abort, so the waits still open must all unwind without reading again.
        keys.key(textwin::hook_input_ended);
        keys.install(*tk);
        EXPECT_EQ(run_krvhlp(*tk, {}, blocks.message_block(), blocks.index_block()), 1);
        EXPECT_TRUE(keys.done());
        // The reason is kept by the terminal and can be read after the run has returned.
        EXPECT_EQ(tk->stop_reason(), "The terminal was closed.");
        const snapshot end = tk->screen_snapshot();
        for (int r = 0; r < textwin::screen_rows; ++r) EXPECT_EQ(end.row(r), std::string(80, ' '));
        EXPECT_EQ(end.cursor_row, 23);
    }
}

}  // namespace
