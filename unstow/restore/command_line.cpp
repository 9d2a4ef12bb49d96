#include "restore.h"

namespace restore {

bool parse_command_line(const std::vector<std::string>& args, char& drive) {
    drive = 0;
    if (args.empty()) return true;
    if (args.size() != 1) return false;
    const std::string& arg = args[0];
    char letter = arg.empty() ? '\0' : arg[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || arg.size() != 2 || arg[1] != ':') return false;
    drive = letter;
    return true;
}

}  // namespace restore
