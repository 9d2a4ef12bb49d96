#include "dvstool.h"

#include "create_command.h"

namespace dvstool {

namespace {

const char general_usage[] =
    "usage: dvstool COMMAND ...\n"
    "\n"
    "Commands:\n"
    "  create SRC_DIR OUT_DIR [options]   write a backup set from a directory tree\n"
    "  help [COMMAND]                     show this text, or a command's options\n";

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) {
        std::fputs(general_usage, err);
        return exit_failed;
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "help" || command == "--help" || command == "-h") {
        if (!rest.empty() && rest[0] == "create") {
            std::fputs(create_usage, out);
        } else {
            std::fputs(general_usage, out);
            std::fputs("\n", out);
            std::fputs(create_usage, out);
        }
        return exit_ok;
    }
    if (command == "create") {
        for (const std::string& a : rest) {
            if (a == "--help" || a == "-h") {
                std::fputs(create_usage, out);
                return exit_ok;
            }
        }
        return create_command(rest, out, err);
    }
    std::fprintf(err, "dvstool: unknown command %s\n\n%s", command.c_str(), general_usage);
    return exit_failed;
}

}  // namespace dvstool
