// The one way a lower layer stops the run: a condition that makes the work
// impossible throws fatal::stop with its text. Each program catches it once,
// at its top, abandons the restore there (the open file recorded, the volume
// flushed and unlocked, the threads joined) and ends with its status. No
// layer below a program's top ends the process itself.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace fatal {

// Not a std::exception: a handler of ordinary errors must not catch it.
class stop {
  public:
    explicit stop(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// Stops the run with text.
[[noreturn]] inline void raise(const std::string& text) {
    throw stop(text);
}

// The fatal stop as a value a layer can be given: calling it throws
// fatal::stop, after an optional observer has seen the text (an observer
// may throw a type of its own instead).
class handler {
  public:
    using hook = std::function<void(const std::string& text)>;

    handler() = default;
    explicit handler(hook h) : hook_(std::move(h)) {}

    [[noreturn]] void operator()(const std::string& text) const {
        if (hook_) hook_(text);
        raise(text);
    }

  private:
    hook hook_;
};

}  // namespace fatal
