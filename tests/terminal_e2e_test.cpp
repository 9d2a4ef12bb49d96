// Both programs refuse a terminal that cannot show the screen before drawing
// anything (tmux), and krvhlp ends cleanly when its terminal goes away while
// it waits for a key with SIGHUP ignored (a pseudo-terminal whose other side
// is closed).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

using testsupport::tmux_session;

// A terminal description with everything a screen needs but cursor addressing.
constexpr char no_cursor_entry[] =
    "nocup|a terminal without cursor addressing,\n"
    "\tam, cols#80, lines#25, bel=^G, clear=\\E[H\\E[2J, cr=\\r, ind=\\n,\n";

TEST(TerminalE2e, ATerminalThatCannotMoveTheCursorIsRefusedBeforeAnythingIsDrawn) {
    REQUIRE_TOOLS("tmux", "tic");
    testsupport::temp_dir terminfo;
    testsupport::write_file(terminfo / "nocup.src", no_cursor_entry);
    const auto compiled =
        testsupport::run("tic -x -o " + testsupport::sh_quote(terminfo.path()) + " " +
                         testsupport::sh_quote((terminfo / "nocup.src").string()));
    ASSERT_EQ(compiled.status, 0) << compiled.output;

    const struct {
        const char* program;
        const char* binary;
        int status;
    } programs[] = {{"unstow", UNSTOW_EXE, 255}, {"krvhlp", KRVHLP_EXE, 1}};
    for (const auto& p : programs) {
        for (const char* term : {"dumb", "nocup"}) {
            SCOPED_TRACE(std::string(p.program) + " with TERM=" + term);
            tmux_session::options opts;
            opts.env = {{"TERM", term}, {"TERMINFO", terminfo.path().string()}};
            tmux_session t(std::string(p.binary) + " 2>err", opts);
            ASSERT_TRUE(t.started()) << t.start_error();
            EXPECT_EQ(t.wait_for_exit(), p.status);
            const std::string err = testsupport::read_file(t.folder() / "err");
            EXPECT_EQ(err.rfind(std::string(p.program) + ": ", 0), 0u) << err;
            EXPECT_NE(err.find(std::string("\"") + term + "\" cannot move the cursor"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
            // Nothing reached the terminal: no screen switch, no cell written.
            EXPECT_EQ(t.pane_format("#{alternate_on}"), "0");
            for (const std::string& row : t.capture()) EXPECT_EQ(row, "") << t.dump();
            EXPECT_EQ(t.modes_after(), t.modes_before());
        }
    }
}

TEST(TerminalE2e, KrvhlpEndsWithStatus1WhenItsTerminalGoesAway) {
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGHUP, SIG_IGN);  // as under nohup
        setenv("TERM", "xterm-256color", 1);
        execl(KRVHLP_EXE, KRVHLP_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the welcome screen's prompt.
    std::string shown;
    while (shown.find("Continue.") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[4096];
        const ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;
        shown.append(buf, static_cast<size_t>(got));
    }
    EXPECT_NE(shown.find("Continue."), std::string::npos);
    close(master);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(10 * 1000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "krvhlp went on after its terminal had gone";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << std::hex << status;
}

}  // namespace
