/*
 * Picks the command named by the first argument and runs it with the rest. One table drives
 * everything: run looks the name up in it, the general usage prints a line from each entry, and
 * help prints the usage texts it holds. Help that was asked for goes to out with exit_ok, while
 * the usage shown after a mistake goes to err with exit_failed. The commands do their own parsing;
 * only requests for help and the version are answered here.
 */
#include "dvstool.h"

#include <string_view>

#include "commands.h"
#include "create_command.h"
#include "mount/mount_command.h"

namespace dvstool {

namespace {

using command_runner = int (*)(const std::vector<std::string>& args, std::FILE* out,
                               std::FILE* err);

// One command of the tool: its name, its line in the general usage and the
// text of "dvstool help NAME".
struct command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* usage;
    // Gets the arguments after the command's name; its return value becomes that of run.
    command_runner run;
};

// An entry here is all a command needs to be found, listed and explained. The order is the order
// of the general usage, and names must differ because find_command stops at the first match.
const command commands[] = {
    {"create", "create SRC_DIR OUT_DIR", "write a backup set from a directory tree", create_usage,
     create_command},
    {"list", "list EXTENT...", "list the catalog tree of a set", list_usage, list_command},
    {"verify", "verify EXTENT...", "check a set without writing anything", verify_usage,
     verify_command},
    {"extract", "extract EXTENT... DEST_DIR", "restore a set into a host directory", extract_usage,
     extract_command},
    {"restore", "restore -t IMAGE EXTENT...", "restore a set into a FAT16 image or device",
     restore_usage, restore_command},
    {"carve", "carve EXTENT... OUT_DIR", "read what survives of damaged extents", carve_usage,
     carve_command},
    {"mount", "mount [-f] EXTENT...|DIR MOUNTPOINT", "open a set as a read-only folder",
     mount_usage, mount_command},
    {"umount", "umount MOUNTPOINT", "unmount a set mounted with mount", umount_usage,
     umount_command},
};

// Compares whole names, so "ver" does not find verify, although options may be shortened. The
// pointer leads into the static table and stays valid; an unknown name gives nullptr.
const command* find_command(std::string_view name) {
    for (const command& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

bool is_help_option(std::string_view a) {
    return a == "--help" || a == "-h";
}

// The left column is padded to 34 characters but not cut: a longer synopsis pushes its summary to
// the right.
void print_column(std::FILE* f, const char* left, const char* right) {
    std::fprintf(f, "  %-34s %s\n", left, right);
}

void print_general_usage(std::FILE* f) {
    std::fputs(
        "usage: dvstool COMMAND [OPTION]... [ARGUMENT]...\n"
        "Makes and examines backup sets (*.dvs) on the host.\n"
        "\n"
        "Commands:\n",
        f);
    for (const command& c : commands) print_column(f, c.synopsis, c.summary);
    print_column(f, "help [COMMAND]", "show this text, or the usage of a command");
    std::fputs(
        "\n"
        "Options:\n",
        f);
    print_column(f, "-h, --help", "show this text and exit");
    print_column(f, "--version", "show the version and exit");
    std::fputs(
        "\n"
        "Every command takes -q (errors only), -v (a line per file) and -h; the\n"
        "commands that read sets take --json. Options may come anywhere among the\n"
        "operands, as --name VALUE, --name=VALUE or an unambiguous prefix of the\n"
        "name, short ones grouped (-qf) or with their value attached (-tIMAGE);\n"
        "-- ends the options. EXTENT is an extent file or a folder of one set.\n",
        f);
}

// With no name, or with "help help", prints the general usage followed by the usage of every
// command in the table. run also comes here with an empty list for -h and --help, so both ways
// show the same text.
int help(const std::vector<std::string>& rest, std::FILE* out, std::FILE* err) {
    if (rest.size() > 1) {
        std::fputs("dvstool: help takes at most one COMMAND\n\n", err);
        print_general_usage(err);
        return exit_failed;
    }
    if (rest.empty() || rest[0] == "help") {
        print_general_usage(out);
        for (const command& c : commands) {
            std::fputs("\n", out);
            std::fputs(c.usage, out);
        }
        return exit_ok;
    }
    const command* c = find_command(rest[0]);
    if (c == nullptr) {
        std::fprintf(err, "dvstool: unknown command %s\n\n", rest[0].c_str());
        print_general_usage(err);
        return exit_failed;
    }
    std::fputs(c->usage, out);
    return exit_ok;
}

}  // namespace

// The fixed words --version, -h, --help and help are tested before the table, so a command entered
// under one of these names could not be reached.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) {
        print_general_usage(err);
        return exit_failed;
    }
    const std::string& name = args[0];
    // args is known not to be empty here, so begin() + 1 is valid; with a command name alone, rest
    // is empty.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "--version") {
        // The version is joined to the text by the compiler, so UNSTOW_SUITE_VERSION has to be a
        // string literal.
        std::fputs("dvstool " UNSTOW_SUITE_VERSION "\n", out);
        return exit_ok;
    }
    if (is_help_option(name)) return help({}, out, err);
    if (name == "help") return help(rest, out, err);
    const command* c = find_command(name);
    if (c == nullptr) {
        std::fprintf(err, "dvstool: unknown command %s\n\n", name.c_str());
        print_general_usage(err);
        return exit_failed;
    }
    // Help is looked for before the command parses anything, so "extract --bad -h" shows the usage
    // instead of an error. The search stops at "--", after which -h is an operand. Only whole
    // words match: a grouped form such as -qh is passed on to the command.
    for (const std::string& a : rest) {
        if (a == "--") break;
        if (is_help_option(a)) {
            std::fputs(c->usage, out);
            return exit_ok;
        }
    }
    return c->run(rest, out, err);
}

}  // namespace dvstool
