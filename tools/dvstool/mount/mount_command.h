// dvstool mount and dvstool umount: a set opened as a read-only folder.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dvstool {

// args: what follows the command's name on the command line.
int mount_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int umount_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

extern const char mount_usage[];
extern const char umount_usage[];

}  // namespace dvstool
