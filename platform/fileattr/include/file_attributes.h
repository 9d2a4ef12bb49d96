// The attribute bits of a FAT directory entry, which DOS file searches report
// and a backup set's catalog records as they are.
#pragma once

#include <cstdint>

namespace fileattr {

inline constexpr uint8_t attr_readonly = 0x01;
inline constexpr uint8_t attr_hidden = 0x02;
inline constexpr uint8_t attr_system = 0x04;
inline constexpr uint8_t attr_volume_id = 0x08;
inline constexpr uint8_t attr_directory = 0x10;
inline constexpr uint8_t attr_archive = 0x20;
// The attribute byte of a long-name piece.
inline constexpr uint8_t attr_long_name = 0x0F;

}  // namespace fileattr
