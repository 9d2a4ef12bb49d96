// Pick lists over the curses menu library: named styles, items with hot keys
// and actions, header and separator lines that cannot be chosen.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "curses_owners.h"
#include "impl.h"
#include "utf8_text.h"

namespace textwin {

namespace {

constexpr uint8_t tee_left = 0xC3;   // joins a separator to the left border
constexpr uint8_t tee_right = 0xB4;  // and to the right one
constexpr uint8_t line = 0xC4;

// An exact byte match wins first; letter case is folded just when both values are ASCII, so 'q'
// chooses an item marked 'Q', while 0x82 matches nothing but 0x82. Control codes below 0x20 and
// codes above 0xFF never match.
bool same_key(uint8_t item_char, int key) {
    if (key < 0x20 || key > 0xFF) return false;
    if (item_char == key) return true;
    return item_char < 0x80 && key < 0x80 &&
           std::tolower(item_char) == std::tolower(static_cast<unsigned char>(key));
}

bool selectable(const ITEM* item) {
    return (item_opts(item) & O_SELECTABLE) != 0;
}

}  // namespace

// A second definition under the same name replaces the first. Lists store the style's name and
// look it up at each run, so an existing list takes on the new colours the next time it is run. A
// width of 0 or less is kept as 0, which makes the list as wide as its longest item.
void toolkit::define_style(const char* name, int kind, int width, uint8_t normal, uint8_t bar,
                           uint8_t header, uint8_t border) {
    if (name == nullptr) return;
    list_style s;
    s.kind = kind;
    s.width = std::max(0, width);
    s.normal = normal;
    s.bar = bar;
    s.header = header;
    s.border = border;
    p_->styles[name] = s;
}

// The toolkit owns the list; the returned pointer holds until delete_pick_list() is called for it
// or the toolkit goes. Adding more lists does not move it, because the vector holds pointers. An
// unknown or null style gives null and sets the error text.
pick_list* toolkit::create_pick_list(int row, int col, const char* title, const char* name,
                                     const char* style) {
    if (style == nullptr || p_->styles.count(style) == 0) {
        p_->error = "no pick-list style of that name";
        return nullptr;
    }
    auto list = std::make_unique<pick_list>();
    list->row = row;
    list->col = col;
    list->title = title != nullptr ? title : "";
    list->name = name != nullptr ? name : "";
    list->style = style;
    p_->lists.push_back(std::move(list));
    return p_->lists.back().get();
}

// Compares addresses without following them, so null or a pointer that is no longer in the vector
// removes nothing.
void toolkit::delete_pick_list(pick_list* list) {
    auto& lists = p_->lists;
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [list](const auto& l) { return l.get() == list; }),
                lists.end());
}

// The hot-key position is stored unchecked; run_pick_list() skips it when it lies outside the
// text. Lengths are counted in code page 437 bytes, one per screen column, which is why `longest`
// can serve directly as a width.
void toolkit::add_pick_item(pick_list* list, const char* text, int hotkey_pos, pick_action action,
                            std::string argument, unsigned flags) {
    if (list == nullptr) return;
    pick_item item;
    item.has_text = text != nullptr;
    item.text = text != nullptr ? text : "";
    item.hotkey_pos = hotkey_pos;
    item.action = std::move(action);
    item.argument = std::move(argument);
    item.flags = flags;
    list->longest = std::max(list->longest, static_cast<int>(item.text.size()));
    list->items.push_back(std::move(item));
}

// Returns 0 when an action closed the list, key_stop on a stop request, and 128 for Esc as well as
// for a list that could not be shown. In the last case k.error tells more only where an item or
// the menu failed here.
int toolkit::run_pick_list(pick_list* list) {
    constexpr int left_with_esc = 128;
    impl& k = *p_;
    if (list == nullptr || list->items.empty() || k.screen == nullptr || k.ended) {
        return left_with_esc;
    }
    auto found = k.styles.find(list->style);
    list_style style = found != k.styles.end() ? found->second : list_style{};
    const int n = static_cast<int>(list->items.size());
    int width = style.width > 0 ? style.width : list->longest;
    // Keeps both borders on the screen. With 80 columns and col 10, a longest text of 75 is cut to
    // 68, and the right border lands on column 10 + 68 + 1 = 79. A col of 78 or more leaves no
    // room and ends the run below.
    width = std::min(std::max(width, 1), screen_cols - 2 - list->col);
    // A bordered vertical list spans rows row .. row + items + 1 when the screen has room.
    int visible = std::min(n, screen_rows - 2 - list->row);
    if (width < 1 || visible < 1) return left_with_esc;

    colour_set colours{style.border, style.normal, style.normal,
                       style.bar,    style.header, style.header};
    open_window_guard shown(
        k, k.open(list->row, list->col, list->row + visible + 1, list->col + width + 1,
                  list->title.c_str(), window_border, 0, 0, colours, ' ', true));
    if (shown.handle() < 0) return left_with_esc;
    WINDOW* frame = k.find(shown.handle())->frame;

    // The menu library refuses an empty name: an item without text is one blank.
    // The names must outlive the items, which keep pointers to them.
    std::vector<std::string> names(n);
    // Locals are destroyed in reverse order, and the menu library depends on it: the menu must go
    // before its sub-window and its items, since an item still connected to a menu cannot be
    // freed.
    std::vector<item_ptr> owned(n);
    // The extra null entry ends the array, which is how new_menu() finds its length.
    std::vector<ITEM*> items(n + 1, nullptr);
    for (int i = 0; i < n; ++i) {
        const pick_item& it = list->items[i];
        // The cut is made on code page 437 bytes, before the conversion, so it cannot split a
        // UTF-8 sequence.
        std::string text = it.text.empty() ? std::string(" ") : it.text.substr(0, width);
        names[i] = cp437_to_utf8(text);
        owned[i].reset(new_item(names[i].c_str(), ""));
        // new_item() can refuse a text, for instance one it finds unprintable. The item then
        // becomes a blank instead of being left out, so that index i means the same entry in
        // `items` and in list->items.
        if (!owned[i]) {
            names[i].assign(1, ' ');
            owned[i].reset(new_item(names[i].c_str(), ""));
        }
        if (!owned[i]) {
            k.error = "the pick list cannot be shown: an item cannot be made";
            return left_with_esc;
        }
        items[i] = owned[i].get();
        // This changes the item's look to the grey attribute, but menu requests can still land on
        // it; navigate() does the skipping.
        if (it.flags & (item_header | item_separator)) item_opts_off(items[i], O_SELECTABLE);
    }
    window_ptr sub(derwin(frame, visible, width, 1, 1));
    menu_ptr owned_menu(sub ? new_menu(items.data()) : nullptr);
    MENU* menu = owned_menu.get();
    if (menu == nullptr) {
        k.error = "the pick list cannot be shown: the menu cannot be made";
        return left_with_esc;
    }
    // With more items than visible rows the menu scrolls, and top_row() tells draw() by how much.
    set_menu_format(menu, visible, 1);
    // An empty mark leaves the full width to the text; the default mark would take columns from
    // each item.
    set_menu_mark(menu, "");
    menu_opts_off(menu, O_SHOWDESC);
    // Without wrapping, a move past either end is refused. navigate() relies on that refusal to
    // stop at the ends.
    menu_opts_on(menu, O_NONCYCLIC);
    set_menu_fore(menu, chtype_of(k.mode, style.bar));
    set_menu_back(menu, chtype_of(k.mode, style.normal));
    set_menu_grey(menu, chtype_of(k.mode, style.header));
    set_menu_win(menu, frame);
    set_menu_sub(menu, sub.get());
    // The bar starts on the first item that can be chosen. If there is none it stays on the first
    // item, and Enter does nothing there.
    for (int i = 0; i < n; ++i) {
        if (selectable(items[i])) {
            set_current_item(menu, items[i]);
            break;
        }
    }
    k.show();  // the border first; the menu and the separator lines go over it
    // The items reach the screen once the keys typed before them are gone.
    question_hold hold(k);
    if (post_menu(menu) != E_OK) {
        k.error = "the pick list cannot be shown: the menu does not fit its window";
        return left_with_esc;
    }

    // The menu library paints separators as ordinary items, so their lines are drawn again after
    // each change, over the border columns too. With top row 3, item 5 gives r = 2 and goes to
    // frame row 3, below the top border.
    auto draw = [&] {
        int top = top_row(menu);
        for (int i = 0; i < n; ++i) {
            int r = i - top;
            if (!(list->items[i].flags & item_separator) || r < 0 || r >= visible) continue;
            k.put(frame, r + 1, 0, tee_left, style.border);
            for (int c = 1; c <= width; ++c) k.put(frame, r + 1, c, line, style.border);
            k.put(frame, r + 1, width + 1, tee_right, style.border);
        }
        k.show();
    };
    // Moves with a menu request and goes on in the direction `onward` past
    // items that cannot be chosen; stays put when there is none.
    auto navigate = [&](int request, int onward) {
        // With items A, separator, B, a Down from A lands on the separator and the loop goes on to
        // B. Home moves on downwards and End upwards, since beyond the first or last item there is
        // nothing to find.
        ITEM* start = current_item(menu);
        // A page request is refused when the list cannot scroll further that way; the bar then
        // jumps to the first or last item. Any other refused request leaves it where it is.
        if (menu_driver(menu, request) != E_OK) {
            if (request == REQ_SCR_UPAGE) {
                menu_driver(menu, REQ_FIRST_ITEM);
            } else if (request == REQ_SCR_DPAGE) {
                menu_driver(menu, REQ_LAST_ITEM);
            } else {
                return;
            }
        }
        for (int guard = 0; guard < n && !selectable(current_item(menu)); ++guard) {
            if (menu_driver(menu, onward) != E_OK) break;
        }
        // Reached the end without finding a choosable item, as when the list closes with a
        // separator: the bar goes back to where it started.
        if (!selectable(current_item(menu))) set_current_item(menu, start);
    };
    // Runs an item's action; true when its result closes the list.
    auto choose = [&](int index) {
        // Copies, because an action that adds an item to this list can make the vector reallocate,
        // which would destroy the function while it runs.
        pick_action action = list->items[index].action;
        std::string argument = list->items[index].argument;
        if (!action) return false;
        int flags = action(argument);
        draw();
        return (flags & action_close) != 0;
    };

    draw();
    // Comes after the first draw, so the keys left to read were typed with the list on the screen.
    discard_typed_keys();
    int result = left_with_esc;
    for (;;) {
        int key = k.take();
        // Tested first, so that a stop keeps its own result whatever its sign; any other negative
        // code ends the list as Esc does.
        if (key == key_stop) {
            result = key_stop;
            break;
        }
        if (key < 0 || key == key_esc) break;
        if (key == key_enter) {
            int index = item_index(current_item(menu));
            if (selectable(items[index]) && choose(index)) {
                result = 0;
                break;
            }
            // Skips the draw at the end of the loop: choose() has already drawn if an action ran,
            // and otherwise nothing changed.
            continue;
        }
        switch (key) {
            case key_up:
                navigate(REQ_UP_ITEM, REQ_UP_ITEM);
                break;
            case key_down:
                navigate(REQ_DOWN_ITEM, REQ_DOWN_ITEM);
                break;
            case key_home:
                navigate(REQ_FIRST_ITEM, REQ_DOWN_ITEM);
                break;
            case key_end:
                navigate(REQ_LAST_ITEM, REQ_UP_ITEM);
                break;
            case key_pgup:
                navigate(REQ_SCR_UPAGE, REQ_DOWN_ITEM);
                break;
            case key_pgdn:
                navigate(REQ_SCR_DPAGE, REQ_UP_ITEM);
                break;
            default: {
                // The hot key: the character at the item's hot-key position; the
                // first item that has it wins.
                int hit = -1;
                for (int i = 0; i < n && hit < 0; ++i) {
                    const pick_item& it = list->items[i];
                    if (!selectable(items[i]) || !it.has_text || it.hotkey_pos < 0 ||
                        it.hotkey_pos >= static_cast<int>(it.text.size())) {
                        continue;
                    }
                    if (same_key(static_cast<uint8_t>(it.text[it.hotkey_pos]), key)) hit = i;
                }
                // The bar moves to the item and is drawn before the action runs, so the choice is
                // visible meanwhile.
                if (hit >= 0) {
                    set_current_item(menu, items[hit]);
                    draw();
                    if (choose(hit)) result = 0;
                }
                break;
            }
        }
        // The `break` inside the switch leaves just the switch; this one leaves the loop after a
        // hot key's action closed the list.
        if (result == 0) break;
        draw();
    }

    return result;
}

// Every value other than key_stop and 0 counts as escape, so a list that could not be opened looks
// to the caller like one left with Esc.
list_end list_end_of(int run_pick_list_result) {
    if (run_pick_list_result == key_stop) return list_end::stop;
    return run_pick_list_result == 0 ? list_end::action : list_end::escape;
}

}  // namespace textwin
