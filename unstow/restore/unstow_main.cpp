#include "restore.h"

namespace restore {

// The command line is judged before the terminal or the drives are touched;
// the help and the version are printed without either.
int unstow_main(int argc, const char* const* argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string information = information_text(args);
    if (!information.empty()) {
        std::fputs(information.c_str(), stdout);
        return std::fflush(stdout) == 0 ? exit_normal : exit_failure;
    }
    char drive = 0;
    if (!parse_command_line(args, drive)) {
        std::fputs(bad_argument_text, stdout);
        std::fflush(stdout);
        return exit_failure;
    }
    auto dos = dos::make_host_services(dos::drive_table_from_environment());
    textwin::toolkit kit(console::unstow_palette());
    program unstow(*dos, kit);
    return unstow.run(drive);
}

}  // namespace restore
