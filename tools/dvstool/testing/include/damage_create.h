// dvsdamage: dvstool create with the options that damage a set on purpose,
// for tests of the reading side. A test-only tool, never installed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dvstool {

extern const char damage_usage[];

// args: SRC_DIR OUT_DIR and options, as dvstool create takes them, and the
// damage options.
int damage_create(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace dvstool
