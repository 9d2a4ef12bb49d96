/*
 * Passes the arguments after the program name to run and exits with its result.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "dvstool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return dvstool::run(args, stdout, stderr);
}
