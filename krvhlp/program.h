// The krvhlp program: its colour sets, command line and run from the cleared
// screen to the end.
#pragma once

#include <span>

#include "help_blocks.h"
#include "textwin.h"

namespace krvhlp {

// The program's ten colour sets: 1 main window, 2 Descriptions, 3 Topics,
// 4 Welcome.
const textwin::palette& colour_sets();

// True when an argument begins with "/" or "-" followed by "M" or "m".
bool selects_mono(const char* argument);

// What the first "--help" or "--version" among the arguments (the program name
// excluded) prints on standard output before the program ends with status 0,
// without starting the screen; empty when there is neither.
const char* information_text(std::span<const char* const> arguments);

// Runs the program on a toolkit made with colour_sets(): arguments (the
// program name excluded), the two help blocks. Returns the exit status.
int run_krvhlp(textwin::toolkit& tk, std::span<const char* const> arguments,
               const help_block& message, const help_block& index);

}  // namespace krvhlp
