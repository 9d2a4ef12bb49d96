/*
 * Holds name indexes within a count and a memory bound, and discards them once they could be
 * stale. Adding an index marks its chain's clusters in a shared bitmap and stamps its use from a
 * running clock; the budget pass then evicts the oldest stamps. A lookup hit renews the stamp.
 */
#include "name_index.h"

#include <algorithm>

namespace fatvol {

// The walk list goes too, so no directory counts as left to the walk afterwards.
void name_indexes::drop_all() {
    root_.reset();
    subs_.clear();
    unindexed_.clear();
    indexed_clusters_.clear();
}

dir_index* name_indexes::sub(uint16_t first_cluster) {
    for (auto& [first, index] : subs_) {
        if (first == first_cluster) {
            index->last_use = ++clock_;
            return index.get();
        }
    }
    return nullptr;
}

bool name_indexes::left_to_walk(uint16_t first_cluster) const {
    return std::find(unindexed_.begin(), unindexed_.end(), first_cluster) != unindexed_.end();
}

dir_index* name_indexes::add_sub(uint16_t first_cluster, std::unique_ptr<dir_index> index) {
    for (uint16_t k : index->chain()) mark(k);
    index->last_use = ++clock_;
    subs_.emplace_back(first_cluster, std::move(index));
    dir_index* made = subs_.back().second.get();
    fit_budget(made);
    return made;
}

// The chain's bits stay set: freeing such a cluster later may drop the indexes needlessly, which
// costs rebuilding but not correctness.
void name_indexes::drop_sub(uint16_t first_cluster) {
    std::erase_if(subs_, [&](const auto& e) { return e.first == first_cluster; });
}

void name_indexes::mark(uint16_t cluster) {
    // 8192 bytes cover every 16-bit cluster number. Cluster 19 sets bit 3 of byte 2.
    if (indexed_clusters_.empty()) indexed_clusters_.assign(65536 / 8, 0);
    indexed_clusters_[cluster / 8] =
        static_cast<uint8_t>(indexed_clusters_[cluster / 8] | (1u << (cluster % 8)));
}

void name_indexes::fit_budget(const dir_index* keep) {
    for (;;) {
        // Root's bytes count, but root is never a victim, so a large root pushes subdirectories
        // out.
        size_t bytes = root_ ? root_->bytes() : 0;
        for (const auto& e : subs_) bytes += e.second->bytes();
        if (bytes <= index_budget_bytes && subs_.size() <= max_sub_indexes) return;
        auto victim = subs_.end();
        for (auto it = subs_.begin(); it != subs_.end(); ++it)
            if (it->second.get() != keep &&
                (victim == subs_.end() || it->second->last_use < victim->second->last_use))
                victim = it;
        if (victim == subs_.end()) {
            for (auto& e : subs_)
                if (e.second.get() == keep) unindexed_.push_back(e.first);
            std::erase_if(subs_, [&](const auto& e) { return e.second.get() == keep; });
            return;
        }
        subs_.erase(victim);
    }
}

}  // namespace fatvol
