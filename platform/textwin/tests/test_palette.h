// Colour sets and helpers shared by the toolkit's tests.
#pragma once

#include <memory>
#include <string>

#include "textwin.h"
#include "textwin_test.h"

namespace textwin::testing {

inline palette test_palette() {
    palette p{};
    for (auto& s : p) s = colour_set{0x07, 0x07, 0x07, 0x07, 0x07, 0x07};
    p[0] = {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};
    p[1] = {0x1E, 0x1E, 0x1E, 0x1E, 0x1E, 0x1E};
    p[2] = {0x70, 0x20, 0x2E, 0x3F, 0x2F, 0x71};
    p[3] = {0x1F, 0x0B, 0x0B, 0x0B, 0x0B, 0x71};
    p[4] = {0x70, 0x50, 0x5E, 0x5E, 0x5E, 0x70};
    return p;
}

inline std::unique_ptr<test_terminal> test_toolkit(int colours = 256) {
    return test_terminal::make(test_palette(), colours);
}

// A rectangle of a snapshot as rows of text (CP437 bytes).
inline std::string block(const snapshot& s, int top, int left, int bottom, int right) {
    std::string out;
    for (int r = top; r <= bottom; ++r) {
        out += s.text(r, left, right - left + 1);
        out += '\n';
    }
    return out;
}

}  // namespace textwin::testing
