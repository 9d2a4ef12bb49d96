// The toolkit's life: the terminal (real or test), colours, start and end.
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "impl.h"
#include "terminal_rescue.h"

namespace textwin {

namespace {

// Cells are drawn as Unicode glyphs, which curses can only do in a UTF-8 locale.
void use_utf8_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

std::string capability(const char* name) {
    char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

// Plain attributes, a visible cursor, the keypad back in its normal mode and
// the screen of before the program.
std::string reset_sequence() {
    return capability("sgr0") + capability("cnorm") + capability("rmkx") + capability("rmcup");
}

// What terminals and multiplexers send besides what the terminfo entry names.
void teach_alternative_keys() {
    static const struct {
        const char* sequence;
        int key;
    } alternatives[] = {
        {"\033[1~", KEY_HOME},   {"\033[2~", KEY_IC},    {"\033[3~", KEY_DC},
        {"\033[4~", KEY_END},    {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE},
        {"\033[7~", KEY_HOME},   {"\033[8~", KEY_END},   {"\033[H", KEY_HOME},
        {"\033[F", KEY_END},     {"\033OH", KEY_HOME},   {"\033OF", KEY_END},
        {"\033[A", KEY_UP},      {"\033[B", KEY_DOWN},   {"\033[C", KEY_RIGHT},
        {"\033[D", KEY_LEFT},    {"\033OA", KEY_UP},     {"\033OB", KEY_DOWN},
        {"\033OC", KEY_RIGHT},   {"\033OD", KEY_LEFT},   {"\033OP", KEY_F(1)},
        {"\033OQ", KEY_F(2)},    {"\033OR", KEY_F(3)},   {"\033OS", KEY_F(4)},
        {"\033[11~", KEY_F(1)},  {"\033[12~", KEY_F(2)}, {"\033[13~", KEY_F(3)},
        {"\033[14~", KEY_F(4)},  {"\033[15~", KEY_F(5)}, {"\033[17~", KEY_F(6)},
        {"\033[18~", KEY_F(7)},  {"\033[19~", KEY_F(8)}, {"\033[20~", KEY_F(9)},
        {"\033[21~", KEY_F(10)},
    };
    for (const auto& a : alternatives) define_key(a.sequence, a.key);
}

// Resizes are noticed by asking the terminal's size at each key read; this
// handler only keeps curses from installing its own, which would shrink the
// windows with the terminal.
void on_winch(int) {}

// NO_COLOR set to anything but the empty string asks for no colour.
bool colour_refused() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color != nullptr && no_color[0] != '\0';
}

}  // namespace

window::~window() {
    if (panel != nullptr) del_panel(panel);
    if (frame != nullptr) delwin(frame);
    if (pad != nullptr) delwin(pad);
}

toolkit::impl::~impl() {
    if (screen != nullptr) {
        set_term(screen);
        field.reset();
        windows.clear();
        if (input != nullptr) delwin(input);
        if (!ended) endwin();
        delscreen(screen);
    }
    if (stop_mode) rescue::set_stop_mode(false);
    if (!test) {
        rescue::uninstall();
        if (winch_installed) sigaction(SIGWINCH, &previous_winch, nullptr);
    }
    if (own_files) {
        if (out != nullptr) std::fclose(out);
        if (in != nullptr) std::fclose(in);
    }
}

const colour_set& toolkit::impl::set(int index) const {
    return mono_sets ? mono_colour_set : sets[index];
}

bool toolkit::impl::start_screen(const char* term_name) {
    use_utf8_locale();
    if (!test) {
        struct sigaction action {};
        action.sa_handler = on_winch;
        sigemptyset(&action.sa_mask);
        sigaction(SIGWINCH, &action, &previous_winch);
        winch_installed = true;
        have_shell_modes = tcgetattr(fileno(in), &shell_modes) == 0;
        rescue::install();
    }
    screen = newterm(term_name, out, in);
    if (screen == nullptr) {
        const char* name = term_name != nullptr ? term_name : std::getenv("TERM");
        error = std::string("the terminal type \"") + (name != nullptr ? name : "") +
                "\" is unknown; set TERM to the terminal in use";
        return false;
    }
    set_term(screen);
    // The screen is a fixed 80 x 25 grid at the terminal's top-left.
    resize_term(screen_rows, screen_cols);
    raw();
    noecho();
    nonl();
    typeahead(-1);
    set_escdelay(25);
    input = newwin(1, 1, 0, 0);
    keypad(input, TRUE);
    leaveok(input, TRUE);
    untouchwin(input);
    teach_alternative_keys();
    setup_colours();
    if (!test) {
        if (have_shell_modes) {
            rescue::arm(fileno(out), shell_modes, reset_sequence());
        }
        winsize ws{};
        if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
            known_rows = ws.ws_row;
            known_cols = ws.ws_col;
        }
    }
    clear_screen();
    return true;
}

void toolkit::impl::setup_colours() {
    mode = colour_mode::mono;
    bool want_colour = test ? test_colours > 0 : true;
    if (want_colour && has_colors() && start_color() == OK) {
        if (COLORS >= 16 && COLOR_PAIRS >= 256) {
            mode = colour_mode::full;
        } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
            mode = colour_mode::eight;
        }
    }
    if (mode == colour_mode::mono) {
        mono_sets = true;
        return;
    }
    // Pair 0 cannot be redefined by init_pair; it stands for black on black.
    assume_default_colors(COLOR_BLACK, COLOR_BLACK);
    int pairs = mode == colour_mode::full ? 256 : 64;
    for (int pair = 1; pair < pairs; ++pair) {
        uint8_t attr = attr_of_pair(mode, pair);
        init_pair(static_cast<short>(pair), static_cast<short>(curses_colour(attr & 0x0F)),
                  static_cast<short>(curses_colour(attr >> 4)));
    }
}

void toolkit::impl::clear_screen() {
    for (int r = 0; r < screen_rows; ++r) {
        for (int c = 0; c < screen_cols; ++c) put(stdscr, r, c, ' ', 0x07);
    }
    cursor_row = 0;
    cursor_col = 0;
    cursor_visible = true;
    clearok(curscr, TRUE);
    show();
}

void toolkit::impl::end_screen() {
    if (screen == nullptr || ended) return;
    endwin();
    ended = true;
    if (!test) rescue::disarm();
}

toolkit::toolkit(const palette& sets) : p_(std::make_unique<impl>()) {
    p_->sets = sets;
}

toolkit::toolkit(std::unique_ptr<impl> p) : p_(std::move(p)) {}

toolkit::~toolkit() = default;

int toolkit::init_video(int mode) {
    (void)mode;  // every mode clears: what the terminal showed before cannot be read back
    impl& k = *p_;
    if (k.started) {
        if (k.ended) {
            k.ended = false;
            if (!k.test && k.have_shell_modes) {
                rescue::arm(fileno(k.out), k.shell_modes, reset_sequence());
            }
        }
        if (colour_refused()) use_mono_colours();
        k.clear_screen();
        return 0;
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        k.error = "the screen needs a terminal, but standard input or output is not one";
        return -1;
    }
    if (std::string why = terminal_cannot_show(STDOUT_FILENO); !why.empty()) {
        k.error = why;
        return -1;
    }
    k.out = stdout;
    k.in = stdin;
    if (!k.start_screen(nullptr)) return -1;
    k.started = true;
    if (colour_refused()) use_mono_colours();
    k.check_size();
    return 0;
}

const std::string& toolkit::last_error() const {
    return p_->error;
}

void toolkit::use_mono_colours() {
    // Monochrome sets on a colour terminal are drawn without colour as well, so
    // that attributes computed from the sets (a highlight, say) stay monochrome.
    impl& k = *p_;
    k.mono_sets = true;
    if (k.mode == colour_mode::mono) return;
    k.mode = colour_mode::mono;
    if (k.screen != nullptr && !k.ended) {
        // Pair 0 becomes the terminal's own colours, and the cleared screen is
        // drawn again without colour.
        assume_default_colors(-1, -1);
        if (k.windows.empty()) k.clear_screen();
    }
}

bool toolkit::monochrome() const {
    return p_->mono_sets;
}

void toolkit::shutdown_windows(int mode) {
    impl& k = *p_;
    if (k.screen == nullptr || k.ended) return;
    k.field.reset();
    k.field_cursor.reset();
    k.windows.clear();
    k.current = 0;
    k.held = false;
    k.cursor_row = 23;
    k.cursor_col = 0;
    k.cursor_visible = true;
    k.show();
    if (mode == 1) k.end_screen();
}

void toolkit::hold_updates() {
    p_->held = true;
}

void toolkit::release_updates() {
    p_->held = false;
    p_->show();
}

}  // namespace textwin

// The panel library allocates one block per screen for the screen below all
// panels and frees it only in its leak-checking builds. Sanitizer builds of
// programs and tests that use the toolkit are told so; elsewhere this function
// is never called. Weak, so that a program may still define its own list.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
    return "leak:new_panel\n";
}
