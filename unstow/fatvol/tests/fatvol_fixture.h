// Fixtures for the volume writer's tests: a fatal hook that throws, catalog
// items, FAT16 volumes built in memory, and a reader that walks a volume's
// directories on its own (it shares no code with the writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "block_device.h"
#include "catalog_entry.h"
#include "fatal.h"
#include "volume.h"

namespace fvtest {

// Thrown by the test hook in place of the program's fatal stop.
struct fatal_stop {
    std::string text;
};
fatal::handler throwing_hook();

// The text of the fatal stop that running f raises, or "" when none.
template <typename F>
std::string fatal_text(F&& f) {
    try {
        f();
    } catch (const fatal_stop& e) {
        return e.text;
    }
    return {};
}

inline constexpr int32_t t2001 = 978352496;  // 2001-01-01 12:34:56 UTC

backupset::catalog_item make_item(const std::string& path, uint8_t attributes,
                                  int32_t write_time = t2001, int32_t create_time = t2001 - 3600,
                                  int32_t access_time = t2001 + 86400);

// The layout of a volume built in memory.
struct layout {
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 1;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t root_entries = 512;
    uint32_t clusters = 4100;      // data clusters wanted
    uint16_t sectors_per_fat = 0;  // 0: just enough for the clusters
    bool total_in_32_bit_field = false;
    bool metadata_only = false;  // the image ends a little past the root directory
};
// Sectors of the volume (boot sector, FATs, root, data) for that layout, with
// an empty FAT (media byte and end mark in entries 0 and 1) and an empty root.
std::vector<uint8_t> build_volume(const layout& l);

// Reads and writes a FAT entry of an image in memory (first FAT copy, or copy k).
uint16_t fat_entry(const std::vector<uint8_t>& image, uint16_t cluster, int copy = 0);
void set_fat_entry(std::vector<uint8_t>& image, uint16_t cluster, uint16_t value);

// One entry of a directory as the reader found it.
struct node {
    std::string path;        // long names joined by "/", from the root
    std::string long_name;   // code page 437; "" when the entry has no long-name pieces
    std::string short_name;  // dotted
    uint8_t attributes = 0;
    uint16_t create_time = 0, create_date = 0, access_date = 0, write_time = 0, write_date = 0;
    uint16_t first_cluster = 0;
    uint32_t size = 0;
    std::vector<uint16_t> chain;
    bool pieces_straddle = false;  // its pieces and short entry lie in two clusters
};

// Walks every directory of the volume. Checks that each directory holds "."
// and ".." with the right clusters and that pieces carry the checksum of their
// short entry; problems go to problems.
std::map<std::string, node> read_tree(const std::vector<uint8_t>& image,
                                      std::vector<std::string>& problems);

// A drive held in memory: sectors that fail, a sync that fails, and counters
// of the transfers made.
class memory_disk final : public blockdev::block_device {
  public:
    explicit memory_disk(std::vector<uint8_t> bytes = {}, char letter = 'D')
        : image(std::move(bytes)), letter_(letter) {}

    blockdev::io_status read_sectors(uint32_t first_sector, uint32_t count, void* buffer) override;
    blockdev::io_status write_sectors(uint32_t first_sector, uint32_t count,
                                      const void* buffer) override;
    blockdev::io_status sync() override;
    char drive_letter() const override { return letter_; }
    // "Drive D: cannot be reached."
    std::string problem() override;

    std::vector<uint8_t> image;
    std::set<uint32_t> failing;  // sectors whose transfers fail
    bool sync_fails = false;
    // problem() tells of the last transfer only, as the host's drives do:
    // "" after one that succeeded.
    bool problem_of_last_transfer = false;
    int reads = 0;
    int writes = 0;
    int syncs = 0;
    std::vector<std::pair<uint32_t, uint32_t>> write_log;  // (first sector, count) per write
    std::vector<size_t> sync_at;                           // write_log.size() at each sync
    bool keep_written = false;  // keep the bytes of every write in written
    std::vector<std::vector<uint8_t>> written;

  private:
    bool transfer_fails(uint32_t first_sector, uint32_t count);
    char letter_;
    bool last_failed_ = false;
};

// A volume writer over one image in memory as drive D:.
struct mem_volume {
    memory_disk disk;
    std::unique_ptr<fatvol::volume> vol;
    static constexpr char drive = 'D';
    explicit mem_volume(std::vector<uint8_t> image) : disk(std::move(image), drive) {
        vol = std::make_unique<fatvol::volume>(disk, throwing_hook());
    }
    std::vector<uint8_t>& image() { return disk.image; }
    fatvol::volume* operator->() { return vol.get(); }
};

// Restores one directory or one file (data in writes of 32768 bytes) through
// the file writer; a file that is not made gets no data.
fatvol::name_result restore_dir(fatvol::volume& v, const std::string& path,
                                uint8_t attributes = 0x10, int32_t write_time = t2001);
fatvol::name_result restore_file(fatvol::volume& v, const std::string& path,
                                 const std::string& data, uint8_t attributes = 0x20,
                                 int32_t write_time = t2001);

// The parts' operations for tests that drive them where each must succeed:
// a result that is not ok fails the test (and gives 0 or nullptr).
uint16_t alloc_run(fatvol::volume& v, uint16_t& wanted);
uint16_t extend_chain(fatvol::volume& v, uint16_t cluster, uint16_t& wanted);
uint16_t next_cluster(fatvol::volume& v, uint16_t cluster);
void free_chain(fatvol::volume& v, uint16_t cluster);
fatvol::cache_slot* dir_block(fatvol::volume& v, uint16_t cluster, bool read);
uint64_t count_free_clusters(fatvol::volume& v);

// Flushes and reads the tree back; problems found by the reader fail the test.
std::map<std::string, node> flushed_tree(mem_volume& v);

std::vector<uint8_t> load_image(const std::filesystem::path& p);
void save_image(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);

// FAT16 free-cluster count of an image in memory.
uint32_t free_clusters(const std::vector<uint8_t>& image);

}  // namespace fvtest
