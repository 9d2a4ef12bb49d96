// UTF-8 helpers for handing code page 437 text to the curses libraries.
#pragma once

#include <string>

namespace textwin {

void append_utf8(std::string& out, char32_t cp);
// Each CP437 byte as the UTF-8 of its glyph.
std::string cp437_to_utf8(const std::string& bytes);
// UTF-8 back to CP437 bytes; characters without a CP437 glyph become '?'.
std::string utf8_to_cp437(const std::string& text);

}  // namespace textwin
