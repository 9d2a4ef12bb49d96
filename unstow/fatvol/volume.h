// The volume writer's thin front: it owns the parts, each a type of its own
// (sector access, the block caches, the write order, the FAT, the name
// indexes, the directories, the open file and the names of the run),
// implements fatvol.h over them, and is the one place where a part's result
// becomes the fatal stop. The directory managers Root_mgr and Sub_mgr are
// its entry points into the directories part, dispatching on their op codes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_caches.h"
#include "block_device.h"
#include "catalog_entry.h"
#include "directory.h"
#include "fat.h"
#include "fatal.h"
#include "fatvol.h"
#include "geometry.h"
#include "name_index.h"
#include "results.h"
#include "run_names.h"
#include "sector_io.h"
#include "stop_texts.h"
#include "target_file.h"
#include "write_order.h"

namespace fatvol {

// Operation codes of Root_mgr and Sub_mgr (2 is not used).
enum op_code : int { OP_CREATE = 1, OP_FIND_L = 3, OP_FIND_S = 4, OP_UPDATE = 5 };

// What an operation of the directory managers takes; each op reads its own.
struct mgr_args {
    std::string_view name{};  // OP_FIND_L, OP_FIND_S (dotted); Sub_mgr OP_CREATE
    const backupset::catalog_entry* entry = nullptr;  // OP_CREATE
    std::string_view long_name{};                     // Root_mgr OP_CREATE
    std::string_view short_name{};                    // Root_mgr OP_CREATE
    entry_position parent{};                          // Sub_mgr OP_FIND_L, OP_CREATE
    const writer_record* record = nullptr;            // OP_UPDATE
};

// Search aids: the sectors kept under the caches.
inline constexpr uint32_t sector_cache_sectors = 4096;  // 2 MiB

// A catalog path below its root: "X:\\A\\B" gives "A\\B" (the writer ignores
// the first three characters).
std::string_view path_below_root(std::string_view path);
// The names of a catalog path below its root, each as the set gives it.
std::vector<std::string> path_names(std::string_view path);

class volume final : public writer {
  public:
    volume(blockdev::block_device& device, fatal::handler fatal);
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    // Reads the boot sector, checks and derives the layout, scans the FAT for
    // full sectors and loads the root directory. Once per run, before anything else.
    void volume_init() override;
    // Writes everything changed back in dependency order (write_order.h),
    // then resets the disk and checks that the target still holds the
    // volume. Safe before volume_init (writes nothing) and more than once.
    void volume_flush() override;
    // The same without the disk reset: what a process killed afterwards
    // leaves is consistent but for lost clusters.
    void checkpoint();

    name_result create_directory(const backupset::catalog_item& item) override;
    open_result open_target_file(const backupset::catalog_item& item) override;
    void write_data(const open_file& file, uint32_t length, const uint8_t* buffer) override;
    void close_target_file(open_file& file) override;
    void close_open_file_for_stop() override;
    space_needs space_needed(const std::vector<planned_entry>& entries) override;

    // The directory managers. OP_FIND_L: the position of a long or short
    // name (Root_mgr: or none; Sub_mgr: a name that is not there stops).
    // OP_FIND_S (Root_mgr): a found mark when the dotted short name is in
    // use. OP_CREATE: the position of the name's short entry (Sub_mgr: none
    // when its directory is full). OP_UPDATE: the record into its entry.
    std::optional<entry_position> Root_mgr(op_code op, const mgr_args& args);
    std::optional<entry_position> Sub_mgr(op_code op, const mgr_args& args);

    // The parts, for the tests that drive them.
    bool initialised() const { return initialised_; }
    const volume_geometry& geometry() const { return geometry_; }
    sector_io& io() { return io_; }
    block_caches& caches() { return caches_; }
    write_order& order() { return order_; }
    fat& fat_table() { return fat_; }
    directories& dirs() { return dirs_; }
    const writer_record* open_record() const { return file_.record(); }
    // The search aids: on by default. Off, every search walks the directory
    // and every read goes to the device, as a check that they change nothing.
    void use_dir_index(bool on) { indexes_.use(on); }
    void use_sector_cache(bool on);

  private:
    // The one place where a result that is not ok stops the restore.
    [[noreturn]] void stop(vol_result result, stop_details details = {});
    void check(vol_result result) {
        if (result != vol_result::ok) stop(result);
    }

    // Path resolution (resolve.cpp): a catalog path into directory manager
    // calls; directory says which kind of entry the caller makes. position:
    // the entry found or made, none when none was made (see name_result).
    struct resolved {
        std::optional<entry_position> position;
        name_result result;
    };
    resolved resolve_path(const backupset::catalog_item& item, bool directory);
    // The last component of a path in the directory whose entry is at parent
    // (none: the root): found and taken over, or made.
    resolved make_entry(const std::optional<entry_position>& parent, std::string_view raw_name,
                        const backupset::catalog_entry& entry, bool directory);
    // An intermediate directory of a path, by its name as the set gives it.
    std::optional<entry_position> find_component(const std::optional<entry_position>& parent,
                                                 std::string_view raw_name);
    uint16_t first_cluster_of(const std::optional<entry_position>& parent);

    // Closes the open file through the directory managers.
    void close_open_file();
    void dropped(uint64_t ticket) noexcept override;

    blockdev::block_device& device_;
    char drive_letter_;
    fatal::handler fatal_;
    bool initialised_ = false;
    bool sector_cache_on_ = true;
    volume_geometry geometry_{};
    // The boot sector as volume_init read it, to check the target after a flush.
    std::array<uint8_t, 512> boot_sector_{};

    // Each part uses only those declared before it.
    sector_io io_;
    block_caches caches_;
    write_order order_;
    name_indexes indexes_;
    fat fat_;
    directories dirs_;
    target_file file_;
    run_names names_;
};

}  // namespace fatvol
