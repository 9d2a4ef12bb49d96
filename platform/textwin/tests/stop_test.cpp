// Stop requests on the test terminal: a real signal delivered to the process
// while a key wait runs, in stop mode, and input that has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_palette.h"
#include "textwin.h"
#include "textwin_test.h"

namespace textwin {
namespace {

using testing::test_toolkit;

// Every kind of key wait of the toolkit, started with nothing typed.
struct key_wait {
    const char* name;
    std::function<int(test_terminal&)> run;
};

int poll_key_ready(test_terminal& tk) {
    for (int polls = 0; polls < 100000; ++polls) {
        if (int r = tk.key_ready(); r != 0) return r;
    }
    return 0;
}

int run_list(test_terminal& tk) {
    tk.define_style("plain", style_vertical, 0, 0x3F, 0x70, 0x3E, 0x3E);
    pick_list* list = tk.create_pick_list(5, 24, "", "LIST", "plain");
    tk.add_pick_item(
        list, "first", 0, [](const std::string&) { return action_close; }, "", item_normal);
    return tk.run_pick_list(list);
}

int run_field(test_terminal& tk) {
    tk.open_window(4, 2, 17, 77, " Path ", window_double | window_control, 0, 0, 2, ' ');
    static char field[10];
    toolkit::blank_string(field, sizeof field);
    tk.prompt_field(1, 2, "Path: ", field, "xxxxxxxxx");
    return tk.run_form();
}

int under_the_notice(test_terminal& tk) {
    tk.simulate_terminal_size(24, 80);
    return tk.take_key();
}

const key_wait waits[] = {
    {"take_key", [](test_terminal& tk) { return tk.take_key(); }},
    {"take_key_byte", [](test_terminal& tk) { return tk.take_key_byte(); }},
    {"key_ready", poll_key_ready},
    {"pick list", run_list},
    {"form", run_field},
    {"small-terminal notice", under_the_notice},
};

TEST(Stop, ASignalInStopModeEndsEveryKeyWaitWithTheStopValue) {
    const struct {
        int sig;
        const char* reason;
    } signals[] = {
        {SIGTERM, "Stopped by signal SIGTERM."},
        {SIGHUP, "Stopped by signal SIGHUP."},
        {SIGINT, "Stopped by signal SIGINT."},
        {SIGQUIT, "Stopped by signal SIGQUIT."},
    };
    for (const auto& s : signals) {
        for (const auto& w : waits) {
            SCOPED_TRACE(std::string(w.name) + ", " + s.reason);
            auto tk = test_toolkit();
            tk->stop_on_signals(true);
            int hook_calls = 0;
            tk->set_key_wait_hook([&] {
                // The terminal has nothing for this slice of the wait; the signal
                // comes meanwhile.
                if (++hook_calls == 1) kill(getpid(), s.sig);
                return hook_calls < 5 ? hook_no_key : -1;
            });
            EXPECT_EQ(w.run(*tk), key_stop);
            EXPECT_EQ(hook_calls, 1);  // seen at the end of the slice it came in
            EXPECT_TRUE(tk->stop_pending());
            EXPECT_EQ(tk->stop_signal(), s.sig);
            EXPECT_EQ(tk->stop_reason(), s.reason);
            // The stop stays: later waits return at once, keys queued or not.
            tk->push_keys("y");
            EXPECT_EQ(tk->take_key(), key_stop);
            EXPECT_EQ(tk->key_ready(), key_stop);
            EXPECT_EQ(hook_calls, 1);
            tk->clear_stop();
            EXPECT_FALSE(tk->stop_pending());
            EXPECT_EQ(tk->stop_reason(), "");
            tk->simulate_terminal_size(25, 80);
            EXPECT_EQ(tk->take_key(), 'y');
        }
    }
}

TEST(Stop, InputThatHasEndedIsAStopInEitherMode) {
    for (bool stop_mode : {false, true}) {
        for (const auto& w : waits) {
            SCOPED_TRACE(std::string(w.name) + (stop_mode ? ", stop mode" : ""));
            auto tk = test_toolkit();
            tk->stop_on_signals(stop_mode);
            int hook_calls = 0;
            tk->set_key_wait_hook([&] { return ++hook_calls == 1 ? hook_input_ended : -1; });
            EXPECT_EQ(w.run(*tk), key_stop);
            EXPECT_EQ(tk->stop_signal(), 0);
            EXPECT_EQ(tk->stop_reason(), "The terminal was closed.");
            EXPECT_EQ(tk->take_key_byte(), key_stop);
            EXPECT_EQ(hook_calls, 1);
        }
    }
}

// Esc, Ctrl-C, q and F10 under the small-terminal notice are the user's way
// out: a stop of its own, in either mode, that ends whatever wait was running.
// Other keys there are still thrown away.
TEST(Stop, AQuitKeyUnderTheSmallTerminalNoticeEndsEveryKeyWait) {
    const struct {
        int key;
        const char* name;
    } quits[] = {{key_esc, "Esc"}, {3, "Ctrl-C"}, {'q', "q"}, {'Q', "Q"}, {key_f10, "F10"}};
    for (const auto& q : quits) {
        for (const auto& w : waits) {
            SCOPED_TRACE(std::string(w.name) + ", " + q.name);
            auto tk = test_toolkit();
            std::string notice;
            int hook_calls = 0;
            tk->set_key_wait_hook([&] {
                switch (++hook_calls) {
                    case 1:  // the window shrinks while the wait runs
                        tk->simulate_terminal_size(24, 80);
                        return hook_no_key;
                    case 2:
                        notice = tk->size_notice();
                        return int{'y'};
                    case 3:
                        return q.key;
                    default:
                        return -1;
                }
            });
            EXPECT_EQ(w.run(*tk), key_stop);
            EXPECT_EQ(hook_calls, 3);
            EXPECT_EQ(notice,
                      "Please make this window at least 80 columns wide and 25 rows high, or "
                      "press Esc to quit.");
            EXPECT_TRUE(tk->quit_requested());
            EXPECT_EQ(tk->stop_signal(), 0);
            EXPECT_EQ(tk->stop_reason(), "Quit while the window was smaller than 80 x 25.");
            EXPECT_EQ(tk->take_key(), key_stop);
            tk->clear_stop();
            EXPECT_FALSE(tk->quit_requested());
            EXPECT_EQ(tk->stop_reason(), "");
        }
    }
}

TEST(Stop, StopModeOffGivesTheHandlersBack) {
    struct sigaction before {};
    {
        auto tk = test_toolkit();
        sigaction(SIGTERM, nullptr, &before);  // what the toolkit's start left
        tk->stop_on_signals(true);
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
        tk->stop_on_signals(false);
        struct sigaction after {};
        sigaction(SIGTERM, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
        tk->stop_on_signals(true);
    }  // and so does the end of the toolkit
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // A signal the program ignores stays ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &before);
    {
        auto tk = test_toolkit();
        tk->stop_on_signals(true);
        struct sigaction during {};
        sigaction(SIGHUP, nullptr, &during);
        EXPECT_EQ(during.sa_handler, SIG_IGN);
    }
    sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace textwin
