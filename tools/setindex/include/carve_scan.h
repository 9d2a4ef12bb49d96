// Scans of an extent for structures that parse, where its header, its root
// catalog or the catalogs above them are lost: catalogs (an entry count, then
// entries whose names, offsets and lengths are in range) and chains of data
// blocks that decode (every block 16384 bytes but a file's last, which ends
// the file; the next file's blocks follow at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalog_entry.h"
#include "unread_map.h"

namespace setindex {

// An extent file mapped read-only for a scan; unmapped and closed when it goes.
class mapped_extent {
  public:
    mapped_extent() = default;
    ~mapped_extent();
    mapped_extent(const mapped_extent&) = delete;
    mapped_extent& operator=(const mapped_extent&) = delete;

    // False, with the reason, when the file cannot be opened or mapped.
    bool open(const std::string& path, std::string& error);
    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }

  private:
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    void* mapping_ = nullptr;
};

struct found_catalog {
    int64_t offset = 0;
    int64_t end = 0;  // behind its last entry
    // Its directory entries: full path (code page 437) and sub-catalog offset.
    std::vector<std::pair<std::string, int64_t>> directories;
    size_t files = 0;
    // Its entries of parts of spanned files: name and entry.
    std::vector<std::pair<std::string, backupset::catalog_entry>> spanned_files;
};

// The catalogs in the extent (drive: the set's letter) that parse whole,
// none of whose bytes lie in skip (catalogs read already) or were never read.
// Catalogs that lie inside another found are dropped.
std::vector<found_catalog> find_catalogs(const mapped_extent& extent, char drive,
                                         const unread_map& unread,
                                         const std::vector<byte_span>& skip);

struct chain_block {
    int64_t offset = 0;  // of its length field
    int stored = 0;      // length field and payload
    int decoded = 0;
    bool behind = false;  // decodes only behind the block before (its copies reach into it)
};

// Data blocks of one file (as far as a chain shows: a file whose size is a
// multiple of 16384 runs on into the next) that no catalog reaches.
struct orphan {
    int64_t offset = 0;  // of its first block
    std::vector<chain_block> blocks;
    int64_t bytes = 0;  // decoded
};

// The chains of blocks in the bytes of the extent that are not claimed
// (catalogs and blocks of files the catalogs reach) and were read.
std::vector<orphan> find_orphans(const mapped_extent& extent, const unread_map& unread,
                                 std::vector<byte_span> claimed);

// Decodes the blocks of an orphan in order into data; false when one no
// longer decodes as the scan found it.
bool orphan_bytes(const mapped_extent& extent, const orphan& o,
                  const std::function<void(const uint8_t* bytes, size_t n)>& data);

}  // namespace setindex
