#include "answer_layout.h"

#include <cstdint>

namespace krvhlp {

namespace {

constexpr uint8_t literal_toggle = 0xF8;
constexpr int piece_size = 80;

// A word as it is shown: the 0xF8 bytes become blanks.
std::string shown(const std::string& word) {
    std::string out = word;
    for (char& c : out)
        if (static_cast<uint8_t>(c) == literal_toggle) c = ' ';
    return out;
}

}  // namespace

layout_result lay_out_rows(help_data& data, int columns, int rows, layout_sink& sink) {
    std::string row;  // the screen row being built
    std::string word;
    int j = 0;  // the buffer row that the next row text goes to
    bool literal = false;
    bool blank_line = false;  // set at a line end, cleared by every byte taken into a word
    bool more_input = true;
    bool first_read = true;
    char piece[piece_size];

    const auto print = [&] {
        sink.print_row(j, row);
        ++j;
    };
    // The last buffer row is kept for the prompt. False when the reader left.
    const auto page_check = [&] {
        if (j < rows - 1) return true;
        if (!sink.page_prompt()) return false;
        j = 0;
        return true;
    };

    while (more_input) {
        if (data.read_message_line(piece, piece_size) == nullptr) {
            more_input = false;
            piece[0] = '\0';
            if (first_read) row = "Message Not Found.";
        }
        first_read = false;

        size_t pos = 0;
        for (;;) {
            // Collect a word.
            word.clear();
            while (piece[pos] != '\0') {
                const uint8_t c = static_cast<uint8_t>(piece[pos]);
                if (c == '\\') {
                    // A backslash that ends the piece escapes nothing.
                    if (piece[++pos] == '\0') break;
                } else if (c == literal_toggle) {
                    literal = !literal;
                } else if (c == '@' || c == '~' || c == '\r' || c == '\n' ||
                           (c == ' ' && !literal)) {
                    break;
                }
                word.push_back(piece[pos++]);
                blank_line = false;
            }

            if (piece[pos] == '@') {
                more_input = false;  // the answer ends; the word before the "@" is dropped
                break;
            }

            // Fit the word into the row, or start a new row with it. The end of a
            // piece that is not a line end always ends the row.
            if (static_cast<int>(word.size() + row.size()) + 1 < columns - 2 &&
                piece[pos] != '\0') {
                if (!row.empty()) row += ' ';
                row += shown(word);
                if (piece[pos] == '~') {
                    print();
                    row.clear();
                    ++pos;
                }
            } else {
                print();
                row = shown(word);
            }
            if (!page_check()) return {true, j};

            const char c = piece[pos];
            if (c == '\r' || c == '\n' || c == '\0') {
                if (c == '\n') {
                    // The second line end in a row without text ends a paragraph
                    // with one empty row.
                    if (blank_line) {
                        print();
                        row.clear();
                        ++j;
                    } else {
                        blank_line = true;
                    }
                }
                if (!page_check()) return {true, j};
                break;
            }
            if (c == ' ')
                while (piece[pos] == ' ') ++pos;
            // Otherwise a "~" left behind by a word that did not fit: collect on.
        }
    }

    sink.print_row(j, row);
    return {false, j};
}

}  // namespace krvhlp
