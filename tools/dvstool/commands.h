// The commands that read backup sets: list, verify, extract, restore and carve.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dvstool {

// args: what follows the command's name on the command line.
int list_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int verify_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int extract_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int restore_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int carve_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

extern const char list_usage[];
extern const char verify_usage[];
extern const char extract_usage[];
extern const char restore_usage[];
extern const char carve_usage[];

}  // namespace dvstool
