// Code page 437 text handed to and taken from the curses libraries as UTF-8.
#pragma once

#include <string>

namespace textwin {

// Each CP437 byte as the UTF-8 of its glyph.
std::string cp437_to_utf8(const std::string& bytes);
// UTF-8 back to CP437 bytes; characters without a CP437 glyph become '?'.
std::string utf8_to_cp437(const std::string& text);

}  // namespace textwin
