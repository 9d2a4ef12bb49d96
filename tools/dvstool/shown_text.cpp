/*
 * Escapes control bytes one at a time and copies the rest, so multi-byte UTF-8 characters, whose
 * bytes are all 0x80 or above, pass unchanged.
 */
#include "shown_text.h"

#include <cstdio>

namespace dvstool {

std::string shown_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace dvstool
