/*
 * Keeps the number of the last stop signal in one flag that the handler sets and the program
 * polls. A catcher installs the handler and later restores the old ones; a second signal
 * overwrites the first.
 */
#include "stop_signals.h"

namespace stopsig {

namespace {

volatile sig_atomic_t noted = 0;

// The flag and nothing else.
void note(int sig) {
    noted = sig;
}

}  // namespace

catcher::catcher() {
    noted = 0;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < stop_signals.size(); ++i) {
        // With a null new action this only reads, so previous_ is filled for an ignored signal too
        // and the destructor can restore every entry.
        sigaction(stop_signals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler != SIG_IGN) sigaction(stop_signals[i], &action, nullptr);
    }
}

catcher::~catcher() {
    for (size_t i = 0; i < stop_signals.size(); ++i)
        sigaction(stop_signals[i], &previous_[i], nullptr);
}

int caught() {
    return noted;
}

void clear() {
    noted = 0;
}

std::string stop_text(int sig) {
    switch (sig) {
        case SIGHUP:
            return "Stopped by signal SIGHUP.";
        case SIGINT:
            return "Stopped by signal SIGINT.";
        case SIGQUIT:
            return "Stopped by signal SIGQUIT.";
        case SIGTERM:
            return "Stopped by signal SIGTERM.";
        default:
            return "Stopped by signal " + std::to_string(sig) + ".";
    }
}

std::string caught_text() {
    const int sig = caught();
    return sig == 0 ? std::string() : stop_text(sig);
}

}  // namespace stopsig
