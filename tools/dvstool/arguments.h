// What the commands that read sets share on their command lines: the usage
// error, the extents named by the operands (extent files or folders of a set)
// and whether a progress bar is shown.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "extents.h"
#include "options.h"

namespace dvstool {

// "dvstool COMMAND: TEXT", the command's usage, status 2.
int usage_error(std::FILE* err, const char* command, const std::string& text, const char* usage);

// The extents of the one set the operands name, each a file or a folder of a
// set, checked and in order. False, with each problem named on err.
bool set_extents(const char* command, const std::vector<std::string>& operands,
                 extent_list& extents, std::FILE* err);

// A progress bar goes to err when it is a terminal, unless the run is quiet or
// prints a line per file to the same terminal.
bool show_progress(verbosity v, std::FILE* out, std::FILE* err);

}  // namespace dvstool
