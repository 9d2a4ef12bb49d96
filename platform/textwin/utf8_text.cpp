/*
 * Forwards single-character and whole-string conversions to the cp437 helpers, and adds the loop
 * that turns UTF-8 into one byte per decoded character.
 */
#include "utf8_text.h"

#include "cp437.h"
#include "textwin.h"

namespace textwin {

char32_t cp437_to_unicode(uint8_t byte) {
    return cp437::to_unicode(byte);
}

int unicode_to_cp437(char32_t cp) {
    return cp437::from_unicode(cp);
}

std::string cp437_to_utf8(const std::string& bytes) {
    return cp437::to_utf8(bytes);
}

std::string utf8_to_cp437(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        if (!cp437::next_utf8(text, i, cp)) {
            // Stepping on after a failed decode guarantees progress on malformed input.
            out += '?';
            ++i;
            continue;
        }
        int b = cp437::from_unicode(cp);
        out += static_cast<char>(b < 0 ? '?' : b);
    }
    return out;
}

}  // namespace textwin
