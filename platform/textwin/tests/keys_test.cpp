// Keys on the test terminal: the queue, the byte reader, the wait hook and the
// small-terminal notice.
#include <gtest/gtest.h>

#include "test_palette.h"
#include "textwin.h"
#include "textwin_test.h"

namespace textwin {
namespace {

using testing::test_toolkit;

TEST(Keys, ByteReaderSplitsExtendedKeys) {
    auto tk = test_toolkit();
    tk->push_key(key_f1);
    tk->push_keys("y");
    tk->push_key(key_down);
    EXPECT_EQ(tk->take_key_byte(), 0);
    EXPECT_EQ(tk->key_ready(), 1);  // the scan code still waits
    EXPECT_EQ(tk->take_key_byte(), 0x3B);
    EXPECT_EQ(tk->take_key_byte(), 'y');
    EXPECT_EQ(tk->take_key(), key_down);  // whole codes from take_key
    EXPECT_EQ(tk->key_ready(), 0);
}

TEST(Keys, KeyReadyDoesNotTakeTheKey) {
    auto tk = test_toolkit();
    tk->push_keys("\x03");
    EXPECT_EQ(tk->key_ready(), 1);
    EXPECT_EQ(tk->key_ready(), 1);
    EXPECT_EQ(tk->take_key_byte(), 3);  // Ctrl-C is an ordinary byte
    EXPECT_EQ(tk->key_ready(), 0);
}

TEST(Keys, WaitHookSeesTheScreenOfTheMomentAndSuppliesKeys) {
    auto tk = test_toolkit();
    int h = tk->open_window(5, 5, 9, 40, " Ask ", window_double, 0, 0, 2, ' ');
    tk->print_in_window(h, 0, 0, "Continue?");
    std::string seen;
    int calls = 0;
    tk->set_key_wait_hook([&] {
        ++calls;
        seen = tk->screen_snapshot().text(6, 6, 9);
        return 'Y';
    });
    EXPECT_EQ(tk->take_key(), 'Y');
    EXPECT_EQ(seen, "Continue?");
    // A caller that polls key_ready while it waits reaches the hook too.
    int polls = 0;
    while (tk->key_ready() == 0) ASSERT_LT(++polls, 10000);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(tk->take_key(), 'Y');
    // A single poll between other work does not.
    tk->print_at(1, 0, "working");
    EXPECT_EQ(tk->key_ready(), 0);
    EXPECT_EQ(calls, 2);
}

TEST(KeysDeathTest, WaitingWithNoKeyAndNoHookFailsLoudly) {
    auto tk = test_toolkit();
    EXPECT_DEATH(tk->take_key(), "a key is awaited, but no key is queued");
    tk->set_key_wait_hook([] { return -1; });
    EXPECT_DEATH(tk->take_key_byte(), "the wait hook gave no key");
}

TEST(Keys, SmallTerminalShowsANoticeThrowsTypedKeysAwayAndRedraws) {
    auto tk = test_toolkit();
    int h = tk->open_window(0, 0, 24, 79, " Main ", window_double, 0, 0, 1, ' ');
    tk->print_in_window(h, 22, 2, "status row");
    snapshot before = tk->screen_snapshot();
    tk->push_keys("a");
    tk->simulate_terminal_size(24, 80);
    std::vector<std::string> notices;
    const std::string typed = "y\ryz";  // the last one after the notice has gone
    tk->set_key_wait_hook([&] {
        notices.push_back(tk->size_notice());
        if (notices.size() == 3) tk->simulate_terminal_size(30, 100);
        return typed[notices.size() - 1];
    });
    // The queued key comes first; the next read finds the terminal too small,
    // and what is typed under the notice answers nothing.
    EXPECT_EQ(tk->take_key(), 'a');
    EXPECT_EQ(tk->take_key(), 'z');
    ASSERT_EQ(notices.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(notices[i].find("80 columns"), std::string::npos) << i;
        EXPECT_NE(notices[i].find("25 rows"), std::string::npos) << i;
    }
    EXPECT_TRUE(notices[3].empty());
    EXPECT_TRUE(tk->size_notice().empty());
    EXPECT_EQ(tk->key_ready(), 0);
    snapshot after = tk->screen_snapshot();
    for (int r = 0; r < screen_rows; ++r) EXPECT_EQ(after.row(r), before.row(r)) << r;
    EXPECT_EQ(after.attr(23, 4), 0x1E);
}

TEST(Keys, DrawingWaitsTooWhileTheTerminalIsSmall) {
    auto tk = test_toolkit();
    int h = tk->open_window(0, 0, 9, 79, nullptr, 0, 0, 0, 1, ' ');
    tk->simulate_terminal_size(25, 60);
    std::string notice_seen;
    tk->set_key_wait_hook([&] {
        notice_seen = tk->size_notice();
        tk->simulate_terminal_size(25, 80);
        return 'z';
    });
    tk->print_in_window(h, 0, 0, "progress");
    EXPECT_FALSE(notice_seen.empty());
    EXPECT_EQ(tk->screen_snapshot().text(0, 0, 8), "progress");
    tk->set_key_wait_hook([] { return 'n'; });
    EXPECT_EQ(tk->take_key(), 'n');  // the 'z' typed while waiting is gone
}

}  // namespace
}  // namespace textwin
