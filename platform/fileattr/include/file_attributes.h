// The attribute bits of a FAT directory entry, which DOS file searches report
// and a backup set's catalog records as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fileattr {

inline constexpr uint8_t attr_readonly = 0x01;
inline constexpr uint8_t attr_hidden = 0x02;
inline constexpr uint8_t attr_system = 0x04;
inline constexpr uint8_t attr_volume_id = 0x08;
inline constexpr uint8_t attr_directory = 0x10;
inline constexpr uint8_t attr_archive = 0x20;
// The attribute byte of a long-name piece.
inline constexpr uint8_t attr_long_name = 0x0F;

// A host file keeps the attributes a host has no bit for in an extended
// attribute of this name, as letters: R, H, S and A for the bits set, in that
// order ("" for none). The mount shows it, extract writes it and create reads it.
inline constexpr char dos_attributes_xattr[] = "user.dos.attributes";

struct dos_letter {
    uint8_t bit;
    char letter;
};
inline constexpr dos_letter dos_letters[] = {
    {attr_readonly, 'R'}, {attr_hidden, 'H'}, {attr_system, 'S'}, {attr_archive, 'A'}};

inline std::string dos_attribute_letters(uint8_t attributes) {
    std::string out;
    for (const dos_letter& l : dos_letters)
        if ((attributes & l.bit) != 0) out += l.letter;
    return out;
}

// The bits a value of the extended attribute names, in any order and either
// case; false for a value that holds anything else.
inline bool parse_dos_attribute_letters(std::string_view value, uint8_t& attributes) {
    uint8_t bits = 0;
    for (const char c : value) {
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        bool known = false;
        for (const dos_letter& l : dos_letters) {
            if (l.letter != upper) continue;
            bits |= l.bit;
            known = true;
        }
        if (!known) return false;
    }
    attributes = bits;
    return true;
}

}  // namespace fileattr
