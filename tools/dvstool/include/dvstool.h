// The command-line companion: makes backup sets from host directory trees.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dvstool {

// Exit statuses.
inline constexpr int exit_ok = 0;
// The set was written, but some entries were left out or some names in one
// directory differ only in case.
inline constexpr int exit_left_out = 1;
inline constexpr int exit_failed = 2;  // bad command line, or no set written

// Runs one command; args excludes the program name. Normal output goes to
// out, errors and the progress bar to err.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace dvstool
