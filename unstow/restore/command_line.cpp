/*
 * Interprets the command line and holds the texts that answer a help or version request. Both
 * functions work on the argument list alone: they print nothing and touch no drive, so acting on
 * the result is left to the caller. The drive parser refuses the help and version switches as bad
 * arguments, so information_text has to be asked first.
 */
#include "restore.h"

namespace restore {

namespace {

// The exit statuses listed at the end are exit_normal and exit_failure of restore.h; change them
// together.
constexpr char help_text[] =
    "Usage: unstow [X:]\n"
    "Restores every file and directory of a backup set (*.dvs, one file per\n"
    "cartridge) straight onto the FAT16 volume of drive X:, a disk image or a\n"
    "block device, from a full-screen program on an 80 x 25 terminal.\n"
    "\n"
    "  X:          the drive to restore to: a letter A to Z and a colon, in either\n"
    "              case; without it, the drive the set was made from\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Drives are mapped by the environment variables UNSTOW_DRIVE_A to\n"
    "UNSTOW_DRIVE_Z, one for each drive letter:\n"
    "  DIRECTORY             a cartridge drive; the set files (*.dvs) in its root\n"
    "                        are offered in the list of backup sets\n"
    "  IMAGE[@@OFFSET]       a fixed disk: a FAT16 image file or block device;\n"
    "                        OFFSET is where the volume starts inside a\n"
    "                        partitioned disk image, in bytes (K or M suffix)\n"
    "Without UNSTOW_DRIVE_A, drive A: is the current directory.\n"
    "\n"
    "Example:\n"
    "  UNSTOW_DRIVE_E=~/cartridge UNSTOW_DRIVE_D=/tmp/disk.img unstow d:\n"
    "restores the set found in ~/cartridge onto the image /tmp/disk.img.\n"
    "To change cartridges when asked, put the next extent's file in place of the\n"
    "last one (same name, same directory) and press Y.\n"
    "\n"
    "Files written:\n"
    "  the target volume   written through its sectors; keep no other program\n"
    "                      using it while unstow runs\n"
    "  A:\\UNSTOW.LOG       the files and directories that could not be restored,\n"
    "                      when there are any; its host path is printed at the end\n"
    "\n"
    "Exit status:\n"
    "  0    the program ended normally (also when the restore was declined or\n"
    "       aborted, or the set was refused)\n"
    "  255  a bad command line, a restore that failed, or no usable terminal\n";

// UNSTOW_SUITE_VERSION has to be a string literal, because adjacent literals are joined here.
constexpr char version_text[] = "unstow " UNSTOW_SUITE_VERSION "\n";

}  // namespace

bool parse_command_line(const std::vector<std::string>& args, char& drive) {
    // Cleared first, so a refused command line leaves 0 too.
    drive = 0;
    if (args.empty()) return true;
    if (args.size() != 1) return false;
    const std::string& arg = args[0];
    // An empty argument becomes NUL, which fails the letter range below.
    char letter = arg.empty() ? '\0' : arg[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    // The size is tested before arg[1] is read. "d:" passes as 'D'; "d" and "d:\" fail by their
    // sizes, 1 and 3.
    if (letter < 'A' || letter > 'Z' || arg.size() != 2 || arg[1] != ':') return false;
    drive = letter;
    return true;
}

std::string information_text(const std::vector<std::string>& args) {
    // "--help d:" has two arguments and gets the empty text; parse_command_line then refuses it by
    // its count.
    if (args.size() != 1) return {};
    if (args[0] == "--help" || args[0] == "-h") return help_text;
    if (args[0] == "--version") return version_text;
    return {};
}

}  // namespace restore
