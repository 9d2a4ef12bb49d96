// Cell-by-cell checks of the test terminal's screen for the console tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console.h"
#include "textwin.h"
#include "textwin_test.h"

namespace console_test {

struct rect {
    int top, left, bottom, right;
    bool holds(int r, int c) const { return r >= top && r <= bottom && c >= left && c <= right; }
};

// CP437 double-line frame pieces.
inline constexpr uint8_t dbl_top_left = 0xC9, dbl_top_right = 0xBB, dbl_bottom_left = 0xC8,
                         dbl_bottom_right = 0xBC, dbl_horizontal = 0xCD, dbl_vertical = 0xBA;

class ConsoleScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kit->init_video(0), 0) << kit->last_error();
        // init_video(0) leaves blanks of attribute 0x07 everywhere.
        for (auto& row : blank.cells) row.fill(textwin::cell{' ', 0x07});
    }

    // The next key read (with an empty queue) gets key; the screen at that moment
    // is kept in shown. A further read fails the test.
    void answer_next_read_with(int key) {
        kit->set_key_wait_hook([this, key, used = false]() mutable {
            if (used) return -1;
            used = true;
            shown = kit->screen_snapshot();
            return key;
        });
    }

    // Every cell: inside frame a double border (attribute border_attr) around an
    // interior of interior_attr or text_attr; inside shadow
    // but not frame a blank of 0x0A; elsewhere the screen as it was before.
    void expect_framed(const textwin::snapshot& s, rect frame, const rect* shadow,
                       uint8_t border_attr, uint8_t interior_attr, uint8_t text_attr) {
        int bad = 0;
        for (int r = 0; r < textwin::screen_rows && bad < 5; ++r)
            for (int c = 0; c < textwin::screen_cols && bad < 5; ++c) {
                const textwin::cell& got = s.cells[r][c];
                std::string where = "cell " + std::to_string(r) + "," + std::to_string(c);
                if (frame.holds(r, c)) {
                    bool edge =
                        r == frame.top || r == frame.bottom || c == frame.left || c == frame.right;
                    if (edge) {
                        if (got.attr != border_attr) ++bad;
                        EXPECT_EQ(got.attr, border_attr) << where << "\n" << s.dump();
                        uint8_t want = 0;
                        if (r == frame.top && c == frame.left)
                            want = dbl_top_left;
                        else if (r == frame.top && c == frame.right)
                            want = dbl_top_right;
                        else if (r == frame.bottom && c == frame.left)
                            want = dbl_bottom_left;
                        else if (r == frame.bottom && c == frame.right)
                            want = dbl_bottom_right;
                        else if (c == frame.left || c == frame.right)
                            want = dbl_vertical;
                        else if (r == frame.bottom)
                            want = dbl_horizontal;
                        if (want) {
                            if (got.ch != want) ++bad;
                            EXPECT_EQ(got.ch, want) << where << "\n" << s.dump();
                        }
                    } else {
                        bool ok = got.attr == interior_attr || got.attr == text_attr;
                        if (!ok) ++bad;
                        EXPECT_TRUE(ok) << where << " attr " << int(got.attr) << "\n" << s.dump();
                    }
                } else if (shadow && shadow->holds(r, c)) {
                    if (got.ch != ' ' || got.attr != 0x0A) ++bad;
                    EXPECT_EQ(got.ch, ' ') << where << "\n" << s.dump();
                    EXPECT_EQ(got.attr, 0x0A) << where << "\n" << s.dump();
                } else {
                    const textwin::cell& was = blank.cells[r][c];
                    if (got.ch != was.ch || got.attr != was.attr) ++bad;
                    EXPECT_TRUE(got.ch == was.ch && got.attr == was.attr)
                        << where << " changed: " << int(got.ch) << "/" << int(got.attr) << "\n"
                        << s.dump();
                }
            }
    }

    // The screen is back as it was before.
    void expect_restored() {
        textwin::snapshot now = kit->screen_snapshot();
        for (int r = 0; r < textwin::screen_rows; ++r)
            ASSERT_EQ(now.row(r), blank.row(r)) << "row " << r << "\n" << now.dump();
        for (int r = 0; r < textwin::screen_rows; ++r)
            for (int c = 0; c < textwin::screen_cols; ++c)
                ASSERT_EQ(now.attr(r, c), blank.attr(r, c)) << r << "," << c;
    }

    std::unique_ptr<textwin::test_terminal> kit =
        textwin::test_terminal::make(console::unstow_palette());
    console::services con{*kit};
    textwin::snapshot blank;
    textwin::snapshot shown;
};

}  // namespace console_test
