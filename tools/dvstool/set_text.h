// Text of a backup set shown on the host: code page 437 names as UTF-8, host
// names that are safe to print, times as calendar text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dvstool {

// A catalog name or path (code page 437 bytes) as UTF-8: every byte through
// its glyph, except NUL, which has no glyph a name could hold and shows as %00.
std::string set_text_utf8(std::string_view bytes);

// One name of a catalog path as a host file name: UTF-8, with "/" written as
// %2F and NUL as %00 (escaped tells whether either was needed), and the other
// characters that a long name on FAT cannot hold written as "_", as the
// volume writer writes them.
std::string host_component(std::string_view bytes, bool& escaped);

// A host path or argument for a message: bytes below 0x20 and 0x7F shown as
// \xHH, so that no name can move the cursor or clear the terminal.
std::string shown(std::string_view host_text);

// Seconds since 1970 as "YYYY-MM-DD HH:MM:SS" in local time, and as ISO 8601
// in UTC ("YYYY-MM-DDTHH:MM:SSZ").
std::string local_time_text(int32_t seconds);
std::string iso_time_utc(int32_t seconds);

// Attribute letters, one column each: D R H S A, '-' where the bit is clear.
std::string attribute_letters(uint8_t attributes);

}  // namespace dvstool
