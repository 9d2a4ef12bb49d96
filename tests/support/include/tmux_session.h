// Drives a program on a terminal for end-to-end tests: a detached tmux session
// on a private server socket in a temporary folder, keys sent with send-keys,
// the screen read with capture-pane. The command runs through /bin/sh with
// TERM=xterm-256color and LANG=C.UTF-8; its exit status and the terminal modes
// (stty -g) before and after it are recorded, and the pane then stays as the
// program left it. The server is killed when the object goes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

namespace testsupport {

class tmux_session {
  public:
    struct options {
        int cols = 80;
        int rows = 25;
        fs::path directory;  // working directory of the command; the session folder when empty
        std::vector<std::pair<std::string, std::string>> env;  // further variables
    };

    explicit tmux_session(const std::string& command) : tmux_session(command, options{}) {}
    tmux_session(const std::string& command, const options& opts);
    ~tmux_session();
    tmux_session(const tmux_session&) = delete;
    tmux_session& operator=(const tmux_session&) = delete;

    // False when tmux could not start the session; start_error() tells why.
    bool started() const { return started_; }
    const std::string& start_error() const { return start_error_; }
    // The session's temporary folder.
    const fs::path& folder() const { return dir_.path(); }

    // Keys by their tmux names ("Enter", "Escape", "F1", "C-c", "y").
    bool send_keys(const std::vector<std::string>& keys);
    // Text typed as it is.
    bool send_text(const std::string& text);

    // The screen, one string of UTF-8 text per row (trailing blanks dropped).
    std::vector<std::string> capture() const;
    // The screen with its attributes as escape sequences (capture-pane -e).
    std::string capture_escapes() const;
    // The screen as code points, rows x cols cells, blanks where nothing is.
    std::vector<std::u32string> cells() const;
    // Polls the screen until a row contains text; false once limit_ms passed.
    bool wait_for_text(const std::string& text, int limit_ms = 10000);
    // Answers a question: waits until the text shows, sends the keys, then
    // waits until the screen has changed (the program has read them: nothing
    // else changes it while a question waits) and settled, so that the next
    // step does not see what is being redrawn. False when either wait fails.
    bool answer(const std::string& text, const std::vector<std::string>& keys);
    // Resizes the session's window (tmux resize-window), as a user shrinking
    // or growing the terminal would.
    bool resize(int cols, int rows);
    // Polls for the command's exit status; nothing once limit_ms passed.
    std::optional<int> wait_for_exit(int limit_ms = 10000);
    // A tmux format of the pane, e.g. "#{alternate_on}" or "#{cursor_flag}".
    std::string pane_format(const std::string& format) const;
    // stty -g output before the command started and after it ended.
    std::string modes_before() const;
    std::string modes_after() const;
    // The screen as text, for failure messages.
    std::string dump() const;

  private:
    run_result tmux(const std::string& args) const;

    temp_dir dir_;
    fs::path socket_;
    int rows_ = 25;
    int cols_ = 80;
    bool started_ = false;
    std::string start_error_;
};

// UTF-8 text to code points (malformed bytes become U+FFFD).
std::u32string utf8_to_u32(const std::string& text);
std::string u32_to_utf8(const std::u32string& text);

}  // namespace testsupport
