// Gives the real terminal back on every way out that skips the toolkit's own
// end: a fatal signal or exit() without shutdown. A signal handler can reach
// no object, so this keeps the one piece of process-wide state of the toolkit:
// the saved terminal modes and the reset sequence, written only while armed,
// and the flag of a stop request.
//
// In stop mode SIGHUP, SIGTERM, SIGINT and SIGQUIT only record the signal in
// that flag, for the key waits and the program to see; crash signals still
// give the terminal back and end the program.
#pragma once

#include <termios.h>

#include <string>

namespace textwin::rescue {

// Installs the handlers; call before curses starts, so that it keeps its own
// handlers for these signals out. Handlers that were there before are kept and
// put back by uninstall().
void install();
// From now on a signal or exit() gives fd back its saved modes and writes the
// reset sequence.
void arm(int fd, const termios& saved, const std::string& reset_sequence);
// The toolkit has given the terminal back itself.
void disarm();
void uninstall();

// Switches stop mode on or off. A signal the program ignores stays ignored.
void set_stop_mode(bool on);
// The signal of a stop request received in stop mode, 0 when none.
int stop_signal();
void clear_stop_signal();

}  // namespace textwin::rescue
