// krvhlp [/M]: the help browser for Korvath drives.
#include <cstdio>

#include "help_blocks.h"
#include "program.h"

int main(int argc, char** argv) {
    const std::span<const char* const> arguments(argv + 1,
                                                 static_cast<size_t>(argc > 0 ? argc - 1 : 0));
    // The help and the version are printed before the terminal is touched.
    const char* information = krvhlp::information_text(arguments);
    if (*information != '\0') {
        std::fputs(information, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    textwin::toolkit tk(krvhlp::colour_sets());
    return krvhlp::run_krvhlp(tk, arguments, krvhlp::message_block(), krvhlp::index_block());
}
