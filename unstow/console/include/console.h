// Console services of unstow: the keyboard, the critical-error handler, the
// message box that asks every question, dialog frames, centred text and the
// helpers that give a pick list a centred header and a shadow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "textwin.h"

namespace console {

// Message kinds: they choose the footer line of a message box.
inline constexpr int MSG_ANY_KEY = 0;  // "Press any key to continue"
inline constexpr int MSG_CONFIRM = 1;  // "Press 'Y' to confirm or any other key to abort"
inline constexpr int MSG_FOOTER = 2;   // the caller's footer
inline constexpr int MSG_EXIT = 3;     // "Press any key to exit"
inline constexpr int MSG_RETRY = 4;    // "Press ESC to terminate program, any other key to retry."

// What read_key and wait_key return once a stop has come; no key has this value.
inline constexpr int key_stop = textwin::key_stop;

// Colour sets that the console windows open with.
inline constexpr int shadow_set = 0;
inline constexpr int dialog_set = 2;
inline constexpr int message_set = 4;

// Window flags of a message box and of a dialog frame, and of a shadow (none).
inline constexpr unsigned box_flags = textwin::window_double | textwin::window_control;
inline constexpr unsigned shadow_flags = 0;

// unstow's ten colour sets: 0 shadows, 1 the main screen, 2 dialogs, 4 message boxes.
const textwin::palette& unstow_palette();

// The critical-error handler: fails every call that meets a device error (action 3).
int critical_error_handler(int error_code, int drive);

// A framed pop-up and its shadow. A handle of zero or less is not open; the
// shadow holds -1 when none was made.
struct dialog_frame {
    int16_t window = 0;
    int16_t shadow = -1;
};

// Where a message box goes and what its footer says; a function of its inputs.
struct message_layout {
    std::string footer_first;  // first line of a two-line footer, else empty
    std::string footer_last;   // the last (or only) footer line
    bool two_line_footer = false;
    int lines = 0;           // text lines counted for the height (at most 21)
    int width = 0;           // longest text line or footer, at most 72
    int interior_width = 0;  // width + 4
    int left = 0;            // left column of the box
    int top = 0;             // top row of the box
    int height = 0;          // rows of the box, border included
};
message_layout layout_message(const std::string& text, int kind, const std::string& footer);
// The rows of text a message box prints: at most 17 rows of at most 72 characters.
std::vector<std::string> message_rows(const std::string& text);

class services {
  public:
    explicit services(textwin::toolkit& kit) : kit_(kit) {}

    // 1 when a keystroke is waiting (it stays waiting), else 0; 1 also once a stop
    // has come, so that the read that follows sees it.
    int key_available();
    // One byte of keyboard input, blocking: Ctrl-C (3) reads as a blank (0x20); an
    // extended key gives 0, then its scan code on the next call. key_stop once a
    // stop has come (a signal in the toolkit's stop mode, or input that has ended):
    // stop_reason() then tells why, and every later read gives key_stop at once.
    int read_key();
    // Reads a key with read_key and echoes it at the current window's cursor
    // (a 0 or key_stop echoes nothing).
    int wait_key();

    // Whether a stop has come (without waiting), and why: "Stopped by signal
    // SIGTERM." (the signal's name) or "The terminal was closed."; empty when none.
    bool stop_pending();
    std::string stop_reason() const;

    // Shows the text in a centred, framed, shadowed box with the kind's footer
    // and reads one key: 'Y' for y or Y, else 'N'. Keys typed before the box is
    // on the screen are thrown away, so only a key pressed while it shows
    // answers it. 'N' without reading a key when the box cannot be opened, and
    // 'N' on a stop (stop_pending() tells it apart).
    int message_box(const std::string& text, int kind, const std::string& footer = {});

    // Opens a framed pop-up (colour set 2) with a shadow; the frame becomes the
    // current window. 0, or -1 when the frame cannot be opened.
    int open_dialog(int top, int left, int bottom, int right, const char* title,
                    dialog_frame& frame, unsigned extra_flags);
    // Closes the frame, then its shadow, each only when open.
    void close_dialog(dialog_frame& frame);

    // Writes text centred over width - 4 columns from column 2 of the window,
    // from row on; a text too long for one row is broken at its last blank (at the
    // usable width when the row has none) and goes on on the next row.
    void print_centred(int window, int row, const std::string& text, int width);

    // Appends a header item (flags kind + 1) and a separator to a new pick list.
    void add_list_header(textwin::pick_list* list, const std::string& text, int kind);
    // Runs the list with its header centred over the items and a shadow under
    // it: 0 when an action ended it, 128 on Esc.
    int run_centred_list(textwin::pick_list* list);

  private:
    textwin::toolkit& kit_;
};

}  // namespace console
