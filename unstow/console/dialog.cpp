#include "console.h"

namespace console {

// The shadow lies one row lower and one column to the left; at the left edge of
// the screen it keeps the frame's left column, and from row 20 down it keeps
// the frame's bottom row. A shadow that would show nowhere is not made.
int services::open_dialog(int top, int left, int bottom, int right, const char* title,
                          dialog_frame& frame, unsigned extra_flags) {
    const int shadow_left = left == 0 ? left : left - 1;
    const int shadow_bottom = bottom >= 20 ? bottom : bottom + 1;
    frame.shadow = -1;
    if (shadow_left != left || shadow_bottom != bottom)
        frame.shadow =
            static_cast<int16_t>(kit_.open_window(top + 1, shadow_left, shadow_bottom, right - 1,
                                                  nullptr, shadow_flags, 0, 0, shadow_set, ' '));
    frame.window = static_cast<int16_t>(kit_.open_window(
        top, left, bottom, right, title, box_flags | extra_flags, 0, 0, dialog_set, ' '));
    return frame.window < 0 ? -1 : 0;
}

// The handles are cleared once closed, so that closing the same record again
// cannot close windows that reuse them.
void services::close_dialog(dialog_frame& frame) {
    if (frame.window > 0) kit_.close_window(frame.window);
    if (frame.shadow > 0) kit_.close_window(frame.shadow);
    frame.window = 0;
    frame.shadow = -1;
}

}  // namespace console
