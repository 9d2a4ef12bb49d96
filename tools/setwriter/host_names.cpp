/*
 * Converts a UTF-8 name one code point at a time into code page 437 bytes, and stops with a reason
 * at the first character that cannot be stored.
 */
#include "host_names.h"

#include <cstdint>
#include <cstring>

#include "cp437.h"

namespace setwriter {

bool host_name_to_set_name(const std::string& host_name, std::string& set_name,
                           std::string& problem) {
    set_name.clear();
    // The loop has no increment of its own: next_utf8 moves i past each character.
    for (size_t i = 0; i < host_name.size();) {
        char32_t cp;
        if (!cp437::next_utf8(host_name, i, cp)) {
            problem = "the name is not valid UTF-8";
            return false;
        }
        if (cp < 0x20 || cp == 0x7F) {
            problem = "the name holds a control character";
            return false;
        }
        if (cp < 0x80) {
            // strchr also matches the terminating zero, but a zero code point was already refused
            // as a control character.
            if (std::strchr("\\/:*?\"<>|", static_cast<int>(cp)) != nullptr) {
                problem = "the name holds the character '" + std::string(1, static_cast<char>(cp)) +
                          "', which a long file name cannot hold";
                return false;
            }
            set_name.push_back(static_cast<char>(cp));
            continue;
        }
        // Outside ASCII only the upper half is text; the glyphs of the
        // control bytes stand for control characters in a name.
        const int byte = cp437::from_unicode(cp);
        if (byte < 0x80) {
            problem = "the name holds a character that code page 437 lacks";
            return false;
        }
        // Several UTF-8 bytes become one here: U+00E9, two bytes in UTF-8, is stored as 0x82.
        set_name.push_back(static_cast<char>(byte));
    }
    if (set_name.empty()) {
        problem = "the name is empty";
        return false;
    }
    return true;
}

}  // namespace setwriter
