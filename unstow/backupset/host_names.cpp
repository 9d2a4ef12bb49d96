/*
 * Turns a UTF-8 host file name into a code page 437 name of one byte per character, or refuses it
 * with a reason. The name is decoded one code point at a time, and each is checked and mapped
 * before the next is read. The first one that cannot be stored ends the conversion; nothing is
 * replaced or dropped.
 */
#include "host_names.h"

#include <cstdint>
#include <cstring>

namespace backupset {

namespace {

// Unicode code points of code page 437 bytes 0x80 to 0xFF.
constexpr char32_t cp437_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Decodes one UTF-8 sequence at s[i]; false for a malformed one.
bool next_code_point(const std::string& s, size_t& i, char32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    size_t extra;
    if (b0 < 0x80) {
        cp = b0;
        extra = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
        cp = b0 & 0x1F;
        extra = 1;
    } else if ((b0 & 0xF0) == 0xE0) {
        cp = b0 & 0x0F;
        extra = 2;
    } else if ((b0 & 0xF8) == 0xF0) {
        cp = b0 & 0x07;
        extra = 3;
    } else {
        return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // string fails before its missing bytes are read.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms and surrogates are not valid UTF-8.
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF would decode to 0x2F, a slash; being below smallest[1] = 0x80, they are
    // refused.
    if (cp < smallest[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += extra + 1;
    return true;
}

}  // namespace

// problem is set only on failure, when set_name keeps the part converted so far. The two names
// must be separate strings, because set_name is cleared before host_name is read.
bool host_name_to_set_name(const std::string& host_name, std::string& set_name,
                           std::string& problem) {
    set_name.clear();
    for (size_t i = 0; i < host_name.size();) {
        char32_t cp;
        if (!next_code_point(host_name, i, cp)) {
            problem = "the name is not valid UTF-8";
            return false;
        }
        // This also stops a zero code point, for which strchr below would find the list's
        // terminator and report a match.
        if (cp < 0x20 || cp == 0x7F) {
            problem = "the name holds a control character";
            return false;
        }
        if (cp < 0x80) {
            if (std::strchr("\\/:*?\"<>|", static_cast<int>(cp)) != nullptr) {
                problem = "the name holds the character '" + std::string(1, static_cast<char>(cp)) +
                          "', which a long file name cannot hold";
                return false;
            }
            set_name.push_back(static_cast<char>(cp));
            continue;
        }
        // The table index is the byte less 0x80: U+00E9 is found at 2 and stored as 0x82.
        // Combining marks are not in the table, so an accented letter passes only in its single
        // code point form.
        int found = -1;
        for (int k = 0; k < 128; ++k) {
            if (cp437_upper[k] == cp) {
                found = k;
                break;
            }
        }
        if (found < 0) {
            problem = "the name holds a character that code page 437 lacks";
            return false;
        }
        set_name.push_back(static_cast<char>(0x80 + found));
    }
    // Each accepted code point adds one byte, so only an empty host_name gets here with nothing
    // stored.
    if (set_name.empty()) {
        problem = "the name is empty";
        return false;
    }
    return true;
}

}  // namespace backupset
