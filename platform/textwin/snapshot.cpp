// The screen as the terminal shows it, read back from curses' record of the
// physical screen (curscr).
#include <cstdio>

#include "impl.h"
#include "utf8_text.h"

namespace textwin {

std::string snapshot::row(int r) const {
    return text(r, 0, screen_cols);
}

// Gives one code page 437 byte per cell, not UTF-8, and stops at the right edge: with 80 columns,
// text(r, 70, 20) has 10 characters. The row and the starting column must lie on the screen.
std::string snapshot::text(int r, int col, int len) const {
    std::string s;
    for (int c = col; c < col + len && c < screen_cols; ++c) s += static_cast<char>(cells[r][c].ch);
    return s;
}

std::string snapshot::dump() const {
    std::string out;
    char label[16];
    for (int r = 0; r < screen_rows; ++r) {
        std::snprintf(label, sizeof label, "%2d|", r);
        out += label;
        out += cp437_to_utf8(row(r));
        out += "|\n";
    }
    std::snprintf(label, sizeof label, "cursor %d,%d", cursor_row, cursor_col);
    out += label;
    out += cursor_visible ? " shown\n" : " hidden\n";
    return out;
}

snapshot toolkit::impl::take_snapshot() const {
    snapshot s;
    if (screen == nullptr) return s;
    // Reading a cell moves curscr's cursor, which curses takes for the terminal's real cursor
    // position. It is saved here and put back after the loop; otherwise later cursor movement
    // would start from a wrong place.
    int cy = getcury(curscr);
    int cx = getcurx(curscr);
    for (int r = 0; r < screen_rows; ++r) {
        for (int c = 0; c < screen_cols; ++c) {
            cchar_t cell;
            // A cell that cannot be read keeps the snapshot's initial value.
            if (mvwin_wch(curscr, r, c, &cell) == ERR) continue;
            wchar_t text[CCHARW_MAX + 1] = {};
            attr_t attrs = 0;
            short pair = 0;
            getcchar(&cell, text, &attrs, &pair, nullptr);
            // Just the first character of the cell counts, so combining marks are dropped; one
            // without a code page 437 byte becomes '?'.
            int b = unicode_to_cp437(static_cast<char32_t>(text[0]));
            s.cells[r][c].ch = static_cast<uint8_t>(b < 0 ? '?' : b);
            s.cells[r][c].attr = attr_of(mode, pair, attrs);
        }
    }
    wmove(curscr, cy, cx);
    s.cursor_row = cy;
    s.cursor_col = cx;
    s.cursor_visible = shown_visibility == 1;
    return s;
}

snapshot toolkit::screen_snapshot() const {
    return p_->take_snapshot();
}

}  // namespace textwin
