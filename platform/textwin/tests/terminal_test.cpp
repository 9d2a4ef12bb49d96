// The toolkit on a real terminal: a child process runs it on a pseudo-terminal
// whose other side this test types into and reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "test_palette.h"
#include "textwin.h"

namespace textwin {
namespace {

// A child on a pseudo-terminal of the given size. The child reports through a
// pipe, one line per report.
class pty_child {
  public:
    pty_child(int rows, int cols, const std::function<void(int report_fd)>& body) {
        int fds[2];
        if (pipe(fds) != 0) return;
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            close(fds[0]);
            // A fresh program: handlers that earlier tests' curses screens left
            // in this process are not the child's.
            for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) ::signal(sig, SIG_DFL);
            setenv("TERM", "xterm-256color", 1);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        reports_ = fds[0];
    }
    ~pty_child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (reports_ >= 0) close(reports_);
    }
    bool started() const { return pid_ > 0 && master_ >= 0 && reports_ >= 0; }
    void signal(int sig) const { kill(pid_, sig); }

    // Closes this side of the terminal, as a terminal window that goes away does.
    void hang_up() {
        close(master_);
        master_ = -1;
    }
    void type(const std::string& bytes) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        (void)n;
    }
    void resize(int rows, int cols) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(master_, TIOCSWINSZ, &ws);
    }
    // The next report line; the terminal's output is collected meanwhile.
    std::string report() {
        while (true) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            if (!pump(reports_, pending_)) return "<no report>";
        }
    }
    // Collects output until it holds the text (or the time is up).
    bool wait_for_output(const std::string& text) {
        while (output_.find(text) == std::string::npos) {
            if (!pump(-1, pending_)) return false;
        }
        return true;
    }
    // Waits for the end of the child; collects the rest of its output.
    int wait_status() {
        std::string ignored;
        while (pump(reports_, ignored)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    // Waits until the child has read everything typed (or the time is up).
    bool wait_until_read() const {
        int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) return false;
        int pending = 1;
        for (int i = 0; i < 1000 && pending > 0; ++i) {
            if (ioctl(slave, FIONREAD, &pending) != 0) break;
            if (pending > 0) usleep(10 * 1000);
        }
        close(slave);
        return pending == 0;
    }
    termios modes() const {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }
    // Waits up to ten seconds for the end of the child, without reading its terminal.
    bool ended(int& status) {
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return true;
            }
            usleep(10 * 1000);
        }
        return false;
    }
    const std::string& output() const { return output_; }

  private:
    // Reads what is there from the terminal and from fd into into; false once
    // fd has ended (or nothing came for ten seconds).
    bool pump(int fd, std::string& into) {
        if (master_ < 0 && fd < 0) return false;
        pollfd p[2] = {{master_, POLLIN, 0}, {fd, POLLIN, 0}};
        int n = poll(p, fd >= 0 ? 2 : 1, 10000);
        if (n <= 0) return false;
        char buf[4096];
        if (p[0].revents & POLLIN) {
            ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0) output_.append(buf, static_cast<size_t>(got));
        }
        if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) return false;
            into.append(buf, static_cast<size_t>(got));
        }
        if ((p[0].revents & (POLLHUP | POLLERR)) && fd < 0) return false;
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int reports_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::string output_;
};

void send_report(int fd, const std::string& line) {
    std::string s = line + "\n";
    ssize_t n = write(fd, s.data(), s.size());
    (void)n;
}

// Reports every key as hex until 'q'; then ends the window system.
void echo_keys(int report_fd) {
    toolkit tk(testing::test_palette());
    if (tk.init_video(0) != 0) {
        send_report(report_fd, "init failed: " + tk.last_error());
        return;
    }
    send_report(report_fd, "ready");
    for (;;) {
        int k = tk.take_key();
        char text[16];
        std::snprintf(text, sizeof text, "%x", k);
        send_report(report_fd, text);
        if (k == 'q') break;
    }
    tk.shutdown_windows(1);
}

// Waits for one key in stop mode (or not) and reports what the wait gave: the
// stop's reason and whether the terminal was still in the program's modes then.
void report_stop(int report_fd, bool stop_mode) {
    toolkit tk(testing::test_palette());
    if (tk.init_video(0) != 0) {
        send_report(report_fd, "init failed: " + tk.last_error());
        return;
    }
    tk.stop_on_signals(stop_mode);
    send_report(report_fd, "ready");
    int k = tk.take_key();
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    bool raw = !(t.c_lflag & ICANON);
    int again = tk.take_key_byte();  // the stop stays
    send_report(report_fd, std::string(k == key_stop && again == key_stop ? "stop: " : "key: ") +
                               tk.stop_reason() + (raw ? " (raw)" : " (restored)"));
    tk.shutdown_windows(1);
}

TEST(RealTerminal, InStopModeASignalEndsTheKeyWaitAndTheProgramGoesOn) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        pty_child child(25, 80, [](int fd) { report_stop(fd, true); });
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.report(), "ready");
        child.signal(sig);
        const std::string name = sig == SIGTERM  ? "SIGTERM"
                                 : sig == SIGHUP ? "SIGHUP"
                                 : sig == SIGINT ? "SIGINT"
                                                 : "SIGQUIT";
        // Nothing was given back inside the handler: the wait returned with the
        // terminal still raw, and the program ends itself.
        EXPECT_EQ(child.report(), "stop: Stopped by signal " + name + ". (raw)");
        int status = child.wait_status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
        EXPECT_TRUE(child.modes().c_lflag & ICANON);
    }
}

TEST(RealTerminal, ATerminalThatWentAwayEndsTheKeyWait) {
    for (bool stop_mode : {false, true}) {
        SCOPED_TRACE(stop_mode ? "stop mode" : "default mode");
        pty_child child(25, 80, [stop_mode](int fd) {
            ::signal(SIGHUP, SIG_IGN);  // as under nohup
            report_stop(fd, stop_mode);
        });
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.report(), "ready");
        child.hang_up();
        std::string r = child.report();
        EXPECT_EQ(r.substr(0, r.find(" (")), "stop: The terminal was closed.");
        int status = 0;
        ASSERT_TRUE(child.ended(status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
    }
}

TEST(RealTerminal, KeySequencesBecomePcKeyCodes) {
    pty_child child(25, 80, echo_keys);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.report(), "ready");
    struct {
        const char* sequence;
        const char* code;
    } cases[] = {
        {"\033OA", "148"},   {"\033[A", "148"},  {"\033OB", "150"},      {"\033[D", "14b"},
        {"\033[C", "14d"},   {"\033[5~", "149"}, {"\033[6~", "151"},     {"\033[1~", "147"},
        {"\033[7~", "147"},  {"\033[H", "147"},  {"\033OH", "147"},      {"\033[4~", "14f"},
        {"\033[8~", "14f"},  {"\033[F", "14f"},  {"\033OF", "14f"},      {"\033[2~", "152"},
        {"\033[3~", "153"},  {"\033OP", "13b"},  {"\033OS", "13e"},      {"\033[15~", "13f"},
        {"\033[21~", "144"}, {"\r", "d"},        {"\x03", "3"},          {"\x7f", "8"},
        {"\x1b", "1b"},      {"\xc3\xa9", "82"}, {"\xe2\x96\x91", "b0"}, {"a", "61"},
    };
    for (const auto& c : cases) {
        child.type(c.sequence);
        EXPECT_EQ(child.report(), c.code) << "sequence " << (c.sequence + 1);
    }
    child.type("q");
    EXPECT_EQ(child.report(), "71");
    int status = child.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    termios t = child.modes();
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ISIG);
}

TEST(RealTerminal, ASignalGivesTheTerminalBack) {
    pty_child child(25, 80, echo_keys);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.report(), "ready");
    EXPECT_FALSE(child.modes().c_lflag & ICANON);  // raw while the toolkit runs
    child.signal(SIGTERM);
    int status = child.wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << std::hex << status;
    termios t = child.modes();
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    // The reset sequence left the program's screen and showed the cursor.
    const std::string& out = child.output();
    EXPECT_NE(out.rfind("\033[?1049l"), std::string::npos);
    EXPECT_NE(out.rfind("\033[?25h"), std::string::npos);
}

TEST(RealTerminal, SmallTerminalWaitsWithANoticeAndThrowsTypedKeysAway) {
    pty_child child(20, 70, echo_keys);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_output("at least 80 columns wide and 25 rows high"));
    child.type("y\ry");
    ASSERT_TRUE(child.wait_until_read());  // and thrown away under the notice
    child.resize(25, 80);
    EXPECT_EQ(child.report(), "ready");
    child.type("q");
    EXPECT_EQ(child.report(), "71");  // the first key typed after the notice
    EXPECT_TRUE(WIFEXITED(child.wait_status()));
}

}  // namespace
}  // namespace textwin
