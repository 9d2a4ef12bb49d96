// The four signals that ask a program to stop (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM). While a catcher lives they only note that they came; the program
// looks between its steps and stops in order. A signal the program ignores
// stays ignored. A handler can reach no object, so the signal that came is
// the one piece of process-wide state here (a sig_atomic_t).
#pragma once

#include <signal.h>

#include <array>
#include <string>

namespace stopsig {

inline constexpr std::array<int, 4> stop_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

class catcher {
  public:
    // Clears the signal noted and installs the noting handler (with
    // SA_RESTART, so that reads and writes go on).
    catcher();
    // Puts back the handlers that were there before.
    ~catcher();
    catcher(const catcher&) = delete;
    catcher& operator=(const catcher&) = delete;

  private:
    std::array<struct sigaction, stop_signals.size()> previous_{};
};

// The signal noted since the last clear, 0 when none.
int caught();
void clear();

// "Stopped by signal SIGTERM." (the signal's name; its number for another).
std::string stop_text(int sig);
// stop_text(caught()) once one has come, else "".
std::string caught_text();

}  // namespace stopsig
