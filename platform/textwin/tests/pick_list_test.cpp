// Pick lists: the list of backup sets as unstow builds it, run with keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "test_palette.h"
#include "textwin.h"
#include "textwin_test.h"

namespace textwin {
namespace {

using testing::test_toolkit;

class SetList : public ::testing::Test {
  protected:
    // A header, a separator, `sets` listed sets and the typed-path entry.
    void build(int sets) {
        tk = test_toolkit();
        tk->define_style("style0", style_vertical, 0, 0x3F, 0x70, 0x3E, 0x3E);
        list = tk->create_pick_list(5, 24, "", "CHG-DRV", "style0");
        ASSERT_NE(list, nullptr);
        tk->add_pick_item(list, " Select Backup Set ", 0, nullptr, "", item_header);
        tk->add_pick_item(list, nullptr, 0, nullptr, "", item_separator);
        char text[64];
        for (int i = 1; i <= sets; ++i) {
            std::snprintf(text, sizeof text, "%5d  %c:\\SET%d.DVS", i, 'D', i);
            tk->add_pick_item(list, text, 4, record("set"), text + 7, item_normal);
        }
        std::snprintf(text, sizeof text, "%5d  %s", sets + 1, "Enter a file name     ");
        tk->add_pick_item(list, text, 4, record("typed"), "", item_normal);
        // What the centred run does to the header: pad it over the longest item.
        int pad = (list->longest - static_cast<int>(list->items[0].text.size())) / 2;
        list->items[0].text = std::string(pad, ' ') + list->items[0].text;
    }

    pick_action record(std::string kind, int result = action_close) {
        return [this, kind, result](const std::string& argument) {
            chosen.push_back(kind + ":" + argument);
            return result;
        };
    }

    // Runs the list with the keys; the screen is kept at the first wait after them.
    int run(const std::string& keys, std::vector<int> extended = {}) {
        for (int k : extended) tk->push_key(k);
        tk->push_keys(keys);
        tk->set_key_wait_hook([this] {
            waiting = tk->screen_snapshot();
            return key_esc;
        });
        return tk->run_pick_list(list);
    }

    std::unique_ptr<test_terminal> tk;
    pick_list* list = nullptr;
    std::vector<std::string> chosen;
    snapshot waiting;
};

TEST_F(SetList, ShowsHeaderSeparatorAndBarInTheStyleColours) {
    build(3);
    EXPECT_EQ(list->items.size(), 6u);
    EXPECT_EQ(list->longest, 29);  // "    4  Enter a file name     "
    snapshot before = tk->screen_snapshot();
    EXPECT_EQ(run(""), 128);
    const snapshot& s = waiting;
    // Rows 5 .. 5 + 6 + 1, columns 24 .. 24 + 29 + 1.
    EXPECT_EQ(s.ch(5, 24), 0xDA);
    EXPECT_EQ(s.ch(12, 54), 0xD9);
    EXPECT_EQ(s.ch(13, 24), ' ');
    EXPECT_EQ(s.attr(5, 30), 0x3E);
    EXPECT_EQ(s.text(6, 25, 29), "      Select Backup Set      ");
    EXPECT_EQ(s.attr(6, 31), 0x3E);
    EXPECT_EQ(s.ch(7, 24), 0xC3);
    EXPECT_EQ(s.text(7, 25, 29), std::string(29, '\xC4'));
    EXPECT_EQ(s.ch(7, 54), 0xB4);
    EXPECT_EQ(s.text(8, 25, 29), "    1  D:\\SET1.DVS           ");
    EXPECT_EQ(s.attr(8, 25), 0x70);  // the bar on the first item that can be chosen
    EXPECT_EQ(s.attr(8, 53), 0x70);
    EXPECT_EQ(s.attr(9, 25), 0x3F);
    EXPECT_EQ(s.text(11, 25, 29), "    4  Enter a file name     ");
    EXPECT_TRUE(chosen.empty());
    // The list's window is gone and what it covered is back.
    snapshot after = tk->screen_snapshot();
    for (int r = 0; r < screen_rows; ++r) EXPECT_EQ(after.row(r), before.row(r)) << r;
    EXPECT_EQ(after.attr(8, 25), 0x07);
}

TEST_F(SetList, HeaderAndSeparatorCannotBeChosen) {
    build(2);
    // Up from the first set and Home both stay on it; Enter chooses it.
    EXPECT_EQ(run("\r", {key_up, key_up, key_home}), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"set:D:\\SET1.DVS"});
    chosen.clear();
    // End, then Up: the second set. A blank, the header's character at its hot-key
    // position, does nothing.
    EXPECT_EQ(run(" \r", {key_end, key_up}), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"set:D:\\SET2.DVS"});
}

TEST_F(SetList, BarFollowsTheKeys) {
    build(3);
    EXPECT_EQ(run("", {key_down, key_down, key_down, key_down, key_pgup, key_down}), 128);
    EXPECT_EQ(waiting.attr(9, 25), 0x70) << waiting.dump();
    EXPECT_EQ(waiting.attr(8, 25), 0x3F);
    EXPECT_EQ(run("", {key_pgdn}), 128);
    EXPECT_EQ(waiting.attr(11, 25), 0x70);
    EXPECT_TRUE(chosen.empty());
}

TEST_F(SetList, HotKeyAtPositionFourChoosesAtOnce) {
    build(3);
    EXPECT_EQ(run("3"), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"set:D:\\SET3.DVS"});
    chosen.clear();
    EXPECT_EQ(run("4"), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"typed:"});
}

TEST_F(SetList, SharedHotKeyChoosesTheFirstItem) {
    build(11);  // items 1 and 11 both end in 1
    EXPECT_EQ(run("1"), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"set:D:\\SET1.DVS"});
}

TEST_F(SetList, ActionWithoutTheCloseBitKeepsTheListOpen) {
    build(1);
    list->items[2].action = record("stay", 0);
    EXPECT_EQ(run("1\r"), 128);
    EXPECT_EQ(chosen, (std::vector<std::string>{"stay:D:\\SET1.DVS", "stay:D:\\SET1.DVS"}));
    EXPECT_EQ(waiting.text(6, 25, 29), "      Select Backup Set      ");
}

TEST_F(SetList, ActionCanRunADialogOverTheList) {
    build(1);
    char field[30];
    std::string typed;
    int form_end = 0;
    snapshot during;
    // The typed-path entry: a dialog with the form over the list, then closed.
    list->items[3].action = [&](const std::string&) {
        int dialog = tk->open_window(4, 2, 17, 77, " Select Backup Set ",
                                     window_double | window_control, 0, 0, 2, ' ');
        toolkit::blank_string(field, sizeof field);
        tk->prompt_field(1, 2, "Enter path of backup set: ", field,
                         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        tk->push_keys("E:\\X.DVS\r");
        form_end = tk->run_form();
        during = tk->screen_snapshot();
        tk->close_window(dialog);
        typed = field;
        return action_close;
    };
    snapshot before = tk->screen_snapshot();
    tk->push_key(key_down);
    EXPECT_EQ(run("\r"), 0);
    EXPECT_EQ(form_end, key_enter);
    EXPECT_EQ(typed.substr(0, 8), "E:\\X.DVS");
    EXPECT_EQ(during.text(6, 31, 8), "E:\\X.DVS");
    snapshot after = tk->screen_snapshot();
    for (int r = 0; r < screen_rows; ++r) EXPECT_EQ(after.row(r), before.row(r)) << r;
}

TEST_F(SetList, AnActionThatThrowsLeavesTheToolkitUsable) {
    build(2);
    int main = tk->open_window(0, 0, 24, 79, " Main ", window_double, 0, 0, 1, ' ');
    snapshot before = tk->screen_snapshot();
    list->items[2].action = [](const std::string&) -> int {
        throw std::runtime_error("the action failed");
    };
    tk->push_keys("\r");
    EXPECT_THROW(tk->run_pick_list(list), std::runtime_error);
    // The list's window is gone, and what it covered is back.
    EXPECT_EQ(tk->current_window(), main);
    snapshot after = tk->screen_snapshot();
    for (int r = 0; r < screen_rows; ++r) EXPECT_EQ(after.row(r), before.row(r)) << r;
    // The same list runs again, and so does the form.
    list->items[2].action = record("set");
    EXPECT_EQ(run("\r"), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"set:D:\\SET1.DVS"});
    char field[8];
    toolkit::blank_string(field, sizeof field);
    tk->prompt_field(2, 2, "Path: ", field, "xxxxxxx");
    tk->push_keys("ab\r");
    EXPECT_EQ(tk->run_form(), key_enter);
    EXPECT_STREQ(field, "ab     ");
}

TEST(PickList, UnknownStyleAndEmptyList) {
    auto tk = test_toolkit();
    EXPECT_EQ(tk->create_pick_list(5, 24, "", "X", "nostyle"), nullptr);
    EXPECT_EQ(tk->run_pick_list(nullptr), 128);
    tk->define_style("s", style_vertical, 0, 0x3F, 0x70, 0x3E, 0x3E);
    pick_list* empty = tk->create_pick_list(5, 24, "", "X", "s");
    EXPECT_EQ(tk->run_pick_list(empty), 128);
    tk->delete_pick_list(empty);
}

TEST(PickList, FixedWidthAndLongListsStayOnTheScreen) {
    auto tk = test_toolkit();
    tk->define_style("narrow", style_vertical, 6, 0x3F, 0x70, 0x3E, 0x3E);
    pick_list* list = tk->create_pick_list(10, 70, " T ", "L", "narrow");
    for (int i = 0; i < 30; ++i) {
        tk->add_pick_item(list, ("item " + std::to_string(i)).c_str(), 5, nullptr, "", item_normal);
    }
    snapshot seen;
    tk->set_key_wait_hook([&] {
        seen = tk->screen_snapshot();
        return key_esc;
    });
    tk->push_key(key_end);
    EXPECT_EQ(tk->run_pick_list(list), 128);
    // Six columns wide, rows 10 .. 24: 13 items show, the last one chosen.
    EXPECT_EQ(seen.ch(10, 70), 0xDA);
    EXPECT_EQ(seen.ch(10, 77), 0xBF);
    EXPECT_EQ(seen.ch(24, 77), 0xD9);
    EXPECT_EQ(seen.text(23, 71, 6), "item 2") << seen.dump();
    EXPECT_EQ(seen.attr(23, 71), 0x70);
}

}  // namespace
}  // namespace textwin
