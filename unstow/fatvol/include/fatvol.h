// The FAT16 volume writer: restores directories and files straight into the
// FAT16 structures of the target drive through its block device. The writer
// of one volume is a thin front over its parts (sector access, caches, write
// order, FAT, directories, the open file), which hold the volume's state for
// the whole run; this header is all that the rest of the program sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block_device.h"
#include "catalog_entry.h"
#include "fatal.h"

namespace fatvol {

// A directory holds at most this many 32-byte entries (long-name pieces included).
inline constexpr uint32_t max_directory_slots = 65536;

// What creating a directory or opening a file did with its name. The writer
// remembers the name, exactly as the set gave it, of every entry it made or
// took over in this run, so that two names of one directory that FAT cannot
// tell apart never land silently on one entry.
enum class name_outcome {
    // A new entry; one that was on the volume before the run (the overwrite
    // rules apply); or a directory made earlier in this run under exactly
    // this name (every extent lists the directories that lead to its files).
    created,
    // An entry made earlier in this run under this name or under one that
    // differs only in letter case: a file replaces it (overwrite rules), a
    // directory is taken as it is.
    replaced_earlier,
    // Once FAT has mapped both names (characters it cannot hold replaced,
    // trailing dots and blanks dropped, cut to 255) this is the name of
    // another entry made earlier in this run: the entry is made under its
    // short name alone, with a numeric tail.
    tailed,
    // An entry made earlier in this run under this name, or one that differs
    // only in letter case, is a directory where this is a file or the
    // reverse: nothing is made.
    kind_clash,
    // The entry would take its directory past max_directory_slots: nothing
    // is made.
    refused,
};

struct name_result {
    name_outcome outcome = name_outcome::created;
    // replaced_earlier, tailed, kind_clash: that earlier entry's name, as the
    // set gave it (the last component of its path).
    std::string earlier_name;
    // tailed: the dotted short name given.
    std::string short_name;

    bool made() const {
        return outcome != name_outcome::kind_clash && outcome != name_outcome::refused;
    }
};

class file_writer;

// The one file open in a writer, handed out by open_target_file and closed by
// close_target_file. It moves and is never copied, so that one owner holds
// it. A handle dropped while its file is open (a stop unwinding the walk)
// releases the file as it stands: its entry keeps what was written so far.
// The writer outlives its handles.
class open_file {
  public:
    open_file() = default;
    open_file(open_file&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}
    open_file& operator=(open_file&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
            ticket_ = other.ticket_;
        }
        return *this;
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    ~open_file() { release(); }

    bool is_open() const { return owner_ != nullptr; }

  private:
    friend class file_writer;
    open_file(file_writer& owner, uint64_t ticket) : owner_(&owner), ticket_(ticket) {}
    void release() noexcept;

    file_writer* owner_ = nullptr;
    uint64_t ticket_ = 0;  // the writer's number for this opening
};

// What open_target_file did: the name's outcome and, when a file was made,
// the handle of the open file.
struct open_result {
    name_result name;
    open_file file;  // open exactly when name.made()
    // The full path of a file made earlier in this run whose place the file
    // took (on FAT, names that differ only in case), or "".
    std::string replaced;
};

// The four file operations that the catalog walk calls. Nothing is returned
// as an error: a condition that makes the restore impossible goes to the
// fatal handler. Writers that stand in front of another pass the inner
// writer's handles through unchanged: a handle belongs to the writer that
// made it.
class file_writer {
  public:
    virtual ~file_writer() = default;
    virtual name_result create_directory(const backupset::catalog_item& item) = 0;  // "X:\\DIR"
    // item.name: the full path. One file at a time: opening a file while
    // another is open is an error of the caller, a fatal stop.
    virtual open_result open_target_file(const backupset::catalog_item& item) = 0;
    virtual void write_data(const open_file& file, uint32_t length /* <= 32768 */,
                            const uint8_t* data) = 0;
    // Records what was written; the handle no longer holds the file.
    virtual void close_target_file(open_file& file) = 0;

  protected:
    // The handle of the file this writer has just opened; ticket tells its
    // openings apart.
    open_file hand_out(uint64_t ticket) { return open_file(*this, ticket); }
    // Whether file is a handle of this writer's, and which opening.
    bool made_here(const open_file& file) const { return file.owner_ == this; }
    static uint64_t ticket_of(const open_file& file) { return file.ticket_; }
    // After close_target_file: the handle is empty.
    static void let_go(open_file& file) { file.owner_ = nullptr; }

  private:
    friend class open_file;
    // A handle of this writer's was dropped while it held a file: the file
    // is released as it stands, unless this opening has been closed since.
    // Must not throw: it runs while a stop unwinds. A writer that only passes
    // another's handles on is never told.
    virtual void dropped(uint64_t ticket) noexcept { (void)ticket; }
};

inline void open_file::release() noexcept {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->dropped(ticket_);
}

// The 32-byte directory entries a name takes: its short entry, and its
// long-name pieces unless the name is its own short name.
uint32_t directory_slots(std::string_view name);

// One entry of a restore to come, in the order the catalog walk will hand it
// to the writer.
struct planned_entry {
    std::string path;        // "X:\\DIR\\NAME" (code page 437), as the walk names it
    bool directory = false;  // a directory, else a file
    int64_t bytes = 0;       // files: the data the walk will write
    bool continued =
        false;  // files: more data of the file opened last (a spanned file's next part)
};

// What a restore would take of the volume: clusters and root entries.
struct space_needs {
    uint32_t cluster_bytes = 0;
    // The most clusters the restore holds at one time beyond what it frees:
    // new data, new directories and their growth, less the clusters of files
    // it replaces (counted only where their chains could be measured).
    uint64_t clusters_needed = 0;
    uint64_t clusters_free = 0;
    uint64_t clusters_reused = 0;    // of replaced files, counted as room
    uint64_t files_not_counted = 0;  // replaced files whose chains were not counted
    uint32_t root_slots_needed = 0;
    uint32_t root_slots_free = 0;
    uint32_t root_slots_total = 0;
    // Every new root name finds a run of free entries, as the root manager
    // places them (first fit).
    bool root_fits = true;

    bool space_fits() const { return clusters_needed <= clusters_free; }
    bool fits() const { return root_fits && space_fits(); }
};

// Bytes that a long name on FAT cannot hold and that become "_" there (and in
// every other place that writes the names of a set: dvstool extract too):
// " * / : < > ? \ |. Control bytes are no such bytes: a long name holds
// them as the characters code page 437 shows for them.
bool long_name_forbids(char c);
// The short name that an entry whose name collides is given: the basis of the
// name as FAT maps it, with the numeric tail n ("A_B~1").
std::string tailed_short_name(std::string_view name, unsigned n);

// The writer of one volume. Conditions that make the restore impossible go to
// the fatal handler; nothing is returned to callers as an error.
class writer : public file_writer {
  public:
    // Reads the boot sector, checks and derives the layout, scans the FAT and
    // loads the root directory. Once per run, before anything else.
    virtual void volume_init() = 0;
    // Writes every changed FAT sector, directory block and the root directory,
    // then syncs the device. Safe before volume_init and more than once.
    virtual void volume_flush() = 0;
    // For a stop, before volume_flush: records the open file's first cluster
    // and the size written so far in its entry, so that no cluster is left that
    // no entry owns, and closes it; its handle then holds nothing (dropping or
    // closing it does nothing more). Does nothing when no file is open.
    virtual void close_open_file_for_stop() = 0;

    // For the checks before writing, after volume_init: what restoring these
    // entries would take, where names already on the volume are reused (an
    // existing directory holds the new names, an existing file is replaced
    // and frees its clusters). Reads the volume, writes nothing.
    virtual space_needs space_needed(const std::vector<planned_entry>& entries) = 0;
};

// A writer for the volume on device; the device outlives it.
std::unique_ptr<writer> make_writer(blockdev::block_device& device, fatal::handler fatal);

}  // namespace fatvol
