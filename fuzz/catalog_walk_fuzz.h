// The catalog walk fuzz target: each input is one extent file, walked into a
// FAT16 volume in memory. The replay driver reads the outcome of the last
// input from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace walkfuzz {

struct outcome {
    bool opened = false;     // a valid extent with a drive letter: the walk ran
    int walk_result = -1;    // walk_catalog's result; -1 when it did not return
    std::string fatal_text;  // the fatal stop's text, "" when there was none
    size_t records = 0;      // error records made (the log may have been written out between)
    const std::vector<uint8_t>* image = nullptr;  // the volume, flushed
};

// The outcome of the input handled last.
const outcome& last_outcome();

}  // namespace walkfuzz
