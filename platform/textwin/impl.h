// The toolkit's state: one object per toolkit, shared by the files that
// implement its operations (windows, keys, pick lists, the form, snapshots).
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colours.h"
#include "curses_inc.h"
#include "textwin.h"

namespace textwin {

// One window: a panel on the screen and, for text windows, a pad that holds its
// buffer. The panel window is redrawn from the border, the title, the view of
// the pad and the scroll markers. A direct window has no pad: a menu or a form
// draws its interior.
struct window {
    int handle = 0;
    int top = 0, left = 0, bottom = 0, right = 0;  // screen cells, border included
    std::string title;
    unsigned flags = 0;
    colour_set colours{};
    uint8_t fill = ' ';
    int border = 0;          // 1 with a border
    int rows = 0, cols = 0;  // interior (visible) size
    int buf_rows = 0, buf_cols = 0;
    WINDOW* frame = nullptr;
    PANEL* panel = nullptr;
    WINDOW* pad = nullptr;         // nullptr for a direct window
    int cur_row = 0, cur_col = 0;  // cursor in the buffer; cur_col may equal buf_cols
    int view_top = 0;              // the view's first buffer row; it always starts at column 0
    bool dirty = true;

    window() = default;
    window(const window&) = delete;
    window& operator=(const window&) = delete;
    ~window();

    int height() const { return bottom - top + 1; }
    int width() const { return right - left + 1; }
};

struct list_style {
    int kind = style_vertical;
    int width = 0;
    uint8_t normal = 0x07, bar = 0x70, header = 0x0F, border = 0x07;
};

// The field that prompt_field set up and run_form edits.
struct field_request {
    int parent = 0;        // window handle
    int row = 0, col = 0;  // in the parent's buffer
    int width = 0;
    char* dest = nullptr;  // the caller's buffer, width + 1 bytes
    std::string text;      // CP437, exactly width bytes
};

// What the test terminal's key wait hook may return instead of a key: a
// slice of the wait with nothing typed, and a terminal that went away
// (textwin_test.h names them for tests).
inline constexpr int hook_result_no_key = -3;
inline constexpr int hook_result_input_ended = -4;

// Why the terminal on fd (of type $TERM) cannot show the screen: an unknown
// type, or one that cannot place its cursor. Empty when it can. Writes nothing
// to the terminal (terminal_check.cpp).
std::string terminal_cannot_show(int fd);

struct toolkit::impl {
    palette sets{};
    bool mono_sets = false;
    bool test = false;
    int test_colours = 256;
    std::string error;

    // The terminal.
    SCREEN* screen = nullptr;
    FILE* out = nullptr;
    FILE* in = nullptr;
    bool own_files = false;  // out and in were opened here (test terminal)
    bool started = false;    // init_video succeeded
    bool ended = false;      // endwin() was called by shutdown_windows(1)
    colour_mode mode = colour_mode::mono;
    // The curses cells of the 256 glyphs in one attribute, made on first use of
    // the attribute in glyph_mode: making a cell costs more than storing it.
    mutable std::array<std::unique_ptr<std::array<cchar_t, 256>>, 256> glyph_cells;
    mutable colour_mode glyph_mode = colour_mode::mono;
    WINDOW* input = nullptr;  // never drawn; keys are read through it
    termios shell_modes{};
    bool have_shell_modes = false;
    struct sigaction previous_winch {};
    bool winch_installed = false;
    int known_rows = 25, known_cols = 80;
    int test_rows = 25, test_cols = 80;
    std::string notice;  // the small-terminal notice while it is shown
    bool checking_size = false;

    // Windows, by handle; the panel stack gives their order.
    std::map<int, std::unique_ptr<window>> windows;
    int current = 0;
    bool held = false;

    // The hardware cursor when no window covers the screen; while a window is
    // open it is hidden, except in the form field.
    int cursor_row = 0, cursor_col = 0;
    bool cursor_visible = true;
    std::optional<std::pair<int, int>> field_cursor;  // screen cell while a form runs
    int shown_visibility = -1;

    // Keys. `queue` holds what was typed and not yet read: keys key_ready() took
    // from the terminal to look at, and on the test terminal keys typed ahead; a
    // question throws them away. `scripted` holds the test's keys, each typed
    // once the program waits for it, so no question throws them away.
    std::deque<int> queue;
    std::deque<int> scripted;
    int pending_scan = -1;  // second byte of an extended key half read by take_key_byte
    std::function<int()> wait_hook;
    int empty_polls = 0;
    int failed_reads = 0;  // reads in a row that found input readable but gave no key

    // Stop requests: the mode, and a stop once seen (it stays until clear_stop).
    bool stop_mode = false;
    bool stopped = false;
    int stop_signal = 0;  // 0 when input has ended or the user quit
    bool quit = false;    // the user left under the small-terminal notice

    // Pick lists and the form.
    std::map<std::string, list_style> styles;
    std::vector<std::unique_ptr<pick_list>> lists;
    std::optional<field_request> field;

    impl() = default;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
    ~impl();

    // Terminal start and end (toolkit.cpp).
    bool start_screen(const char* term_name);
    void setup_colours();
    void clear_screen();
    void end_screen();
    const colour_set& set(int index) const;

    // Drawing (windows.cpp).
    window* find(int handle) const;
    int open(int top, int left, int bottom, int right, const char* title, unsigned flags,
             int buf_rows, int buf_cols, const colour_set& colours, char fill, bool direct);
    int close(int handle);
    const cchar_t& glyph(uint8_t ch, uint8_t attr) const;
    void put(WINDOW* w, int row, int col, uint8_t ch, uint8_t attr) const;
    uint8_t char_at(WINDOW* w, int row, int col) const;
    void fill_rows(window& w, int first, int last);
    void scroll_up(window& w, int n);
    // controls: whether new line, carriage return and tab act (with window_control).
    void write(window& w, int row, int col, const char* text, uint8_t attr, bool controls = true);
    void follow_cursor(window& w);
    void render(window& w);
    // Brings the screen up to date unless updates are held.
    void show();
    void place_cursor();
    void redraw_all();

    // Keys (keys.cpp).
    int take();
    void discard_typed();
    int read_terminal_key(int timeout_ms);
    int key_from_hook();
    // True once a stop request came or input has ended; latches it.
    bool stopping();
    bool input_has_ended();
    [[noreturn]] void starve(const char* why);
    void check_size();
    void write_notice();
    bool query_size(int& rows, int& cols) const;

    snapshot take_snapshot() const;  // snapshot.cpp
};

}  // namespace textwin
