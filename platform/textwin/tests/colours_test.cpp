// PC attributes on terminals with 256, 8 and no colours.
#include "colours.h"

#include <gtest/gtest.h>

#include "test_palette.h"
#include "textwin.h"

namespace textwin {
namespace {

// PC attributes give blue bit 1 and red bit 4, curses the other way round, so those two bits swap
// while green and intensity stay: 1 becomes 4, 3 becomes 6 and 9 becomes 12.
TEST(Colours, PcOrderToCursesOrder) {
    const int expected[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(curses_colour(pc), expected[pc]) << pc;
}

// Prints one cell of every attribute byte and reads the screen back.
std::array<uint8_t, 256> shown_attributes(test_terminal& tk) {
    // Without a border the window has 16 rows of 80 cells. The high half of each attribute picks
    // the row and the low half the column, so 0x4E is shown at row 4, column 14.
    int h = tk.open_window(0, 0, 15, 79, nullptr, 0, 0, 0, 0, ' ');
    EXPECT_GE(h, 1);
    for (int a = 0; a < 256; ++a) {
        tk.set_window_cursor(h, a / 16, a % 16);
        tk.print_at_cursor("#");
        // The cursor goes back to the printed cell, because paint_attribute() is given no
        // position.
        tk.set_window_cursor(h, a / 16, a % 16);
        tk.paint_attribute(h, static_cast<uint8_t>(a), 1);
    }
    snapshot s = tk.screen_snapshot();
    std::array<uint8_t, 256> shown{};
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(s.ch(a / 16, a % 16), '#');
        shown[a] = s.attr(a / 16, a % 16);
    }
    return shown;
}

TEST(Colours, EveryByteHasItsOwnColoursOn256Colours) {
    auto tk = testing::test_toolkit(256);
    EXPECT_FALSE(tk->monochrome());
    auto shown = shown_attributes(*tk);
    for (int a = 0; a < 256; ++a) EXPECT_EQ(shown[a], a) << a;
}

TEST(Colours, EightColoursUseBoldAndDropBrightBackgrounds) {
    auto tk = testing::test_toolkit(8);
    EXPECT_FALSE(tk->monochrome());
    auto shown = shown_attributes(*tk);
    // The top bit is the bright background, which is lost here: 0x9E comes back as 0x1E. A bright
    // foreground survives as bold.
    for (int a = 0; a < 256; ++a) EXPECT_EQ(shown[a], a & 0x7F) << a;
    // The colour sets are kept.
    int h = tk->open_window(20, 0, 22, 10, "t", window_border, 0, 0, 2, ' ');
    EXPECT_EQ(tk->screen_snapshot().attr(20, 0), 0x70);
    EXPECT_EQ(tk->screen_snapshot().attr(21, 1), 0x20);
    tk->close_window(h);
    EXPECT_EQ(look_of(colour_mode::eight, 0x1E).attrs & A_BOLD, A_BOLD);
    // Background times 8 plus the foreground without its bright bit, both in PC order: 0x1E has
    // background 1 and foreground 14, and 14 less 8 is 6.
    EXPECT_EQ(look_of(colour_mode::eight, 0x1E).pair, 1 * 8 + 6);
}

TEST(Colours, NoColoursMeansMonochromeSets) {
    auto tk = testing::test_toolkit(0);
    EXPECT_TRUE(tk->monochrome());
    int h = tk->open_window(2, 2, 6, 30, " T ", window_double, 0, 0, 2, ' ');
    tk->print_in_window(h, 0, 0, "text");
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.attr(2, 2), 0x0F);   // border
    EXPECT_EQ(s.attr(2, 15), 0x0F);  // title
    EXPECT_EQ(s.attr(3, 3), 0x07);   // text
    EXPECT_EQ(s.attr(4, 10), 0x07);  // fill
    tk->close_window(h);
    // Explicit attributes: bold for intensity, reverse for a non-black background.
    auto shown = shown_attributes(*tk);
    EXPECT_EQ(shown[0x07], 0x07);
    EXPECT_EQ(shown[0x0F], 0x0F);
    EXPECT_EQ(shown[0x70], 0x70);
    // Background 3 is not black, so the cell is reversed, and the dim foreground 1 adds nothing.
    // 0x1E below is reversed and bright, giving 0x78; 0x0A is bright on black, giving 0x0F.
    EXPECT_EQ(shown[0x31], 0x70);
    EXPECT_EQ(shown[0x1E], 0x78);
    EXPECT_EQ(shown[0x0A], 0x0F);
}

TEST(Colours, UseMonoColoursReplacesEverySet) {
    auto tk = testing::test_toolkit(256);
    // The terminal itself still has 256 colours, so the monochrome result comes from this call
    // alone.
    tk->use_mono_colours();
    EXPECT_TRUE(tk->monochrome());
    for (int set : {1, 2, 3, 4}) {
        int h = tk->open_window(0, 0, 4, 20, " T ", window_double, 0, 0, set, ' ');
        tk->print_in_window(h, 0, 0, "x");
        snapshot s = tk->screen_snapshot();
        EXPECT_EQ(s.attr(0, 0), 0x0F) << set;
        EXPECT_EQ(s.attr(0, 9), 0x0F) << set;
        EXPECT_EQ(s.attr(1, 1), 0x07) << set;
        EXPECT_EQ(s.attr(2, 5), 0x07) << set;
        tk->close_window(h);
    }
    // Attributes given outright are drawn without colour too: a bright
    // foreground as bold, a non-black background as reverse.
    int h = tk->open_window(10, 0, 10, 10, nullptr, 0, 0, 0, 0, ' ');
    tk->print_in_window(h, 0, 0, "x");
    tk->set_window_cursor(h, 0, 0);
    tk->paint_attribute(h, 0x79, 1);
    // 0x79 has background 7, hence reverse, and the bright foreground 9, hence bold: 0x70 + 0x08.
    EXPECT_EQ(tk->screen_snapshot().attr(10, 0), 0x78);
}

}  // namespace
}  // namespace textwin
