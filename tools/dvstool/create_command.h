// dvstool create: parses its options and writes the set.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dvstool {

// args: what follows "create" on the command line.
int create_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

extern const char create_usage[];

}  // namespace dvstool
