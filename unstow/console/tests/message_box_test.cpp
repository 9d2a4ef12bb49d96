/*
 * Checks message boxes at two levels. The layout tests call layout_message and message_rows
 * directly and need no terminal; the others answer a real box and examine its cells. message_box
 * closes its windows before it returns, so the box can only be seen in the picture that the key
 * hook takes when the answer is read. Expected screen positions follow from the computed geometry.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "screen_check.h"
#include "textwin_test.h"

namespace {

using console_test::ConsoleScreen;
using console_test::rect;

// Text cells differ from untouched interior cells, so checking for box_text shows that a position
// was really printed on.
constexpr uint8_t box_border = 0x70, box_interior = 0x50, box_text = 0x5E;

// Every line ends in a newline, including the last, which does not count as the start of another
// line: lines_of(7) lays out as 7 lines.
std::string lines_of(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "Line " + std::to_string(i) + "\n";
    return text;
}

struct layout_case {
    const char* name;
    std::string text;
    int kind;
    std::string footer;
    int lines, width, left, top, height;
};

// The left edge is (80 - (width + 4)) / 2 - 1 with integer division: width 25 gives 51 / 2 - 1 =
// 24. Six lines keep the fixed top 6, while seven have the same height of 10 but are centred at
// (25 - 10) / 2 = 7. An empty text has no lines, so the footer alone sets the width.
TEST(MessageLayout, GeometryFollowsLinesAndWidths) {
    const layout_case cases[] = {
        {"one short line", "Done", 0, "", 1, 25, 24, 6, 10},
        {"empty text", "", 0, "", 0, 25, 24, 6, 10},
        {"final newline starts no line", "a\nb\n", 1, "", 2, 46, 14, 6, 10},
        {"empty lines count", "a\n\n\nb", 0, "", 4, 25, 24, 6, 10},
        {"six lines", lines_of(6), 0, "", 6, 25, 24, 6, 10},
        {"seven lines", lines_of(7), 0, "", 7, 25, 24, 7, 10},
        {"fifteen lines", lines_of(15), 0, "", 15, 25, 24, 3, 18},
        {"twenty-one lines", lines_of(21), 0, "", 21, 25, 24, 0, 24},
        {"lines past 21 do not count", lines_of(30), 0, "", 21, 25, 24, 0, 24},
        {"footer sets the width", "Go", 2, "Press 'Y' when drive becomes ready", 1, 34, 20, 6, 10},
        {"two-line footer: the longer part", "Go", 2, "Short\nThe second part is longer", 1, 25, 24,
         6, 10},
        {"width at most 72", std::string(100, 'x'), 0, "", 1, 72, 1, 6, 10},
        {"kind 3", "x", 3, "ignored", 1, 21, 26, 6, 10},
        {"kind 4", "x", 4, "", 1, 55, 9, 6, 10},
        {"other kinds take the footer", "x", 9, "Footer", 1, 6, 34, 6, 10},
    };
    for (const auto& c : cases) {
        console::message_layout m = console::layout_message(c.text, c.kind, c.footer);
        EXPECT_EQ(m.lines, c.lines) << c.name;
        EXPECT_EQ(m.width, c.width) << c.name;
        EXPECT_EQ(m.interior_width, c.width + 4) << c.name;
        EXPECT_EQ(m.left, c.left) << c.name;
        EXPECT_EQ(m.top, c.top) << c.name;
        EXPECT_EQ(m.height, c.height) << c.name;
    }
}

// A row cut at 72 characters does not consume a newline that follows, so that newline ends an
// empty row of its own. An empty text still gives one empty row, because the row is stored before
// the end of the text is tested.
TEST(MessageLayout, RowsBreakAt72AndStopAfter17) {
    const std::string x72(72, 'x');
    struct {
        const char* name;
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {"lines", "one\n\nthree\n", {"one", "", "three"}},
        {"long line goes on", x72 + "tail", {x72, "tail"}},
        {"72 then newline leaves an empty row", x72 + "\nnext", {x72, "", "next"}},
        {"empty", "", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(console::message_rows(c.text), c.rows) << c.name;
    EXPECT_EQ(console::message_rows(lines_of(30)).size(), 17u);
    EXPECT_EQ(console::message_rows(lines_of(30)).back(), "Line 17");
}

// The footer has 25 characters, giving an interior of 29 columns and a right edge of 24 + 29 + 1 =
// 54. Text starts after the border and two blanks, in column 27. The footer goes to window row 10
// - 3 = 7, which is screen row 14.
TEST_F(ConsoleScreen, OneLineBoxSpansColumns24To54WithItsShadow) {
    answer_next_read_with('n');
    EXPECT_EQ(con.message_box("Restore finished.", console::MSG_ANY_KEY), 'N');

    const rect box{6, 24, 15, 54}, shadow{7, 23, 16, 53};
    expect_framed(shown, box, &shadow, box_border, box_interior, box_text);
    EXPECT_NE(shown.row(6).find("  WARNING  "), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.attr(6, static_cast<int>(shown.row(6).find("WARNING"))), box_border);
    EXPECT_EQ(shown.text(7, 27, 17), "Restore finished.");
    EXPECT_EQ(shown.attr(7, 27), box_text);
    EXPECT_EQ(shown.text(14, 27, 25), "Press any key to continue");
    EXPECT_EQ(shown.attr(14, 27), box_text);
    expect_restored();
}

// NO_COLOR set to anything non-empty gives every set the monochrome one; set
// but empty, it changes nothing.
TEST(ConsoleColours, NoColorDrawsInTheMonochromeSets) {
    const struct {
        const char* value;
        uint8_t border, interior, text, shadow;
    } cases[] = {
        {"1", 0x0F, 0x07, 0x07, 0x07},
        {"", box_border, box_interior, box_text, 0x0A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("NO_COLOR=\"") + c.value + "\"");
        // Set before the kit is made and initialised, which is why this test builds its own kit
        // instead of using the fixture's.
        setenv("NO_COLOR", c.value, 1);
        auto kit = textwin::test_terminal::make(console::unstow_palette());
        ASSERT_EQ(kit->init_video(0), 0);
        // Removed again so that later tests in this process draw in colour.
        unsetenv("NO_COLOR");
        EXPECT_EQ(kit->monochrome(), c.value[0] != '\0');
        console::services con(*kit);
        textwin::snapshot shown;
        kit->set_key_wait_hook([&] {
            shown = kit->screen_snapshot();
            return 'n';
        });
        EXPECT_EQ(con.message_box("Restore finished.", console::MSG_ANY_KEY), 'N');
        EXPECT_EQ(shown.ch(6, 24), console_test::dbl_top_left) << shown.dump();
        EXPECT_EQ(shown.attr(6, 24), c.border);
        EXPECT_EQ(shown.attr(8, 40), c.interior);
        EXPECT_EQ(shown.text(7, 27, 17), "Restore finished.");
        EXPECT_EQ(shown.attr(7, 27), c.text);
        EXPECT_EQ(shown.attr(16, 23), c.shadow);
    }
}

// Seven lines fill rows 8 to 14 with the footer on 15; fifteen fill 4 to 18 with the footer on 19.
// From seven lines up, the height is lines + 3: two borders and one footer row.
TEST_F(ConsoleScreen, SevenAndFifteenLineBoxes) {
    struct {
        int lines;
        rect box;
    } cases[] = {{7, {7, 24, 16, 54}}, {15, {3, 24, 20, 54}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        answer_next_read_with(' ');
        EXPECT_EQ(con.message_box(lines_of(c.lines), console::MSG_ANY_KEY), 'N');
        rect shadow{c.box.top + 1, c.box.left - 1, c.box.bottom + 1, c.box.right - 1};
        expect_framed(shown, c.box, &shadow, box_border, box_interior, box_text);
        int first_text_row = c.box.top + 1;
        int last_text_row = first_text_row + c.lines - 1;
        EXPECT_EQ(shown.text(first_text_row, 27, 6), "Line 1");
        std::string last = "Line " + std::to_string(c.lines);
        EXPECT_EQ(shown.text(last_text_row, 27, static_cast<int>(last.size())), last);
        // The footer is on the box's last interior row, just below the last line.
        EXPECT_EQ(c.box.bottom - 1, last_text_row + 1);
        EXPECT_EQ(shown.text(last_text_row + 1, 27, 25), "Press any key to continue");
        expect_restored();
    }
}

TEST_F(ConsoleScreen, AFooterWiderThanTheTextSetsTheWidth) {
    answer_next_read_with('y');
    EXPECT_EQ(con.message_box("Go", console::MSG_FOOTER, "Press 'Y' when drive becomes ready"),
              'Y');
    const rect box{6, 20, 15, 59}, shadow{7, 19, 16, 58};
    expect_framed(shown, box, &shadow, box_border, box_interior, box_text);
    EXPECT_EQ(shown.text(14, 23, 34), "Press 'Y' when drive becomes ready");
}

// The text counts as 3 lines, so the box keeps its height of 10, yet it prints 5 rows: 72
// characters, the remaining 8, the 72 '=', an empty row and "end". The repeating alphabet makes a
// character lost or doubled at the cut visible.
TEST_F(ConsoleScreen, ALineOfMoreThan72CharactersTakesTwoRowsButNoHeight) {
    std::string line;
    for (int i = 0; i < 80; ++i) line += static_cast<char>('A' + i % 26);
    answer_next_read_with('n');
    con.message_box(line + "\n" + std::string(72, '=') + "\nend", console::MSG_ANY_KEY);
    const rect box{6, 1, 15, 78}, shadow{7, 0, 16, 77};
    expect_framed(shown, box, &shadow, box_border, box_interior, box_text);
    EXPECT_EQ(shown.text(7, 4, 72), line.substr(0, 72));
    EXPECT_EQ(shown.text(8, 4, 9), line.substr(72) + " ");
    EXPECT_EQ(shown.text(9, 4, 72), std::string(72, '='));
    EXPECT_EQ(shown.text(10, 2, 76), std::string(76, ' '));  // the row after exactly 72
    EXPECT_EQ(shown.text(11, 4, 4), "end ");
}

// The box is 10 rows high, so the footer parts go to window rows 6 and 7, screen rows 13 and 14.
// The first part is printed to the current window, which relies on the box having been opened
// last.
TEST_F(ConsoleScreen, ATwoLineFooterTakesTheTwoLastInteriorRows) {
    answer_next_read_with('n');
    con.message_box("Text", console::MSG_FOOTER, "First footer line\nSecond");
    EXPECT_EQ(shown.text(13, 31, 17), "First footer line");
    EXPECT_EQ(shown.text(14, 31, 7), "Second ");
}

// Ctrl-C arrives as a blank and so counts as a no. Enter does not confirm either.
TEST_F(ConsoleScreen, OnlyYAnswersYes) {
    struct {
        int key;
        int answer;
    } cases[] = {{'y', 'Y'}, {'Y', 'Y'}, {textwin::key_enter, 'N'}, {textwin::key_esc, 'N'},
                 {'n', 'N'}, {' ', 'N'}, {3, 'N'} /* Ctrl-C */,     {'x', 'N'}};
    for (const auto& c : cases) {
        answer_next_read_with(c.key);
        EXPECT_EQ(con.message_box("Continue?", console::MSG_CONFIRM), c.answer) << c.key;
        expect_restored();
    }
}

// The box reads only the leading 0 of the two-byte key, which is not a 'Y', and closes with the
// second byte unread.
TEST_F(ConsoleScreen, AFunctionKeyAnswersNoAndLeavesItsScanCodeWaiting) {
    answer_next_read_with(textwin::key_f1);
    EXPECT_EQ(con.message_box("Continue?", console::MSG_CONFIRM), 'N');
    EXPECT_EQ(con.read_key(), 0x3B);
}

}  // namespace
