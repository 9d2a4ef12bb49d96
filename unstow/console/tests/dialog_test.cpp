/*
 * Opens dialogs, prints centred text and runs a pick list on a test terminal, then compares the
 * screen cells with worked-out positions. Dialog tests read the screen while the frame is open,
 * and close it before checking that the old contents are back. The list test cannot do that,
 * because its call returns only after a key; its picture is taken by the key hook and kept in
 * shown.
 */
#include <string>

#include "screen_check.h"

namespace {

using console_test::ConsoleScreen;
using console_test::rect;

// Cells of the dialog that nothing was printed on keep the interior attribute, and printed ones
// get the text attribute. expect_framed accepts either inside the border, so a test that cares
// which one applies checks the cell itself.
constexpr uint8_t dialog_border = 0x70, dialog_interior = 0x20, dialog_text = 0x2E;

TEST_F(ConsoleScreen, TheTypedPathDialogHasItsShadowBelowAndLeft) {
    console::dialog_frame frame;
    ASSERT_EQ(con.open_dialog(4, 2, 17, 77, " Select Backup Set ", frame, 0), 0);
    EXPECT_GT(frame.window, 0);
    EXPECT_GT(frame.shadow, 0);
    EXPECT_EQ(kit->current_window(), frame.window);

    kit->print_at(1, 2, "Enter path of backup set: ");  // a caller's prompt lands in the frame
    textwin::snapshot s = kit->screen_snapshot();
    const rect box{4, 2, 17, 77}, shadow{5, 1, 18, 76};
    expect_framed(s, box, &shadow, dialog_border, dialog_interior, dialog_text);
    // Positions given to print_at count from inside the border: row 4 + 1 + 1 = 6 and column 2 + 1
    // + 2 = 5.
    EXPECT_EQ(s.text(6, 5, 26), "Enter path of backup set: ");
    EXPECT_EQ(s.attr(6, 5), dialog_text);
    EXPECT_NE(s.row(4).find(" Select Backup Set "), std::string::npos) << s.dump();

    con.close_dialog(frame);
    expect_restored();
}

// The shadow is normally the frame moved one row down and one column left. At column 0 the left
// side stays at 0, so only row 11 shows below a frame ending at row 10; with bottom 22 the shadow
// also stops at row 22 and shows only in column 9. When both limits apply, no shadow window is
// opened.
TEST_F(ConsoleScreen, DialogShadowAtTheScreenEdges) {
    struct {
        const char* name;
        rect frame;
        bool has_shadow;
        rect shadow;
    } cases[] = {
        {"left 0 and bottom 20: none", {5, 0, 20, 50}, false, {}},
        {"left 0: only below", {2, 0, 10, 40}, true, {3, 0, 11, 39}},
        {"bottom 22: only to the left", {6, 10, 22, 60}, true, {7, 9, 22, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console::dialog_frame frame;
        ASSERT_EQ(con.open_dialog(c.frame.top, c.frame.left, c.frame.bottom, c.frame.right, " T ",
                                  frame, 0),
                  0);
        EXPECT_EQ(frame.shadow > 0, c.has_shadow);
        if (!c.has_shadow) {
            EXPECT_EQ(frame.shadow, -1);
        }
        expect_framed(kit->screen_snapshot(), c.frame, c.has_shadow ? &c.shadow : nullptr,
                      dialog_border, dialog_interior, dialog_text);
        // Closing must also work when shadow is -1, as in the first case.
        con.close_dialog(frame);
        expect_restored();
    }
}

// The window has no border and starts at 0,0, so window positions equal screen positions and row()
// can be compared directly.
class CentredText : public ConsoleScreen {
  protected:
    void SetUp() override {
        ConsoleScreen::SetUp();
        window = kit->open_window(0, 0, 8, 79, nullptr, 0, 0, 0, 1, ' ');
        ASSERT_GT(window, 0);
    }
    int window = -1;
};

// The title has 40 characters, so it starts at (78 - 40) / 2 = 19; the 21 blanks after it fill the
// 80 columns.
TEST_F(CentredText, TheTitleIsCentredOver78Columns) {
    con.print_centred(window, 0, "Korvath DOS Restore Program Release 1.02", 78);
    textwin::snapshot s = kit->screen_snapshot();
    EXPECT_EQ(s.row(0), std::string(19, ' ') + "Korvath DOS Restore Program Release 1.02" +
                            std::string(21, ' '));
    EXPECT_EQ(s.attr(0, 19), 0x1E);
    EXPECT_EQ(s.row(1), std::string(80, ' '));
}

// The usable width is the given width less 4, while centring uses the full width. With 24, at most
// 20 characters fit: "alpha beta gamma" (16) starts at column 4 and "delta epsilon" (13) at column
// 5, the odd blank going to the right. The blank at a break is dropped.
TEST_F(CentredText, LongTextsBreakAtTheLastBlankOrAtTheUsableWidth) {
    struct {
        const char* name;
        std::string text;
        int width;
        std::vector<std::string> rows;  // columns 0 .. 29 of rows 0, 1, ...
    } cases[] = {
        {"breaks at the last blank",
         "alpha beta gamma delta epsilon",
         24,
         {"    alpha beta gamma", "     delta epsilon"}},
        {"a text that just fits stays on one row",
         "abcdefghij klmnopqrs",
         24,
         {"  abcdefghij klmnopqrs"}},
        {"no blank: cut at the usable width",
         "abcdefghijklmnopqrstuvwxyz",
         14,
         {"  abcdefghij", "  klmnopqrst", "    uvwxyz"}},
        {"several breaks",
         "one two three four five six",
         12,
         {"  one two", "   three", "    four", "  five six"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit->clear_window();
        con.print_centred(window, 0, c.text, c.width);
        textwin::snapshot s = kit->screen_snapshot();
        for (size_t r = 0; r < c.rows.size(); ++r) {
            std::string want = c.rows[r] + std::string(30 - c.rows[r].size(), ' ');
            EXPECT_EQ(s.text(static_cast<int>(r), 0, 30), want) << s.dump();
        }
        // The row after the last expected one must be empty, which catches a surplus break.
        EXPECT_EQ(s.row(static_cast<int>(c.rows.size())), std::string(80, ' ')) << s.dump();
    }
}

// "mid" starts at (20 - 3) / 2 = 8. Blanks are written from column 2 up to the text, but columns 0
// and 1 and everything after the text keep their '#'.
TEST_F(CentredText, TheRestOfTheRowIsNotTouched) {
    kit->print_in_window(window, 2, 0, std::string(80, '#').c_str());
    con.print_centred(window, 2, "mid", 20);
    EXPECT_EQ(kit->screen_snapshot().row(2),
              "##" + std::string(6, ' ') + "mid" + std::string(69, '#'));
}

TEST_F(ConsoleScreen, TheListHeaderIsCentredOverTheLongestItem) {
    kit->define_style("style0", textwin::style_vertical, 0, 0x3F, 0x70, 0x3E, 0x3E);
    textwin::pick_list* list = kit->create_pick_list(5, 24, nullptr, "CHG-DRV", "style0");
    ASSERT_NE(list, nullptr);
    // The header is stored without padding, since the items that decide its position are added
    // later. The longest has 29 characters and the header 19, so (29 - 19) / 2 = 5 blanks appear
    // when the list runs.
    con.add_list_header(list, " Select Backup Set ", 0);
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[0].flags, textwin::item_header);
    EXPECT_EQ(list->items[0].text, " Select Backup Set ");
    EXPECT_EQ(list->items[1].flags, textwin::item_separator);
    EXPECT_FALSE(list->items[1].has_text);

    kit->add_pick_item(list, "    1  E:\\SET1.DVS", 4, {}, "E:\\SET1.DVS", textwin::item_normal);
    kit->add_pick_item(list, "    2  Enter a file name     ", 4, {}, "", textwin::item_normal);
    answer_next_read_with(textwin::key_esc);
    EXPECT_EQ(con.run_centred_list(list), 128);

    // The header row: the border, 5 blanks, then the header text.
    int header_row = 6;
    std::string row = shown.row(header_row);
    size_t at = row.find(" Select Backup Set ");
    ASSERT_NE(at, std::string::npos) << shown.dump();
    EXPECT_EQ(row.substr(at - 5, 5), "     ") << shown.dump();
    EXPECT_EQ(shown.ch(header_row, static_cast<int>(at) - 6), 0xB3) << shown.dump();
    // The shadow: one row lower and one column left of the 4-item list.
    for (int r = 6; r <= 11; ++r) EXPECT_EQ(shown.attr(r, 23), 0x0A) << r << "\n" << shown.dump();
    for (int c = 23; c <= 53; ++c) EXPECT_EQ(shown.attr(11, c), 0x0A) << c << "\n" << shown.dump();
    EXPECT_NE(shown.attr(11, 54), 0x0A);
    expect_restored();
    kit->delete_pick_list(list);
}

}  // namespace
