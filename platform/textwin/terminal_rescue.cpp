/*
 * Gives the terminal back from one static record, whichever of a signal or the exit hook comes
 * first. install() saves the old signal actions and puts on_signal() in their place; arm() then
 * fills the record and sets its flag last. restore_terminal() clears that flag before it acts, so
 * each arm() leads to at most one restore. Stop mode lies on top of these handlers, so uninstall()
 * takes it off before it puts the old actions back.
 */
#include "terminal_rescue.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stop_signals.h"

namespace textwin::rescue {

namespace {

constexpr int rescued_signals[] = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGABRT,
                                   SIGSEGV, SIGBUS, SIGFPE,  SIGILL};
constexpr int signal_count = sizeof rescued_signals / sizeof rescued_signals[0];

struct rescue_state {
    // Shared between ordinary code and signal handlers, hence this type.
    volatile sig_atomic_t armed = 0;
    bool installed = false;
    bool at_exit_registered = false;
    int fd = -1;
    termios saved{};
    // A fixed buffer, because a handler may not allocate memory.
    char reset[256] = {};
    size_t reset_len = 0;
    struct sigaction previous[signal_count] = {};
    // In stop mode: the stop signals' catcher, over the handlers above.
    std::unique_ptr<stopsig::catcher> stop_mode;
};

rescue_state state;

// Only async-signal-safe calls here.
void restore_terminal() {
    if (!state.armed) return;
    state.armed = 0;
    tcsetattr(state.fd, TCSANOW, &state.saved);
    if (state.reset_len > 0) {
        ssize_t ignored = write(state.fd, state.reset, state.reset_len);
        (void)ignored;
    }
}

// Gives the terminal back, then lets the signal do what it did before.
void on_signal(int sig) {
    // The signal is blocked while its handler runs, so the raised one stays pending and is
    // delivered on return, to the action just put back.
    restore_terminal();
    for (int i = 0; i < signal_count; ++i) {
        if (rescued_signals[i] == sig) sigaction(sig, &state.previous[i], nullptr);
    }
    raise(sig);
}

void on_exit() {
    restore_terminal();
}

}  // namespace

void install() {
    if (state.installed) return;
    state.installed = true;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int i = 0; i < signal_count; ++i) {
        sigaction(rescued_signals[i], nullptr, &state.previous[i]);
        // A signal the program ignores stays ignored.
        if (state.previous[i].sa_handler == SIG_IGN) continue;
        sigaction(rescued_signals[i], &action, nullptr);
    }
    // An exit hook cannot be taken back, so it is registered once even if install() runs again
    // after uninstall(). While unarmed it does nothing.
    if (!state.at_exit_registered) {
        state.at_exit_registered = true;
        std::atexit(on_exit);
    }
}

void arm(int fd, const termios& saved, const std::string& reset_sequence) {
    // Disarmed while the fields change, so a signal arriving halfway does not use a half-written
    // record. A sequence over 256 bytes is cut.
    state.armed = 0;
    state.fd = fd;
    state.saved = saved;
    state.reset_len = std::min(reset_sequence.size(), sizeof state.reset);
    std::memcpy(state.reset, reset_sequence.data(), state.reset_len);
    state.armed = 1;
}

void disarm() {
    state.armed = 0;
}

void uninstall() {
    set_stop_mode(false);
    state.armed = 0;
    if (!state.installed) return;
    state.installed = false;
    for (int i = 0; i < signal_count; ++i) {
        if (state.previous[i].sa_handler == SIG_IGN) continue;
        sigaction(rescued_signals[i], &state.previous[i], nullptr);
    }
}

// The key waits look at the flag at least every 100 ms.
void set_stop_mode(bool on) {
    // Asking for the present state changes nothing, so a second `true` keeps the catcher already
    // in place.
    if (on == (state.stop_mode != nullptr)) return;
    if (on)
        state.stop_mode = std::make_unique<stopsig::catcher>();
    else
        state.stop_mode.reset();
}

int stop_signal() {
    return stopsig::caught();
}

void clear_stop_signal() {
    stopsig::clear();
}

}  // namespace textwin::rescue
