// Keys typed before a question is drawn answer nothing: each kind of question
// (message box, pick list, path form) throws them away once it is drawn, and
// the keys typed while it shows answer it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "textwin.h"
#include "textwin_test.h"

namespace {

using textwin::key_down;
using textwin::key_enter;
using textwin::key_f1;

// What a question gave: its result and, for the list and the form, what was chosen or typed.
struct outcome {
    int result = 0;
    std::string chosen;
    bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "{" << o.result << ", \"" << o.chosen << "\"}";
}

struct question {
    const char* name;
    std::function<outcome(textwin::test_terminal&, console::services&)> ask;
};

outcome ask_box(textwin::test_terminal&, console::services& con) {
    return {con.message_box("Please insert next cartridge, and wait for drive to spin up.",
                            console::MSG_FOOTER, "Press 'Y' when drive becomes ready"),
            ""};
}

// The list of sets as unstow builds it: header, separator, two sets, the typed path.
outcome ask_list(textwin::test_terminal& kit, console::services& con) {
    kit.define_style("style0", textwin::style_vertical, 0, 0x3F, 0x70, 0x3E, 0x3E);
    textwin::pick_list* list = kit.create_pick_list(5, 24, nullptr, "CHG-DRV", "style0");
    con.add_list_header(list, " Select Backup Set ", 0);
    outcome o;
    for (const char* item : {"    1  E:\\FIRST.DVS", "    2  E:\\SECOND.DVS", "    3  Enter"}) {
        kit.add_pick_item(
            list, item, 4,
            [&o](const std::string& argument) {
                o.chosen = argument;
                return textwin::action_close;
            },
            item + 7, textwin::item_normal);
    }
    o.result = con.run_centred_list(list);
    kit.delete_pick_list(list);
    return o;
}

outcome ask_path(textwin::test_terminal& kit, console::services& con) {
    console::dialog_frame frame;
    EXPECT_EQ(con.open_dialog(4, 2, 17, 77, " Select Backup Set ", frame, 0), 0);
    char field[30];
    textwin::toolkit::blank_string(field, sizeof field);
    kit.prompt_field(1, 2, "Enter path of backup set: ", field, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    outcome o;
    o.result = kit.run_form();
    o.chosen = field;
    o.chosen.erase(o.chosen.find_last_not_of(' ') + 1);
    con.close_dialog(frame);
    return o;
}

struct typed_case {
    const char* name;
    question q;
    std::vector<int> ahead;  // typed before the question is drawn
    std::vector<int> after;  // typed while it shows
    outcome want;
};

TEST(TypedAhead, EachQuestionThrowsAwayWhatWasTypedBeforeItWasDrawn) {
    const question box{"message box", ask_box};
    const question list{"pick list", ask_list};
    const question path{"path form", ask_path};
    const typed_case cases[] = {
        {"y before the box does not confirm", box, {'y'}, {'n'}, {'N', ""}},
        {"Enter, blank and n before the box", box, {key_enter, ' ', 'n', 'n'}, {'y'}, {'Y', ""}},
        {"a function key before the box", box, {key_f1}, {'Y'}, {'Y', ""}},
        {"Enter before the list chooses nothing",
         list,
         {key_enter},
         {key_down, key_enter},
         {0, "E:\\SECOND.DVS"}},
        {"a hot key before the list", list, {'1'}, {'2'}, {0, "E:\\SECOND.DVS"}},
        {"Esc before the list", list, {textwin::key_esc}, {key_enter}, {0, "E:\\FIRST.DVS"}},
        {"text and Enter before the form",
         path,
         {'a', 'b', key_enter},
         {'x', 'y', key_enter},
         {key_enter, "xy"}},
        {"Esc before the form", path, {textwin::key_esc}, {'z', key_enter}, {key_enter, "z"}},
    };
    for (const typed_case& c : cases) {
        SCOPED_TRACE(std::string(c.q.name) + ": " + c.name);
        auto kit = textwin::test_terminal::make(console::unstow_palette());
        ASSERT_EQ(kit->init_video(0), 0);
        console::services con(*kit);
        for (int k : c.ahead) kit->type_ahead(k);
        for (int k : c.after) kit->push_key(k);
        kit->set_key_wait_hook([] { return -1; });  // no key beyond the script
        EXPECT_EQ(c.q.ask(*kit, con), c.want);
        EXPECT_EQ(kit->key_ready(), 0) << "every key was used or thrown away";
    }
}

// The byte reader's half-read key goes too: the scan code of a function key
// that answered one box does not answer the next.
TEST(TypedAhead, TheScanCodeLeftByAFunctionKeyAnswersNoLaterBox) {
    auto kit = textwin::test_terminal::make(console::unstow_palette());
    ASSERT_EQ(kit->init_video(0), 0);
    console::services con(*kit);
    kit->push_key(key_f1);
    kit->push_keys("y");
    kit->set_key_wait_hook([] { return -1; });
    EXPECT_EQ(con.message_box("Continue?", console::MSG_CONFIRM), 'N');
    EXPECT_EQ(con.message_box("Continue?", console::MSG_CONFIRM), 'Y');
}

// A key typed ahead waits (key_available sees it) until the box drops it; the
// key that answers is read with the box on the screen.
TEST(TypedAhead, AWaitingKeyIsDroppedAndTheAnswerIsReadWithTheBoxShown) {
    auto kit = textwin::test_terminal::make(console::unstow_palette());
    ASSERT_EQ(kit->init_video(0), 0);
    console::services con(*kit);
    kit->type_ahead('y');
    EXPECT_EQ(con.key_available(), 1);
    std::string shown;
    kit->set_key_wait_hook([&, used = false]() mutable {
        if (used) return -1;
        used = true;
        shown = kit->screen_snapshot().dump();
        return int{'n'};
    });
    EXPECT_EQ(con.message_box("Restore to D:", console::MSG_CONFIRM), 'N');
    EXPECT_NE(shown.find("Restore to D:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Press 'Y' to confirm or any other key to abort"), std::string::npos);
}

}  // namespace
