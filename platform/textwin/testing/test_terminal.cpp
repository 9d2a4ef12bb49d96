/*
 * Starts the toolkit's curses screen on /dev/null and feeds it from memory instead of a keyboard.
 * make() sets up the implementation object before starting the screen and wraps it once that has
 * worked. The other methods just store keys, a hook or a size in that object, for its key reading
 * and drawing to pick up later.
 */
#include <cstdio>
#include <cstdlib>

#include "impl.h"
#include "textwin_test.h"

namespace textwin {

static_assert(hook_no_key == hook_result_no_key && hook_input_ended == hook_result_input_ended);

test_terminal::test_terminal(std::unique_ptr<impl> p) : toolkit(std::move(p)) {}

std::unique_ptr<test_terminal> test_terminal::make(const palette& sets, int colours) {
    auto p = std::make_unique<impl>();
    p->sets = sets;
    p->test = true;
    p->test_colours = colours;
    p->out = std::fopen("/dev/null", "w");
    p->in = std::fopen("/dev/null", "r");
    p->own_files = true;
    // 256 gives xterm-256color, 8 gives xterm and 0 gives xterm-mono.
    const char* term = colours >= 16 ? "xterm-256color" : colours >= 8 ? "xterm" : "xterm-mono";
    if (p->out == nullptr || p->in == nullptr || !p->start_screen(term)) {
        std::fprintf(stderr, "textwin: cannot start the test terminal (%s): %s\n", term,
                     p->error.c_str());
        std::abort();
    }
    p->started = true;
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<test_terminal>(new test_terminal(std::move(p)));
}

void test_terminal::push_key(int code) {
    p_->scripted.push_back(code);
}

void test_terminal::push_keys(const std::string& bytes) {
    // Unsigned, so that byte 0x82 is queued as 130 and not as a negative code.
    for (unsigned char b : bytes) p_->scripted.push_back(b);
}

void test_terminal::type_ahead(int code) {
    p_->queue.push_back(code);
}

void test_terminal::type_ahead(const std::string& bytes) {
    for (unsigned char b : bytes) p_->queue.push_back(b);
}

void test_terminal::set_key_wait_hook(std::function<int()> hook) {
    p_->wait_hook = std::move(hook);
}

void test_terminal::simulate_terminal_size(int rows, int cols) {
    p_->test_rows = rows;
    p_->test_cols = cols;
}

std::string test_terminal::size_notice() const {
    return p_->notice;
}

}  // namespace textwin
