// The toolkit on the test terminal, for tests and benchmarks only: no real
// terminal (curses on a null device with a fixed TERM), keys injected into
// its queue, and a terminal size to pretend. A test-support library; no
// program links it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "textwin.h"

namespace textwin {

// What a key wait hook may return instead of a key. hook_no_key is a slice of
// the wait (about 100 ms on a real terminal) with nothing typed: the wait looks
// for a stop and asks again. hook_input_ended is a terminal that went away.
inline constexpr int hook_no_key = -3;
inline constexpr int hook_input_ended = -4;

class test_terminal final : public toolkit {
  public:
    // colours: 256, 8 or 0 (a terminal without colours). A test terminal that
    // cannot be started aborts the test program.
    static std::unique_ptr<test_terminal> make(const palette& sets, int colours = 256);

    // Queue a key, typed once the program waits for it (no question throws it
    // away); type keys ahead, before the next question is drawn (read first,
    // but thrown away by discard_typed_keys); a hook that supplies a key when
    // both queues are empty (return -1 to fail the test, or a hook_ value).
    // A key read with both queues empty asks the hook, and with no hook prints
    // the screen and aborts. key_ready() counts as waiting once it has been
    // asked many times in a row with nothing else happening between.
    void push_key(int code);
    void push_keys(const std::string& bytes);
    void type_ahead(int code);
    void type_ahead(const std::string& bytes);
    void set_key_wait_hook(std::function<int()> hook);
    // Pretend the terminal now has this size (checked at the next key read or
    // drawing).
    void simulate_terminal_size(int rows, int cols);
    // The small-terminal notice while it is shown, else empty.
    std::string size_notice() const;

  private:
    explicit test_terminal(std::unique_ptr<impl> p);
};

}  // namespace textwin
