// Windows on the test terminal, checked cell by cell on the screen that curses
// has drawn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_palette.h"
#include "textwin.h"

namespace textwin {
namespace {

using testing::block;
using testing::test_toolkit;

// ASSERT instead of EXPECT inside the loops ends the test at the first wrong cell, so a badly
// cleared screen gives one message with its row and column instead of one for each cell.
TEST(Screen, StartsClearedWithTheCursorAtHome) {
    auto tk = test_toolkit();
    snapshot s = tk->screen_snapshot();
    for (int r = 0; r < screen_rows; ++r) {
        for (int c = 0; c < screen_cols; ++c) {
            ASSERT_EQ(s.ch(r, c), ' ') << r << "," << c;
            ASSERT_EQ(s.attr(r, c), 0x07) << r << "," << c;
        }
    }
    EXPECT_EQ(s.cursor_row, 0);
    EXPECT_EQ(s.cursor_col, 0);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(tk->init_video(0), 0);  // again: still a cleared screen
    EXPECT_EQ(tk->screen_snapshot().row(0), std::string(80, ' '));
}

// The flags go to open_window as they stand. The bytes are the CP437 characters expected at the
// four corners, along the horizontal edges and along the vertical ones.
struct border_case {
    const char* name;
    unsigned flags;
    uint8_t tl, tr, bl, br, h, v;
};

// The leading colons matter: inside textwin a plain testing means textwin::testing, the helpers'
// namespace, and not GoogleTest's.
class Borders : public ::testing::TestWithParam<border_case> {};

TEST_P(Borders, FrameFillAndCentredTitle) {
    const border_case& bc = GetParam();
    auto tk = test_toolkit();
    // Colour set 2: border 0x70, fill 0x20, text 0x2E, title 0x71.
    int h = tk->open_window(2, 10, 6, 29, " Hi ", bc.flags, 0, 0, 2, ' ');
    // Handles start at 1, which leaves 0 for "no current window" and -1 for a refused call.
    ASSERT_GE(h, 1);
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.ch(2, 10), bc.tl);
    EXPECT_EQ(s.ch(2, 29), bc.tr);
    EXPECT_EQ(s.ch(6, 10), bc.bl);
    EXPECT_EQ(s.ch(6, 29), bc.br);
    // The horizontal edge is read right beside a corner because the title covers columns 18 to 21
    // of the top row.
    EXPECT_EQ(s.ch(2, 11), bc.h);
    EXPECT_EQ(s.ch(6, 28), bc.h);
    EXPECT_EQ(s.ch(3, 10), bc.v);
    EXPECT_EQ(s.ch(5, 29), bc.v);
    EXPECT_EQ(s.attr(2, 10), 0x70);
    EXPECT_EQ(s.attr(4, 29), 0x70);
    // Width 20, title of 4: it starts (20 - 4) / 2 = 8 columns in.
    EXPECT_EQ(s.text(2, 18, 4), " Hi ");
    // The title's own blanks at columns 18 and 21 take the title colour too; column 17 is still
    // border.
    for (int c = 18; c < 22; ++c) EXPECT_EQ(s.attr(2, c), 0x71);
    EXPECT_EQ(s.attr(2, 17), 0x70);
    for (int r = 3; r <= 5; ++r) {
        EXPECT_EQ(s.text(r, 11, 18), std::string(18, ' '));
        EXPECT_EQ(s.attr(r, 11), 0x20);
        EXPECT_EQ(s.attr(r, 28), 0x20);
    }
    // Around it the cleared screen.
    EXPECT_EQ(s.attr(2, 9), 0x07);
    EXPECT_EQ(s.attr(7, 10), 0x07);
    EXPECT_EQ(s.attr(1, 30), 0x07);
    // The interior starts inside the border.
    tk->print_in_window(h, 0, 0, "ab");
    // A snapshot is a copy of the screen at one moment, so it has to be taken again to see the
    // print.
    s = tk->screen_snapshot();
    EXPECT_EQ(s.text(3, 11, 2), "ab");
    EXPECT_EQ(s.attr(3, 11), 0x2E);
    // Printing colours just the cells it writes: "ab" fills columns 11 and 12, and column 13 keeps
    // the fill colour.
    EXPECT_EQ(s.attr(3, 13), 0x20);
}

// The third case sets both flags and expects the same bytes as the second: the double border wins
// over the single one.
INSTANTIATE_TEST_SUITE_P(
    Styles, Borders,
    ::testing::Values(border_case{"single", window_border, 0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3},
                      border_case{"double", window_double, 0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA},
                      border_case{"both", window_border | window_double, 0xC9, 0xBB, 0xC8, 0xBC,
                                  0xCD, 0xBA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Windows, BorderlessWindowPrintsAndKeepsItsCursor) {
    auto tk = test_toolkit();
    // The progress window of unstow: rows 4-24, no border, colour set 1 (0x1E).
    int h = tk->open_window(4, 0, 24, 79, nullptr, window_scroll | window_control, 0, 0, 1, ' ');
    ASSERT_GE(h, 1);
    // A window that has just been opened is the current one; print_at_cursor and print_at below
    // take no handle and depend on this.
    EXPECT_EQ(tk->current_window(), h);
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(0, 0));
    tk->print_in_window(h, 2, 5, "hello");
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(2, 10));
    // Goes on where the last print ended, at column 5 + 5 = 10. Window row 2 is screen row 4 + 2 =
    // 6, where the joined text is checked.
    tk->print_at_cursor(", world");
    tk->print_at(0, 79, "XY");  // cut at the right edge
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.text(6, 5, 12), "hello, world");
    EXPECT_EQ(s.attr(6, 5), 0x1E);
    EXPECT_EQ(s.attr(4, 0), 0x1E);
    EXPECT_EQ(s.attr(24, 79), 0x1E);
    EXPECT_EQ(s.attr(3, 0), 0x07);
    EXPECT_EQ(s.ch(4, 79), 'X');
    EXPECT_EQ(s.ch(5, 0), ' ');
    // The cursor may rest at column 80, one past the last cell. The Y was dropped, not wrapped,
    // which is why row 5 of the screen is still blank at its start.
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(0, 80));
}

TEST(Windows, PopUpRestoresWhatItCoversAndTheWindowBelowBecomesCurrent) {
    auto tk = test_toolkit();
    int base = tk->open_window(0, 0, 24, 79, " Main ", window_double, 0, 0, 1, ' ');
    // The border leaves 23 rows of 78 columns. Each row gets a letter of its own, a to w, so that
    // a row restored in the wrong place would show.
    for (int r = 0; r < 23; ++r)
        tk->print_in_window(base, r, 0, std::string(78, 'a' + r % 26).c_str());
    snapshot before = tk->screen_snapshot();
    // The shadow lies one row lower and one column further left than the box opened after it, so
    // just its row 16 and column 23 stay visible.
    int shadow = tk->open_window(7, 23, 16, 53, nullptr, 0, 0, 0, 0, ' ');
    int box =
        tk->open_window(6, 24, 15, 54, "  WARNING  ", window_double | window_control, 0, 0, 4, ' ');
    ASSERT_GE(shadow, 1);
    ASSERT_GE(box, 1);
    EXPECT_NE(shadow, box);
    tk->print_in_window(box, 0, 2, "Done");
    snapshot covered = tk->screen_snapshot();
    // The box's interior starts at row 7, column 25, one cell inside its corner; printing at
    // column 2 therefore lands on column 27.
    EXPECT_EQ(covered.text(7, 27, 4), "Done");
    EXPECT_EQ(covered.attr(16, 23), 0x0A);  // the shadow's corner below the box
    // The windows are closed from the top down, and after each close the one beneath must be
    // current again.
    EXPECT_EQ(tk->close_window(box), 0);
    EXPECT_EQ(tk->current_window(), shadow);
    EXPECT_EQ(tk->close_window(shadow), 0);
    EXPECT_EQ(tk->current_window(), base);
    snapshot after = tk->screen_snapshot();
    for (int r = 0; r < screen_rows; ++r) {
        for (int c = 0; c < screen_cols; ++c) {
            ASSERT_EQ(after.ch(r, c), before.ch(r, c)) << r << "," << c << "\n" << after.dump();
            ASSERT_EQ(after.attr(r, c), before.attr(r, c)) << r << "," << c;
        }
    }
    // Closing the last window brings back the screen of before the first.
    tk->close_window(base);
    EXPECT_EQ(tk->current_window(), 0);
    snapshot empty = tk->screen_snapshot();
    EXPECT_EQ(empty.row(12), std::string(80, ' '));
    EXPECT_EQ(empty.attr(12, 40), 0x07);
}

TEST(Windows, SelectWindowBringsItToTheFront) {
    auto tk = test_toolkit();
    int progress =
        tk->open_window(4, 0, 24, 79, nullptr, window_scroll | window_control, 0, 0, 1, ' ');
    tk->print_in_window(progress, 1, 0, "under the title");
    // Covers screen rows 0 to 8 and so overlaps the progress window on rows 4 to 8. The progress
    // text, on window row 1, is at screen row 5 and disappears under it.
    int title = tk->open_window(0, 0, 8, 79, nullptr, 0, 0, 0, 2, ' ');
    tk->print_in_window(title, 0, 0, "title");
    EXPECT_EQ(tk->screen_snapshot().text(5, 0, 5), "     ");
    EXPECT_EQ(tk->select_window(progress), 0);
    EXPECT_EQ(tk->current_window(), progress);
    // Selecting keeps the window's own cursor: it still stands at column 15, after "under the
    // title", so the mark is added right there.
    tk->print_at_cursor("!");
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.text(5, 0, 16), "under the title!");
    // Rows 0 to 3 belong to the title window alone and still show it; from row 4 on the progress
    // window is now in front.
    EXPECT_EQ(s.text(0, 0, 5), "title");
    EXPECT_EQ(s.attr(4, 0), 0x1E);
    EXPECT_EQ(tk->select_window(99), -1);
}

TEST(Windows, RefusesWhatCannotBeOpened) {
    auto tk = test_toolkit();
    struct bad {
        int top, left, bottom, right;
        unsigned flags;
        int set;
    } cases[] = {
        {-1, 0, 5, 5, 0, 0},
        {0, 0, 25, 10, 0, 0},
        {0, 70, 5, 80, 0, 0},
        {5, 5, 4, 10, 0, 0},
        {0, 0, 1, 10, window_border, 0},  // no interior
        {0, 0, 5, 5, 0, 10},
        {0, 0, 5, 5, 0, -1},
    };
    // No case may leave a window open, as the checks after the loop count on there being none:
    // handle 1 must be unknown and print_at must have no window to write to.
    for (const bad& b : cases) {
        EXPECT_EQ(tk->open_window(b.top, b.left, b.bottom, b.right, "", b.flags, 0, 0, b.set, ' '),
                  -1)
            << b.top << " " << b.left << " " << b.bottom << " " << b.right;
    }
    // The corners are fine here; the call is refused for its buffer of 100000 rows.
    EXPECT_EQ(tk->open_window(0, 0, 5, 5, "", 0, 100000, 0, 0, ' '), -1);
    EXPECT_EQ(tk->close_window(1), -1);
    tk->print_in_window(7, 0, 0, "nowhere");  // no window: nothing happens
    tk->print_at(0, 0, "nowhere");
    EXPECT_EQ(tk->screen_snapshot().row(0), std::string(80, ' '));
    EXPECT_EQ(tk->get_window_cursor(3), std::make_pair(-1, -1));
}

TEST(Text, Cp437GlyphsReachTheScreenAndComeBack) {
    auto tk = test_toolkit();
    // Opened without window_control, so that bytes such as 0x09, 0x0A and 0x0D are drawn as glyphs
    // and do not move the cursor.
    int h = tk->open_window(0, 0, 7, 79, nullptr, 0, 0, 0, 1, ' ');
    for (int r = 0; r < 8; ++r) {
        std::string bytes;
        for (int i = 0; i < 32; ++i) {
            int b = r * 32 + i;
            // A zero byte would end the C string and lose the rest of the first row, so a blank
            // stands in its place and the check below starts at 1.
            bytes += static_cast<char>(b == 0 ? ' ' : b);
        }
        tk->print_in_window(h, r, 0, bytes.c_str());
    }
    snapshot s = tk->screen_snapshot();
    // With 32 bytes to a row, byte b is found at row b / 32, column b % 32: 0xC9 is 201, so row 6,
    // column 9.
    for (int b = 1; b < 256; ++b) {
        EXPECT_EQ(s.ch(b / 32, b % 32), b) << "byte " << b;
    }
    EXPECT_NE(s.dump().find("\u266B"), std::string::npos);  // 0x0E
}

// Every glyph keeps its window's attribute in each colour mode (without
// colours every set is the monochrome set).
TEST(Text, GlyphsTakeTheAttributeOfTheirMode) {
    // With eight colours the attributes must read back the same as with 256, including the bright
    // foreground of 0x2E.
    struct {
        const char* name;
        int colours;
        uint8_t fill, text;  // of colour set 2 as the screen shows them
    } cases[] = {{"full", 256, 0x20, 0x2E}, {"eight", 8, 0x20, 0x2E}, {"none", 0, 0x07, 0x07}};
    for (const auto& c : cases) {
        auto tk = test_toolkit(c.colours);
        int h = tk->open_window(0, 0, 7, 79, nullptr, 0, 0, 0, 2, ' ');
        for (int r = 0; r < 8; ++r) {
            std::string bytes;
            // Byte 0 is replaced by 1, since a zero would end the string; its cell is not checked.
            for (int i = 0; i < 32; ++i)
                bytes += static_cast<char>(r * 32 + i == 0 ? 1 : r * 32 + i);
            tk->print_in_window(h, r, 8, bytes.c_str());
        }
        snapshot s = tk->screen_snapshot();
        for (int b = 1; b < 256; ++b) {
            EXPECT_EQ(s.ch(b / 32, 8 + b % 32), b) << c.name << ", byte " << b;
            EXPECT_EQ(s.attr(b / 32, 8 + b % 32), c.text) << c.name << ", byte " << b;
        }
        // The glyphs take columns 8 to 39, so the last column was never printed on and shows the
        // fill.
        EXPECT_EQ(s.attr(7, 79), c.fill) << c.name;
    }
}

TEST(Text, Cp437Table) {
    struct {
        uint8_t byte;
        char32_t glyph;
    } cases[] = {{0x0E, U'\u266B'}, {0x18, U'\u2191'}, {0x19, U'\u2193'}, {0xFF, U'\u00A0'},
                 {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xBA, U'\u2551'}, {0xC4, U'\u2500'},
                 {0xF8, U'\u00B0'}, {0x7F, U'\u2302'}, {0x01, U'\u263A'}, {'A', U'A'},
                 {0x00, U' '}};
    for (const auto& c : cases) {
        EXPECT_EQ(cp437_to_unicode(c.byte), c.glyph) << int(c.byte);
    }
    // Starts at 1 because 0 does not survive the round trip: it becomes a blank, and a blank comes
    // back as 0x20.
    for (int b = 1; b < 256; ++b) EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(b)), b);
    EXPECT_EQ(unicode_to_cp437(U' '), 0x20);
    EXPECT_EQ(unicode_to_cp437(U'\u4E00'), -1);
    EXPECT_EQ(unicode_to_cp437(U'\u20AC'), -1);  // no euro sign in CP437
}

TEST(Text, ControlCharactersActOnlyInControlWindows) {
    auto tk = test_toolkit();
    int ctl = tk->open_window(0, 0, 3, 39, nullptr, window_control, 0, 0, 1, ' ');
    // The tab moves to column 8, where c is written. The carriage return goes back to column 0, so
    // the underscore replaces a and leaves b. Each newline starts the next row at column 0, and
    // the last tab puts x at column 8 and the cursor at 9.
    tk->print_in_window(ctl, 0, 0, "ab\tc\r_\nnext\n\tx");
    int raw = tk->open_window(5, 0, 5, 39, nullptr, 0, 0, 0, 1, ' ');
    tk->print_in_window(raw, 0, 0, "a\nb\tc\rd");
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.text(0, 0, 10), "_b      c ");
    EXPECT_EQ(s.text(1, 0, 5), "next ");
    EXPECT_EQ(s.text(2, 0, 10), "        x ");
    EXPECT_EQ(tk->get_window_cursor(ctl), std::make_pair(2, 9));
    // The literal is split after each hex escape because a to d are hex digits themselves: "\x0Ab"
    // would be read as one escape.
    EXPECT_EQ(s.text(5, 0, 7),
              "a\x0A"
              "b\x09"
              "c\x0D"
              "d");
}

TEST(Text, ScrollingWindowMovesUpPastItsLastRow) {
    auto tk = test_toolkit();
    int h = tk->open_window(10, 0, 12, 79, nullptr, window_scroll | window_control, 0, 0, 1, ' ');
    // The third newline comes on the last of three rows, so everything moves up by one: "one" is
    // lost and the cursor stays on an empty row 2.
    for (const char* line : {"one\n", "two\n", "three\n"}) tk->print_at_cursor(line);
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(block(s, 10, 0, 12, 5), "two   \nthree \n      \n");
    EXPECT_EQ(s.attr(12, 0), 0x1E);
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(2, 0));
    // Without window_scroll the cursor stays on the last row.
    int fixed = tk->open_window(20, 0, 21, 79, nullptr, window_control, 0, 0, 1, ' ');
    // The newline after b cannot go below row 1 but still returns to column 0, so c overwrites b.
    tk->print_in_window(fixed, 0, 0, "a\nb\nc");
    EXPECT_EQ(block(tk->screen_snapshot(), 20, 0, 21, 1), "a \nc \n");
}

// The topic list of the help viewer: 31 titles in an 18-row view.
class TopicView : public ::testing::Test {
  protected:
    // The border leaves screen rows 2 to 19, 18 rows, for a buffer of 31, so the view can start at
    // buffer rows 0 to 13. Printing moves the cursor, and the view follows it; the tests therefore
    // begin with the view at its lowest position. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        tk = test_toolkit();
        h = tk->open_window(1, 0, 20, 79, " Topics ",
                            window_double | window_control | window_markers, 31, 0, 3, ' ');
        ASSERT_GE(h, 1);
        for (int i = 0; i < 31; ++i) {
            tk->print_in_window(h, i, 3, ("title " + std::to_string(i + 1)).c_str());
        }
    }
    // The title shown on interior row r (screen row r + 2).
    std::string shown(int r) { return tk->screen_snapshot().text(r + 2, 4, 8); }

    std::unique_ptr<toolkit> tk;
    int h = 0;
};

TEST_F(TopicView, ViewFollowsTheCursorJustEnough) {
    // The cursor ended on row 30, which became the view's last row.
    EXPECT_EQ(shown(0), "title 14");
    // The view covers buffer rows 13 to 30, and row i holds title i + 1.
    EXPECT_EQ(shown(17), "title 31");
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(30, 11));
    tk->set_window_cursor(h, 12, 3);  // above the view: becomes its first row
    EXPECT_EQ(shown(0), "title 13");
    // The view now covers rows 12 to 29, which include 20.
    tk->set_window_cursor(h, 20, 3);  // inside: no move
    EXPECT_EQ(shown(0), "title 13");
    tk->set_window_cursor(h, 40, 3);  // past the buffer: its last row
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(30, 3));
    EXPECT_EQ(shown(17), "title 31");
}

TEST_F(TopicView, ScrollKeepsTheViewInRangeAndTheCursorInView) {
    // Direction 1 moves the view towards the start of the buffer and 2 towards its end. The step
    // of 30 is more than the 13 rows there are, and the view stops at 0.
    tk->scroll_window(h, 1, 30);  // up by N - 1: back to the top
    // The trailing blank is part of the check: eight cells are read, so "title 10" to "title 19"
    // would not match.
    EXPECT_EQ(shown(0), "title 1 ");
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(17, 11));  // moved to the last visible row
    tk->scroll_window(h, 1, 1);                                   // already at the top
    EXPECT_EQ(shown(0), "title 1 ");
    tk->set_window_cursor(h, 0, 3);
    // The view goes from row 0 to row 5, which leaves the cursor on row 0 above it; the cursor is
    // moved down to row 5 and keeps its column.
    tk->scroll_window(h, 2, 5);
    EXPECT_EQ(shown(0), "title 6 ");
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(5, 3));  // moved to the first visible row
    // The limit is 31 - 18 = 13.
    tk->scroll_window(h, 2, 100);  // kept at buffer rows - visible rows
    EXPECT_EQ(shown(0), "title 14");
    EXPECT_EQ(shown(17), "title 31");
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(13, 3));
    tk->set_window_cursor(h, 20, 3);
    // The view goes from 13 to 11 and covers rows 11 to 28, so the cursor on row 20 need not move.
    tk->scroll_window(h, 1, 2);  // the cursor stays visible: no move
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(20, 3));
}

TEST_F(TopicView, MarkerShowsWhereTheViewLies) {
    tk->scroll_window(h, 1, 30);
    snapshot top = tk->screen_snapshot();
    // The mark replaces one cell of the right border, between the first and last interior rows,
    // and takes the border's colour.
    EXPECT_EQ(top.ch(2, 79), 0xFE) << top.dump();
    EXPECT_EQ(top.ch(19, 79), 0xBA);
    EXPECT_EQ(top.attr(2, 79), 0x1F);
    EXPECT_EQ(top.ch(20, 40), 0xCD);  // no columns to scroll: no mark below
    // Thirteen rows is the whole way down, so the mark must reach the last interior row and the
    // border character must return at the first.
    tk->scroll_window(h, 2, 13);
    snapshot bottom = tk->screen_snapshot();
    EXPECT_EQ(bottom.ch(2, 79), 0xBA);
    EXPECT_EQ(bottom.ch(19, 79), 0xFE);
}

TEST(Buffers, WiderBufferMarksTheBottomBorder) {
    auto tk = test_toolkit();
    int h = tk->open_window(1, 1, 22, 78, " Descriptions ",
                            window_double | window_control | window_markers, 250, 77, 2, ' ');
    ASSERT_GE(h, 1);
    snapshot s = tk->screen_snapshot();
    // The interior is 20 rows by 76 columns and the buffer 250 by 77. A single column too many is
    // enough for a mark on the bottom border.
    EXPECT_EQ(s.ch(22, 2), 0xFE);
    EXPECT_EQ(s.ch(2, 78), 0xFE);
    // The view follows to rows 230 to 249, so the last buffer row appears on screen row 21, the
    // last one inside the border.
    tk->print_in_window(h, 249, 1, "end");
    s = tk->screen_snapshot();
    EXPECT_EQ(s.text(21, 3, 3), "end");
    EXPECT_EQ(s.ch(21, 78), 0xFE);
    tk->print_in_window(h, 250, 1, "past the buffer");  // ignored
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(249, 4));
}

TEST(Buffers, PaintAttributeAndClearWindow) {
    auto tk = test_toolkit();
    int h = tk->open_window(1, 0, 20, 79, " Topics ", window_double | window_control, 0, 0, 3, ' ');
    tk->print_in_window(h, 4, 3, "Highlighted title");
    tk->set_window_cursor(h, 4, 3);
    // Paints from the cursor: 11 cells from screen column 4 reach column 14, and 15 keeps its
    // colour. Neither the text nor the cursor changes.
    tk->paint_attribute(h, 0x79, 11);
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.text(6, 4, 17), "Highlighted title");
    EXPECT_EQ(s.attr(6, 4), 0x79);
    EXPECT_EQ(s.attr(6, 14), 0x79);
    EXPECT_EQ(s.attr(6, 15), 0x0B);
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(4, 3));
    tk->set_window_cursor(h, 4, 70);
    // The row has 78 columns, so just 8 of the 50 cells are painted, window columns 70 to 77; the
    // border at screen column 79 must stay whole.
    tk->paint_attribute(h, 0x79, 50);  // stops at the row's end
    EXPECT_EQ(tk->screen_snapshot().attr(6, 78), 0x79);
    EXPECT_EQ(tk->screen_snapshot().ch(6, 79), 0xBA);
    // Takes no handle and works on the current window. It also undoes the painted attributes and
    // puts the cursor at the start.
    tk->clear_window();
    s = tk->screen_snapshot();
    EXPECT_EQ(s.text(6, 1, 78), std::string(78, ' '));
    EXPECT_EQ(s.attr(6, 4), 0x0B);
    EXPECT_EQ(tk->get_window_cursor(h), std::make_pair(0, 0));
}

TEST(Updates, HeldChangesReachTheScreenAtRelease) {
    auto tk = test_toolkit();
    int h = tk->open_window(0, 0, 24, 79, " Main ", window_double, 0, 0, 1, ' ');
    tk->print_in_window(h, 0, 0, "before");
    snapshot before = tk->screen_snapshot();
    tk->hold_updates();
    tk->print_in_window(h, 1, 0, "held");
    int popup = tk->open_window(5, 5, 10, 30, " Pop ", window_border, 0, 0, 2, ' ');
    tk->print_in_window(popup, 0, 0, "inside");
    // The buffer is no larger than the view, so there is nowhere to scroll, and "held" is still on
    // screen row 2 after the release.
    tk->scroll_window(h, 2, 1);
    snapshot during = tk->screen_snapshot();
    // This compares characters and not attributes.
    EXPECT_EQ(block(during, 0, 0, 24, 79), block(before, 0, 0, 24, 79));
    tk->release_updates();
    snapshot after = tk->screen_snapshot();
    EXPECT_EQ(after.text(2, 1, 4), "held");
    EXPECT_EQ(after.text(6, 6, 6), "inside");
    // The title of 5 in a width of 26 starts (26 - 5) / 2 = 10 columns in, at column 15.
    EXPECT_EQ(after.text(5, 15, 5), " Pop ");
}

TEST(Shutdown, RestoresTheScreenAndPutsTheCursorOnRow23) {
    auto tk = test_toolkit();
    tk->open_window(0, 0, 24, 79, " Main ", window_double, 0, 0, 1, ' ');
    tk->open_window(2, 5, 24, 75, " Welcome ", window_double, 0, 0, 4, ' ');
    // The hold is never released: shutdown has to bring the cleared screen out in spite of it.
    tk->hold_updates();
    tk->shutdown_windows(1);
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.row(0), std::string(80, ' '));
    EXPECT_EQ(s.row(24), std::string(80, ' '));
    EXPECT_EQ(s.attr(10, 10), 0x07);
    EXPECT_EQ(s.cursor_row, 23);
    EXPECT_EQ(s.cursor_col, 0);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(tk->current_window(), 0);
    EXPECT_EQ(tk->open_window(0, 0, 5, 5, "", 0, 0, 0, 0, ' '), -1);  // the window system ended
}

TEST(Start, InitVideoWithoutATerminalFailsWithAReason) {
    int saved_in = dup(STDIN_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    // Both descriptors are checked before standard input is replaced, so a failure here leaves it
    // as it was.
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, STDIN_FILENO);
    {
        toolkit tk(testing::test_palette());
        // EXPECT, not ASSERT: a fatal failure would return before standard input is put back, and
        // later tests in this process would run without it.
        EXPECT_EQ(tk.init_video(0), -1);
        EXPECT_NE(tk.last_error().find("terminal"), std::string::npos);
        EXPECT_EQ(tk.open_window(0, 0, 5, 5, "", 0, 0, 0, 0, ' '), -1);
    }
    // The toolkit's scope has ended by now, so its destructor still ran with /dev/null as standard
    // input.
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    close(null_fd);
}

}  // namespace
}  // namespace textwin
