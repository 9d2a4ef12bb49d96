#include <algorithm>

#include "console.h"

namespace console {

namespace {

// The piece placed at offset (usable - its length) / 2 of a row of blanks,
// cut after the piece; never longer than the 80 columns of the screen.
std::string centred_piece(const std::string& piece, int usable) {
    int pad = std::max(0, (usable - static_cast<int>(piece.size())) / 2);
    std::string line(static_cast<size_t>(pad), ' ');
    line += piece;
    if (line.size() > static_cast<size_t>(textwin::screen_cols))
        line.resize(static_cast<size_t>(textwin::screen_cols));
    return line;
}

}  // namespace

void services::print_centred(int window, int row, const std::string& text, int width) {
    // At least 1, so that a width of 4 or less still moves the loop forward.
    const int usable = std::max(1, width - 4);
    size_t start = 0;
    size_t last_blank = std::string::npos;
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') last_blank = i;
        ++count;
        // A text that ends exactly at the usable width is left for the print after the loop: 20
        // characters at width 24 stay on one row.
        if (count < usable || i + 1 >= text.size()) continue;
        // The row is full and the text goes on: break at its last blank, or at
        // the usable width when the row has none.
        size_t end = last_blank != std::string::npos ? last_blank : i + 1;
        size_t next = last_blank != std::string::npos ? last_blank + 1 : i + 1;
        kit_.print_in_window(window, row, 2,
                             centred_piece(text.substr(start, end - start), usable).c_str());
        ++row;
        start = next;
        // The loop's ++i then lands on next, so characters behind the blank are counted again for
        // the new row. With 20 usable columns "alpha beta gamma delta epsilon" fills up at index
        // 19, breaks at blank 16 and resumes at 17.
        i = next - 1;
        last_blank = std::string::npos;
        count = 0;
    }
    kit_.print_in_window(window, row, 2, centred_piece(text.substr(start), usable).c_str());
}

void services::add_list_header(textwin::pick_list* list, const std::string& text, int kind) {
    kit_.add_pick_item(list, text.c_str(), 0, {}, {}, static_cast<unsigned>(kind + 1));
    kit_.add_pick_item(list, nullptr, 0, {}, {}, textwin::item_separator);
}

int services::run_centred_list(textwin::pick_list* list) {
    int longest = 0;
    for (const auto& item : list->items)
        if (item.has_text) longest = std::max(longest, static_cast<int>(item.text.size()));

    std::string header_as_added;
    if (!list->items.empty()) {
        textwin::pick_item& header = list->items.front();
        header_as_added = header.text;
        int pad = (longest - static_cast<int>(header.text.size())) / 2;
        header.text = std::string(static_cast<size_t>(std::max(pad, 0)), ' ') + header.text;
    }

    const int item_count = static_cast<int>(list->items.size());
    int shadow =
        kit_.open_window(list->row + 1, list->col - 1, list->row + item_count + 2,
                         list->col + list->longest, nullptr, shadow_flags, 0, 0, shadow_set, ' ');
    int result = kit_.run_pick_list(list);
    if (shadow > 0) kit_.close_window(shadow);
    if (!list->items.empty()) list->items.front().text = header_as_added;
    return result;
}

}  // namespace console
