// The keyboard: curses keys as PC key codes, the DOS-style byte reader, the
// test queue, and the wait while the terminal is too small.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "impl.h"
#include "stop_signals.h"
#include "terminal_rescue.h"

namespace textwin {

namespace {

// key_ready() asked this often in a row, with nothing drawn or read between,
// means the caller is waiting for a key.
constexpr int poll_patience = 50;

// A read that finds input readable but gives no key this often in a row means
// the input is at its end (a terminal that went away reads as end of file).
constexpr int end_of_input_reads = 3;

// How long one wait for a key lasts before the stop flag is looked at again.
constexpr int wait_slice_ms = 100;

constexpr char size_notice_text[] =
    "Please make this window at least 80 columns wide and 25 rows high, or press Esc to quit.";

// Throwing typed keys away: the rest of a key sequence whose first bytes went,
// or typing that goes on, arrives within the escape delay of the last byte.
constexpr int settle_ms = 25;
constexpr int settle_rounds = 8;

// The keys that leave the program under the small-terminal notice.
bool is_quit_key(int key) {
    return key == key_esc || key == 3 || key == 'q' || key == 'Q' || key == key_f10;
}

int pc_key(int result, wint_t ch) {
    if (result == KEY_CODE_YES) {
        switch (ch) {
            case KEY_UP:
                return key_up;
            case KEY_DOWN:
                return key_down;
            case KEY_LEFT:
                return key_left;
            case KEY_RIGHT:
                return key_right;
            case KEY_PPAGE:
            case KEY_A3:
                return key_pgup;
            case KEY_NPAGE:
            case KEY_C3:
                return key_pgdn;
            case KEY_HOME:
            case KEY_A1:
                return key_home;
            case KEY_END:
            case KEY_C1:
                return key_end;
            case KEY_IC:
                return key_ins;
            case KEY_DC:
                return key_del;
            case KEY_B2:
                return 0x14C;  // keypad 5
            case KEY_BTAB:
                return 0x10F;
            case KEY_ENTER:
                return key_enter;
            case KEY_BACKSPACE:
                return 0x08;
            default:
                break;
        }
        if (ch >= static_cast<wint_t>(KEY_F(1)) && ch <= static_cast<wint_t>(KEY_F(10))) {
            return key_f1 + static_cast<int>(ch - KEY_F(1));
        }
        if (ch == static_cast<wint_t>(KEY_F(11))) return 0x185;
        if (ch == static_cast<wint_t>(KEY_F(12))) return 0x186;
        return -1;
    }
    if (ch == 0) return 0x103;    // Ctrl-@ is an extended key on the PC
    if (ch == 0x7F) return 0x08;  // the Backspace key of most terminals
    if (ch < 0x80) return static_cast<int>(ch);
    return unicode_to_cp437(static_cast<char32_t>(ch));
}

}  // namespace

int toolkit::impl::read_terminal_key(int timeout_ms) {
    wtimeout(input, timeout_ms);
    wint_t ch = 0;
    int result = wget_wch(input, &ch);
    if (result == ERR) {
        if (input_has_ended()) {
            stopped = true;
            stop_signal = 0;
        }
        return -1;
    }
    failed_reads = 0;
    return pc_key(result, ch);
}

// After a read that gave nothing: a hung-up or closed terminal reports it, and
// an input at its end stays readable while every read gives nothing.
bool toolkit::impl::input_has_ended() {
    pollfd p{fileno(in), POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (p.revents & POLLIN) return ++failed_reads >= end_of_input_reads;
    failed_reads = 0;
    return false;
}

bool toolkit::impl::stopping() {
    if (stopped) return true;
    if (int sig = rescue::stop_signal(); sig != 0) {
        stopped = true;
        stop_signal = sig;
    }
    return stopped;
}

void toolkit::impl::starve(const char* why) {
    std::fprintf(stderr, "textwin test terminal: a key is awaited, but %s.\n%s", why,
                 take_snapshot().dump().c_str());
    std::abort();
}

// A key, or -1 when none came in this slice of the wait.
int toolkit::impl::key_from_hook() {
    if (!wait_hook) starve("no key is queued and no wait hook is set");
    int k = wait_hook();
    if (k == hook_result_no_key) return -1;
    if (k == hook_result_input_ended) {
        stopped = true;
        stop_signal = 0;
        return -1;
    }
    if (k < 0) starve("the wait hook gave no key");
    return k;
}

bool toolkit::impl::query_size(int& rows, int& cols) const {
    if (test) {
        rows = test_rows;
        cols = test_cols;
        return true;
    }
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return false;
    rows = ws.ws_row;
    cols = ws.ws_col;
    return true;
}

// The notice goes straight to the terminal: curses keeps drawing for 80 x 25,
// which a smaller terminal cannot show.
void toolkit::impl::write_notice() {
    std::string s;
    for (const char* cap : {"sgr0", "clear"}) {
        char* seq = tigetstr(cap);
        if (seq != nullptr && seq != reinterpret_cast<char*>(-1)) s += seq;
    }
    s += notice;
    std::fflush(out);
    ssize_t ignored = ::write(fileno(out), s.data(), s.size());
    (void)ignored;
}

// While the terminal is smaller than the screen, show the notice and wait;
// keys typed meanwhile are thrown away, since nobody could see what they would
// answer, but for the quit keys, which make a stop of their own. Once it fits
// (or its size changed at all), everything is drawn again. A stop ends the wait.
void toolkit::impl::check_size() {
    if (screen == nullptr || ended || checking_size || stopping()) return;
    int rows = 0, cols = 0;
    if (!query_size(rows, cols)) return;
    checking_size = true;
    bool changed = rows != known_rows || cols != known_cols;
    known_rows = rows;
    known_cols = cols;
    if (rows >= screen_rows && cols >= screen_cols) {
        checking_size = false;
        if (changed) redraw_all();
        return;
    }
    notice = size_notice_text;
    write_notice();
    for (;;) {
        const int key = test ? key_from_hook() : read_terminal_key(wait_slice_ms);
        if (is_quit_key(key) && !stopping()) {
            stopped = true;
            stop_signal = 0;
            quit = true;
        }
        if (stopping()) break;
        if (!query_size(rows, cols)) break;
        if (rows >= screen_rows && cols >= screen_cols) break;
        if (rows != known_rows || cols != known_cols) write_notice();
        known_rows = rows;
        known_cols = cols;
    }
    known_rows = rows;
    known_cols = cols;
    // What curses has read of the typed bytes but not yet made keys of goes too.
    if (!test) flushinp();
    notice.clear();
    checking_size = false;
    redraw_all();
}

int toolkit::impl::take() {
    empty_polls = 0;
    if (stopping()) return key_stop;
    if (pending_scan >= 0) {
        int k = pending_scan;
        pending_scan = -1;
        return k;
    }
    if (screen == nullptr || ended) return -1;
    for (;;) {
        for (std::deque<int>* keys : {&queue, &scripted}) {
            if (!keys->empty()) {
                int k = keys->front();
                keys->pop_front();
                return k;
            }
        }
        check_size();
        if (stopping()) return key_stop;
        int k = test ? key_from_hook() : read_terminal_key(wait_slice_ms);
        if (k >= 0) return k;
        if (stopping()) return key_stop;
    }
}

void toolkit::impl::discard_typed() {
    bool typed = !queue.empty() || pending_scan >= 0;
    queue.clear();
    pending_scan = -1;
    if (test || screen == nullptr || ended) return;
    pollfd waiting{fileno(in), POLLIN, 0};
    if (poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0) typed = true;
    // What curses has read but not yet made keys of, and what the terminal holds.
    flushinp();
    // The tail of a sequence cut by that flush would read as ordinary keys
    // (Esc [ 2 1 ~ as "[21~"): once something was thrown away, what comes
    // while input keeps arriving goes too.
    for (int round = 0; typed && round < settle_rounds; ++round) {
        pollfd p{fileno(in), POLLIN, 0};
        if (poll(&p, 1, settle_ms) <= 0 || (p.revents & POLLIN) == 0) break;
        flushinp();
    }
}

void toolkit::discard_typed_keys() {
    p_->discard_typed();
    release_updates();
}

int toolkit::key_ready() {
    impl& k = *p_;
    if (k.stopping()) return key_stop;
    if (k.pending_scan >= 0 || !k.queue.empty() || !k.scripted.empty()) return 1;
    if (k.screen == nullptr || k.ended) return 0;
    ++k.empty_polls;
    k.check_size();
    if (k.stopping()) return key_stop;
    int key = -1;
    if (k.test) {
        if (k.empty_polls < poll_patience) return 0;
        key = k.key_from_hook();
    } else {
        key = k.read_terminal_key(k.empty_polls < poll_patience ? 0 : 20);
    }
    if (key < 0) return k.stopping() ? key_stop : 0;
    k.queue.push_back(key);
    return 1;
}

int toolkit::take_key() {
    return p_->take();
}

int toolkit::take_key_byte() {
    impl& k = *p_;
    if (k.pending_scan >= 0) return k.take();
    int key = k.take();
    if (key >= 0x100) {
        k.pending_scan = key & 0xFF;
        return 0;
    }
    return key;
}

void toolkit::stop_on_signals(bool on) {
    p_->stop_mode = on;
    rescue::set_stop_mode(on);
}

bool toolkit::stop_pending() {
    return p_->stopping();
}

bool toolkit::quit_requested() const {
    return p_->stopped && p_->quit;
}

int toolkit::stop_signal() const {
    return p_->stopped ? p_->stop_signal : 0;
}

std::string toolkit::stop_reason() const {
    const impl& k = *p_;
    if (!k.stopped) return {};
    if (k.quit) return "Quit while the window was smaller than 80 x 25.";
    if (k.stop_signal == 0) return "The terminal was closed.";
    return stopsig::stop_text(k.stop_signal);
}

void toolkit::clear_stop() {
    p_->stopped = false;
    p_->stop_signal = 0;
    p_->quit = false;
    p_->failed_reads = 0;
    rescue::clear_stop_signal();
}

}  // namespace textwin
