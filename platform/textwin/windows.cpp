// Windows: panels over the screen, buffers in pads with a view, borders,
// titles, scroll markers, text output and the screen update.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "impl.h"

namespace textwin {

namespace {

// Handles run from 1 to this number, which leaves 0 free to mean that no window is current.
constexpr int max_windows = 255;
// Buffers beyond this are refused rather than allocated.
constexpr int max_buf_rows = 4096;
// The width limit also sizes the cell array in write(), so a buffer that open() accepts cannot
// overrun that array.
constexpr int max_buf_cols = 512;

constexpr uint8_t marker_glyph = 0xFE;

// The values are code page 437 bytes. The two tables below are filled by position, so reordering
// the fields would mix up the border pieces.
struct border_glyphs {
    uint8_t top_left, top_right, bottom_left, bottom_right, horizontal, vertical;
};
constexpr border_glyphs single_line{0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
constexpr border_glyphs double_line{0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};

}  // namespace

// The map keeps ownership; the pointer is good until the window is closed. Handle 0 is not given
// out, so looking up "no current window" yields null and callers need no separate test.
window* toolkit::impl::find(int handle) const {
    auto it = windows.find(handle);
    return it == windows.end() ? nullptr : it->second.get();
}

// Cells are built 256 at a time, on the first use of an attribute, and then reused. The reference
// points into that cache and dies when a later call finds that the colour mode has changed, so
// callers copy the cell or use it at once.
const cchar_t& toolkit::impl::glyph(uint8_t ch, uint8_t attr) const {
    // Cached cells carry the colour pair and attributes of the mode they were built in, so a mode
    // change has to drop them all.
    if (glyph_mode != mode) {
        for (auto& cells : glyph_cells) cells.reset();
        glyph_mode = mode;
    }
    std::unique_ptr<std::array<cchar_t, 256>>& cells = glyph_cells[attr];
    if (!cells) {
        cells = std::make_unique<std::array<cchar_t, 256>>();
        const curses_look look = look_of(mode, attr);
        for (int b = 0; b < 256; ++b) {
            wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(static_cast<uint8_t>(b))),
                               L'\0'};
            setcchar(&(*cells)[static_cast<size_t>(b)], text, look.attrs,
                     static_cast<short>(look.pair), nullptr);
        }
    }
    return (*cells)[ch];
}

void toolkit::impl::put(WINDOW* w, int row, int col, uint8_t ch, uint8_t attr) const {
    // Writing the bottom-right cell reports an error (the cursor cannot advance)
    // but stores the cell.
    mvwadd_wch(w, row, col, &glyph(ch, attr));
}

// The reverse of glyph(): the stored wide character is mapped back to its byte. A position outside
// the window reads as a space, and a character with no code page 437 byte as '?'.
uint8_t toolkit::impl::char_at(WINDOW* w, int row, int col) const {
    cchar_t cell;
    if (mvwin_wch(w, row, col, &cell) == ERR) return ' ';
    wchar_t text[CCHARW_MAX + 1] = {};
    attr_t attrs = 0;
    short pair = 0;
    getcchar(&cell, text, &attrs, &pair, nullptr);
    int b = unicode_to_cp437(static_cast<char32_t>(text[0]));
    return static_cast<uint8_t>(b < 0 ? '?' : b);
}

// Both row numbers are inclusive. One prepared row is stamped onto each line; mvwadd_wchnstr
// neither wraps nor advances the cursor, so the bottom-right cell needs no special care.
void toolkit::impl::fill_rows(window& w, int first, int last) {
    std::vector<cchar_t> row(static_cast<size_t>(w.buf_cols), glyph(w.fill, w.colours.fill));
    for (int r = first; r <= last; ++r) mvwadd_wchnstr(w.pad, r, 0, row.data(), w.buf_cols);
}

// Returns the new handle, or -1 with the reason in error. The corners are inclusive screen cells.
// Until the window enters the map it belongs to the local pointer, so each early return frees
// whatever was created so far.
int toolkit::impl::open(int top, int left, int bottom, int right, const char* title, unsigned flags,
                        int buf_rows, int buf_cols, const colour_set& colours, char fill,
                        bool direct) {
    if (screen == nullptr || ended) {
        error = "the window system is not started";
        return -1;
    }
    if (top < 0 || left < 0 || bottom >= screen_rows || right >= screen_cols || top > bottom ||
        left > right) {
        error = "the window does not lie on the screen";
        return -1;
    }
    auto w = std::make_unique<window>();
    w->border = (flags & (window_border | window_double)) != 0 ? 1 : 0;
    w->top = top;
    w->left = left;
    w->bottom = bottom;
    w->right = right;
    // A border takes one cell on each side: a bordered window 10 rows high has 8 interior rows.
    w->rows = w->height() - 2 * w->border;
    w->cols = w->width() - 2 * w->border;
    if (w->rows < 1 || w->cols < 1) {
        error = "the window has no interior";
        return -1;
    }
    // The buffer is at least as large as the interior, so asking for 0 rows gives a buffer that
    // just fits. Scrolling and the marker arithmetic rely on buf_rows - rows not being negative.
    w->buf_rows = std::max(buf_rows, w->rows);
    w->buf_cols = std::max(buf_cols, w->cols);
    if (w->buf_rows > max_buf_rows || w->buf_cols > max_buf_cols) {
        error = "the window's buffer is too large";
        return -1;
    }
    // The lowest free number is taken: with 1 and 3 open the next window gets 2. A closed window's
    // handle can therefore come back for a different window.
    int handle = 1;
    while (handle <= max_windows && windows.count(handle) != 0) ++handle;
    if (handle > max_windows) {
        error = "too many windows";
        return -1;
    }
    w->handle = handle;
    w->title = title != nullptr ? title : "";
    w->flags = flags;
    w->colours = colours;
    w->fill = static_cast<uint8_t>(fill);
    w->frame = newwin(w->height(), w->width(), top, left);
    if (w->frame == nullptr) {
        error = "out of memory for a window";
        return -1;
    }
    if (!direct) {
        w->pad = newpad(w->buf_rows, w->buf_cols);
        if (w->pad == nullptr) {
            error = "out of memory for a window's buffer";
            return -1;
        }
        fill_rows(*w, 0, w->buf_rows - 1);
    } else {
        // A direct window has no pad; its fill goes straight into the frame, inside the border.
        // Text output, scrolling and clearing test for the missing pad and do nothing.
        for (int r = 0; r < w->rows; ++r) {
            for (int c = 0; c < w->cols; ++c) {
                put(w->frame, r + w->border, c + w->border, w->fill, colours.fill);
            }
        }
    }
    w->panel = new_panel(w->frame);
    if (w->panel == nullptr) {
        error = "out of memory for a window";
        return -1;
    }
    // The panel points back to its window so that close() can find the owner of the topmost panel.
    // Moving the unique_ptr into the map leaves the object's address unchanged, so the pointer
    // stays valid.
    set_panel_userptr(w->panel, w.get());
    windows[handle] = std::move(w);
    current = handle;
    show();
    return handle;
}

int toolkit::impl::close(int handle) {
    window* w = find(handle);
    if (w == nullptr) return -1;
    // The field goes first, while the parent window it refers to still exists.
    if (field && field->parent == handle) field.reset();
    windows.erase(handle);
    if (current == handle) {
        // Erasing the window has already removed its panel, so panel_below(nullptr) gives the
        // topmost one that remains, and its window becomes current.
        PANEL* top = panel_below(nullptr);
        current = top != nullptr ? static_cast<const window*>(panel_userptr(top))->handle : 0;
    }
    show();
    return 0;
}

// The buffer moves up n rows; the rows that come in at the bottom get the fill.
void toolkit::impl::scroll_up(window& w, int n) {
    n = std::min(n, w.buf_rows);
    // Curses scrolls a window only while scrollok is on. It is switched off again because
    // otherwise writing a glyph into the pad's last cell, as paint_attribute can, would scroll the
    // buffer.
    scrollok(w.pad, TRUE);
    wscrl(w.pad, n);
    scrollok(w.pad, FALSE);
    fill_rows(w, w.buf_rows - n, w.buf_rows - 1);
}

// A run of new lines moves down to the last row and scrolls the rest at once;
// a run of glyphs goes into the row as one array of cells, cut at the edge.
void toolkit::impl::write(window& w, int row, int col, const char* text, uint8_t attr,
                          bool controls) {
    if (w.pad == nullptr || text == nullptr) return;
    // A column equal to buf_cols is allowed: it is where the cursor rests after a full line. Text
    // written there is cut entirely until a control character moves the cursor.
    if (row < 0 || row >= w.buf_rows || col < 0 || col > w.buf_cols) return;
    w.cur_row = row;
    w.cur_col = col;
    // Both the caller and the window must agree to control characters; otherwise newline, return
    // and tab are drawn as glyphs.
    const bool control = controls && (w.flags & window_control) != 0;
    auto is_control = [control](uint8_t b) {
        return control && (b == '\n' || b == '\r' || b == '\t');
    };
    std::array<cchar_t, max_buf_cols> cells;
    for (const char* p = text; *p != '\0';) {
        const uint8_t b = static_cast<uint8_t>(*p);
        if (b == '\n' && control) {
            int lines = 0;
            for (; *p == '\n'; ++p) ++lines;
            // With 25 buffer rows and the cursor on row 23, four newlines move it down 1 and
            // scroll by 3. Without window_scroll the cursor stays on the last row, and what
            // follows overwrites that row from column 0.
            const int down = std::min(lines, w.buf_rows - 1 - w.cur_row);
            w.cur_row += down;
            w.cur_col = 0;
            if (lines > down && (w.flags & window_scroll)) scroll_up(w, lines - down);
            continue;
        }
        if (b == '\r' && control) {
            w.cur_col = 0;
            ++p;
            continue;
        }
        if (b == '\t' && control) {
            // Tab stops are 8 columns apart: column 10 goes to 16, and column 8 also to 16. The
            // cells passed over keep their contents.
            w.cur_col = std::min(w.buf_cols, (w.cur_col / 8 + 1) * 8);
            ++p;
            continue;
        }
        int n = 0;
        // The branches above consume each byte that is_control accepts, so at least one glyph is
        // counted here and the outer loop advances. A new control byte needs its own branch as
        // well, or the loop would not end.
        for (; p[n] != '\0' && !is_control(static_cast<uint8_t>(p[n])); ++n) {
            if (w.cur_col + n < w.buf_cols)
                cells[static_cast<size_t>(n)] = glyph(static_cast<uint8_t>(p[n]), attr);
        }
        // The pointer passes the whole run, including what is cut. In an 80-column buffer, 10
        // glyphs at column 75 show 5 and leave the cursor at 80.
        p += n;
        // Text that reaches the buffer's right edge is cut there.
        const int shown = std::min(n, w.buf_cols - w.cur_col);
        if (shown > 0) {
            mvwadd_wchnstr(w.pad, w.cur_row, w.cur_col, cells.data(), shown);
            w.cur_col += shown;
        }
    }
    follow_cursor(w);
    w.dirty = true;
}

// The view moves just enough to show the cursor's row: a cursor below the view
// becomes its last row, one above it its first. Columns past the interior of a
// wider buffer are kept but not scrolled to.
void toolkit::impl::follow_cursor(window& w) {
    // With 10 visible rows from row 0, a cursor on row 12 moves the view to 3, so rows 3 to 12
    // show. As the cursor stays inside the buffer, the view cannot run past its end.
    if (w.cur_row < w.view_top) {
        w.view_top = w.cur_row;
    } else if (w.cur_row >= w.view_top + w.rows) {
        w.view_top = w.cur_row - w.rows + 1;
    }
}

void toolkit::impl::render(window& w) {
    int b = w.border;
    if (w.pad != nullptr) {
        // The final FALSE makes blanks overwrite too, so old text in the frame does not show
        // through.
        copywin(w.pad, w.frame, w.view_top, 0, b, b, b + w.rows - 1, b + w.cols - 1, FALSE);
    }
    if (b == 0) return;
    const border_glyphs& g = (w.flags & window_double) ? double_line : single_line;
    int h = w.height();
    int wd = w.width();
    uint8_t a = w.colours.border;
    put(w.frame, 0, 0, g.top_left, a);
    put(w.frame, 0, wd - 1, g.top_right, a);
    put(w.frame, h - 1, 0, g.bottom_left, a);
    put(w.frame, h - 1, wd - 1, g.bottom_right, a);
    for (int c = 1; c < wd - 1; ++c) {
        put(w.frame, 0, c, g.horizontal, a);
        put(w.frame, h - 1, c, g.horizontal, a);
    }
    for (int r = 1; r < h - 1; ++r) {
        put(w.frame, r, 0, g.vertical, a);
        put(w.frame, r, wd - 1, g.vertical, a);
    }
    if (!w.title.empty()) {
        // The title is cut to leave both corners intact, then centred: 6 characters in a width of
        // 20 start at column 7.
        int len = std::min(static_cast<int>(w.title.size()), wd - 2);
        int start = (wd - len) / 2;
        for (int i = 0; i < len; ++i) {
            put(w.frame, 0, start + i, static_cast<uint8_t>(w.title[i]), w.colours.title);
        }
    }
    // Scroll markers: one mark in each border line whose axis the buffer
    // exceeds, at the view's position between the buffer's start and end.
    if ((w.flags & window_markers) && w.pad != nullptr) {
        if (w.buf_rows > w.rows) {
            int span = w.buf_rows - w.rows;
            // For 100 buffer rows, 10 visible and the view at 45, the mark is on frame row 1 + 45
            // * 9 / 90 = 5; at the last view position, 90, it reaches row 10. The test above keeps
            // span from being zero.
            int pos = 1 + (w.rows > 1 ? w.view_top * (w.rows - 1) / span : 0);
            put(w.frame, pos, wd - 1, marker_glyph, a);
        }
        // The view always starts at the buffer's first column.
        if (w.buf_cols > w.cols) put(w.frame, h - 1, 1, marker_glyph, a);
    }
}

void toolkit::impl::show() {
    if (screen == nullptr || ended) return;
    empty_polls = 0;
    // Windows keep their dirty marks while updates are held, so release_updates() draws them all
    // in one go.
    if (held) return;
    // Drawing waits, like key reads, while the terminal is too small.
    if (!checking_size) check_size();
    for (auto& entry : windows) {
        window& w = *entry.second;
        if (w.dirty) {
            render(w);
            w.dirty = false;
        }
    }
    // With no panel the library does not draw the screen below them.
    if (windows.empty()) {
        wnoutrefresh(stdscr);
    } else {
        update_panels();
    }
    // This has to follow the refresh calls, which set the virtual screen's cursor themselves, and
    // precede doupdate(), which sends the result to the terminal.
    place_cursor();
    doupdate();
}

// An input field's cursor comes first, then the bare screen's when no window is open. For a window
// the terminal cursor is placed at the text position but stays hidden.
void toolkit::impl::place_cursor() {
    int visible = 0;
    int row = 0;
    int col = 0;
    if (field_cursor) {
        visible = 1;
        row = field_cursor->first;
        col = field_cursor->second;
    } else if (windows.empty()) {
        visible = cursor_visible ? 1 : 0;
        row = cursor_row;
        col = cursor_col;
    } else if (const window* w = find(current); w != nullptr && w->pad != nullptr) {
        int vr = w->cur_row - w->view_top;
        int vc = w->cur_col;
        // A cursor outside the visible interior, such as one just past the right edge, leaves the
        // position at 0, 0.
        if (vr >= 0 && vr < w->rows && vc >= 0 && vc < w->cols) {
            row = w->top + w->border + vr;
            col = w->left + w->border + vc;
        }
    }
    if (visible != shown_visibility) {
        curs_set(visible);
        shown_visibility = visible;
    }
    leaveok(newscr, FALSE);
    wmove(newscr, row, col);
}

void toolkit::impl::redraw_all() {
    for (auto& entry : windows) entry.second->dirty = true;
    touchwin(stdscr);
    // Makes the next doupdate() clear the terminal and paint it anew instead of sending
    // differences.
    clearok(curscr, TRUE);
    show();
}

// ---- operations ----

int toolkit::open_window(int top, int left, int bottom, int right, const char* title,
                         unsigned flags, int buf_rows, int buf_cols, int colour_set, char fill) {
    // set() indexes the list without a check, so the range is tested here.
    if (colour_set < 0 || colour_set >= static_cast<int>(p_->sets.size())) {
        p_->error = "no such colour set";
        return -1;
    }
    return p_->open(top, left, bottom, right, title, flags, buf_rows, buf_cols, p_->set(colour_set),
                    fill, false);
}

int toolkit::close_window(int handle) {
    return p_->close(handle);
}

int toolkit::select_window(int handle) {
    window* w = p_->find(handle);
    if (w == nullptr) return -1;
    top_panel(w->panel);
    p_->current = handle;
    p_->show();
    return 0;
}

int toolkit::current_window() const {
    return p_->current;
}

// Row and column count from the buffer's top-left corner, not the screen's. A position outside the
// buffer prints nothing.
void toolkit::print_in_window(int handle, int row, int col, const char* text) {
    window* w = p_->find(handle);
    if (w == nullptr) return;
    p_->write(*w, row, col, text, w->colours.text);
    p_->show();
}

void toolkit::print_at(int row, int col, const char* text) {
    print_in_window(p_->current, row, col, text);
}

void toolkit::print_at_cursor(const char* text) {
    window* w = p_->find(p_->current);
    if (w == nullptr) return;
    p_->write(*w, w->cur_row, w->cur_col, text, w->colours.text);
    p_->show();
}

void toolkit::print_glyphs_at_cursor(const char* text) {
    window* w = p_->find(p_->current);
    if (w == nullptr) return;
    // The last argument turns control handling off, so a newline byte is drawn as its glyph even
    // in a window with window_control. A zero byte still ends the text.
    p_->write(*w, w->cur_row, w->cur_col, text, w->colours.text, false);
    p_->show();
}

void toolkit::set_window_cursor(int handle, int row, int col) {
    window* w = p_->find(handle);
    if (w == nullptr || w->pad == nullptr) return;
    // Positions out of range are pulled to the nearest valid one, whereas write() ignores them.
    w->cur_row = std::clamp(row, 0, w->buf_rows - 1);
    w->cur_col = std::clamp(col, 0, w->buf_cols);
    p_->follow_cursor(*w);
    w->dirty = true;
    p_->show();
}

std::pair<int, int> toolkit::get_window_cursor(int handle) const {
    const window* w = p_->find(handle);
    if (w == nullptr) return {-1, -1};
    return {w->cur_row, w->cur_col};
}

toolkit::window_layout toolkit::get_window_layout(int handle) const {
    const window* w = p_->find(handle);
    if (w == nullptr) return {};
    return {w->buf_rows, w->buf_cols, w->flags};
}

// The view's top row moves by n within 0 .. buffer rows - visible rows; a cursor
// left outside goes to the nearest visible row.
void toolkit::scroll_window(int handle, int direction, int n) {
    window* w = p_->find(handle);
    if (w == nullptr || w->pad == nullptr || n <= 0) return;
    // The last view position that still fills the interior: 100 buffer rows with 10 visible give
    // 90, so moving down 10 from 85 stops there.
    int max_top = w->buf_rows - w->rows;
    if (direction == 1) {
        w->view_top = std::max(0, w->view_top - n);
    } else if (direction == 2) {
        w->view_top = std::min(max_top, w->view_top + n);
    } else {
        return;
    }
    w->cur_row = std::clamp(w->cur_row, w->view_top, w->view_top + w->rows - 1);
    w->dirty = true;
    p_->show();
}

// Recolours up to n cells from the cursor, stopping at the buffer's right edge; the window's text
// cursor does not move.
void toolkit::paint_attribute(int handle, uint8_t attr, int n) {
    window* w = p_->find(handle);
    if (w == nullptr || w->pad == nullptr) return;
    for (int i = 0; i < n && w->cur_col + i < w->buf_cols; ++i) {
        int c = w->cur_col + i;
        // A cell holds glyph and colours together, so the character is read back and written again
        // with the new attribute.
        p_->put(w->pad, w->cur_row, c, p_->char_at(w->pad, w->cur_row, c), attr);
    }
    w->dirty = true;
    p_->show();
}

void toolkit::clear_window() {
    window* w = p_->find(p_->current);
    if (w == nullptr || w->pad == nullptr) return;
    p_->fill_rows(*w, 0, w->buf_rows - 1);
    w->cur_row = w->cur_col = 0;
    w->view_top = 0;
    w->dirty = true;
    p_->show();
}

}  // namespace textwin
