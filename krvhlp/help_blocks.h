// The help content compiled into the program: the message block and the index
// block, generated at build time from the help source (see help/).
#pragma once

#include <cstdint>
#include <span>

namespace krvhlp {

struct help_block {
    const char* name;
    std::span<const uint8_t> bytes;
};

inline constexpr const char* message_block_name = "krvhlp.MSG";
inline constexpr const char* index_block_name = "krvhlp.NDX";

help_block message_block();
help_block index_block();

}  // namespace krvhlp
