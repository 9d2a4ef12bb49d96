// The FAT16 volume writer for one run: geometry and sector access, the FAT and
// directory-block caches, cluster allocation, the two directory managers and
// the file writer that the catalog walk calls. All of its state lives in one
// volume object; tests create it fresh.
//
// Fatal conditions go to the fatal handler, which does not return. Nothing is
// returned to callers as an error.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_device.h"
#include "cache.h"
#include "catalog_entry.h"
#include "dir_index.h"
#include "fatal.h"
#include "fatvol.h"
#include "geometry.h"
#include "sector_cache.h"
#include "short_names.h"
#include "stop_texts.h"
#include "write_order.h"

namespace fatvol {

enum class io_direction { read, write };

// Operation codes of Root_mgr and Sub_mgr (2 is not used).
enum op_code : int { OP_CREATE = 1, OP_FIND_L = 3, OP_FIND_S = 4, OP_UPDATE = 5 };

// The state of the one open target file.
struct writer_record {
    uint16_t directory_cluster = 0;  // cluster of the block holding the short entry; 0 = root
    uint16_t first_cluster = 0;      // 0 until the first write
    // Byte offset of the short entry within that block (a large root passes 64 KiB).
    uint32_t entry_offset = 0;
    uint16_t last_cluster = 0;  // 0 while there is none
    uint32_t size = 0;          // bytes written so far
};

// Where a short entry was found or created.
struct entry_position {
    uint16_t directory_cluster = 0;  // cluster of the block holding the entry; 0 = root
    cache_slot* block = nullptr;     // its dir_cache slot, or the root block
    uint32_t entry_offset = 0;       // byte offset of the short entry in the block's buffer
    bool refused = false;            // not created: the directory would pass max_directory_slots
};

inline constexpr int fat_slot_count = 8;
inline constexpr int max_dir_slots = 8;
// root_buffer holds the whole root directory, and at least this much: it is
// the scratch space of the FAT scan.
inline constexpr size_t root_buffer_min_bytes = 16384;
inline constexpr int fat_full_bytes = 256;
// While file data is written, the changed FAT sectors and directory blocks go
// back to the disk every checkpoint_period, so that a process killed loses
// about that much of its work; on a drive whose write-backs take long, less
// often, so that they take at most 1 / checkpoint_share of the time. Tests
// may ask for a checkpoint every so many bytes as well.
inline constexpr std::chrono::milliseconds checkpoint_period{1000};
inline constexpr int checkpoint_share = 50;
// Changed blocks whose cache slots were given up are kept up to this many
// bytes until the next write-back (write_order.h).
inline constexpr size_t held_budget_bytes = size_t{2} << 20;
// Search aids: the sectors kept under the caches, the name indexes of the
// directories last searched and the memory those may take together.
inline constexpr uint32_t sector_cache_sectors = 4096;  // 2 MiB
inline constexpr int max_sub_indexes = 64;
inline constexpr size_t index_budget_bytes = size_t{4} << 20;

// A catalog path below its root: "X:\\A\\B" gives "A\\B" (the writer ignores
// the first three characters).
std::string_view path_below_root(std::string_view path);
// The names of a catalog path below its root, each as the volume holds it
// (safe_long_name).
std::vector<std::string> path_names(std::string_view path);

class volume final : public writer {
  public:
    volume(blockdev::block_device& device, fatal::handler fatal);
    ~volume() override;
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    // Reads the boot sector, checks and derives the layout, scans the FAT for
    // full sectors and loads the root directory. Once per run, before anything else.
    void volume_init() override;
    // Records the open file as it stands, writes everything changed back in
    // dependency order (write_order.h), then resets the disk and checks that
    // the target still holds the volume. Safe before volume_init (writes
    // nothing) and more than once.
    void volume_flush() override;
    // The same without the disk reset: what a process killed afterwards
    // leaves is consistent but for lost clusters.
    void checkpoint();

    // The file writer.
    name_result create_directory(const backupset::catalog_item& item) override;
    open_result open_target_file(const backupset::catalog_item& item) override;
    void write_data(const open_file& file, uint32_t length, const uint8_t* buffer) override;
    void close_target_file(open_file& file) override;
    // The record of the file opened and not yet closed, or nullptr.
    const writer_record* open_record() const { return open_ ? &*open_ : nullptr; }
    // For the fatal stop, before volume_flush: records the open file's first
    // cluster and the size written so far in its entry, so that no cluster is
    // left that no entry owns. Does nothing when no file is open. Safe to call
    // from inside the fatal hook, wherever the fatal was raised.
    void close_open_file_for_stop() override;
    space_needs space_needed(const std::vector<planned_entry>& entries) override;
    // The free clusters of the volume, the FAT sectors in the cache as they
    // stand there.
    uint64_t count_free_clusters();

    // Sector access: every transfer of the writer goes through here.
    // Returns the failure flag (true = the transfer failed).
    bool abs_disk_io(io_direction direction, uint32_t first_sector, uint16_t sector_count,
                     void* buffer);

    // FAT cache, directory-block cache and allocation. Public so that tests
    // can drive the layers below the file writer.
    cache_slot& cache_lookup(std::span<cache_slot> cache, uint32_t sector, bool mirror);
    // nullptr when the cluster is not a cluster of the volume; a failed read stops.
    cache_slot* dir_block(uint16_t cluster, bool read);
    uint16_t next_cluster(uint16_t cluster);
    uint16_t extend_chain(uint16_t cluster, uint16_t& wanted);
    uint16_t alloc_run(uint16_t& wanted);
    void free_chain(uint16_t cluster);

    // Directory managers. Each returns a reference to its own position, valid
    // until its next call.
    // OP_FIND_L: the position of a long or short name, or nullptr.
    // OP_FIND_S: non-null when the dotted short name is in use (the position
    // then is only a found mark).
    const entry_position* Root_mgr(op_code op, std::string_view name);
    const entry_position& Root_mgr(op_code op, const backupset::catalog_entry& entry,
                                   std::string_view long_name, std::string_view short_name);
    void Root_mgr(op_code op, const writer_record& rec);
    const entry_position& Sub_mgr(op_code op, const entry_position& parent, std::string_view name);
    const entry_position& Sub_mgr(op_code op, const entry_position& parent, std::string_view name,
                                  const backupset::catalog_entry& entry);
    void Sub_mgr(op_code op, const writer_record& rec);
    void make_dir_cluster(uint8_t* short_entry, uint16_t parent_first_cluster);
    // Turns a catalog path into directory manager calls; directory says which
    // kind of entry the caller creates. position: the entry found or made,
    // nullptr when none was made (see name_result).
    struct resolved {
        const entry_position* position = nullptr;
        name_result result;
    };
    resolved resolve_path(const backupset::catalog_item& item, bool directory);

    // Read access for the layers above and for tests.
    bool initialised() const { return initialised_; }
    char target_drive() const { return drive_letter_; }
    const volume_geometry& geometry() const { return geometry_; }
    const uint8_t* root_buffer() const { return root_buffer_.data(); }
    const std::array<uint8_t, fat_full_bytes>& fat_full() const { return fat_full_; }
    uint16_t alloc_hint() const { return alloc_hint_; }
    std::span<const cache_slot> fat_cache() const { return {fat_cache_.data(), fat_slot_count}; }
    std::span<const cache_slot> dir_cache() const {
        return {dir_cache_.data(), static_cast<size_t>(dir_slots_)};
    }
    const entry_buffer& entries() const { return entry_buffer_; }
    bool root_changed() const { return root_block_.changed; }
    // Tests and benchmarks: how many bytes of file data pass between
    // checkpoints, and how many bytes of given-up blocks are held.
    void set_checkpoint_interval(uint64_t bytes) { checkpoint_interval_ = bytes; }
    void set_checkpoint_period(std::chrono::milliseconds period) { checkpoint_period_ = period; }
    void set_held_budget(size_t bytes) { held_budget_ = bytes; }
    int checkpoints() const { return checkpoints_; }
    uint64_t barriers() const { return barriers_; }
    size_t held_bytes() const { return held_bytes_; }
    size_t pending_frees() const { return frees_.size(); }

    // The search aids: on by default. Off, every search walks the directory
    // and every read goes to the device, as a check that they change nothing.
    void use_dir_index(bool on);
    void use_sector_cache(bool on);

  private:
    [[noreturn]] void fatal(const std::string& text);
    // The stop for a failed transfer, naming the drive, the sector and the
    // cause the device gave when it failed.
    [[noreturn]] void transfer_failed(io_direction direction, uint32_t sector);
    [[noreturn]] void sync_failed();
    void read_or_stop(uint32_t first_sector, uint16_t count, uint8_t* buffer);
    // Missing memory stops, naming the drive.
    void size_root_buffer(size_t bytes);
    // Writes count sectors from bytes, and with mirror the same bytes to every
    // further FAT copy. Returns true when a transfer failed, with the first
    // sector of the first that failed in failed_sector.
    bool write_copies(uint32_t sector, uint16_t count, const uint8_t* bytes, bool mirror,
                      uint32_t& failed_sector);

    // ---- The write order (write_order.h, write_order.cpp) ----
    // Writes every changed block back in the stages of the rules, the open
    // file's entry brought up to date first. On a failure, failed_sector
    // holds the first sector that failed.
    write_back_result write_back_ordered(uint32_t& failed_sector);
    // write_back_ordered, stopping on a failure.
    void write_back_or_stop();
    // A sync of the device when something was written since the last one,
    // or with force in any case.
    bool barrier(bool force = false);
    // Gives up a changed slot that is to be reassigned: a new directory
    // cluster is written alone, anything else is held (or, past the budget,
    // everything is written back).
    void give_up(cache_slot& slot, bool fat);
    // Fills a slot from the bytes held for its sector; false when none are.
    bool fill_from_held(cache_slot& slot);
    // The entry at offset of a FAT slot now links a chain to after, where it
    // held before; to_directory: after is a new directory cluster.
    void note_link(const cache_slot& slot, unsigned offset, uint16_t before, uint16_t after,
                   bool to_directory);
    // Links the chain that ends at last to cluster next.
    void link_cluster(uint16_t last, uint16_t next, bool to_directory);
    // Frees the chains whose dropping entries are durable; with now, writes
    // back and syncs first so that every held-back free may go.
    void release_frees(bool now);

    // The FAT slot and byte offset that hold the entry of a cluster.
    struct fat_entry_ref {
        cache_slot* slot;
        unsigned offset;
    };
    fat_entry_ref locate(uint16_t cluster);
    bool is_cluster(uint32_t value) const;

    // Directory manager pieces.
    uint8_t* block_bytes(const entry_position& pos);
    void apply_overwrite_rules(uint8_t* short_entry, const backupset::catalog_entry& entry,
                               cache_slot* block /* nullptr for the root */);
    uint16_t sub_directory_cluster(const entry_position& parent);
    struct sub_search {
        bool found = false;
        uint16_t cluster = 0;       // found: cluster holding the short entry
        uint16_t offset = 0;        // found: its offset
        uint16_t room_cluster = 0;  // not found: first cluster with an end mark, else the last
        int room_offset = -1;       // not found: offset of the end mark, -1 when none
        uint32_t room_slot = 0;     // not found: the slot index where new entries go
        uint32_t free_tail = 1;  // not found, with want_tails: least tail of the basis not in use
        bool indexed = false;    // the directory's index answered
    };
    // stop_at_name false: the name is not looked for, only room and tails.
    sub_search search_sub(uint16_t first_cluster, std::string_view name, bool want_tails,
                          bool stop_at_name = true);
    // force_tail: a tail even for a basis that is not lossy.
    std::string choose_root_short_name(std::string_view long_name, bool force_tail = false);
    const entry_position& sub_create(uint16_t dir_cluster, std::string_view name,
                                     const backupset::catalog_entry& entry);
    // Places the entries of a name not in the directory where search s found room.
    const entry_position& sub_place(uint16_t dir_cluster, const sub_search& s,
                                    std::string_view long_name, std::string_view short_name,
                                    const backupset::catalog_entry& entry);
    // The last component of a path in the directory whose entry is at parent
    // (nullptr: the root): found and taken over, or made (file_writer.cpp).
    resolved make_entry(const entry_position* parent, std::string_view raw_name,
                        const backupset::catalog_entry& entry, bool directory);
    // An intermediate directory of a path, by its name as the set gives it.
    const entry_position* find_component(const entry_position* parent, std::string_view raw_name);
    // Puts the record's first cluster and size in its entry; true when that
    // changed the block.
    bool record_entry(const writer_record& rec, uint8_t* block);

    // Name indexes (dir_index.h). nullptr: the directory is walked.
    dir_index* root_index();
    dir_index* sub_index(uint16_t first_cluster);
    dir_index* built_sub_index(uint16_t first_cluster);
    dir_index::block_source index_blocks(const dir_index& index, bool stop_on_failure);
    void drop_sub_index(uint16_t first_cluster);
    void drop_indexes();
    void fit_index_budget(const dir_index* keep);
    void mark_indexed(uint16_t cluster);
    // A cluster that leaves a chain: an index that holds it no longer matches the disk.
    void cluster_freed(uint16_t cluster) {
        if (!indexed_clusters_.empty() && (indexed_clusters_[cluster / 8] >> (cluster % 8) & 1))
            drop_indexes();
    }
    void write_run(writer_record& rec, uint16_t start, uint16_t clusters, const uint8_t* data);
    // The record of the file a handle holds; a handle that holds no file open here stops.
    writer_record& record_of(const open_file& file);
    // Closes the open file through the directory managers.
    void close_open_file();
    void dropped(uint64_t ticket) noexcept override;

    blockdev::block_device& device_;
    char drive_letter_;
    fatal::handler fatal_;
    bool initialised_ = false;

    volume_geometry geometry_{};
    std::vector<uint8_t> root_buffer_;  // the root's sectors, at least root_buffer_min_bytes
    std::array<uint8_t, fat_full_bytes> fat_full_{};
    std::array<uint8_t, fat_slot_count * 512> fat_buffers_{};
    std::array<cache_slot, fat_slot_count> fat_cache_{};
    std::array<cache_slot, max_dir_slots> dir_cache_{};
    int dir_slots_ = 0;
    std::unique_ptr<uint8_t[]> dir_buffers_;   // dir_slots_ clusters, from the heap
    std::unique_ptr<uint8_t[]> tail_cluster_;  // one zeroed cluster for a file's last cluster
    uint16_t alloc_hint_ = 0;
    cache_slot root_block_{};
    entry_buffer entry_buffer_{};

    entry_position root_position_{};
    entry_position sub_position_{};
    std::string root_short_memory_;  // dotted short name of the last root entry found

    // The entries made or taken over in this run, by position (directory
    // cluster in the high half, entry offset in the low), with their names
    // as the set gave them; and the short names given to those whose names
    // collided, by directory (first cluster, 0 for the root) and set name.
    struct made_entry {
        std::string raw_name;  // the name it was made under
        bool directory = false;
        std::string catalog_path;  // files: the full path of the last file put there
    };
    std::unordered_map<uint64_t, made_entry> made_;
    std::map<std::pair<uint16_t, std::string>, std::string> tailed_;

    // The open file: this writer owns its record; the handle it gave out
    // names the opening by its ticket.
    std::optional<writer_record> open_;
    uint64_t ticket_ = 0;
    // The pinned dir_cache slot of the open file's entry; nullptr for the root.
    cache_slot* open_block_ = nullptr;
    uint64_t checkpoint_interval_ = UINT64_MAX;
    std::chrono::milliseconds checkpoint_period_ = checkpoint_period;
    uint64_t since_checkpoint_ = 0;  // file data bytes written since the last write-back
    std::chrono::steady_clock::time_point written_back_at_{};  // when the last write-back ended
    std::chrono::steady_clock::duration write_back_took_{};    // how long it took
    int checkpoints_ = 0;  // ordered write-backs that reached the disk

    // The write order's state (write_order.h).
    std::map<uint32_t, held_block> held_;  // by first sector
    size_t held_bytes_ = 0;
    size_t held_budget_ = held_budget_bytes;
    std::vector<held_link> links_;
    std::vector<pending_free> frees_;
    uint64_t barriers_ = 0;  // syncs made by barriers
    bool unsynced_ = false;  // a write since the last sync
    bool writing_back_ = false;
    // The device's text for the last transfer that failed, taken when it
    // failed: a later transfer (the next FAT copy) must not wipe it.
    std::string failure_problem_;
    // The boot sector as volume_init read it, to check the target after a flush.
    std::array<uint8_t, 512> boot_sector_{};

    sector_cache sectors_;
    bool sector_cache_on_ = true;
    bool index_on_ = true;
    std::unique_ptr<dir_index> root_index_;
    std::vector<std::pair<uint16_t, std::unique_ptr<dir_index>>> sub_indexes_;  // by first cluster
    std::vector<uint16_t> unindexed_;        // first clusters of directories left to the walk
    std::vector<uint8_t> indexed_clusters_;  // one bit per cluster in some index's chain
    uint64_t index_clock_ = 0;
};

}  // namespace fatvol
