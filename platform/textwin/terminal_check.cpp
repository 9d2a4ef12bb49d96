// The terminal's description, looked at before curses starts: the low-level
// terminfo interface, kept apart because its header defines many short macros.
#include <cstdlib>
#include <string>

#include "curses_inc.h"
#include "impl.h"

// Last: its macros (lines, columns, ...) would change the headers above.
#include <ncursesw/term.h>

namespace textwin {

std::string terminal_cannot_show(int fd) {
    const char* name = std::getenv("TERM");
    const std::string quoted = std::string("\"") + (name != nullptr ? name : "") + "\"";
    int status = 0;
    if (setupterm(nullptr, fd, &status) != OK) {
        return "the terminal type " + quoted + " is unknown; set TERM to the terminal in use";
    }
    char* cup = tigetstr("cup");
    const bool can_address = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != '\0';
    del_curterm(cur_term);
    if (can_address) return {};
    return "the terminal type " + quoted +
           " cannot move the cursor, so the screen cannot be shown; use one that can "
           "(TERM=xterm-256color, say)";
}

}  // namespace textwin
