#include "dvstool.h"

#include "commands.h"
#include "create_command.h"

namespace dvstool {

namespace {

const char general_usage[] =
    "usage: dvstool COMMAND ...\n"
    "\n"
    "Commands:\n"
    "  create SRC_DIR OUT_DIR [options]   write a backup set from a directory tree\n"
    "  list EXTENT... [--json]            list the catalog tree of a set\n"
    "  verify EXTENT...                   check a set without writing anything\n"
    "  extract EXTENT... DEST_DIR         restore a set into a host directory\n"
    "  help [COMMAND]                     show this text, or a command's options\n";

struct command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
};

const command commands[] = {
    {"create", create_usage, create_command},
    {"list", list_usage, list_command},
    {"verify", verify_usage, verify_command},
    {"extract", extract_usage, extract_command},
};

const command* find_command(const std::string& name) {
    for (const command& c : commands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) {
        std::fputs(general_usage, err);
        return exit_failed;
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "help" || command == "--help" || command == "-h") {
        const struct command* c = rest.empty() ? nullptr : find_command(rest[0]);
        if (c != nullptr) {
            std::fputs(c->usage, out);
        } else {
            std::fputs(general_usage, out);
            std::fputs("\n", out);
            std::fputs(create_usage, out);
        }
        return exit_ok;
    }
    if (const struct command* c = find_command(command)) {
        for (const std::string& a : rest) {
            if (a == "--help" || a == "-h") {
                std::fputs(c->usage, out);
                return exit_ok;
            }
        }
        return c->run(rest, out, err);
    }
    std::fprintf(err, "dvstool: unknown command %s\n\n%s", command.c_str(), general_usage);
    return exit_failed;
}

}  // namespace dvstool
