// krvhlp [/M]: the help browser for Korvath drives.
#include "help_blocks.h"
#include "program.h"

int main(int argc, char** argv) {
    textwin::Toolkit tk(krvhlp::colour_sets());
    return krvhlp::run_krvhlp(tk, {argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)},
                              krvhlp::message_block(), krvhlp::index_block());
}
