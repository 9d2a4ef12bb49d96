/*
 * Checks how key bytes, Ctrl-C, extended keys and stops reach callers of the console services.
 * Keys are either queued beforehand or supplied by a hook that runs when a read finds nothing
 * waiting; the stop cases use the hook to raise the stop in the middle of a read.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "console.h"
#include "textwin.h"
#include "textwin_test.h"

namespace {

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kit->init_video(0), 0) << kit->last_error(); }
    std::unique_ptr<textwin::test_terminal> kit =
        textwin::test_terminal::make(console::unstow_palette());
    // Must stay declared after kit, because members are initialised in declaration order and this
    // one dereferences it.
    console::services con{*kit};
};

TEST_F(Keyboard, AWaitingKeyStaysUntilRead) {
    kit->push_key('a');
    EXPECT_EQ(con.key_available(), 1);
    EXPECT_EQ(con.key_available(), 1);
    EXPECT_EQ(con.read_key(), 'a');
}

TEST_F(Keyboard, CtrlCReadsAsABlankAndExtendedKeysAsZeroThenTheScanCode) {
    kit->push_key(3);
    kit->push_key(textwin::key_f1);
    kit->push_key(textwin::key_down);
    EXPECT_EQ(con.read_key(), 0x20);
    EXPECT_EQ(con.read_key(), 0);
    EXPECT_EQ(con.read_key(), 0x3B);
    EXPECT_EQ(con.read_key(), 0);
    EXPECT_EQ(con.read_key(), 0x50);
}

// The borderless window puts "Answer:" at row 2 + 1, column 10 + 3, so the echoed 'q' lands in
// column 20. F2 returns 0 first, and its scan code is left for the next read.
TEST_F(Keyboard, WaitKeyEchoesAtTheCursor) {
    int w = kit->open_window(2, 10, 6, 40, nullptr, 0, 0, 0, 1, ' ');
    ASSERT_GT(w, 0);
    kit->print_at(1, 3, "Answer:");
    kit->push_key('q');
    kit->push_key(textwin::key_f2);
    EXPECT_EQ(con.wait_key(), 'q');
    EXPECT_EQ(con.wait_key(), 0);  // an extended key echoes nothing
    textwin::snapshot s = kit->screen_snapshot();
    EXPECT_EQ(s.text(3, 13, 9), "Answer:q ");
    EXPECT_EQ(con.read_key(), 0x3C);
}

TEST_F(Keyboard, AStopReachesTheCallerOfEveryRead) {
    const struct {
        int sig;  // 0: the terminal went away
        const char* reason;
    } cases[] = {
        {SIGTERM, "Stopped by signal SIGTERM."},
        {SIGHUP, "Stopped by signal SIGHUP."},
        {0, "The terminal was closed."},
    };
    // By default SIGTERM and SIGHUP end the process, so the kit has to take them over before the
    // hook sends one.
    kit->stop_on_signals(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        kit->clear_stop();
        kit->set_key_wait_hook([&c] {
            if (c.sig == 0) return textwin::hook_input_ended;
            kill(getpid(), c.sig);
            return textwin::hook_no_key;
        });
        EXPECT_FALSE(con.stop_pending());
        EXPECT_EQ(con.read_key(), console::key_stop);
        EXPECT_TRUE(con.stop_pending());
        EXPECT_EQ(con.stop_reason(), c.reason);
        // A pending stop counts as an available key, so a caller that polls before reading goes on
        // to the read and receives key_stop.
        EXPECT_EQ(con.key_available(), 1);
        EXPECT_EQ(con.wait_key(), console::key_stop);
        // A question asked after the stop reads no key and is answered no.
        kit->set_key_wait_hook([] { return -1; });
        EXPECT_EQ(con.message_box("Restore to D:?", console::MSG_CONFIRM), 'N');
    }
}

}  // namespace
