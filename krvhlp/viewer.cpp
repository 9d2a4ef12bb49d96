#include "viewer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "answer_layout.h"

namespace krvhlp {

namespace {

using namespace textwin;

constexpr unsigned answer_flags = window_double | window_control;
constexpr uint8_t selection_marker = 0x0E;
// A page of the list: one row less than the 18 visible rows.
constexpr int list_page = 17;
constexpr int status_row = 22;
constexpr int status_col = 2;

// The key help texts, 69 characters each, so that each covers the other.
constexpr char topics_help[] =
    "  \x19 \x18  to sroll up/down    Enter key to select topic   Esc to exit   ";
constexpr char descriptions_help[] =
    " \x19 \x18 PgUp PgDn Home End to sroll up/down   Esc key back to topic menu";
static_assert(sizeof topics_help - 1 == 69 && sizeof descriptions_help - 1 == 69);

// Prints the layout's rows into the current (answer) window and runs the page
// prompt there. The screen is brought up to date while the prompt waits.
class window_sink : public layout_sink {
  public:
    window_sink(toolkit& tk, const answer_window& w) : tk_(tk), w_(w) {}

    void print_row(int row, const std::string& text) override {
        tk_.print_at(row, 1, text.c_str());
    }

    bool page_prompt() override {
        tk_.print_at(w_.buffer_rows - 1, w_.buffer_cols - 9, "more...");
        tk_.release_updates();
        // Esc abandons the answer; the window is closed next with the screen
        // up to date, so updates are not held again.
        const int key = tk_.take_key();
        if (key == key_esc || key == key_stop) return false;
        tk_.hold_updates();
        tk_.clear_window();
        return true;
    }

  private:
    toolkit& tk_;
    const answer_window& w_;
};

}  // namespace

viewer::viewer(toolkit& tk, help_data& data, const palette& sets, int main_window)
    : tk_(tk), data_(data), sets_(sets), main_window_(main_window) {}

void viewer::set_current_topic(const char* title) {
    std::strncpy(current_topic_, title, sizeof current_topic_ - 1);
    current_topic_[sizeof current_topic_ - 1] = '\0';
}

int viewer::get_key() {
    const int b = tk_.take_key_byte();
    if (b != 0) return b;  // a byte, or key_stop
    const int scan = tk_.take_key_byte();
    return scan == key_stop ? key_stop : 0x100 + scan;
}

void viewer::flush_keys() {
    tk_.discard_typed_keys();
}

void viewer::topics_status() {
    tk_.print_in_window(main_window_, status_row, status_col, topics_help);
}

void viewer::descriptions_status() {
    tk_.print_in_window(main_window_, status_row, status_col, descriptions_help);
}

const char* viewer::topic_title(int row) const {
    return data_.index_table()[row + 1].title;
}

// The highlight is the low byte of the product of the Topics window's fill and
// text attributes (0x0B x 0x0B = 0x79; monochrome 0x07 x 0x07 = 0x31).
uint8_t viewer::highlight_attribute() const {
    const colour_set& topics = tk_.monochrome() ? mono_colour_set : sets_[scheme_topics];
    return static_cast<uint8_t>(topics.fill * topics.text);
}

void viewer::show_selection(int handle, int s) {
    const char marker[] = {static_cast<char>(selection_marker), '\0'};
    tk_.print_in_window(handle, s, 1, marker);
    tk_.set_window_cursor(handle, s, 3);
    tk_.paint_attribute(handle, highlight_attribute(),
                        static_cast<int>(std::strlen(topic_title(s))));
}

void viewer::remove_selection(int handle, int s) {
    tk_.print_in_window(handle, s, 1, " ");
    tk_.set_window_cursor(handle, s, 3);
    tk_.print_in_window(handle, s, 3, topic_title(s));
}

void viewer::run_topic_list() {
    const int n = data_.topic_count();
    const int handle = tk_.open_window(1, 0, 20, 79, " Topics ", answer_flags | window_markers, n,
                                       0, scheme_topics, ' ');
    if (handle < 0) return;

    // The first 17 titles appear as they are written, the rest at the release.
    for (int i = 1; i <= n; ++i) {
        if (i == 18) tk_.hold_updates();
        tk_.print_in_window(handle, i - 1, 3, data_.index_table()[i].title);
    }
    // Back to the first page; the cursor, left on the last title, stays on the
    // page's last row, which becomes the selection.
    if (n > 0) tk_.scroll_window(handle, 1, n - 1);
    tk_.release_updates();
    int s = tk_.get_window_cursor(handle).first;
    flush_keys();

    bool write_status = true;
    for (;;) {
        if (write_status) topics_status();
        write_status = true;
        show_selection(handle, s);
        const int key = get_key();
        switch (key) {
            case key_up:
            case key_down:
            case key_left:
            case key_right:
            case key_pgup:
            case key_pgdn:
                remove_selection(handle, s);
                if (key == key_up && s >= 1) s -= 1;
                if (key == key_down && s < n - 1) s += 1;
                if (key == key_pgup && s >= 1) s -= std::min(s, list_page);
                if (key == key_pgdn && s < n - 1) s += std::min(n - 1 - s, list_page);
                tk_.set_window_cursor(handle, s, 3);
                write_status = false;
                break;
            case key_enter:
                descriptions_status();
                set_current_topic(topic_title(s));
                show_topic(1, 1, 22, 78, " Descriptions ", true, scheme_descriptions, 250);
                break;
            case key_esc:
            case 'Q':
            case 'q':
            case key_f9:
            case key_stop:
                tk_.close_window(handle);
                return;
            default:
                break;
        }
    }
}

void viewer::show_topic(int top, int left, int bottom, int right, const char* title, bool scrolling,
                        int colour_scheme, int buffer_rows) {
    const int interior_rows = bottom - top - 1;
    const int interior_cols = right - left - 1;
    answer_window w;
    if (scrolling) {
        w.handle = tk_.open_window(top, left, bottom, right, title, answer_flags | window_markers,
                                   buffer_rows, right - left, colour_scheme, ' ');
        w.buffer_rows = std::max(buffer_rows, interior_rows);
        w.buffer_cols = std::max(right - left, interior_cols);
    } else {
        w.handle = tk_.open_window(top, left, bottom, right, title, answer_flags, 0, 0,
                                   colour_scheme, ' ');
        w.buffer_rows = interior_rows;
        w.buffer_cols = interior_cols;
    }
    w.visible_rows = interior_rows;
    if (w.handle < 0) return;

    if (data_.find_topic(current_topic_)) {
        lay_out_answer(w, scrolling, bottom - top);
    } else {
        tk_.print_at(0, 1, "No Help Found.");
        tk_.print_at(2, 1, "Hit any key to continue.");
        get_key();
    }
    tk_.close_window(w.handle);
}

void viewer::lay_out_answer(const answer_window& window, bool scrolling, int height) {
    tk_.hold_updates();
    window_sink sink(tk_, window);
    const layout_result r = lay_out_rows(data_, window.buffer_cols, window.buffer_rows, sink);
    if (r.abandoned) return;

    if (scrolling) {
        // An end line that would fall past the buffer goes on its last row.
        const int end_row = std::min(r.last_row + 3, window.buffer_rows - 1);
        tk_.print_at(end_row, 1, "End of Descriptions.");
        tk_.scroll_window(window.handle, 1, r.last_row + 3);
        tk_.release_updates();
        run_answer_view(window, end_row, height, get_key());
    } else {
        tk_.print_at(window.buffer_rows - 3, window.buffer_cols / 4, "Hit any key to Continue.");
        tk_.release_updates();
        get_key();
    }
}

// The view shows rows top to top + V - 1; end_row is the row of the end line.
void viewer::run_answer_view(const answer_window& window, int end_row, int height, int key) {
    const int v = window.visible_rows;
    const int page = height - 2;
    const int max_top = window.buffer_rows - v;
    int top = 0;
    const auto scroll = [&](int direction, int n) {
        tk_.scroll_window(window.handle, direction, n);
        top = direction == 1 ? std::max(0, top - n) : std::min(max_top, top + n);
    };
    for (;; key = get_key()) {
        const int last_visible = top + v - 1;
        switch (key) {
            case key_up:
                if (top > 0) scroll(1, 1);
                break;
            case key_down:
                if (last_visible < end_row) scroll(2, 1);
                break;
            case key_pgup:
                scroll(1, page);
                break;
            case key_pgdn:
                if (last_visible < end_row) scroll(2, std::min(end_row - last_visible, page));
                break;
            case key_end:
                if (last_visible < end_row) scroll(2, end_row - last_visible);
                break;
            case key_home:
                scroll(1, end_row);
                break;
            case key_esc:
            case key_stop:
                return;
            default:
                break;
        }
    }
}

}  // namespace krvhlp
