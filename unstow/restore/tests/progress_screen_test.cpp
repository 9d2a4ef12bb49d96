// The restore's progress screen on the test terminal: lines in the progress
// window brought to the front, and every line on the screen before a question.
#include "progress_screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console.h"
#include "textwin.h"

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
        progress = kit->open_window(4, 0, 24, 79, nullptr, textwin::W_SCROLL | textwin::W_CONTROL,
                                    0, 0, 1, ' ');
        kit->open_window(0, 0, 8, 79, nullptr, 0, 0, 0, 1, ' ');
        screen.set_window(progress);
    }

    std::unique_ptr<textwin::Toolkit> kit = textwin::Toolkit::for_test(plain_palette());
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
    EXPECT_EQ(screen.ask("Go on?", console::MSG_CONFIRM), 'Y');
    EXPECT_NE(at_question.dump().find("C:\\F29.TXT"), std::string::npos) << at_question.dump();
}

}  // namespace
