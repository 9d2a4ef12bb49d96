// The name indexes of the directories searched last (dir_index.h): which
// directory has one, which is left to the walk over its entries, and the
// bounds on their number and memory. Bookkeeping only: the directories part
// builds them and reads the blocks they answer from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dir_index.h"
#include "fat.h"

namespace fatvol {

inline constexpr int max_sub_indexes = 64;
inline constexpr size_t index_budget_bytes = size_t{4} << 20;

class name_indexes final : public cluster_watch {
  public:
    // On by default. Off, every search walks the directory, as a check that
    // the indexes change nothing.
    void use(bool on) {
        on_ = on;
        drop_all();
    }
    bool on() const { return on_; }
    void drop_all();

    dir_index* root() const { return root_.get(); }
    void set_root(std::unique_ptr<dir_index> index) { root_ = std::move(index); }
    void drop_root() { root_.reset(); }

    // The index of the subdirectory at first_cluster, or nullptr; a hit
    // counts as a use.
    dir_index* sub(uint16_t first_cluster);
    // A directory left to the walk: its chain cannot be indexed exactly.
    bool left_to_walk(uint16_t first_cluster) const;
    void leave_to_walk(uint16_t first_cluster) { unindexed_.push_back(first_cluster); }
    // Keeps a built index; the indexes then fit their bounds.
    dir_index* add_sub(uint16_t first_cluster, std::unique_ptr<dir_index> index);
    void drop_sub(uint16_t first_cluster);
    // A cluster of a directory's chain that some index holds.
    void mark(uint16_t cluster);
    // Drops the indexes used least recently until they fit their number and
    // their memory; keep stays (it is in use) unless it alone is too large.
    void fit_budget(const dir_index* keep);

    // A cluster that leaves a chain: an index that holds it no longer matches the disk.
    void cluster_freed(uint16_t cluster) override {
        if (!indexed_clusters_.empty() && (indexed_clusters_[cluster / 8] >> (cluster % 8) & 1))
            drop_all();
    }

  private:
    bool on_ = true;
    std::unique_ptr<dir_index> root_;
    std::vector<std::pair<uint16_t, std::unique_ptr<dir_index>>> subs_;  // by first cluster
    std::vector<uint16_t> unindexed_;        // first clusters of directories left to the walk
    std::vector<uint8_t> indexed_clusters_;  // one bit per cluster in some index's chain
    uint64_t clock_ = 0;
};

}  // namespace fatvol
