// The topic list and the answer viewer: a scrolling "Topics" window with a
// highlighted selection, and answers laid out into a "Descriptions" window
// (scrolling) or the "Welcome" window (not scrolling).
#pragma once

#include "help_data.h"
#include "textwin.h"

namespace krvhlp {

// An answer window: its handle and the sizes the layout and the view use.
struct answer_window {
    int handle = -1;
    int buffer_rows = 0;   // R
    int buffer_cols = 0;   // W
    int visible_rows = 0;  // V
};

// Colour schemes of the viewer's windows.
inline constexpr int scheme_main = 1;
inline constexpr int scheme_descriptions = 2;
inline constexpr int scheme_topics = 3;
inline constexpr int scheme_welcome = 4;

class viewer {
  public:
    // main_window: the handle of the main window, whose interior row 22 is the
    // status row. sets: the colour sets the toolkit was made with.
    viewer(textwin::toolkit& tk, help_data& data, const textwin::palette& sets, int main_window);

    // Opens the Topics window, runs the list until Esc, Q, q or F9, closes it.
    void run_topic_list();
    // Opens an answer window, shows the answer of current_topic (or "No Help
    // Found."), waits as the answer view or the end prompt says, closes it.
    void show_topic(int top, int left, int bottom, int right, const char* title, bool scrolling,
                    int colour_scheme, int buffer_rows);
    // Lays the answer at the message position out into the window, ends it,
    // and with scrolling runs the answer view. height: bottom row - top row.
    void lay_out_answer(const answer_window& window, bool scrolling, int height);

    // A key: its byte, or 0x100 + scan code for an extended key; key_stop once the
    // terminal has gone away, which ends every wait of the viewer as Esc does.
    int get_key();
    // Discards every key typed ahead.
    void flush_keys();
    // The key help of the list and of the answer view, in the status row.
    void topics_status();
    void descriptions_status();

    // The title of the topic to show (at least 88 bytes, 0x00 ended).
    char* current_topic() { return current_topic_; }
    void set_current_topic(const char* title);

  private:
    void show_selection(int handle, int s);
    void remove_selection(int handle, int s);
    void run_answer_view(const answer_window& window, int end_row, int height, int key);
    const char* topic_title(int row) const;
    uint8_t highlight_attribute() const;

    textwin::toolkit& tk_;
    help_data& data_;
    const textwin::palette& sets_;
    int main_window_;
    char current_topic_[88] = {};
};

}  // namespace krvhlp
