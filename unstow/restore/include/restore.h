// The program entry of unstow, its front end over the restore session: the
// command line, the main screen, the Windows DOS mode test, the
// introduction, the choice of the set and the target, the end of the run,
// and the one place where a fatal stop is caught. One program object holds
// the restore state for the whole run; main() only builds it from the host's
// terminal and drives.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "dos.h"
#include "error_log.h"
#include "progress_screen.h"
#include "restore_session.h"
#include "set_file.h"
#include "set_format.h"
#include "textwin.h"

namespace restore {

inline constexpr char bad_argument_text[] =
    "Bad argument(s).\n\nThe only argument allowed is [X:] where X: is the drive to restore "
    "to.\n";
inline constexpr char program_title[] = "Korvath DOS Restore Program Release";
inline constexpr char program_release[] = "1.02";
// Row 1 of the title window.
inline constexpr char title_notice[] =
    "Restores every file of a backup set straight onto a FAT16 drive";
inline constexpr char introduction_text[] =
    "This program restores files from a backup set created by Dalvex.\n\n"
    "This program is designed to run in MS DOS (including Windows 95 MS DOS\n"
    "mode).  You must have the appropriate Korvath device driver installed\n"
    "if your backup set consists of more than one cartridge.  You also must\n"
    "make sure the drive you are restoring into is larger than the original,\n"
    "is properly formatted and is not compressed.\n\n"
    "All files in the backup set will be restored.  Existing files with the\n"
    "same names will be overwritten.  To restore partially, use Dalvex.\n\n"
    "Note: Using SMARTDRV.EXE can speed up the program significantly.\n\n"
    "Would you like to continue?\n\n";

// Texts of the restore flow.
inline constexpr char invalid_set_text[] =
    "The file you selected is either not a valid backup set or is corrupt.";
inline constexpr char first_extent_text[] =
    "This backup set consists of multiple extents.  You must start with\n"
    "the first extent.  Please put in the first cartridge and wait for\n"
    "the drive to spin up.";
inline constexpr char restore_to_format[] = "Restore to %c:";
using dos::lock_refused_text;

// Texts of the set selection.
inline constexpr char set_list_header[] = " Select Backup Set ";
inline constexpr char typed_path_item[] = "Enter a file name     ";
inline constexpr char path_prompt[] = "Enter path of backup set: ";
inline constexpr char path_picture[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx";  // 29 characters
inline constexpr char no_such_file_text[] = "File does not exist.  Would you like to try again?";
inline constexpr int path_field_bytes = 30;

inline constexpr int exit_normal = 0;
inline constexpr int exit_failure = 255;
inline constexpr size_t set_path_bytes = 260;  // the set path holds at most 259 characters

// The arguments after the program name: none, or one "X:" (either case) that
// names the target drive. Returns false for a bad command line; drive gets the
// upper-case letter, or 0 without an argument.
bool parse_command_line(const std::vector<std::string>& args, char& drive);
// What "--help" (or "-h") or "--version", given as the only argument, prints
// on standard output before the program ends with status 0; empty for every
// other command line.
std::string information_text(const std::vector<std::string>& args);

// The restore state; one instance lives for the whole run.
struct restore_state {
    std::string set_path;          // the chosen extent file; empty when none
    backupset::set_file set_file;  // the extent being read, or closed
    std::array<uint8_t, backupset::set_header_bytes> header{};  // header of the extent opened last
    std::array<uint8_t, backupset::set_header_bytes> first_header{};  // of the first extent
    backupset::opened_extent opened{};                                // of the extent opened last
    char target_drive = 0;        // 'A'..'Z', the drive restored to
    char command_line_drive = 0;  // upper-case letter, 0 when none was given
    char first_drive_letter = 0;  // drive_letter of the first extent; the walk's root
    bool volume_locked = false;   // Windows DOS mode: the target must be locked
    int16_t dos_version = 0;      // major * 100 + minor
    int progress_window = -1;
    int title_window = -1;
    // Lines for standard error at the end when the last scan found no set file.
    std::vector<std::string> scan_hint;
};

// Where the program's texts go.
struct program_io {
    std::FILE* out = stdout;  // the bad-argument and fatal-stop texts
    std::FILE* err = stderr;  // the one line when the screen cannot be started, and
                              // the notes printed once it is closed
};

// The error log's file through the drive table: A:\UNSTOW.LOG on drive A:,
// which must be a directory.
class dos_log_sink final : public backupset::log_sink {
  public:
    explicit dos_log_sink(dos::services& dos) : dos_(dos) {}
    std::string log_file(std::string& why_not) override;

  private:
    dos::services& dos_;
};

class program {
  public:
    program(dos::services& dos, textwin::toolkit& kit, program_io io = {});
    ~program();
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    // The whole run after the command line: start-up, the restore, the end.
    // Returns the exit status. A fatal stop from anywhere in the run is
    // caught here and nowhere else.
    int run(char command_line_drive);

    // Every question of the program before and around the session: a stop
    // that came meanwhile ends the run (fatal::stop), unless it is the user
    // quitting before the target is opened, which answers no.
    int ask(const std::string& text, int kind, const std::string& footer = {});
    // Ends the run with the stop's text when a stop has come (the rule of ask).
    void stop_if_requested();
    // What the one catch of a fatal stop runs: closes the screen, abandons
    // the session (the open file recorded, the volume flushed and unlocked,
    // the extent closed), writes the log when nobody may be there to answer,
    // prints "Restore failed.\n\n<text>\n" on standard output and returns
    // the exit status 255.
    int fatal_stop(const std::string& text);

    // The set selection: fills the set path with the chosen extent file, or
    // leaves it empty when none was chosen.
    void select_backup_set();
    // Item actions of the list; both return textwin::action_close.
    int choose_listed_set(const std::string& argument);
    int enter_set_path();

    // Opens the set path as the set file and reads its header and status into
    // the restore state.
    backupset::opened_extent open_set();
    // "\n" and the read error of the set file when one made the last open
    // fail, else "".
    std::string read_error_line() const;

    // The session of the run, once the target is confirmed.
    session::restore_session* restore() { return session_.get(); }

    restore_state& state() { return state_; }
    console::services& con() { return console_; }
    dos::services& dos() { return dos_; }
    textwin::toolkit& kit() { return kit_; }

  private:
    class cartridges;

    // The run inside the one catch of a fatal stop.
    int run_to_end();
    // Screen, title rows, Windows test, handler; false when the program must end
    // at once with status 255.
    bool start_up();
    // The restore after a confirmed introduction: the set, the target and the
    // session.
    void restore_set();
    // Choosing the set; false when the run goes to its end.
    bool choose_set();
    // Closes the screen; returns the exit status 0.
    int end_run();

    // Keeps the lines that tell why the scan found no set file.
    void note_empty_scan();
    // Once the screen is closed: the lines about the scan and the error log's
    // host files on standard error, each after "unstow: ".
    void print_end_notes();

    dos::services& dos_;
    textwin::toolkit& kit_;
    console::services console_;
    program_io io_;
    restore_state state_;
    progress_screen screen_;
    dos_log_sink log_sink_;
    // From the confirmed target to the end of the run.
    std::unique_ptr<cartridges> cartridges_;
    std::unique_ptr<session::restore_session> session_;
};

// The program entry: parses the command line, then runs on the host terminal
// and the drive table of the environment. Returns the exit status.
int unstow_main(int argc, const char* const* argv);

}  // namespace restore
