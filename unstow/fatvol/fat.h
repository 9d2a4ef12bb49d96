// The FAT: its entries through the FAT cache, the table of full FAT sectors,
// cluster allocation (runs, chain extension, release) and the frees that wait
// for the write order. Every FAT sector it changes is mirrored to every FAT
// copy when the write order writes it back.
#pragma once

#include <array>
#include <cstdint>

#include "block_caches.h"
#include "geometry.h"
#include "results.h"
#include "sector_io.h"
#include "write_order.h"

namespace fatvol {

inline constexpr int fat_full_bytes = 256;
inline constexpr uint16_t end_of_chain = 0xFFFF;
inline constexpr uint16_t first_end_mark = 0xFFF8;

// Told of every cluster that leaves a chain (the name indexes: a directory
// whose chain held it no longer matches the disk).
class cluster_watch {
  public:
    virtual void cluster_freed(uint16_t cluster) = 0;

  protected:
    ~cluster_watch() = default;
};

class fat {
  public:
    fat(const volume_geometry& geometry, sector_io& io, block_caches& caches, write_order& order,
        cluster_watch& watch)
        : geometry_(geometry), io_(io), caches_(caches), order_(order), watch_(watch) {}
    fat(const fat&) = delete;
    fat& operator=(const fat&) = delete;

    // volume_init: the table of full sectors from a scan of the first FAT,
    // read in chunks into scratch (root_buffer_min_bytes); the allocation
    // starts at FAT sector 0.
    vol_result scan(uint8_t* scratch);

    bool is_cluster(uint32_t value) const { return value >= 2 && value <= geometry_.max_cluster(); }
    // The FAT entry of a cluster: the next cluster of its chain, or an end mark.
    vol_result next_cluster(uint16_t cluster, uint16_t& next);
    // A run of at most wanted free clusters, a chain ending in FFFFh: next-fit
    // over FAT sectors, first-fit within one; wanted becomes its length.
    vol_result alloc_run(uint16_t& wanted, uint16_t& first);
    // A run linked after cluster, the last of a chain (0: a new chain).
    vol_result extend_chain(uint16_t cluster, uint16_t& wanted, uint16_t& first);
    // Frees a chain up to its end mark, a value that is no cluster of the
    // volume, or cluster-count steps, whichever comes first.
    vol_result free_chain(uint16_t cluster);
    // Links the chain that ends at last to cluster next; to_directory: next
    // is a new cluster of a directory.
    vol_result link(uint16_t last, uint16_t next, bool to_directory);
    // Ends a chain at last again (a run after it could not be written).
    vol_result end_chain_at(uint16_t last);
    // Frees the chains whose dropping entries are durable; with now, writes
    // everything back and syncs first, so that every waiting free may go.
    vol_result release_frees(bool now);
    // The free clusters, the FAT sectors in the cache as they stand there.
    vol_result count_free(uint64_t& free);

    const std::array<uint8_t, fat_full_bytes>& full() const { return full_; }
    uint16_t hint() const { return hint_; }

  private:
    // The FAT slot and byte offset that hold the entry of a cluster.
    struct entry_ref {
        cache_slot* slot = nullptr;
        unsigned offset = 0;
    };
    vol_result locate(uint16_t cluster, entry_ref& ref);
    // FAT sector index in the cache, read (or taken from the held bytes) when new.
    vol_result bring_in(uint32_t index, cache_slot*& slot);
    // The entries of FAT sector i that are clusters of the volume end here.
    unsigned entry_limit(uint32_t i) const;

    const volume_geometry& geometry_;
    sector_io& io_;
    block_caches& caches_;
    write_order& order_;
    cluster_watch& watch_;
    std::array<uint8_t, fat_full_bytes> full_{};  // 1: the FAT sector has no free entry
    uint16_t hint_ = 0;                           // where the next allocation looks first
};

}  // namespace fatvol
