// The one open target file: its record, which this part alone changes, the
// pinned block of its entry, and its data, written straight from the
// caller's buffer to runs of new clusters, one transfer per run. The entry in
// its block follows the record as it grows, so that every write-back finds
// it up to date: a stop at any moment leaves the clusters written so far
// owned by the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "block_caches.h"
#include "directory.h"
#include "fat.h"
#include "geometry.h"
#include "results.h"
#include "sector_io.h"
#include "write_order.h"

namespace fatvol {

class target_file {
  public:
    target_file(const volume_geometry& geometry, sector_io& io, block_caches& caches,
                write_order& order, fat& fat)
        : geometry_(geometry), io_(io), caches_(caches), order_(order), fat_(fat) {}
    target_file(const target_file&) = delete;
    target_file& operator=(const target_file&) = delete;

    // volume_init: one zeroed cluster for a file's last, partial cluster.
    vol_result set_up();

    bool is_open() const { return open_.has_value(); }
    const writer_record* record() const { return open_ ? &*open_ : nullptr; }
    // The opening of the file open, told apart from the ones before.
    uint64_t ticket() const { return ticket_; }

    // Opens the file whose short entry is at pos (first cluster and size 0);
    // the entry's block stays in the cache until the file is closed.
    void open(const entry_position& pos);
    // Appends length bytes: every call starts a new cluster; whole clusters
    // go from data, a last partial one through the zeroed cluster. A run
    // that cannot be written leaves the chain again, so that the chain always
    // holds exactly the clusters of the size recorded.
    vol_result write(uint32_t length, const uint8_t* data);
    // Ends the opening: the record to put in the entry, and the slot to
    // unpin once that is done (nullptr for the root).
    writer_record detach(cache_slot*& pinned);
    // Ends the opening with the record put in its entry where it lies: the
    // pinned block or the root, so that nothing can fail.
    void release() noexcept;

  private:
    // The entry in its block takes the record as it stands.
    void note();
    vol_result write_run(uint16_t start, uint16_t clusters, const uint8_t* data);

    const volume_geometry& geometry_;
    sector_io& io_;
    block_caches& caches_;
    write_order& order_;
    fat& fat_;
    std::optional<writer_record> open_;
    cache_slot* open_block_ = nullptr;  // pinned slot of the entry's block; nullptr: the root
    uint64_t ticket_ = 0;
    std::unique_ptr<uint8_t[]> tail_cluster_;
};

}  // namespace fatvol
