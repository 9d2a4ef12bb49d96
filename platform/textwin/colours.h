// PC attribute bytes (background * 16 + foreground) on curses terminals.
//
// PC colours 0-7 are black, blue, green, cyan, red, magenta, brown, light grey;
// curses numbers them black, red, green, yellow, blue, magenta, cyan, white, so
// the order differs; bright colours (8-15) add 8 in both.
#pragma once

#include <cstdint>

#include "curses_inc.h"

namespace textwin {

enum class colour_mode {
    full,   // 16 or more colours, a pair for every attribute byte (pair = byte)
    eight,  // 8 colours: a pair per fg/bg combination, bright foreground as bold
    mono,   // no colours: bold for intensity, reverse for a non-black background
};

struct curses_look {
    int pair = 0;
    attr_t attrs = A_NORMAL;
};

// The curses colour number of PC colour 0-15.
int curses_colour(int pc_colour);
// How a PC attribute is drawn in a mode.
curses_look look_of(colour_mode mode, uint8_t attr);
// The PC attribute that a drawn cell shows (the inverse of look_of, as far as
// the mode keeps the information).
uint8_t attr_of(colour_mode mode, int pair, attr_t attrs);
// The PC attribute of colour pair number `pair` as look_of defines it (full and eight).
uint8_t attr_of_pair(colour_mode mode, int pair);
// The chtype attribute form (for the menu and form libraries).
chtype chtype_of(colour_mode mode, uint8_t attr);

}  // namespace textwin
