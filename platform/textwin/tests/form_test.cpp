// The one-field form: unstow's typed-path prompt.
#include <gtest/gtest.h>

#include <cstring>

#include "test_palette.h"
#include "textwin.h"
#include "textwin_test.h"

namespace textwin {
namespace {

using testing::test_toolkit;

const char picture[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx";  // 29 characters

TEST(BlankString, FillsAllButTheLastByte) {
    char field[30];
    // Filled with 'q' first, so a byte left unwritten shows up in the comparison. For size 1 there
    // is room for the terminator alone.
    std::memset(field, 'q', sizeof field);
    toolkit::blank_string(field, 30);
    EXPECT_EQ(std::string(field), std::string(29, ' '));
    toolkit::blank_string(field, 1);
    EXPECT_EQ(field[0], '\0');
}

class PathForm : public ::testing::Test {
  protected:
    void SetUp() override {
        tk = test_toolkit();
        // Dialog at 4, 2, 17, 77 in colour set 2: text 0x2E, field (alt1) 0x3F.
        dialog = tk->open_window(4, 2, 17, 77, " Select Backup Set ",
                                 window_double | window_control, 0, 0, 2, ' ');
        ASSERT_GE(dialog, 1);
        // The form edits this very buffer, so it is a member that lives through the run, and it
        // holds a terminated string of 29 blanks before the prompt is drawn.
        toolkit::blank_string(field, sizeof field);
        tk->prompt_field(1, 2, "Enter path of backup set: ", field, picture);
    }
    // Runs the form with the keys; the screen is kept at the first wait after them.
    int run(const std::string& keys, std::vector<int> extended = {}, int end_key = key_enter) {
        // The plain keys are read first, then the extended ones, and the hook supplies end_key
        // when both have run out. If the keys already end the form, the hook is not called and
        // `waiting` is not updated.
        tk->push_keys(keys);
        for (int k : extended) tk->push_key(k);
        tk->set_key_wait_hook([this, end_key] {
            waiting = tk->screen_snapshot();
            return end_key;
        });
        return tk->run_form();
    }
    std::string typed() const { return std::string(field); }

    std::unique_ptr<test_terminal> tk;
    int dialog = 0;
    char field[30];
    snapshot waiting;
};

// The field starts after the 26-character prompt: screen row 6, columns 31 .. 59.
constexpr int field_row = 6;
// The dialog's border is at column 2 and its inside starts at 3; prompt column 2 is thus screen
// column 5, and 5 + 26 = 31. The row is 4 + 1 + 1 = 6.
constexpr int field_col = 31;

TEST_F(PathForm, PromptAndFieldAreShownBeforeAndWhileEditing) {
    snapshot s = tk->screen_snapshot();
    EXPECT_EQ(s.text(field_row, 5, 26), "Enter path of backup set: ");
    EXPECT_EQ(s.attr(field_row, 5), 0x2E);
    EXPECT_EQ(s.attr(field_row, field_col), 0x3F);
    // Offset 28 is the last of the 29 field cells; offset 29 already has the dialog's own
    // background.
    EXPECT_EQ(s.attr(field_row, field_col + 28), 0x3F);
    EXPECT_EQ(s.attr(field_row, field_col + 29), 0x20);
    EXPECT_EQ(run("ab"), key_enter);
    EXPECT_EQ(waiting.text(field_row, field_col, 3), "ab ");
    EXPECT_EQ(waiting.attr(field_row, field_col), 0x3F);
    EXPECT_TRUE(waiting.cursor_visible);
    EXPECT_EQ(waiting.cursor_row, field_row);
    EXPECT_EQ(waiting.cursor_col, field_col + 2);
    // After the form the dialog shows what was typed, and the cursor is hidden again.
    snapshot after = tk->screen_snapshot();
    EXPECT_EQ(after.text(field_row, field_col, 3), "ab ");
    EXPECT_FALSE(after.cursor_visible);
}

TEST_F(PathForm, EnterReturnsTheTextWithItsTrailingBlanks) {
    EXPECT_EQ(run("C:\\SETS\\BACKUP.DVS\r"), key_enter);
    // The path has 18 characters, and 11 blanks fill it up to 29.
    EXPECT_EQ(typed(), std::string("C:\\SETS\\BACKUP.DVS") + std::string(11, ' '));
    EXPECT_EQ(std::strlen(field), 29u);
}

TEST_F(PathForm, EditingKeys) {
    // In the backspace case two Lefts put the cursor on 'c', so the 'b' before it goes. In the
    // overlay case they put it on 'x', and after Ins the typed 'b' replaces it; the home and right
    // cases show that without Ins a character is inserted.
    struct edit_case {
        const char* name;
        std::vector<int> keys;
        std::string expected;
    } cases[] = {
        {"backspace", {'a', 'b', 'c', 'd', key_left, key_left, 0x08}, "acd"},
        {"home", {'b', 'c', key_home, 'a'}, "abc"},
        {"end", {'a', 'c', key_home, key_end, 'd'}, "acd"},
        {"right", {'a', 'c', key_home, key_right, 'b'}, "abc"},
        {"delete", {'x', 'a', 'b', key_home, key_del}, "ab"},
        {"overlay", {'a', 'x', 'c', key_left, key_left, key_ins, 'b'}, "abc"},
        {"function keys do nothing", {'a', key_f1, key_up, '\t', 'b'}, "ab"},
    };
    for (const edit_case& c : cases) {
        // Blanked and set up anew, so nothing typed in one case reaches the next.
        toolkit::blank_string(field, sizeof field);
        tk->prompt_field(1, 2, "Enter path of backup set: ", field, picture);
        for (int k : c.keys) tk->push_key(k);
        tk->push_key(key_enter);
        EXPECT_EQ(tk->run_form(), key_enter) << c.name;
        std::string want = c.expected + std::string(29 - c.expected.size(), ' ');
        EXPECT_EQ(typed(), want) << c.name;
    }
}

TEST_F(PathForm, TextLongerThanTheFieldCannotBeEntered) {
    std::string long_path = "D:\\A_VERY_LONG_DIRECTORY_NAME\\SET.DVS";  // 37 characters
    EXPECT_EQ(run(long_path + "\r"), key_enter);
    // The first 29 characters stay and the other 8 are dropped; the late ones do not overwrite the
    // last cell.
    EXPECT_EQ(typed(), long_path.substr(0, 29));
}

TEST_F(PathForm, EscGivesUpAndLeavesTheFieldAlone) {
    EXPECT_EQ(run("abc\x1B"), key_esc);
    // What was typed never reaches the caller's buffer, which still holds its blanks.
    EXPECT_EQ(typed(), std::string(29, ' '));
    // The hook from run() is still set and would supply Enter, so getting Esc shows that this call
    // returns without reading a key.
    EXPECT_EQ(tk->run_form(), key_esc);  // no field set up any more
}

TEST_F(PathForm, CodePage437CharactersGoThroughTheField) {
    // Each é is a single byte here, so the seven bytes compared are seven field cells.
    EXPECT_EQ(run("\x82t\x82.dvs\r"), key_enter);  // "été" with 0x82 = é
    EXPECT_EQ(typed().substr(0, 7), "\x82t\x82.dvs");
}

}  // namespace
}  // namespace textwin

namespace {

// The toolkit's results, typed once for the programs.
TEST(TypedEnds, TheResultsOfTheListAndTheFormConvertOnce) {
    using textwin::form_end;
    using textwin::list_end;
    EXPECT_EQ(textwin::list_end_of(0), list_end::action);
    // 128 is what run_pick_list() returns for Esc.
    EXPECT_EQ(textwin::list_end_of(128), list_end::escape);
    EXPECT_EQ(textwin::list_end_of(textwin::key_stop), list_end::stop);
    EXPECT_EQ(textwin::form_end_of(textwin::key_enter), form_end::enter);
    EXPECT_EQ(textwin::form_end_of(textwin::key_esc), form_end::escape);
    EXPECT_EQ(textwin::form_end_of(textwin::key_stop), form_end::stop);
    // A negative handle means that the window was not opened.
    EXPECT_FALSE(textwin::window_opened(-1));
    EXPECT_TRUE(textwin::window_opened(1));
}

}  // namespace
