/*
 * Prints the usage for a lone --help or -h, and otherwise exits with the status damage_create
 * returns for the arguments.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "damage_create.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(dvstool::damage_usage, stdout);
        return 0;
    }
    return dvstool::damage_create(args, stdout, stderr);
}
