#include "console.h"

namespace console {

int critical_error_handler(int /*error_code*/, int /*drive*/) {
    return 3;
}

int services::key_available() {
    return kit_.key_ready() != 0 ? 1 : 0;
}

int services::read_key() {
    int byte = kit_.take_key_byte();
    return byte == 3 ? 0x20 : byte;
}

bool services::stop_pending() {
    return kit_.stop_pending();
}

std::string services::stop_reason() const {
    return kit_.stop_reason();
}

// The toolkit's byte reader blocks until a key is there, which is what polling
// key_available before reading would wait for, without spinning.
int services::wait_key() {
    int key = read_key();
    if (key > 0 && key <= 0xFF) {
        const char echo[2] = {static_cast<char>(key), '\0'};
        kit_.print_at_cursor(echo);
    }
    return key;
}

}  // namespace console
