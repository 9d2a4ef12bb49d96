// Owners for the curses objects that a pick list or the form holds while it
// runs, so that every way out (an action that throws included) frees them in
// the order the libraries need: the menu or form before its items or fields,
// a derived window before the window it lies in.
#pragma once

#include <memory>

#include "curses_inc.h"
#include "impl.h"

namespace textwin {

struct menu_free {
    void operator()(MENU* m) const {
        unpost_menu(m);
        free_menu(m);
    }
};
struct item_free {
    void operator()(ITEM* i) const { free_item(i); }
};
struct form_free {
    void operator()(FORM* f) const {
        unpost_form(f);
        free_form(f);
    }
};
struct field_free {
    void operator()(FIELD* f) const { free_field(f); }
};
struct window_free {
    void operator()(WINDOW* w) const { delwin(w); }
};

using menu_ptr = std::unique_ptr<MENU, menu_free>;
using item_ptr = std::unique_ptr<ITEM, item_free>;
using form_ptr = std::unique_ptr<FORM, form_free>;
using field_ptr = std::unique_ptr<FIELD, field_free>;
using window_ptr = std::unique_ptr<WINDOW, window_free>;

// A toolkit window that closes when the owner goes.
class open_window_guard {
  public:
    open_window_guard(toolkit::impl& k, int handle) : k_(k), handle_(handle) {}
    ~open_window_guard() {
        if (handle_ > 0) k_.close(handle_);
    }
    open_window_guard(const open_window_guard&) = delete;
    open_window_guard& operator=(const open_window_guard&) = delete;
    int handle() const { return handle_; }

  private:
    toolkit::impl& k_;
    int handle_;
};

// Holds the screen's updates while a question is drawn. discard_typed_keys
// releases them once it is drawn; a way out before that releases them here.
class question_hold {
  public:
    explicit question_hold(toolkit::impl& k) : k_(k) { k_.held = true; }
    ~question_hold() {
        if (k_.held) {
            k_.held = false;
            k_.show();
        }
    }
    question_hold(const question_hold&) = delete;
    question_hold& operator=(const question_hold&) = delete;

  private:
    toolkit::impl& k_;
};

}  // namespace textwin
