// The attribute bits of a FAT directory entry, which DOS file searches report
// and a backup set's catalog records as they are.
#pragma once

#include <cstdint>

namespace fileattr {

inline constexpr uint8_t ATTR_READONLY = 0x01;
inline constexpr uint8_t ATTR_HIDDEN = 0x02;
inline constexpr uint8_t ATTR_SYSTEM = 0x04;
inline constexpr uint8_t ATTR_VOLUME_ID = 0x08;
inline constexpr uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr uint8_t ATTR_ARCHIVE = 0x20;
// The attribute byte of a long-name piece.
inline constexpr uint8_t ATTR_LONG_NAME = 0x0F;

}  // namespace fileattr
