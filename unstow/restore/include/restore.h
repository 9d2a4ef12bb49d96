// The program entry of unstow and the one restore it runs: the command line,
// the main screen, the Windows DOS mode test, the introduction, the end of the
// run and the fatal stop. One program object holds the restore state for the
// whole run; main() only builds it from the host's terminal and drives.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "console.h"
#include "dos.h"
#include "drive_device.h"
#include "error_log.h"
#include "fatal.h"
#include "fatvol.h"
#include "progress_screen.h"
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
inline constexpr char drive_ready_footer[] = "Press 'Y' when drive becomes ready";
inline constexpr char restore_to_format[] = "Restore to %c:";
using dos::lock_refused_text;
inline constexpr char done_text[] = "Done";
inline constexpr char incomplete_extent_text[] =
    "This extent is not completely restored due to errors.\n"
    "Would you like to continue to restore next extent?";
inline constexpr char next_cartridge_text[] =
    "Please insert next cartridge, and wait for drive to spin up.";
inline constexpr char aborted_text[] = "Aborted.";
inline constexpr char wrong_extent_format[] =
    "Extent %d is expected.  This cartridge is extent %d.";
// A cartridge whose set identity is not the first cartridge's: the expected
// extent, when this cartridge's set was made and when the first's.
inline constexpr char other_set_format[] =
    "Extent %d is expected.  This cartridge belongs to another backup set:\n"
    "it was made %s, the set being restored %s.";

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
    int32_t extent_status = 0;    // of the extent opened last, or open_set's failure
    char target_drive = 0;        // 'A'..'Z', the drive restored to
    char command_line_drive = 0;  // upper-case letter, 0 when none was given
    char first_drive_letter = 0;  // drive_letter of the first extent; the walk's root
    int one_based = 0;            // 1 when extents are numbered from 1
    int16_t current_extent = 0;   // the extent expected or being restored
    bool volume_locked = false;   // Windows DOS mode: the target must be locked
    bool lock_held = false;       // the lock was obtained and not yet released
    int16_t dos_version = 0;      // major * 100 + minor
    int progress_window = -1;
    int title_window = -1;
    int16_t walk_result = 0;  // of the last catalog walk: 0 complete, 1 a catalog lost
    // Lines for standard error at the end when the last scan found no set file.
    std::vector<std::string> scan_hint;
};

// Where the program's texts go and how it ends from deep inside.
struct program_io {
    std::FILE* out = stdout;  // the bad-argument and fatal-stop texts
    std::FILE* err = stderr;  // the one line when the screen cannot be started, and
                              // the notes printed once it is closed
    // Ends the process with the status; must not return (tests throw).
    std::function<void(int status)> end = [](int status) { std::exit(status); };
};

class program {
  public:
    program(dos::services& dos, textwin::Toolkit& kit, program_io io = {});
    ~program();
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    // The whole run after the command line: start-up, the restore, the end.
    // Returns the exit status.
    int run(char command_line_drive);

    // Abandons the restore: closes the screen, records the open target file and
    // flushes the volume (when one is attached), releases the volume lock,
    // prints "Restore failed.\n\n<text>\n" on standard output and ends with
    // status 255. A fatal stop raised while it flushes ends with the first text.
    [[noreturn]] void fatal_stop(const std::string& text);
    // The fatal stop as the lower layers take it.
    fatal::handler fatal_handler();

    // Locks the target drive's volume (drive number = letter - 'A' + 1); false
    // when the lock is refused.
    bool lock_volume();
    // Releases the lock when it is held.
    void unlock_volume();

    // Makes the volume writer of the run for the target drive and initialises
    // it; from then on the fatal stop flushes it.
    fatvol::writer& open_volume();
    // Tests: observes the writings of the error log at the end of the run in
    // place of the run's own log.
    void attach_error_log(std::function<void(int too_many)> dump) { error_log_ = std::move(dump); }
    void dump_error_log(int too_many);

    // Every question of the run: the volume is first made consistent on the
    // disk (so that a process killed while it waits loses nothing), then the
    // message box; a stop that came meanwhile runs the fatal stop.
    int ask(const std::string& text, int kind, const std::string& footer = {});
    // The "Done" box, once everything is restored and flushed: a stop while it
    // waits ends the run as a key would (status 0), named at the end.
    void ask_done();
    // Writes everything changed back to the volume and resets the disk, with
    // the open target file recorded as it stands; nothing before the volume
    // is opened.
    void flush_before_wait();
    // Runs the fatal stop with the stop's text when a stop has come.
    void stop_if_requested();

    // The set selection: fills the set path with the chosen extent file, or
    // leaves it empty when none was chosen.
    void select_backup_set();
    // Item actions of the list; both return textwin::ACTION_CLOSE.
    int choose_listed_set(const std::string& argument);
    int enter_set_path();

    // Opens the set path as the set file and reads its header and status into
    // the restore state; the result is the extent status or -2 to -5.
    int32_t open_set();
    // "\n" and the read error of the set file when one made the last open
    // fail, else "".
    std::string read_error_line() const;

    // The error log of the run.
    backupset::error_log& log() { return log_; }

    restore_state& state() { return state_; }
    console::services& con() { return console_; }
    dos::services& dos() { return dos_; }
    textwin::Toolkit& kit() { return kit_; }

  private:
    // Screen, title rows, Windows test, handler; false when the program must end
    // at once with status 255.
    bool start_up();
    // The restore after a confirmed introduction: the set, the target and the
    // extents.
    void restore_set();
    // Choosing the set; false when the run goes to its end.
    bool choose_set();
    // The extents one after the other; returns at Finish.
    void restore_extents();
    // Before an extent is walked: a fatal stop, naming what it needs and what
    // is free, when the target cannot take its catalog tree.
    void check_room(bool first_extent);
    // Asks for the next cartridge until the right one is in; false when the
    // user declines.
    bool next_cartridge();
    // Writes the error log and closes the screen; returns the exit status 0.
    int end_run();
    // Keeps the lines that tell why the scan found no set file.
    void note_empty_scan();
    // Once the screen is closed: the lines about the scan and the error log's
    // host files on standard error, each after "unstow: ".
    void print_end_notes();

    dos::services& dos_;
    textwin::Toolkit& kit_;
    console::services console_;
    program_io io_;
    restore_state state_;
    progress_screen screen_;
    std::function<void(int)> error_log_;
    backupset::error_log log_;
    // The target drive, its volume writer and the walk exist from the
    // restore's start to the end of the run.
    std::unique_ptr<dos::drive_device> device_;
    std::unique_ptr<fatvol::writer> volume_;
    std::unique_ptr<backupset::catalog_walk> walk_;
    bool stopping_ = false;        // fatal_stop has begun
    std::string fatal_text_;       // the text of the first fatal stop
    std::string stopped_at_done_;  // the reason of a stop that came at "Done"
};

// The program entry: parses the command line, then runs on the host terminal
// and the drive table of the environment. Returns the exit status.
int unstow_main(int argc, const char* const* argv);

}  // namespace restore
