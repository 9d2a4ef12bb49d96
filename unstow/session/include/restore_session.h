// One restore of a backup set into the volume of a target drive: the lock,
// the volume's init, the checks of the room before writing, the walk of each
// extent with the cartridge changes between them, Finish, the flush, the
// unlock and the error log. Both programs drive it: unstow through its
// screen, dvstool restore without one. It asks every question through its
// UI, learns of a stop from its stop source, and takes its extents from an
// extent source.
//
// A condition that makes the restore impossible throws fatal::stop out of
// run(); the program that catches it calls abandon() once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "dos.h"
#include "drive_device.h"
#include "error_log.h"
#include "fatvol.h"
#include "restore_ui.h"
#include "set_file.h"
#include "set_format.h"

namespace session {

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

// Makes what was written to volume consistent after a stop: the open file's
// first cluster and size recorded in its entry, then everything written back
// and synced. A stop raised inside ends it quietly (the first stop's text is
// the one that stands). abandon() runs it; so does a harness that drives the
// walk without a session.
void settle_after_stop(fatvol::writer& volume);

// The person, or the command line, that the session works for.
class session_ui : public backupset::restore_ui {
  public:
    // Whether a question waits for a person: the volume is then made
    // consistent on the disk before each (a process killed while it waits
    // loses nothing), and a stop that comes meanwhile is honoured.
    virtual bool attended() const = 0;
    // The volume is about to be read: from here on a stop is the session's
    // to honour.
    virtual void writing_begins() {}
    // The checks are passed: the first extent's walk comes next.
    virtual void walk_begins() {}
    // Brings the progress lines held back to the screen now.
    virtual void show_progress() {}
};

// Where the extents come from, in the order they are walked.
class extent_source {
  public:
    virtual ~extent_source() = default;
    // Opens extent number `index` of the run (0 the first, then the next
    // cartridge each time) into file, its header into header.
    virtual backupset::opened_extent open_extent(size_t index, backupset::set_file& file,
                                                 uint8_t* header) = 0;
    // How many extents can be opened before the first is walked, so that
    // their catalogs are held against the target before anything is
    // written; 0 when only the one in the drive is known (each is then
    // checked before its own walk).
    virtual size_t extents_known_ahead() const { return 0; }
};

// A run whose files come from somewhere other than the catalog walk of the
// extents, one after another (the files a salvage recovered from whatever
// extents survive): it tells what it will write, then writes it.
class file_source {
  public:
    virtual ~file_source() = default;
    // What the run will hand the writer, for the check of the room.
    virtual std::vector<fatvol::planned_entry> planned() = 0;
    // Hands every directory and file to writer, one file at a time, and
    // keeps in log every file not properly restored and every directory
    // whose contents are lost. A stop it learns of is a fatal::stop.
    virtual void write(fatvol::file_writer& writer, backupset::error_log& log) = 0;
    // The full path of the file open in the writer, or "".
    virtual std::string open_file() const = 0;
};

struct target {
    char drive = 'C';   // the drive letter restored to
    bool lock = false;  // lock its volume for the run
};

enum class outcome {
    restored,      // walked, finished and flushed (or declined at a cartridge)
    lock_refused,  // the volume lock was refused; nothing was read
    no_room,       // the extents known ahead do not fit; nothing was written
};

class restore_session {
  public:
    // dos: the drives (the target's sectors and its lock). sink: where the
    // error log's file lies. The references outlive the session.
    restore_session(dos::services& dos, const target& to, backupset::log_sink& sink, session_ui& ui,
                    backupset::stop_source& stop, extent_source& extents);
    ~restore_session();
    restore_session(const restore_session&) = delete;
    restore_session& operator=(const restore_session&) = delete;

    // The volume writer, made with the session and initialised by run().
    fatvol::writer& volume() { return *volume_; }
    // The writer the walk hands its files to: the volume unless a front end
    // puts one in front of it (it must outlive the session's run).
    void set_walk_writer(fatvol::file_writer& writer) { walk_writer_ = &writer; }
    backupset::error_log& log() { return log_; }

    // The whole restore.
    outcome run();
    // The whole restore of what files gives, in place of the extents' walk:
    // the lock, the volume's init, the room, "Done", the flush and the log
    // as run() has them.
    outcome run(file_source& files);

    // After a fatal::stop out of run() (or out of anything the session's
    // parts did): records the file left open in the error log and in its
    // entry, flushes the volume, releases the lock and closes the extent,
    // whose read-ahead threads end with it. Once; a stop raised inside ends
    // it with what was done by then.
    void abandon();
    // The full path of the file a stop left open, once abandon() ran.
    const std::string& file_left_open() const { return left_open_; }

    // no_room: the text naming what the set needs and what the target has.
    const std::string& room_problem() const { return room_problem_; }
    // A stop that came while "Done" waited: its text (the run ended as a key
    // would have ended it).
    const std::string& stopped_at_done() const { return stopped_at_done_; }

    // For a progress figure: the extents walked so far, and the bytes of
    // them and of the position in the one open.
    int64_t bytes_walked() const;
    bool volume_opened() const { return volume_opened_; }

  private:
    class reading_ui;

    // Asks through the UI; when attended, the volume is flushed first and
    // a stop before or after it throws.
    backupset::answer ask(backupset::question q, const std::string& text);
    void ask_done();
    void stop_if_requested();
    // The catalogs of every extent known ahead against the target's room;
    // false (with room_problem_) when they do not fit.
    bool plan_ahead();
    // A fatal stop when the target cannot take the catalogs of the extent
    // open, read before its walk.
    void check_room(bool first_extent);
    // Asks for the next cartridge until the right one is in; false when
    // the user declines.
    bool next_cartridge(size_t index);
    // "\n" and the set file's read error when one made the last open fail.
    std::string read_error_line() const;
    // The lock, and the volume read: false when the lock is refused.
    bool open_volume();
    // The flush, the unlock and the error log at the end of a run.
    void close_volume();
    void unlock();

    dos::services& dos_;
    const target to_;
    session_ui& ui_;
    backupset::stop_source& stop_;
    extent_source& extents_;
    std::unique_ptr<reading_ui> reading_ui_;  // the walk's and the log's view of ui_
    backupset::error_log log_;
    dos::drive_device device_;
    std::unique_ptr<fatvol::writer> volume_;
    fatvol::file_writer* walk_writer_ = nullptr;
    backupset::set_file file_;
    std::array<uint8_t, backupset::set_header_bytes> header_{};  // of the extent opened last
    std::array<uint8_t, backupset::set_header_bytes> first_header_{};
    backupset::opened_extent opened_{};  // of the extent opened last
    std::unique_ptr<backupset::catalog_walk> walk_;
    file_source* files_ = nullptr;   // of run(file_source&)
    char first_drive_letter_ = 'C';  // the root of every path
    int one_based_ = 0;
    int16_t current_extent_ = 0;
    int64_t bytes_before_ = 0;    // of the extents walked
    bool volume_opened_ = false;  // volume_init has begun
    bool locked_ = false;
    bool abandoned_ = false;
    std::string left_open_;
    std::string room_problem_;
    std::string stopped_at_done_;
};

}  // namespace session
