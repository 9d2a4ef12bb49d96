// The keyboard: curses keys as PC key codes, the DOS-style byte reader, the
// test queue, and the wait while the terminal is too small.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "impl.h"

namespace textwin {

namespace {

// key_ready() asked this often in a row, with nothing drawn or read between,
// means the caller is waiting for a key.
constexpr int poll_patience = 50;

constexpr char size_notice_text[] =
    "Please make this window at least 80 columns wide and 25 rows high.";

int pc_key(int result, wint_t ch) {
    if (result == KEY_CODE_YES) {
        switch (ch) {
            case KEY_UP:
                return K_UP;
            case KEY_DOWN:
                return K_DOWN;
            case KEY_LEFT:
                return K_LEFT;
            case KEY_RIGHT:
                return K_RIGHT;
            case KEY_PPAGE:
            case KEY_A3:
                return K_PGUP;
            case KEY_NPAGE:
            case KEY_C3:
                return K_PGDN;
            case KEY_HOME:
            case KEY_A1:
                return K_HOME;
            case KEY_END:
            case KEY_C1:
                return K_END;
            case KEY_IC:
                return K_INS;
            case KEY_DC:
                return K_DEL;
            case KEY_B2:
                return 0x14C;  // keypad 5
            case KEY_BTAB:
                return 0x10F;
            case KEY_ENTER:
                return K_ENTER;
            case KEY_BACKSPACE:
                return 0x08;
            default:
                break;
        }
        if (ch >= static_cast<wint_t>(KEY_F(1)) && ch <= static_cast<wint_t>(KEY_F(10))) {
            return K_F1 + static_cast<int>(ch - KEY_F(1));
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

int Toolkit::impl::read_terminal_key(int timeout_ms) {
    wtimeout(input, timeout_ms);
    wint_t ch = 0;
    int result = wget_wch(input, &ch);
    if (result == ERR) return -1;
    return pc_key(result, ch);
}

void Toolkit::impl::starve(const char* why) {
    std::fprintf(stderr, "textwin test terminal: a key is awaited, but %s.\n%s", why,
                 take_snapshot().dump().c_str());
    std::abort();
}

int Toolkit::impl::key_from_hook() {
    if (!wait_hook) starve("no key is queued and no wait hook is set");
    int k = wait_hook();
    if (k < 0) starve("the wait hook gave no key");
    return k;
}

bool Toolkit::impl::query_size(int& rows, int& cols) const {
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
void Toolkit::impl::write_notice() {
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
// keys typed meanwhile join the queue. Once it fits (or its size changed at
// all), everything is drawn again.
void Toolkit::impl::check_size() {
    if (screen == nullptr || ended || checking_size) return;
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
        int k = test ? key_from_hook() : read_terminal_key(100);
        if (k >= 0) queue.push_back(k);
        if (!query_size(rows, cols)) break;
        if (rows >= screen_rows && cols >= screen_cols) break;
        if (rows != known_rows || cols != known_cols) write_notice();
        known_rows = rows;
        known_cols = cols;
    }
    known_rows = rows;
    known_cols = cols;
    notice.clear();
    checking_size = false;
    redraw_all();
}

int Toolkit::impl::take() {
    empty_polls = 0;
    if (pending_scan >= 0) {
        int k = pending_scan;
        pending_scan = -1;
        return k;
    }
    if (screen == nullptr || ended) return -1;
    for (;;) {
        if (!queue.empty()) {
            int k = queue.front();
            queue.pop_front();
            return k;
        }
        check_size();
        if (!queue.empty()) continue;
        if (test) return key_from_hook();
        int k = read_terminal_key(100);
        if (k >= 0) return k;
    }
}

int Toolkit::key_ready() {
    impl& k = *p_;
    if (k.pending_scan >= 0 || !k.queue.empty()) return 1;
    if (k.screen == nullptr || k.ended) return 0;
    ++k.empty_polls;
    k.check_size();
    if (!k.queue.empty()) return 1;
    if (k.test) {
        if (k.empty_polls < poll_patience) return 0;
        k.queue.push_back(k.key_from_hook());
        return 1;
    }
    int key = k.read_terminal_key(k.empty_polls < poll_patience ? 0 : 20);
    if (key < 0) return 0;
    k.queue.push_back(key);
    return 1;
}

int Toolkit::take_key() {
    return p_->take();
}

int Toolkit::take_key_byte() {
    impl& k = *p_;
    if (k.pending_scan >= 0) return k.take();
    int key = k.take();
    if (key >= 0x100) {
        k.pending_scan = key & 0xFF;
        return 0;
    }
    return key;
}

void Toolkit::push_key(int code) {
    p_->queue.push_back(code);
}

void Toolkit::push_keys(const std::string& bytes) {
    for (unsigned char b : bytes) p_->queue.push_back(b);
}

void Toolkit::set_key_wait_hook(std::function<int()> hook) {
    p_->wait_hook = std::move(hook);
}

void Toolkit::simulate_terminal_size(int rows, int cols) {
    p_->test_rows = rows;
    p_->test_cols = cols;
}

std::string Toolkit::size_notice() const {
    return p_->notice;
}

}  // namespace textwin
