/*
 * Carries one run of the help browser from its arguments to its exit status. The caller prints the
 * information text first and starts the run when that text is empty. The run then starts the
 * video, opens the main window, loads the index and passes control to a viewer, which shows the
 * welcome answer and then the topic list. Both windows and toolkit are closed before the exit
 * status is chosen from how the run ended.
 */
#include "program.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "help_data.h"
#include "viewer.h"

namespace krvhlp {

namespace {

using namespace textwin;

// Sets 1 to 4 are the viewer's windows; the others are not used and stay in
// the same family (border, fill, text, alternate 1, alternate 2, title).
constexpr palette sets = {{
    {0x07, 0x07, 0x07, 0x70, 0x0F, 0x07},  // 0
    {0x70, 0x1E, 0x1E, 0x70, 0x1F, 0x70},  // 1 main window
    {0x47, 0x74, 0x74, 0x70, 0x7F, 0x74},  // 2 Descriptions
    {0x1F, 0x0B, 0x0B, 0x70, 0x0F, 0x71},  // 3 Topics
    {0x2F, 0x0A, 0x0A, 0x70, 0x0F, 0x2F},  // 4 Welcome
    {0x3F, 0x30, 0x30, 0x70, 0x3F, 0x3F},  // 5
    {0x5F, 0x50, 0x5F, 0x70, 0x5E, 0x5F},  // 6
    {0x6F, 0x60, 0x6F, 0x70, 0x6E, 0x6F},  // 7
    {0x70, 0x70, 0x70, 0x07, 0x7F, 0x70},  // 8
    {0x0F, 0x07, 0x07, 0x70, 0x0F, 0x0F},  // 9
}};

constexpr const char main_title[] = " Korvath Drive Questions and Answers 1.00c ";

constexpr char help_text[] =
    "Usage: krvhlp [/M]\n"
    "Browses the questions and answers about Korvath drives, their cartridges,\n"
    "the backup sets and restoring them, on a full-screen 80 x 25 terminal.\n"
    "The help is compiled in; no file is read.\n"
    "\n"
    "  /M, -M      monochrome colours (either case; any argument that begins\n"
    "              with / or - and M does the same)\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "Every other argument is ignored.\n"
    "\n"
    "Keys: Up, Down, PgUp and PgDn move over the topics, Enter shows the answer;\n"
    "in an answer also Home and End; Esc goes back, and quits the topic list,\n"
    "as Q and F9 do.\n"
    "\n"
    "Exit status: 0, or 1 when the screen cannot be started.\n";

// Joined from adjacent literals, so UNSTOW_SUITE_VERSION has to expand to a string literal.
constexpr char version_text[] = "krvhlp " UNSTOW_SUITE_VERSION "\n";

}  // namespace

// The first match in argument order wins: "--version --help" gives the version. Without a match
// the result is an empty text, not null, because main reads its first byte.
const char* information_text(std::span<const char* const> arguments) {
    for (const char* argument : arguments) {
        const std::string_view a(argument);
        if (a == "--help") return help_text;
        if (a == "--version") return version_text;
    }
    return "";
}

const palette& colour_sets() {
    return sets;
}

// An empty argument fails on its first byte, so argument[1] is read only when it exists, if just
// as the ending 0x00. The cast keeps bytes above 0x7F from reaching toupper as negative values.
bool selects_mono(const char* argument) {
    return (argument[0] == '/' || argument[0] == '-') &&
           std::toupper(static_cast<unsigned char>(argument[1])) == 'M';
}

int run_krvhlp(toolkit& tk, std::span<const char* const> arguments, const help_block& message,
               const help_block& index) {
    if (tk.init_video(0) != 0) {
        std::fprintf(stderr, "krvhlp: %s\n", tk.last_error().c_str());
        return 1;
    }
    help_data data(message.bytes, index.bytes);

    // Tests i before lowering it, so two arguments give 1, then 0, and an empty list skips the
    // body without wrapping.
    for (size_t i = arguments.size(); i-- > 0;) {
        if (selects_mono(arguments[i])) tk.use_mono_colours();
    }

    const int main_window = tk.open_window(0, 0, 24, 79, main_title, window_double | window_control,
                                           24, 79, scheme_main, ' ');
    if (main_window < 0) {
        tk.shutdown_windows();
        std::fprintf(stderr, "krvhlp: cannot open the main window: %s\n", tk.last_error().c_str());
        return 1;
    }
    data.load_index();

    viewer v(tk, data, sets, main_window);
    v.set_current_topic("WELCOME");
    v.show_topic(2, 5, 24, 75, " Welcome ", false, scheme_welcome, 0);
    // Comes after the welcome has been left, so that the key help of the list does not show under
    // it.
    v.topics_status();
    v.run_topic_list();

    tk.close_window(main_window);
    tk.shutdown_windows();
    // The terminal went away under the viewer: it ends as on a quit, but with
    // status 1, since the user did not choose to end it. A quit key under the
    // small-terminal notice is the user's choice.
    if (tk.stop_pending() && !tk.quit_requested()) {
        std::fprintf(stderr, "krvhlp: %s\n", tk.stop_reason().c_str());
        return 1;
    }
    return 0;
}

}  // namespace krvhlp
