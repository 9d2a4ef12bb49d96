/*
 * Runs a command inside a private tmux server so that tests can type keys and read the screen.
 * Input, screen and pane state go through tmux commands on a socket in the session's temporary
 * directory, while the exit status and the terminal modes come back through files that the
 * generated script writes there. The waits poll against a steady clock. Read modes_after only once
 * wait_for_exit has given a status, since the script writes the status file last.
 */
#include "tmux_session.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cp437.h"

namespace testsupport {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(20);

std::string trim_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

// The command runs from a small script so that the terminal modes around it and
// its status are recorded; the status file appears last. The pane then sleeps
// so that the screen stays as the program left it until the server is killed.
tmux_session::tmux_session(const std::string& command, const options& opts)
    : socket_(dir_ / "tmux.sock"), rows_(opts.rows), cols_(opts.cols) {
    fs::path work = opts.directory.empty() ? dir_.path() : opts.directory;
    std::ostringstream script;
    // If the cd fails the script ends at once and leaves no status file, so wait_for_exit runs to
    // its limit.
    script << "cd " << sh_quote(work.string()) << " || exit 1\n"
           << "stty -g > " << sh_quote((dir_ / "modes.before").string()) << " 2>/dev/null\n"
           << "export TERM=xterm-256color LANG=C.UTF-8\n"
           << "unset TMUX\n";
    // These exports follow the defaults above, so an entry for TERM replaces xterm-256color.
    for (const auto& [name, value] : opts.env)
        script << "export " << name << "=" << sh_quote(value) << "\n";
    // The status is taken straight after the command because stty would replace $?. It is written
    // under another name and then renamed, so a poll never finds a half-written status file.
    script << command << "\n"
           << "status=$?\n"
           << "stty -g > " << sh_quote((dir_ / "modes.after").string()) << " 2>/dev/null\n"
           << "echo $status > " << sh_quote((dir_ / "status.part").string()) << "\n"
           << "mv " << sh_quote((dir_ / "status.part").string()) << " "
           << sh_quote((dir_ / "status").string()) << "\n"
           << "exec sleep 600\n";
    write_file(dir_ / "run.sh", script.str());

    // The path is quoted for the shell that runs the pane's command, and that whole command again
    // as one argument of new-session.
    run_result r =
        tmux("new-session -d -x " + std::to_string(cols_) + " -y " + std::to_string(rows_) + " " +
             sh_quote("/bin/sh " + sh_quote((dir_ / "run.sh").string())));
    started_ = r.status == 0;
    if (!started_) start_error_ = r.output.empty() ? "tmux did not start" : r.output;
}

tmux_session::~tmux_session() {
    tmux("kill-server");
}

// The socket gives the session its own server, so kill-server ends no other. Clearing TMUX lets
// the tests run from within tmux, and /dev/null keeps the user's configuration out.
run_result tmux_session::tmux(const std::string& args) const {
    return run("env -u TMUX tmux -S " + sh_quote(socket_.string()) + " -f /dev/null " + args);
}

bool tmux_session::send_keys(const std::vector<std::string>& keys) {
    std::string args = "send-keys";
    for (const auto& k : keys) {
        args += ' ';
        args += sh_quote(k);
    }
    return tmux(args).status == 0;
}

// With -l tmux looks up no key names: "Enter" is typed as five letters here but is a key press in
// send_keys.
bool tmux_session::send_text(const std::string& text) {
    return tmux("send-keys -l " + sh_quote(text)).status == 0;
}

std::vector<std::string> tmux_session::capture() const {
    run_result r = tmux("capture-pane -p");
    std::vector<std::string> rows;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) rows.push_back(line);
    // Callers can index any row up to rows_, even when tmux gave fewer lines or failed.
    rows.resize(static_cast<size_t>(rows_));
    return rows;
}

std::string tmux_session::capture_escapes() const {
    return tmux("capture-pane -p -e").output;
}

std::vector<std::u32string> tmux_session::cells() const {
    std::vector<std::u32string> out;
    for (const auto& row : capture()) {
        std::u32string cps = utf8_to_u32(row);
        // Captured rows lack their trailing blanks, so each is filled up to the full width.
        cps.resize(static_cast<size_t>(cols_), U' ');
        out.push_back(cps);
    }
    return out;
}

bool tmux_session::resize(int cols, int rows) {
    if (tmux("resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows)).status !=
        0)
        return false;
    // Updated only after tmux accepted the size, as capture and cells shape their results by
    // these.
    rows_ = rows;
    cols_ = cols;
    return true;
}

// Returns once the screen has changed and two captures 20 ms apart agree. A screen still changing
// at the 10 second limit counts as answered; one that never changed does not.
bool tmux_session::answer(const std::string& text, const std::vector<std::string>& keys) {
    if (!wait_for_text(text)) return false;
    // Taken before the keys are sent, or a quick reaction would already be in it and no change
    // would be seen.
    const std::vector<std::string> before = capture();
    if (!send_keys(keys)) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> seen = capture();
    while (seen == before) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = capture();
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::string> again = capture();
        if (again == seen || std::chrono::steady_clock::now() >= limit) return true;
        seen = std::move(again);
    }
}

// Matches within a single row, so text wrapped at the edge is not found. The screen is read before
// the clock, so a limit of 0 still looks once.
bool tmux_session::wait_for_text(const std::string& text, int limit_ms) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        for (const auto& row : capture())
            if (row.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::optional<int> tmux_session::wait_for_exit(int limit_ms) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        std::error_code ec;
        // The error_code overload makes a failed lookup count as not yet ended instead of
        // throwing.
        if (fs::exists(dir_ / "status", ec)) {
            std::string s = trim_newline(read_file(dir_ / "status"));
            try {
                return std::stoi(s);
            } catch (...) {
                return std::nullopt;
            }
        }
        if (std::chrono::steady_clock::now() >= limit) return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string tmux_session::pane_format(const std::string& format) const {
    return trim_newline(tmux("display-message -p " + sh_quote(format)).output);
}

std::string tmux_session::modes_before() const {
    return trim_newline(read_file(dir_ / "modes.before"));
}

std::string tmux_session::modes_after() const {
    return trim_newline(read_file(dir_ / "modes.after"));
}

std::string tmux_session::dump() const {
    std::string out;
    int r = 0;
    for (const auto& row : capture()) {
        // Pads to two places so that the bars line up: " 9|" above "10|".
        if (r < 10) out += ' ';
        out += std::to_string(r++);
        out += '|';
        out += row;
        out += '\n';
    }
    return out;
}

std::u32string utf8_to_u32(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (cp437::next_utf8(text, i, cp)) {
            out.push_back(cp);
        } else {
            // An undecodable byte becomes one replacement character and is skipped alone, so
            // decoding resumes at the very next byte.
            out.push_back(U'\uFFFD');
            ++i;
        }
    }
    return out;
}

std::string u32_to_utf8(const std::u32string& text) {
    std::string out;
    for (char32_t cp : text) cp437::append_utf8(out, cp);
    return out;
}

}  // namespace testsupport
