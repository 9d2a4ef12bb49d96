/*
 * Translates PC attribute bytes to curses colour pairs and flags, and back, for three levels of
 * colour support. look_of sets the pair numbering; attr_of and attr_of_pair undo it, so they must
 * change together.
 */
#include "colours.h"

namespace textwin {

int curses_colour(int pc_colour) {
    static constexpr int base[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    // PC colour 9, bright blue, becomes COLOR_BLUE + 8.
    return base[pc_colour & 7] + ((pc_colour & 8) ? 8 : 0);
}

curses_look look_of(colour_mode mode, uint8_t attr) {
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x0F;
    curses_look look;
    switch (mode) {
        case colour_mode::full:
            look.pair = attr;
            break;
        case colour_mode::eight:
            // Bright backgrounds have no colour of their own here and are dropped.
            look.pair = (bg & 7) * 8 + (fg & 7);
            if (fg & 8) look.attrs |= A_BOLD;
            break;
        case colour_mode::mono:
            if (fg & 8) look.attrs |= A_BOLD;
            if (bg & 7) look.attrs |= A_REVERSE;
            break;
    }
    return look;
}

uint8_t attr_of_pair(colour_mode mode, int pair) {
    if (mode == colour_mode::full) return static_cast<uint8_t>(pair);
    int fg = pair & 7;
    int bg = (pair >> 3) & 7;
    return static_cast<uint8_t>(bg * 16 + fg);
}

uint8_t attr_of(colour_mode mode, int pair, attr_t attrs) {
    switch (mode) {
        case colour_mode::full:
            return static_cast<uint8_t>(pair);
        case colour_mode::eight:
            return static_cast<uint8_t>(attr_of_pair(mode, pair) | ((attrs & A_BOLD) ? 0x08 : 0));
        case colour_mode::mono:
            break;
    }
    // Mono keeps only reverse and bold, so 0x1F comes back as 0x78.
    uint8_t a = (attrs & A_REVERSE) ? 0x70 : 0x07;
    if (attrs & A_BOLD) a |= 0x08;
    return a;
}

chtype chtype_of(colour_mode mode, uint8_t attr) {
    curses_look look = look_of(mode, attr);
    return static_cast<chtype>(COLOR_PAIR(look.pair)) | static_cast<chtype>(look.attrs);
}

}  // namespace textwin
