// list, verify and extract with --salvage: the set read through the salvage
// reading (any subset of its extents, whatever survives of cut or damaged
// ones) and an exact report of what was lost.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

namespace dvstool {

inline constexpr option_spec salvage_option{"salvage", 0, false};
inline constexpr option_spec map_option{"map", 0, true};

// The options of the salvage reading given without --salvage: a usage
// error's text, or "".
std::string salvage_usage_problem(const command_line& line);

// Each takes the command line already parsed (and --salvage in it) and the
// words as given (for the DFXML's record of the command).
int salvage_list(const command_line& line, std::FILE* out, std::FILE* err);
int salvage_verify(const command_line& line, const std::vector<std::string>& args, std::FILE* out,
                   std::FILE* err);
int salvage_extract(const command_line& line, const std::vector<std::string>& args, std::FILE* out,
                    std::FILE* err);

}  // namespace dvstool
