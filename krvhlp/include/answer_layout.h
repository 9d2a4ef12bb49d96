// The layout of an answer: the answer text at the message position is read
// piece by piece, its words re-flowed into screen rows, with the markup bytes
// acting on the way. Pure: the rows go to a sink, which puts them on a screen
// (the viewer) or records them (tests).
#pragma once

#include <string>

#include "help_data.h"

namespace krvhlp {

class layout_sink {
  public:
    virtual ~layout_sink() = default;
    // Puts a row text (code page 437 bytes) at buffer row `row`.
    virtual void print_row(int row, const std::string& text) = 0;
    // The buffer is full: asks the reader to go on. True clears the window and
    // goes on from row 0; false abandons the answer.
    virtual bool page_prompt() = 0;
};

struct layout_result {
    bool abandoned = false;  // left at a page prompt; nothing more was printed
    int last_row = 0;        // the row that received the last row text
};

// Lays out the answer at data.message_pos() for a window whose buffer has
// `columns` columns and `rows` rows. Markup: "@" ends the answer (dropping the
// word before it), a backslash takes the next byte as an ordinary character,
// "~" ends the row after the word before it, 0xF8 toggles literal mode (blanks
// do not end words; shown as a blank), an empty input line ends a paragraph.
// A page prompt comes whenever the row reaches the buffer's last row.
layout_result lay_out_rows(help_data& data, int columns, int rows, layout_sink& sink);

}  // namespace krvhlp
