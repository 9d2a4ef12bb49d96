// Code page 437, the PC's character set: the glyph of every byte (the control
// range included) and the UTF-8 forms through which host text meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cp437 {

// The Unicode code point of a byte's glyph.
char32_t to_unicode(uint8_t byte);
// The byte whose glyph is cp; -1 when code page 437 has none.
int from_unicode(char32_t cp);

// Decodes the UTF-8 sequence at s[i] and moves i past it. False, with i
// unchanged, for a malformed, overlong or surrogate sequence.
bool next_utf8(std::string_view s, size_t& i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);
// Every byte as the UTF-8 of its glyph.
std::string to_utf8(std::string_view bytes);

// The form in which names are compared without regard to letter case: the
// simple Unicode upper-case mapping of every character whose upper-case form
// is that of an ASCII letter or of a character of code page 437 (so "é" and
// "É" compare equal, and so do "σ", "ς" and "Σ"); every other character is
// itself. A fixed table: no locale is consulted.
char16_t fold_case(char16_t c);
// The byte of a letter's capital when code page 437 has one (a to Z, é to É,
// σ to Σ ...), else the byte itself.
uint8_t to_upper(uint8_t byte);

}  // namespace cp437
