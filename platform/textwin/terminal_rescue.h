// Gives the real terminal back on every way out that skips the toolkit's own
// end: a fatal signal or exit() without shutdown. A signal handler can reach
// no object, so this keeps the one piece of process-wide state of the toolkit:
// the saved terminal modes and the reset sequence, written only while armed.
#pragma once

#include <termios.h>

#include <string>

namespace textwin::rescue {

// Keeps the modes to give back to fd (read before curses changed them) and the
// sequence that resets the terminal; installs the handlers. Handlers that were
// there before are restored by disarm().
void arm(int fd, const termios& saved, const std::string& reset_sequence);
// The toolkit has restored the terminal itself: no more rescue.
void disarm();

}  // namespace textwin::rescue
