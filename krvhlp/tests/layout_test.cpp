// The answer layout and the answer view, on the test terminal, cell by cell.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "screen_fixture.h"

namespace {

using namespace krvhlp;
using namespace krvhlp::testing;
using textwin::key_down;
using textwin::key_end;
using textwin::key_esc;
using textwin::key_home;
using textwin::key_pgdn;
using textwin::key_pgup;
using textwin::key_up;
using textwin::snapshot;

const std::string end_line = "End of Descriptions.";

// The first 20 rows of the Descriptions buffer, given by row number.
std::vector<std::string> rows_of(std::vector<std::pair<int, std::string>> given) {
    std::vector<std::string> rows(20);
    for (auto& [r, text] : given) rows.at(r) = text;
    return rows;
}

std::string dump_rows(const std::vector<std::string>& rows) {
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) out += std::to_string(r) + "|" + rows[r] + "|\n";
    return out;
}

struct layout_case {
    const char* name;
    std::string answer;
    std::vector<std::string> expected;
};

void PrintTo(const layout_case& c, std::ostream* os) {
    *os << c.name;
}

class AnswerLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(AnswerLayout, RowsOnTheScreen) {
    const layout_case& c = GetParam();
    viewer_fixture f(help_blocks(sections{{"T", c.answer}, {"Next", "never shown\n"}}));
    f.keys.key(key_esc, [&](const snapshot& s) {
        const std::vector<std::string> got = description_rows(s);
        EXPECT_EQ(got, c.expected) << "got:\n"
                                   << dump_rows(got) << "expected:\n"
                                   << dump_rows(c.expected);
    });
    f.keys.install(*f.tk);
    f.show("T");
    EXPECT_TRUE(f.keys.done());
}

const std::string a70(70, 'a');
const std::string d74(74, 'd');
const std::string f74(74, 'f');
// A drawing line of 73 characters: three leading blanks and a double line.
const std::string box_top = "   \xC9" + std::string(68, '\xCD') + "\xBB";

INSTANTIATE_TEST_SUITE_P(
    Viewer, AnswerLayout,
    ::testing::Values(
        // Line ends inside a paragraph vanish; a paragraph ends with one empty
        // row, and each further empty line adds two.
        layout_case{"ReflowedParagraphs",
                    "\nThe quick brown\nfox jumps.\n\nNext paragraph\nstarts here.\n\n\nThird.\n\n",
                    rows_of({{0, "The quick brown fox jumps."},
                             {2, "Next paragraph starts here."},
                             {6, "Third."},
                             {11, end_line}})},
        // A row holds 74 characters; a word of 74 stands alone, after an empty
        // row when it starts a paragraph.
        layout_case{
            "RowsHold74Characters", a70 + " bbb c\n" + d74 + " e\n\n" + f74 + "\n",
            rows_of({{0, a70 + " bbb"}, {1, "c"}, {2, d74}, {3, "e"}, {6, f74}, {9, end_line}})},
        layout_case{"TildeEndsTheRow", "one two~three four\nfive~\nsix\n",
                    rows_of({{0, "one two"}, {1, "three four five"}, {2, "six"}, {5, end_line}})},
        // The word before an unescaped "@" is dropped and the answer ends.
        layout_case{"AtInsideAWordEndsTheAnswer", "kept words dro@pped and more\nnever shown\n",
                    rows_of({{0, "kept words"}, {3, end_line}})},
        layout_case{"EscapedBytesAreCharacters",
                    "mail\\@home C:\\\\DOS x\\ y 50\\~60 a\\\xF8"
                    "b   c\n",
                    rows_of({{0, "mail@home C:\\DOS x y 50~60 a b c"}, {3, end_line}})},
        // Literal lines keep their leading blanks; short ones are joined; the
        // opening 0xF8 gives a blank row before a line too long to join it.
        layout_case{"LiteralDrawing",
                    "Text\n\n\xF8\n" + box_top + "\n  ab\n  cd\n\xF8\n\nAfter  two   blanks\n",
                    rows_of({{0, "Text"},
                             {3, box_top},
                             {4, "  ab   cd"},
                             {6, "After two blanks"},
                             {9, end_line}})},
        // 79 bytes fill a piece: its last word starts a new row although
        // "alpha beta" would fit.
        layout_case{"Line79PutsItsLastWordOnANewRow",
                    std::string("alpha").append(70, ' ').append("beta\n\nnext\n"),
                    rows_of({{0, "alpha"}, {1, "beta"}, {3, "next"}, {6, end_line}})},
        // A backslash as the 79th byte of a line escapes nothing.
        layout_case{"BackslashEndingAPiece", std::string("w").append(76, ' ').append("z\\\nnext\n"),
                    rows_of({{0, "w"}, {1, "z  next"}, {4, end_line}})}),
    [](const ::testing::TestParamInfo<layout_case>& info) { return std::string(info.param.name); });

TEST(ViewerAnswer, OffsetPastTheBlockShowsMessageNotFound) {
    help_blocks blocks(sections{{"T", "x\n"}});
    blocks.index = std::string("Total Entries...\0", 17) + "1\r\nLost" + '\0' + "99999\r\n";
    viewer_fixture f(blocks);
    f.keys.key(key_esc, [](const snapshot& s) {
        EXPECT_EQ(description_rows(s), rows_of({{0, "Message Not Found."}, {4, end_line}}));
    });
    f.keys.install(*f.tk);
    f.show("Lost");
}

TEST(ViewerAnswer, UnknownTitleShowsNoHelpFound) {
    viewer_fixture f(help_blocks(sections{{"T", "x\n"}}));
    f.keys.key('x', [](const snapshot& s) {
        EXPECT_EQ(description_rows(s),
                  rows_of({{0, "No Help Found."}, {2, "Hit any key to continue."}}));
    });
    f.keys.install(*f.tk);
    f.show("Missing");
    EXPECT_TRUE(f.keys.done());
    EXPECT_EQ(f.tk->screen_snapshot().ch(1, 1), ' ') << "the window is closed";
}

// Rows "R00" to "R39", one per row: the end line is row 43, 20 rows are
// visible and a page is 19 rows.
std::string numbered_rows(int n) {
    std::string answer;
    for (int i = 0; i < n; ++i)
        answer.append("R").append(i < 10 ? "0" : "").append(std::to_string(i)).append("~\n");
    return answer;
}

// The view's top row, read from the first visible row ("Rnn").
int view_top(const snapshot& s) {
    const std::string first = s.text(descriptions_row, descriptions_text_col, 3);
    return first[0] == 'R' ? std::stoi(first.substr(1)) : -1;
}

TEST(ViewerAnswer, ViewKeysScrollWithinTheAnswer) {
    viewer_fixture f(help_blocks(sections{{"T", numbered_rows(40)}}));
    struct move {
        int key;
        int top_after;  // of the view, seen at the next key
    } moves[] = {
        {key_down, 1},
        {key_up, 0},
        {key_up, 0},
        {key_pgdn, 19},
        {key_pgdn, 24},
        {key_pgdn, 24},
        {key_down, 24},
        {key_pgup, 5},
        {key_pgup, 0},
        {key_end, 24},
        {key_home, 0},
        {'x', 0},
        {textwin::key_left, 0},
        {textwin::key_right, 0},
    };
    f.keys.key(moves[0].key, [](const snapshot& s) { EXPECT_EQ(view_top(s), 0); });
    for (size_t i = 0; i < std::size(moves); ++i) {
        const int next_key = i + 1 < std::size(moves) ? moves[i + 1].key : key_esc;
        const int top = moves[i].top_after;
        f.keys.key(next_key, [top, i](const snapshot& s) {
            EXPECT_EQ(view_top(s), top) << "after move " << i;
        });
    }
    // At the bottom the end line is the last visible row.
    f.keys.install(*f.tk);
    f.show("T");
    EXPECT_TRUE(f.keys.done());
}

TEST(ViewerAnswer, EndShowsTheEndLineOnTheLastRow) {
    viewer_fixture f(help_blocks(sections{{"T", numbered_rows(40)}}));
    f.keys.key(key_end).key(key_esc, [](const snapshot& s) {
        EXPECT_EQ(view_top(s), 24);
        EXPECT_EQ(description_rows(s)[19], end_line);
    });
    f.keys.install(*f.tk);
    f.show("T");
}

// 248 rows: the end line would fall on row 251, past the buffer; it goes on
// the last row, 249, where End shows it.
TEST(ViewerAnswer, EndLinePastTheBufferGoesOnItsLastRow) {
    std::string answer;
    for (int i = 0; i < 248; ++i) answer.append("R").append(std::to_string(i)).append("~\n");
    viewer_fixture f(help_blocks(sections{{"T", answer}}));
    f.keys.key(key_end).key(key_esc, [](const snapshot& s) {
        const std::vector<std::string> rows = description_rows(s);
        EXPECT_EQ(rows[17], "R247");
        EXPECT_EQ(rows[18], "");
        EXPECT_EQ(rows[19], end_line);
    });
    f.keys.install(*f.tk);
    f.show("T");
    EXPECT_TRUE(f.keys.done());
}

TEST(ViewerAnswer, ShortAnswerDoesNotScroll) {
    viewer_fixture f(help_blocks(sections{{"T", numbered_rows(16)}}));  // end line on row 19
    f.keys.key(key_down).key(key_pgdn).key(key_end).key(key_esc, [](const snapshot& s) {
        EXPECT_EQ(view_top(s), 0);
        EXPECT_EQ(description_rows(s)[19], end_line);
    });
    f.keys.install(*f.tk);
    f.show("T");
}

// "L001" ... "L130", one paragraph each (two rows): L125 lands on row 248,
// the buffer is full and "more..." waits on its last row.
TEST(ViewerAnswer, LongAnswerReachesThePagePrompt) {
    std::string answer;
    for (int i = 1; i <= 130; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "L%03d", i);
        answer += std::string(line) + "\n\n";
    }
    for (const bool leave_at_prompt : {false, true}) {
        SCOPED_TRACE(leave_at_prompt ? "Esc at the prompt" : "a key at the prompt");
        viewer_fixture f(help_blocks(sections{{"T", answer}}));
        f.keys.key(leave_at_prompt ? key_esc : ' ', [](const snapshot& s) {
            // The screen is up to date while the prompt waits: the last page.
            const std::vector<std::string> rows = description_rows(s);
            EXPECT_EQ(rows[0], "L116");
            EXPECT_EQ(rows[18], "L125");
            EXPECT_EQ(s.text(descriptions_row + 19, 2 + 68, 7), "more...");
        });
        if (!leave_at_prompt) {
            f.keys.key(key_esc, [](const snapshot& s) {
                EXPECT_EQ(description_rows(s), rows_of({{0, "L126"},
                                                        {2, "L127"},
                                                        {4, "L128"},
                                                        {6, "L129"},
                                                        {8, "L130"},
                                                        {13, end_line}}));
            });
        }
        f.keys.install(*f.tk);
        f.show("T");
        EXPECT_TRUE(f.keys.done());
        // The answer window is gone and the screen is drawn again.
        const snapshot after = f.tk->screen_snapshot();
        EXPECT_EQ(after.ch(1, 1), ' ') << "the main window shows again\n" << after.dump();
        EXPECT_EQ(after.text(descriptions_row + 19, 2 + 68, 7), "       ");
    }
}

}  // namespace
