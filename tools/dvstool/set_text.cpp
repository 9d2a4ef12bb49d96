/*
 * Turns bytes of a set, and host text, into text that can be printed, one byte at a time and
 * without shared state. host_component makes a single name for a host path, set_text_utf8 a name
 * or path for reading, and shown masks control bytes in text that is already in host form. The
 * remaining functions format times and attributes.
 */
#include "set_text.h"

#include <cstdio>
#include <ctime>

#include "cp437.h"
#include "fatvol.h"

namespace dvstool {

std::string set_text_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (c == '\0')
            out += "%00";
        else
            cp437::append_utf8(out, cp437::to_unicode(static_cast<uint8_t>(c)));
    }
    return out;
}

std::string host_component(std::string_view bytes, bool& escaped) {
    std::string out;
    out.reserve(bytes.size());
    escaped = false;
    for (const char c : bytes) {
        // Code page 437 is ASCII from 0x20 to 0x7E: most names take this way.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '_' || c == '-';
        if (plain) {
            out += c;
        } else if (c == '\0' || c == '/') {
            // Reached before long_name_forbids is asked, so these two get an escape and not "_":
            // "A/B" becomes "A%2FB" with escaped true.
            out += c == '/' ? "%2F" : "%00";
            escaped = true;
        } else if (fatvol::long_name_forbids(c)) {
            out += '_';
        } else {
            cp437::append_utf8(out, cp437::to_unicode(static_cast<uint8_t>(c)));
        }
    }
    return out;
}

std::string shown(std::string_view host_text) {
    std::string out;
    out.reserve(host_text.size());
    for (const char c : host_text) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // byte below 0x20.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

std::string calendar_text(int32_t seconds, bool utc, const char* format) {
    const std::time_t t = seconds;
    std::tm tm{};
    const bool ok = utc ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
    if (!ok) return "?";
    // 32-bit seconds stay within four-digit years, so the longer format takes 20 characters and
    // the NUL.
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

}  // namespace

std::string local_time_text(int32_t seconds) {
    return calendar_text(seconds, false, "%Y-%m-%d %H:%M:%S");
}

std::string iso_time_utc(int32_t seconds) {
    return calendar_text(seconds, true, "%Y-%m-%dT%H:%M:%SZ");
}

std::string attribute_letters(uint8_t attributes) {
    static constexpr struct {
        uint8_t bit;
        char letter;
    } columns[] = {{0x10, 'D'}, {0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x20, 'A'}};
    std::string out;
    // The column order is fixed by the table, not by bit value: 0x21 gives "-R--A".
    for (const auto& c : columns) out += (attributes & c.bit) != 0 ? c.letter : '-';
    return out;
}

}  // namespace dvstool
