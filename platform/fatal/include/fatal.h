// The one way a lower layer stops the run: a condition that makes the work
// impossible is handed, with its text, to the hook the program installed (its
// fatal stop; tests install a hook that throws). The hook must not return;
// when it does, the process aborts, so the code after a fatal call is never
// reached.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace fatal {

class handler {
  public:
    using hook = std::function<void(const std::string& text)>;

    handler() = default;
    explicit handler(hook h) : hook_(std::move(h)) {}

    [[noreturn]] void operator()(const std::string& text) const {
        if (hook_) hook_(text);
        std::abort();
    }

  private:
    hook hook_;
};

}  // namespace fatal
