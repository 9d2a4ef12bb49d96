// The FAT16 volume writer: restores directories and files straight into the
// FAT16 structures of the target drive through its block device. One writer
// holds the geometry, the caches, the root directory and the allocation state
// for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block_device.h"
#include "catalog_entry.h"
#include "fatal.h"

namespace fatvol {

// The state of the one open target file; the caller owns the storage.
struct writer_record {
    uint16_t directory_cluster = 0;  // cluster of the block holding the short entry; 0 = root
    uint16_t first_cluster = 0;      // 0 until the first write
    uint32_t entry_offset =
        0;  // byte offset of the short entry within that block (a large root passes 64 KiB)
    uint16_t last_cluster = 0;  // 0 while there is none
    uint32_t size = 0;          // bytes written so far
};

// A directory holds at most this many 32-byte entries (long-name pieces included).
inline constexpr uint32_t max_directory_slots = 65536;

// The four file operations that the catalog walk calls. Creating a directory
// or opening a file gives false when its entry would take the directory past
// max_directory_slots: nothing is made, and the restore goes on without it.
class file_writer {
  public:
    virtual ~file_writer() = default;
    virtual bool create_directory(const backupset::catalog_item& item) = 0;  // "X:\\DIR\\SUB"
    virtual bool open_target_file(const backupset::catalog_item& item,
                                  writer_record& rec) = 0;  // item.name: the full path
    virtual void write_data(writer_record& rec, uint32_t length /* <= 32768 */,
                            const uint8_t* data) = 0;
    virtual void close_target_file(writer_record& rec) = 0;
};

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
    // no entry owns. Does nothing when no file is open.
    virtual void close_open_file_for_stop() = 0;

    // For the check before the first write, after volume_init: the root
    // directory slots that entries of these names (bare catalog names) would
    // take, long-name pieces included, where a name already in the root is
    // reused and takes none; the free slots of the root and all of them.
    struct root_room {
        uint32_t needed = 0;
        uint32_t free = 0;
        uint32_t total = 0;  // every slot of the root, as its boot sector declares
    };
    virtual root_room root_room_for(const std::vector<std::string>& names) = 0;
};

// A writer for the volume on device; the device outlives it.
std::unique_ptr<writer> make_writer(blockdev::block_device& device, fatal::handler fatal);

}  // namespace fatvol
