// Text-mode window toolkit: an 80 x 25 screen of code page 437 cells with PC
// attribute bytes, drawn on a curses terminal. Windows are stacked pop-ups that
// restore what they cover; pick lists and a one-field form sit on top of them.
//
// One toolkit object owns the terminal and every window, list and form; a
// program creates one, tests create a fresh one on the test terminal
// (textwin_test.h, a test-support library: keys are injected there).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace textwin {

inline constexpr int screen_rows = 25;
inline constexpr int screen_cols = 80;

// One colour set: PC attribute bytes (background * 16 + foreground). alt1 is the
// attribute of an input field (prompt_field); alt2 is free for the program.
struct colour_set {
    uint8_t border;
    uint8_t fill;
    uint8_t text;
    uint8_t alt1;
    uint8_t alt2;
    uint8_t title;
};
using palette = std::array<colour_set, 10>;

// What every set becomes on a monochrome display or after use_mono_colours().
inline constexpr colour_set mono_colour_set{0x0F, 0x07, 0x07, 0x07, 0x07, 0x0F};

// Window flags for open_window. Every window saves what it covers and gives it
// back when it closes; none is animated.
inline constexpr unsigned window_border = 0x0001;   // single-line border
inline constexpr unsigned window_double = 0x0002;   // double-line border (implies a border)
inline constexpr unsigned window_control = 0x0008;  // new line, carriage return and tab act
inline constexpr unsigned window_scroll = 0x0010;   // text scrolls up when it passes the last row
inline constexpr unsigned window_markers = 0x0020;  // scroll markers in the right and bottom border

// Key codes: an ordinary key is its byte, an extended key 0x100 + BIOS scan code.
inline constexpr int key_enter = 0x0D;
inline constexpr int key_esc = 0x1B;
inline constexpr int key_f1 = 0x13B;
inline constexpr int key_f2 = 0x13C;
inline constexpr int key_f3 = 0x13D;
inline constexpr int key_f4 = 0x13E;
inline constexpr int key_f5 = 0x13F;
inline constexpr int key_f6 = 0x140;
inline constexpr int key_f7 = 0x141;
inline constexpr int key_f8 = 0x142;
inline constexpr int key_f9 = 0x143;
inline constexpr int key_f10 = 0x144;
inline constexpr int key_home = 0x147;
inline constexpr int key_up = 0x148;
inline constexpr int key_pgup = 0x149;
inline constexpr int key_left = 0x14B;
inline constexpr int key_right = 0x14D;
inline constexpr int key_end = 0x14F;
inline constexpr int key_down = 0x150;
inline constexpr int key_pgdn = 0x151;
inline constexpr int key_ins = 0x152;
inline constexpr int key_del = 0x153;

// What every key wait returns once a stop has come (see stop_on_signals): take_key,
// take_key_byte, key_ready, run_pick_list and run_form. No key has this code.
// The stop stays until clear_stop(): every later wait returns it at once.
inline constexpr int key_stop = -2;

// How a pick list or the form ended, typed for the programs: the toolkit's
// calls keep their results (run_pick_list 0, 128 or key_stop; run_form 13, 27
// or key_stop), converted here and nowhere else.
enum class list_end { action, escape, stop };
enum class form_end { enter, escape, stop };
list_end list_end_of(int run_pick_list_result);
form_end form_end_of(int run_form_result);
// Whether open_window gave a window (a handle of 1 or more) or failed (-1).
inline bool window_opened(int handle) {
    return handle >= 1;
}

// Pick-list item flags.
inline constexpr unsigned item_header = 1;     // a header line, cannot be chosen
inline constexpr unsigned item_separator = 2;  // a separator line, cannot be chosen
inline constexpr unsigned item_normal = 4;     // an ordinary item

// Pick-list style kinds: every kind gives a vertical list with a single-line border.
inline constexpr int style_vertical = 1;

// An item's action: gets the item's argument, returns flags; bit 0x10 closes the list.
using pick_action = std::function<int(const std::string& argument)>;
inline constexpr int action_close = 0x10;

struct pick_item {
    std::string text;  // empty with has_text false for an item without text
    bool has_text = true;
    int hotkey_pos = -1;  // index into text of the hot-key character, -1 none
    pick_action action;   // may be empty
    std::string argument;
    unsigned flags = item_normal;
};

struct pick_list {
    int row = 0;
    int col = 0;
    std::string title;
    std::string name;
    std::string style;
    std::vector<pick_item> items;
    int longest = 0;  // longest item text recorded when items were added
};

// One cell of the screen: a code page 437 byte and its PC attribute.
struct cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
};

struct snapshot {
    std::array<std::array<cell, screen_cols>, screen_rows> cells{};
    int cursor_row = 0;
    int cursor_col = 0;
    bool cursor_visible = true;

    // The characters of row r as a string of CP437 bytes (80 bytes).
    std::string row(int r) const;
    // Characters [col, col + len) of row r.
    std::string text(int r, int col, int len) const;
    uint8_t attr(int r, int c) const { return cells[r][c].attr; }
    uint8_t ch(int r, int c) const { return cells[r][c].ch; }
    // The whole screen as text rows (CP437 mapped to UTF-8), for failure messages.
    std::string dump() const;
};

class toolkit {
  public:
    // A toolkit for the real terminal on standard input and output.
    explicit toolkit(const palette& sets);
    virtual ~toolkit();  // restores the terminal
    toolkit(const toolkit&) = delete;
    toolkit& operator=(const toolkit&) = delete;

    // Starts the window system; mode 0 clears the screen to attribute 0x07, cursor at 0,0.
    // Returns 0, or -1 (see last_error()), before anything is drawn, when standard
    // input or output is not a terminal or the terminal cannot move its cursor
    // (TERM=dumb, say). NO_COLOR set to a non-empty value selects the monochrome
    // sets, as use_mono_colours() does.
    int init_video(int mode);
    const std::string& last_error() const;
    // Replaces all colour sets by the monochrome set; call before the first window opens.
    void use_mono_colours();
    bool monochrome() const;

    // Windows. Coordinates are screen cells, inclusive, border included. buf_rows and
    // buf_cols smaller than the interior (0 included) mean the interior size.
    // Returns a handle >= 1, or -1 on failure (off the screen, no interior, no such
    // colour set, a buffer over 4096 x 512, 255 windows open; see last_error()).
    // The new window is current, its cursor and view at 0,0, and it is shown at
    // once (unless updates are held). A title shows only in a border.
    int open_window(int top, int left, int bottom, int right, const char* title, unsigned flags,
                    int buf_rows, int buf_cols, int colour_set, char fill);
    // Removes the window and restores what it covered; the window below becomes current.
    int close_window(int handle);
    // Makes the window current and brings it to the front.
    int select_window(int handle);
    // The current window's handle, 0 when no window is open.
    int current_window() const;
    // Writes text (CP437 bytes) into the window's buffer at (row, col) of its interior
    // in its text attribute; the cursor ends after the text, the view follows it
    // (rows only: a view always starts at the buffer's column 0). Text past the
    // buffer's right edge is cut; a position outside the buffer writes nothing.
    // With window_control, '\n' goes to the next row's start, '\r' to the row's start,
    // '\t' to the next multiple of 8; on the last row '\n' scrolls the buffer up
    // with window_scroll and stays on that row without. Other bytes show their glyphs.
    void print_in_window(int handle, int row, int col, const char* text);
    // The same for the current window.
    void print_at(int row, int col, const char* text);
    // Writes at the current window's cursor, which advances.
    void print_at_cursor(const char* text);
    // The same, but every byte shows its glyph: new line, carriage return and
    // tab do not act even with window_control (text that is data, such as a name).
    void print_glyphs_at_cursor(const char* text);
    // Closes every window, restores the screen under them, cursor visible at row 23,
    // column 0; mode 1 also ends the window system and gives the terminal back.
    void shutdown_windows(int mode = 1);
    // Sets the cursor (kept inside the buffer); the view moves just enough to show
    // it: a cursor below the view becomes its last row, one above it its first.
    void set_window_cursor(int handle, int row, int col);
    std::pair<int, int> get_window_cursor(int handle) const;
    // A window's buffer size and flags; all zero for no such window.
    struct window_layout {
        int buf_rows = 0;
        int buf_cols = 0;
        unsigned flags = 0;
    };
    window_layout get_window_layout(int handle) const;
    // Moves the view's top row: direction 1 up, 2 down, by n rows, kept between 0
    // and buffer rows - visible rows. A cursor left outside the view moves to the
    // nearest visible row.
    void scroll_window(int handle, int direction, int n);
    // Gives n cells from the cursor the attribute; the cursor does not move.
    void paint_attribute(int handle, uint8_t attr, int n);
    // While held, changes reach the window buffers but not the screen; the release
    // draws every change at once.
    void hold_updates();
    void release_updates();
    // Clears the current window to its fill; cursor and view to 0,0.
    void clear_window();

    // Pick lists. A style: kind (style_vertical), interior width (0: the longest item
    // text), attributes of normal items, the selection bar, headers and the border.
    void define_style(const char* name, int kind, int width, uint8_t normal, uint8_t bar,
                      uint8_t header, uint8_t border);
    // nullptr when no style of that name was defined. The toolkit owns the list until
    // delete_pick_list or its own end.
    pick_list* create_pick_list(int row, int col, const char* title, const char* name,
                                const char* style);
    void delete_pick_list(pick_list* list);
    void add_pick_item(pick_list* list, const char* text, int hotkey_pos, pick_action action,
                       std::string argument, unsigned flags);
    // Shows the list, lets the user choose, closes its window. 0 when an action
    // ended the list, 128 when the user left it with Esc. Up, Down, Home, End,
    // PgUp and PgDn move the bar over the items that can be chosen; Enter or an
    // item's hot key (letters in either case; the first item wins) runs its
    // action. A list spans rows row .. row + items + 1 as far as the screen goes.
    // Keys typed before the list was drawn are thrown away (discard_typed_keys),
    // and the list reaches the screen only then.
    // 128 too when the list cannot be shown (see last_error()); key_stop on a stop.
    // An action may throw: the list's window closes and everything it held is freed.
    int run_pick_list(pick_list* list);

    // The one-field form.
    static void blank_string(char* field, int size);
    // Writes the prompt in the current window at (row, col) and sets up a field
    // right after it, one cell per picture character (each takes any character),
    // shown in the window's alt1 attribute. field holds the text to start with
    // and must have room for the picture's length plus a NUL.
    void prompt_field(int row, int col, const char* prompt, char* field, const char* picture);
    // Lets the user edit the field (characters, Backspace, Left, Right, Home, End,
    // Del, Ins for overwrite); a full field takes no more. Enter copies the field,
    // trailing blanks included, back into the caller's buffer and returns 13; Esc
    // leaves the buffer alone and returns 27 (so does a call with no field set up,
    // or a field that cannot be shown; see last_error()). A stop leaves the
    // buffer alone and returns key_stop. Keys typed before the field was drawn
    // are thrown away, as by discard_typed_keys.
    int run_form();

    // Keyboard: a waiting key (not taken), and taking one (blocks; -1 when the
    // window system is not running). Keys are the key_ codes: Backspace is 8,
    // Ctrl-C is 3. While the terminal is smaller than 80 x 25, key reads and
    // drawing wait under a notice; keys typed meanwhile are thrown away, but
    // Esc, Ctrl-C, q and F10 there are a stop (quit_requested()).
    // key_ready() gives 1 for a waiting key, 0 for none and key_stop on a stop.
    // Input that has ended (the terminal went away) is a stop too, whatever the mode.
    int key_ready();
    int take_key();
    // The byte reader: an extended key gives 0, then its scan code on the next call.
    int take_key_byte();
    // A question calls this once it is drawn, with updates held: every key
    // typed so far and not read goes (the toolkit's queue, a half-read extended
    // key, what curses and the terminal hold, and the rest of a key sequence
    // still arriving), then the updates are released. So the question appears
    // only once nothing typed before it can answer it.
    void discard_typed_keys();

    // Stop requests. Outside stop mode SIGHUP, SIGTERM, SIGINT and SIGQUIT give the
    // terminal back and end the program by the signal. In stop mode (for a program
    // that owns something it must save first) they only set a flag: every key wait
    // sees it within about 100 ms and returns key_stop, and stop_pending() tells a
    // loop that waits for no key. A signal the program ignores stays ignored. Crash
    // signals give the terminal back and end the program in both modes.
    void stop_on_signals(bool on);
    bool stop_pending();
    // The signal of the stop, 0 when input has ended, the user quit or there is no stop.
    int stop_signal() const;
    // The stop is the user's: a quit key under the small-terminal notice.
    bool quit_requested() const;
    // "Stopped by signal SIGTERM." (the signal's name), "The terminal was closed."
    // when input has ended, "Quit while the window was smaller than 80 x 25."
    // after a quit key, empty when there is no stop.
    std::string stop_reason() const;
    // Forgets the stop; the next wait reads keys again.
    void clear_stop();

    // The screen as the terminal shows it.
    snapshot screen_snapshot() const;

    struct impl;

  protected:
    // The test terminal's toolkit is made from its state (textwin_test.h).
    explicit toolkit(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

// Code page 437 byte to Unicode code point, the control range included.
char32_t cp437_to_unicode(uint8_t byte);
// Unicode code point back to its CP437 byte; -1 when CP437 has no such glyph.
int unicode_to_cp437(char32_t cp);

}  // namespace textwin
