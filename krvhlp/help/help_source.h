// Build-time conversion of the help source (UTF-8 text in the message-block
// format, one file) into the two blocks that the program carries: the message
// block in code page 437 with CR LF line ends, and the index generated from
// its section titles.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace krvhlp::helpsrc {

struct help_blocks {
    std::string message;  // code page 437 bytes
    std::string index;
    int topics = 0;
};

struct build_result {
    bool ok = false;
    std::string error;  // "NAME:LINE: what is wrong" when not ok
    help_blocks blocks;
};

// Maps a Unicode code point to its code page 437 byte, -1 when there is none.
using cp437_mapper = std::function<int(char32_t)>;

// Converts the source and generates the index. Every character must have a
// code page 437 form; the first line must be a section title ("@@Title") and
// the last the end line ("@"); an answer may hold no unescaped "@".
build_result build_help_blocks(std::string_view source, std::string_view source_name,
                               const cp437_mapper& to_cp437);

// A C++ source file that defines message_block() and index_block() of
// help_blocks.h over the given bytes.
std::string generated_source(const help_blocks& blocks, std::string_view source_name);

}  // namespace krvhlp::helpsrc
