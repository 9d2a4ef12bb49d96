// The restore's progress screen on the test terminal: lines in the progress
// window brought to the front, and every line on the screen before a question.
#include "progress_screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "console.h"
#include "textwin.h"
#include "textwin_test.h"

namespace {

textwin::palette plain_palette() {
    textwin::palette p;
    p.fill({0x1E, 0x1E, 0x1E, 0x1F, 0x1B, 0x1E});
    return p;
}

class ProgressScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kit->init_video(0), 0);
        progress = kit->open_window(4, 0, 24, 79, nullptr,
                                    textwin::window_scroll | textwin::window_control, 0, 0, 1, ' ');
        kit->open_window(0, 0, 8, 79, nullptr, 0, 0, 0, 1, ' ');
        screen.set_window(progress);
    }

    std::unique_ptr<textwin::test_terminal> kit = textwin::test_terminal::make(plain_palette());
    int progress = -1;
    console::services console{*kit};
    restore::progress_screen screen{*kit, console};
};

// The progress window comes in front of the title window, whose rows 4 to 8
// it covered, and its lines scroll up from its bottom row.
TEST_F(ProgressScreen, LinesShowInTheProgressWindowBroughtToTheFront) {
    screen.line_finished("C:\\SUB\n");
    for (int i = 0; i < 25; ++i) screen.line_finished("C:\\SUB\\F" + std::to_string(i) + ".TXT\n");
    screen.show_now();
    textwin::snapshot s = kit->screen_snapshot();
    EXPECT_EQ(kit->current_window(), progress);
    // 26 lines and the empty row after them in 21 rows: six scrolled away.
    EXPECT_EQ(s.row(4), "C:\\SUB\\F5.TXT" + std::string(67, ' ')) << s.dump();
    EXPECT_EQ(s.text(23, 0, 14), "C:\\SUB\\F24.TXT");
    EXPECT_EQ(s.row(24), std::string(80, ' '));
    EXPECT_EQ(s.attr(4, 0), 0x1E);
}

// Lines reach the terminal in batches; a question finds every line finished
// so far on the screen.
TEST_F(ProgressScreen, AQuestionFindsEveryLineOnTheScreen) {
    for (int i = 0; i < 30; ++i) screen.line_finished("C:\\F" + std::to_string(i) + ".TXT\n");
    textwin::snapshot at_question;
    kit->set_key_wait_hook([&, used = false]() mutable {
        if (used) return -1;
        used = true;
        at_question = kit->screen_snapshot();
        return int{'Y'};
    });
    EXPECT_EQ(screen.ask(backupset::question::extent_incomplete, "Go on?"), backupset::answer::yes);
    EXPECT_NE(at_question.dump().find("C:\\F29.TXT"), std::string::npos) << at_question.dump();
}

// A name's control characters are data: each shows as its glyph on the line's
// one row, and only the line's own final new line moves to the next row.
TEST_F(ProgressScreen, ControlCharactersInANameShowAsGlyphsOnOneRow) {
    screen.line_finished(backupset::directory_progress_line("C:\\D\nIR"));
    screen.line_finished(backupset::file_progress_line("C:\\D\nIR\\A\rB\nC\tD\x01.TXT"));
    screen.line_finished(backupset::file_progress_line("C:\\NEXT.TXT"));
    screen.show_now();
    const textwin::snapshot s = kit->screen_snapshot();
    const auto padded = [](std::string text) {
        text.resize(textwin::screen_cols, ' ');
        return text;
    };
    EXPECT_EQ(s.row(4), padded("C:\\D\nIR")) << s.dump();
    EXPECT_EQ(s.row(5), padded("C:\\D\nIR\\A\rB\nC\tD\x01.TXT")) << s.dump();
    EXPECT_EQ(s.row(6), padded("C:\\NEXT.TXT")) << s.dump();
    EXPECT_EQ(s.row(7), padded(""));
    for (int c : {4, 9, 11, 13, 15}) EXPECT_EQ(s.attr(5, c), 0x1E) << c;  // the glyphs
    EXPECT_EQ(kit->get_window_cursor(progress), std::make_pair(3, 0));
}

// Lines as the walk makes them, of varied lengths: file lines of 77
// characters that end three cells short of the edge, directory lines, paths
// cut to their last 74 characters, and a few odd lines (longer than a row,
// without a new line, with a tab, a carriage return or a new line inside).
std::vector<std::string> varied_lines(int n) {
    std::vector<std::string> lines;
    std::string dir = "C:\\DATA";
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        switch (i % 11) {
            case 0:
                dir = "C:\\DATA\\" + std::string(static_cast<size_t>(i % 90), 'D') + k;
                lines.push_back(backupset::directory_progress_line(dir));
                break;
            case 3:
                lines.push_back(
                    backupset::file_progress_line(dir + "\\" + std::string(80, 'L') + k));
                break;
            case 5:
                lines.push_back("a row longer than the window, cut at its edge " +
                                std::string(60, '=') + k + "\n");
                break;
            case 7:
                lines.push_back("no new line " + k);
                break;
            case 9:
                lines.push_back("\ttab\rCR\nLF " + k + "\n");
                break;
            default:
                lines.push_back(backupset::file_progress_line(dir + "\\FILE" + k + ".TXT"));
        }
    }
    return lines;
}

// What a checkpoint saw: the screen and the window's cursor in its buffer.
struct seen {
    textwin::snapshot screen;
    std::pair<int, int> buffer_cursor;
    int current = 0;
};

// Two screens the same cell by cell, cursors and the current window included.
void expect_same(const seen& a, const seen& b, size_t checkpoint) {
    for (int r = 0; r < textwin::screen_rows; ++r)
        for (int c = 0; c < textwin::screen_cols; ++c)
            ASSERT_TRUE(a.screen.ch(r, c) == b.screen.ch(r, c) &&
                        a.screen.attr(r, c) == b.screen.attr(r, c))
                << "checkpoint " << checkpoint << ": cell " << r << "," << c << "\nbatched:\n"
                << a.screen.dump() << "every line:\n"
                << b.screen.dump();
    ASSERT_EQ(std::make_pair(a.screen.cursor_row, a.screen.cursor_col),
              std::make_pair(b.screen.cursor_row, b.screen.cursor_col))
        << checkpoint;
    ASSERT_EQ(a.screen.cursor_visible, b.screen.cursor_visible) << checkpoint;
    ASSERT_EQ(a.buffer_cursor, b.buffer_cursor) << checkpoint;
    ASSERT_EQ(a.current, b.current) << checkpoint;
}

struct batch_case {
    const char* name;
    int top, left, bottom, right;
    unsigned flags;
    int buf_rows;
    int show_every;  // lines between redraws the test asks for; 0 only at the end
};

void PrintTo(const batch_case& c, std::ostream* os) {
    *os << c.name;
}

// One line printed at once, as the progress window shows a line: its text as
// glyphs, its final new line as a move to the next row.
void print_line(textwin::test_terminal& kit, const std::string& line) {
    const bool new_line = !line.empty() && line.back() == '\n';
    kit.print_glyphs_at_cursor(line.substr(0, line.size() - (new_line ? 1 : 0)).c_str());
    if (new_line) kit.print_at_cursor("\n");
}

// The lines through the progress screen, or each printed at once as it
// comes; a checkpoint at every redraw asked for, at the end and after one
// more line printed straight into the window.
std::vector<seen> run_lines(const batch_case& bc, bool batched) {
    auto kit = textwin::test_terminal::make(plain_palette());
    EXPECT_EQ(kit->init_video(0), 0);
    const int window = kit->open_window(bc.top, bc.left, bc.bottom, bc.right, nullptr, bc.flags,
                                        bc.buf_rows, 0, 0, ' ');
    kit->open_window(0, 0, 8, 79, nullptr, 0, 0, 0, 1, ' ');
    console::services console{*kit};
    restore::progress_screen screen{*kit, console};
    screen.set_window(window);
    std::vector<seen> out;
    auto checkpoint = [&] {
        out.push_back(
            {kit->screen_snapshot(), kit->get_window_cursor(window), kit->current_window()});
    };
    const std::vector<std::string> lines = varied_lines(400);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (batched) {
            screen.line_finished(lines[i]);
        } else {
            kit->select_window(window);
            print_line(*kit, lines[i]);
        }
        if (bc.show_every > 0 && (i + 1) % static_cast<size_t>(bc.show_every) == 0) {
            screen.show_now();
            checkpoint();
        }
    }
    screen.show_now();
    checkpoint();
    kit->print_at_cursor("one more\none more\n");  // the same scroll state: it lands alike
    checkpoint();
    return out;
}

class Batched : public ::testing::TestWithParam<batch_case> {};

// The lines held back and printed at a redraw leave the screen as printing
// every line at once would: the same cells, cursor and scroll state.
TEST_P(Batched, EndsAsPrintingEveryLine) {
    const std::vector<seen> direct = run_lines(GetParam(), false);
    const std::vector<seen> batched = run_lines(GetParam(), true);
    ASSERT_EQ(batched.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
        expect_same(batched[i], direct[i], i);
        if (HasFatalFailure()) return;
    }
}

constexpr unsigned scrolls = textwin::window_scroll | textwin::window_control;
INSTANTIATE_TEST_SUITE_P(
    Windows, Batched,
    ::testing::Values(batch_case{"progress_each_line", 4, 0, 24, 79, scrolls, 0, 1},
                      batch_case{"progress_every_7", 4, 0, 24, 79, scrolls, 0, 7},
                      batch_case{"progress_every_97", 4, 0, 24, 79, scrolls, 0, 97},
                      batch_case{"progress_at_end", 4, 0, 24, 79, scrolls, 0, 0},
                      batch_case{"bordered_40_row_buffer", 2, 10, 20, 70,
                                 scrolls | textwin::window_border | textwin::window_markers, 40,
                                 13},
                      batch_case{"one_row", 12, 0, 12, 79, scrolls, 0, 5},
                      batch_case{"no_scroll", 4, 0, 24, 79, textwin::window_control, 0, 29}),
    [](const ::testing::TestParamInfo<batch_case>& info) { return std::string(info.param.name); });

}  // namespace
