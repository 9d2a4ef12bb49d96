// The one-field form over the curses form library: a prompt, a static field as
// wide as its picture, edited until Enter or Esc.
#include <algorithm>
#include <cstring>

#include "curses_owners.h"
#include "impl.h"
#include "utf8_text.h"

namespace textwin {

// size counts the closing zero: 5 gives four spaces and a zero, 1 an empty string.
void toolkit::blank_string(char* field, int size) {
    if (field == nullptr || size <= 0) return;
    std::memset(field, ' ', static_cast<size_t>(size - 1));
    field[size - 1] = '\0';
}

// Draws the prompt and the field's present text into the current window and leaves a request in
// k.field, which run_form takes up. field must have room for the width and a closing zero, and
// must live until run_form is done.
void toolkit::prompt_field(int row, int col, const char* prompt, char* field, const char* picture) {
    impl& k = *p_;
    window* w = k.find(k.current);
    if (w == nullptr || w->pad == nullptr || field == nullptr || picture == nullptr) return;
    if (prompt != nullptr) k.write(*w, row, col, prompt, w->colours.text);
    // One CP437 byte fills one cell, so the length is the width: a six-character prompt at column
    // 2 puts the field at column 8.
    int field_col = col + (prompt != nullptr ? static_cast<int>(std::strlen(prompt)) : 0);
    // Every picture character ('x') takes any character; the picture gives the width.
    int width = std::min(static_cast<int>(std::strlen(picture)), w->buf_cols - field_col);
    if (row < 0 || row >= w->buf_rows || field_col < 0 || width < 1) {
        k.show();
        return;
    }
    field_request f;
    f.parent = w->handle;
    f.row = row;
    f.col = field_col;
    f.width = width;
    f.dest = field;
    // Reads at most width bytes, so a longer or unterminated text is cut; a shorter one is filled
    // with spaces to exactly width.
    f.text.assign(field, strnlen(field, static_cast<size_t>(width)));
    f.text.resize(static_cast<size_t>(width), ' ');
    for (int i = 0; i < width; ++i) {
        k.put(w->pad, row, field_col + i, static_cast<uint8_t>(f.text[i]), w->colours.alt1);
    }
    w->dirty = true;
    k.field = f;
    k.show();
}

// Edits the pending request in a direct window laid over the field's cells in the parent. Only
// Enter writes to the caller's buffer. With no request, or a field that cannot be shown, the
// result is key_esc.
int toolkit::run_form() {
    impl& k = *p_;
    if (!k.field) return key_esc;
    field_request f = *k.field;
    // Taken out before the checks, so a request is used once whatever the outcome.
    k.field.reset();
    window* parent = k.find(f.parent);
    if (parent == nullptr) return key_esc;
    // From buffer row to visible row: row 12 in a view that starts at 10 is row 2. A row scrolled
    // out of view fails the check below.
    int row = f.row - parent->view_top;
    int col = f.col;
    int width = std::min(f.width, parent->cols - col);
    if (row < 0 || row >= parent->rows || col < 0 || width < 1) return key_esc;
    int screen_row = parent->top + parent->border + row;
    int screen_col = parent->left + parent->border + col;
    uint8_t attr = parent->colours.alt1;
    colour_set colours{attr, attr, attr, attr, attr, attr};
    // The field reaches the screen once the keys typed before it are gone.
    question_hold hold(k);
    open_window_guard shown(k, k.open(screen_row, screen_col, screen_row, screen_col + width - 1,
                                      "", 0, 0, 0, colours, ' ', true));
    if (shown.handle() < 0) return key_esc;
    WINDOW* frame = k.find(shown.handle())->frame;

    // Locals go in reverse order, so the form is freed first, then this field, then the window,
    // and the held updates are released last.
    field_ptr owned_field(new_field(1, width, 0, 0, 0, 0));
    FIELD* fld = owned_field.get();
    if (fld == nullptr) {
        k.error = "the field cannot be edited: it cannot be made";
        return key_esc;
    }
    set_field_back(fld, chtype_of(k.mode, attr));
    set_field_fore(fld, chtype_of(k.mode, attr));
    set_field_pad(fld, ' ');
    field_opts_on(fld, O_STATIC);
    // With O_AUTOSKIP on, filling the last cell would move the cursor on to the next field.
    field_opts_off(fld, O_AUTOSKIP);
    set_field_buffer(fld, 0, cp437_to_utf8(f.text.substr(0, width)).c_str());
    // new_form needs the null pointer at the end; the array outlives the form.
    FIELD* fields[2] = {fld, nullptr};
    form_ptr owned_form(new_form(fields));
    FORM* form = owned_form.get();
    if (form == nullptr) {
        k.error = "the field cannot be edited: the form cannot be made";
        return key_esc;
    }
    set_form_win(form, frame);
    set_form_sub(form, frame);
    if (post_form(form) != E_OK) {
        k.error = "the field cannot be edited: the form does not fit its window";
        return key_esc;
    }
    // The hardware cursor leaves the field on every way out.
    struct cursor_reset {
        toolkit::impl& k;
        ~cursor_reset() { k.field_cursor.reset(); }
    } cursor_reset_on_exit{k};

    // pos_form_cursor has to come first, as getcurx reads the column it sets. The window has one
    // row, so the screen row is fixed.
    auto place = [&] {
        pos_form_cursor(form);
        k.field_cursor = std::make_pair(screen_row, screen_col + getcurx(frame));
        k.show();
    };
    place();
    // Comes after place: the field has to be drawn before the held updates are released.
    discard_typed_keys();
    bool insert = true;
    int result = key_esc;
    for (;;) {
        int key = k.take();
        // Tested before the negative keys, which end the form as Esc does, so that a stop keeps
        // its own result.
        if (key == key_stop) {
            result = key_stop;
            break;
        }
        if (key < 0 || key == key_esc) break;
        if (key == key_enter) {
            // The form library copies the edited text into the field's buffer on validation;
            // without this, field_buffer below could return older text.
            form_driver(form, REQ_VALIDATION);
            result = key_enter;
            break;
        }
        switch (key) {
            case 0x08:
                form_driver(form, REQ_DEL_PREV);
                break;
            case key_left:
                form_driver(form, REQ_PREV_CHAR);
                break;
            case key_right:
                form_driver(form, REQ_NEXT_CHAR);
                break;
            case key_home:
                form_driver(form, REQ_BEG_FIELD);
                break;
            case key_end:
                form_driver(form, REQ_END_FIELD);
                break;
            case key_del:
                form_driver(form, REQ_DEL_CHAR);
                break;
            case key_ins:
                insert = !insert;
                form_driver(form, insert ? REQ_INS_MODE : REQ_OVL_MODE);
                break;
            default:
                // A static field refuses a character that has no room.
                if (key >= 0x20 && key <= 0xFF && key != 0x7F) {
                    // OK marks the value as a character and not a function key. The CP437 byte
                    // goes in as Unicode: 0x81 becomes U+00FC.
                    form_driver_w(
                        form, OK,
                        static_cast<wchar_t>(cp437_to_unicode(static_cast<uint8_t>(key))));
                }
                break;
        }
        place();
    }

    std::string typed = utf8_to_cp437(field_buffer(fld, 0) != nullptr ? field_buffer(fld, 0) : "");
    // Brought back to exactly width bytes, which the copy and the loop below rely on.
    typed.resize(static_cast<size_t>(width), ' ');
    if (result == key_enter) {
        std::memcpy(f.dest, typed.data(), static_cast<size_t>(width));
        f.dest[width] = '\0';
    }
    // The parent keeps showing what the field shows.
    if (window* p = k.find(f.parent); p != nullptr && p->pad != nullptr) {
        for (int i = 0; i < width; ++i) {
            k.put(p->pad, f.row, f.col + i, static_cast<uint8_t>(typed[i]), attr);
        }
        p->dirty = true;
    }
    return result;
}

// Whatever is neither a stop nor Enter counts as escape, including the key_esc that run_form
// returns when it cannot show the field.
form_end form_end_of(int run_form_result) {
    if (run_form_result == key_stop) return form_end::stop;
    return run_form_result == key_enter ? form_end::enter : form_end::escape;
}

}  // namespace textwin
