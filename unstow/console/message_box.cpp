#include <algorithm>

#include "console.h"

namespace console {

namespace {

constexpr int max_width = 72;         // text and footer width counted
constexpr int max_height_lines = 21;  // text lines counted for the height
constexpr int max_printed_rows = 17;  // text rows printed
constexpr int min_height = 10;

const char* fixed_footer(int kind) {
    switch (kind) {
        case MSG_ANY_KEY:
            return "Press any key to continue";
        case MSG_CONFIRM:
            return "Press 'Y' to confirm or any other key to abort";
        case MSG_EXIT:
            return "Press any key to exit";
        case MSG_RETRY:
            return "Press ESC to terminate program, any other key to retry.";
        default:
            return nullptr;
    }
}

}  // namespace

// Box geometry on the 80 x 25 screen: the interior is the width + 4 columns
// wide; a text of fewer than 7 lines gets a 10-row box at row 6, a longer one
// lines + 3 rows (lines cut to 21), centred vertically.
message_layout layout_message(const std::string& text, int kind, const std::string& footer) {
    message_layout m;
    const char* fixed = fixed_footer(kind);
    std::string foot = fixed ? fixed : footer;
    auto split = foot.find('\n');
    int footer_width;
    if (split != std::string::npos) {
        m.two_line_footer = true;
        m.footer_first = foot.substr(0, split);
        m.footer_last = foot.substr(split + 1);
        footer_width = static_cast<int>(std::max(m.footer_first.size(), m.footer_last.size()));
    } else {
        m.footer_last = foot;
        footer_width = static_cast<int>(foot.size());
    }

    int lines = 0;
    int longest = 0;
    for (size_t i = 0; i < text.size();) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, static_cast<int>(end - i));
        ++lines;
        i = end + 1;
    }

    m.width = std::min(std::max(longest, footer_width), max_width);
    m.interior_width = m.width + 4;
    m.left = (textwin::screen_cols - m.interior_width) / 2 - 1;
    if (lines < 7) {
        m.lines = lines;
        m.height = min_height;
        m.top = 6;
    } else {
        m.lines = std::min(lines, max_height_lines);
        m.height = m.lines + 3;
        m.top = (textwin::screen_rows - m.height) / 2;
    }
    return m;
}

// A row ends at a '\n' (which is skipped), at the end of the text or after 72
// characters (the next row goes on with the next character, even a '\n').
std::vector<std::string> message_rows(const std::string& text) {
    std::vector<std::string> rows;
    size_t i = 0;
    for (int row = 0; row < max_printed_rows; ++row) {
        size_t start = i;
        while (i < text.size() && text[i] != '\n' && i - start < max_width) ++i;
        rows.push_back(text.substr(start, i - start));
        if (i - start < max_width && i < text.size()) ++i;  // the '\n' that ended the row
        if (i >= text.size()) break;
    }
    return rows;
}

int services::message_box(const std::string& text, int kind, const std::string& footer) {
    const message_layout m = layout_message(text, kind, footer);
    const int bottom = m.top + m.height - 1;
    const int right = m.left + m.interior_width + 1;

    // The box reaches the screen only once the keys typed before it are gone:
    // a key pressed while files scroll past answers nothing.
    kit_.hold_updates();
    int shadow = kit_.open_window(m.top + 1, m.left - 1, bottom + 1, right - 1, nullptr,
                                  shadow_flags, 0, 0, shadow_set, ' ');
    int box = kit_.open_window(m.top, m.left, bottom, right, "  WARNING  ", box_flags, 0, 0,
                               message_set, ' ');
    if (box < 0) {
        if (shadow > 0) kit_.close_window(shadow);
        kit_.release_updates();
        return 'N';
    }

    const int interior_rows = m.height - 2;
    std::vector<std::string> rows = message_rows(text);
    for (int r = 0; r < static_cast<int>(rows.size()) && r < interior_rows; ++r)
        kit_.print_in_window(box, r, 2, rows[r].c_str());

    if (m.two_line_footer) kit_.print_at(m.height - 4, 2, m.footer_first.c_str());
    kit_.print_in_window(box, m.height - 3, 2, m.footer_last.c_str());
    kit_.discard_typed_keys();

    int key = wait_key();
    int answer = (key == 'y' || key == 'Y') ? 'Y' : 'N';
    kit_.close_window(box);
    if (shadow > 0) kit_.close_window(shadow);
    return answer;
}

}  // namespace console
