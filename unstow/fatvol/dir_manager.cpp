// The directory managers: Root_mgr over root_buffer, Sub_mgr over the
// clusters of subdirectories, new directory clusters and the overwrite rules.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "le.h"
#include "volume.h"

namespace fatvol {

namespace {

bool is_directory(const backupset::catalog_entry& entry) {
    return (entry.attributes & ATTR_DIRECTORY) != 0;
}

// Offset of the first end-of-directory entry of a block, -1 when it has none.
int end_mark_offset(const uint8_t* block, int count) {
    for (int i = 0; i < count; ++i)
        if (block[i * dir_entry_bytes] == 0) return i * dir_entry_bytes;
    return -1;
}

void put_stamp(uint8_t* at_time, int64_t catalog_time) {
    uint16_t t, d;
    fat_stamp(catalog_time, t, d);
    le::put_u16(at_time, t);
    le::put_u16(at_time + 2, d);
}

}  // namespace

uint8_t* volume::block_bytes(const entry_position& pos) {
    if (pos.directory_cluster == 0) return root_buffer_.data();
    cache_slot* s = pos.block;
    if (s == nullptr || !s->valid ||
        s->first_sector != geometry_.cluster_sector(pos.directory_cluster))
        s = dir_block(pos.directory_cluster, true);
    if (s == nullptr) fatal(internal_search);
    return s->buffer;
}

// An existing entry of the name to create: a directory stays a directory (only
// its attribute is set), a file is emptied (its chain freed) and takes the new
// stamps and attribute; its short name and long-name pieces stay. The chain
// is freed only once the emptied entry is on the disk (write_order.h), so
// that no entry on the disk ever points into clusters that are free or given
// to another file.
void volume::apply_overwrite_rules(uint8_t* e, const backupset::catalog_entry& entry,
                                   cache_slot* block) {
    bool existing_dir = (e[dirent::attribute] & ATTR_DIRECTORY) != 0;
    if (existing_dir != is_directory(entry)) fatal(file_versus_directory_text);
    uint16_t old_chain = 0;
    if (!is_directory(entry)) {
        old_chain = le::get_u16(e + dirent::first_cluster);
        le::put_u16(e + dirent::first_cluster, 0);
        le::put_u32(e + dirent::size, 0);
        put_stamp(e + dirent::create_time, entry.create_time);
        uint16_t t, d;
        fat_stamp(entry.access_time, t, d);
        le::put_u16(e + dirent::access_date, d);
        put_stamp(e + dirent::write_time, entry.write_time);
    }
    // An entry that was a volume label becomes one the short names count.
    if (((e[dirent::attribute] ^ entry.attributes) & ATTR_VOLUME_ID) != 0) drop_indexes();
    e[dirent::attribute] = entry.attributes;
    (block != nullptr ? block : &root_block_)->changed = true;
    if (is_cluster(old_chain)) frees_.push_back({old_chain, 0});
}

void volume::make_dir_cluster(uint8_t* short_entry, uint16_t parent_first_cluster) {
    uint16_t wanted = 1;
    uint16_t c = extend_chain(0, wanted);
    le::put_u16(short_entry + dirent::first_cluster, c);
    cache_slot* block = dir_block(c, false);
    assert(block != nullptr);
    uint8_t* dot = block->buffer;
    uint8_t* dotdot = dot + dir_entry_bytes;
    std::memcpy(dot, short_entry, dirent::first_cluster);
    std::memcpy(dot, ".          ", 11);
    le::put_u16(dot + dirent::first_cluster, c);
    le::put_u32(dot + dirent::size, 0);
    std::memcpy(dotdot, short_entry, dirent::first_cluster);
    std::memcpy(dotdot, "..         ", 11);
    le::put_u16(dotdot + dirent::first_cluster, parent_first_cluster);
    le::put_u32(dotdot + dirent::size, 0);
    block->changed = true;
}

// ---- Name indexes --------------------------------------------------------------

void volume::use_dir_index(bool on) {
    index_on_ = on;
    drop_indexes();
}

void volume::use_sector_cache(bool on) {
    sector_cache_on_ = on;
    if (initialised_)
        sectors_.configure(on ? sector_cache_sectors : 0, geometry_.data_start_sector);
}

void volume::drop_indexes() {
    root_index_.reset();
    sub_indexes_.clear();
    unindexed_.clear();
    indexed_clusters_.clear();
}

void volume::drop_sub_index(uint16_t first_cluster) {
    std::erase_if(sub_indexes_, [&](const auto& e) { return e.first == first_cluster; });
}

void volume::mark_indexed(uint16_t cluster) {
    if (indexed_clusters_.empty()) indexed_clusters_.assign(65536 / 8, 0);
    indexed_clusters_[cluster / 8] =
        static_cast<uint8_t>(indexed_clusters_[cluster / 8] | (1u << (cluster % 8)));
}

// The blocks of an index: the root buffer, or the directory's clusters
// through dir_cache. Where the walk would stop on a cluster that cannot be
// read, so does a search; a build gets nullptr and leaves the directory to
// the walk.
dir_index::block_source volume::index_blocks(const dir_index& index, bool stop_on_failure) {
    if (index.chain().front() == 0)
        return [this](size_t) -> const uint8_t* { return root_buffer_.data(); };
    return [this, &index, stop_on_failure](size_t k) -> const uint8_t* {
        cache_slot* s = dir_block(index.chain()[k], true);
        if (s == nullptr && stop_on_failure) fatal(internal_search);
        return s == nullptr ? nullptr : s->buffer;
    };
}

dir_index* volume::root_index() {
    if (!index_on_) return nullptr;
    if (!root_index_) {
        auto index = std::make_unique<dir_index>(std::vector<uint16_t>{0}, geometry_.root_entries);
        if (!index->build(index_blocks(*index, false))) return nullptr;
        root_index_ = std::move(index);
    }
    return root_index_.get();
}

dir_index* volume::built_sub_index(uint16_t first_cluster) {
    for (auto& [first, index] : sub_indexes_) {
        if (first == first_cluster) {
            index->last_use = ++index_clock_;
            return index.get();
        }
    }
    return nullptr;
}

// The index of a subdirectory, built on first use from its chain as the walk
// follows it. A chain that loops, that ends in a cluster the FAT marks free
// (which a file could take) or that has a cluster that cannot be read is
// left to the walk.
dir_index* volume::sub_index(uint16_t first_cluster) {
    if (!index_on_) return nullptr;
    if (dir_index* index = built_sub_index(first_cluster)) return index;
    if (std::find(unindexed_.begin(), unindexed_.end(), first_cluster) != unindexed_.end())
        return nullptr;
    auto give_up = [&] {
        unindexed_.push_back(first_cluster);
        return nullptr;
    };
    std::vector<uint16_t> chain;
    std::vector<bool> seen(size_t{geometry_.max_cluster()} + 1);
    uint16_t c = first_cluster;
    for (uint32_t steps = 0;; ++steps) {
        chain.push_back(c);
        seen[c] = true;
        const uint16_t next = next_cluster(c);
        if (!is_cluster(next)) {
            if (next == 0) return give_up();
            break;
        }
        if (seen[next] || steps + 1 >= geometry_.cluster_count) return give_up();
        c = next;
    }
    auto index = std::make_unique<dir_index>(std::move(chain),
                                             geometry_.bytes_per_cluster / dir_entry_bytes);
    if (!index->build(index_blocks(*index, false)) || index->bytes() > index_budget_bytes)
        return give_up();
    for (uint16_t k : index->chain()) mark_indexed(k);
    index->last_use = ++index_clock_;
    sub_indexes_.emplace_back(first_cluster, std::move(index));
    dir_index* made = sub_indexes_.back().second.get();
    fit_index_budget(made);
    return made;
}

// Drops the indexes used least recently until they fit their number and
// their memory; keep stays (it is in use) unless it alone is too large.
void volume::fit_index_budget(const dir_index* keep) {
    for (;;) {
        size_t bytes = root_index_ ? root_index_->bytes() : 0;
        for (const auto& e : sub_indexes_) bytes += e.second->bytes();
        if (bytes <= index_budget_bytes && sub_indexes_.size() <= max_sub_indexes) return;
        auto victim = sub_indexes_.end();
        for (auto it = sub_indexes_.begin(); it != sub_indexes_.end(); ++it)
            if (it->second.get() != keep &&
                (victim == sub_indexes_.end() || it->second->last_use < victim->second->last_use))
                victim = it;
        if (victim == sub_indexes_.end()) {
            for (auto& e : sub_indexes_)
                if (e.second.get() == keep) unindexed_.push_back(e.first);
            std::erase_if(sub_indexes_, [&](const auto& e) { return e.second.get() == keep; });
            return;
        }
        sub_indexes_.erase(victim);
    }
}

// ---- Root_mgr ----------------------------------------------------------------

const entry_position* volume::Root_mgr(op_code op, std::string_view name) {
    assert(op == OP_FIND_L || op == OP_FIND_S);
    const int count = geometry_.root_entries;
    block_find f;
    dir_index* index = name.size() <= max_long_name ? root_index() : nullptr;
    if (op == OP_FIND_L) {
        if (index != nullptr) {
            f.index = static_cast<int>(index->find_long(name, index_blocks(*index, true)));
        } else {
            long_match state;
            f = find_long(root_buffer_.data(), count, name, true, state);
        }
    } else {
        if (!root_short_memory_.empty() && name == root_short_memory_) return &root_position_;
        f = index != nullptr
                ? block_find{static_cast<int>(index->find_short(name, index_blocks(*index, true))),
                             false}
                : find_short(root_buffer_.data(), count, name);
    }
    if (f.index < 0) return nullptr;
    const auto offset = static_cast<uint32_t>(f.index) * dir_entry_bytes;
    root_short_memory_ = dotted_name(root_buffer_.data() + offset);
    if (op == OP_FIND_L) root_position_ = {0, &root_block_, offset};
    return &root_position_;
}

const entry_position& volume::Root_mgr(op_code op, const backupset::catalog_entry& entry,
                                       std::string_view long_name, std::string_view short_name) {
    assert(op == OP_CREATE);
    (void)op;
    const int count = build_entries(long_name, short_name, entry, entry_buffer_);
    int start = -1;
    for (int i = 0, run = 0; i < geometry_.root_entries; ++i) {
        uint8_t first = root_buffer_[static_cast<size_t>(i) * dir_entry_bytes];
        run = (first == 0 || first == DELETED_MARK) ? run + 1 : 0;
        if (run == count) {
            start = i - count + 1;
            break;
        }
    }
    if (start < 0)
        fatal(std::string("The root directory of drive ") + drive_letter_ +
              ": has no room for the entries of \"" + std::string(long_name) +
              "\".\nThe root directory of this volume holds " +
              std::to_string(geometry_.root_entries) + " entries.");
    uint8_t* short_entry = entry_buffer_.bytes.data() + (count - 1) * dir_entry_bytes;
    if (is_directory(entry)) make_dir_cluster(short_entry, 0);
    std::memcpy(root_buffer_.data() + start * dir_entry_bytes, entry_buffer_.bytes.data(),
                static_cast<size_t>(count) * dir_entry_bytes);
    root_block_.changed = true;
    if (root_index_ && !root_index_->entries_written(static_cast<uint32_t>(start), count,
                                                     index_blocks(*root_index_, true)))
        root_index_.reset();
    root_position_ = {0, &root_block_, static_cast<uint32_t>(start + count - 1) * dir_entry_bytes};
    return root_position_;
}

bool volume::record_entry(const writer_record& rec, uint8_t* block) {
    uint8_t* e = block + rec.entry_offset;
    if (le::get_u16(e + dirent::first_cluster) == rec.first_cluster &&
        le::get_u32(e + dirent::size) == rec.size)
        return false;
    le::put_u16(e + dirent::first_cluster, rec.first_cluster);
    le::put_u32(e + dirent::size, rec.size);
    return true;
}

void volume::Root_mgr(op_code op, const writer_record& rec) {
    assert(op == OP_UPDATE);
    (void)op;
    if (record_entry(rec, root_buffer_.data())) root_block_.changed = true;
}

// ---- Sub_mgr -----------------------------------------------------------------

// The first cluster of the directory whose short entry is at parent. A file
// there cannot hold entries; a directory entry whose cluster is no cluster of
// the volume would send its entries into the FAT or the root directory.
uint16_t volume::sub_directory_cluster(const entry_position& parent) {
    const uint8_t* e = block_bytes(parent) + parent.entry_offset;
    if ((e[dirent::attribute] & ATTR_DIRECTORY) == 0) fatal(file_versus_directory_text);
    uint16_t first = le::get_u16(e + dirent::first_cluster);
    if (!is_cluster(first)) fatal(internal_search);
    return first;
}

// Walks a directory's clusters in chain order looking for a long or short
// name. When it is not found, the walk also gives the place for new entries
// (the first end mark, else the end of the last cluster) and, with
// collect_tails, the numeric tails of the name's basis that are in use in any
// cluster of the directory; one walk thus does what the search, the
// candidate-by-candidate tail search and the search for room would do.
volume::sub_search volume::search_sub(uint16_t first_cluster, std::string_view name,
                                      bool want_tails, bool stop_at_name) {
    sub_search r;
    if (dir_index* index = name.size() <= max_long_name ? sub_index(first_cluster) : nullptr) {
        const dir_index::block_source blocks = index_blocks(*index, true);
        const int64_t at = stop_at_name ? index->find_long(name, blocks) : -1;
        r.indexed = true;
        if (at >= 0) {
            r.found = true;
            r.cluster = index->cluster_at(static_cast<uint32_t>(at));
            r.offset = static_cast<uint16_t>(index->offset_at(static_cast<uint32_t>(at)));
            return r;
        }
        if (index->has_end()) {
            r.room_cluster = index->cluster_at(index->end());
            r.room_offset = static_cast<int>(index->offset_at(index->end()));
            r.room_slot = index->end();
        } else {
            r.room_cluster = index->chain().back();
            r.room_offset = -1;
            r.room_slot = index->entry_count();
        }
        if (want_tails) r.free_tail = index->first_free_tail(make_basis(name).name);
        return r;
    }
    const int per_cluster = geometry_.bytes_per_cluster / dir_entry_bytes;
    long_match state;
    std::vector<uint32_t> tails;
    std::string tail_basis;
    if (want_tails) tail_basis = make_basis(name).name;
    bool searching = true;
    uint16_t c = first_cluster;
    uint32_t steps = 0;
    for (;; ++steps) {
        cache_slot* block = dir_block(c, true);
        if (block == nullptr) fatal(internal_search);
        if (searching) {
            block_find f;
            if (stop_at_name)
                f = find_long(block->buffer, per_cluster, name, steps == 0, state);
            else
                f.end = end_mark_offset(block->buffer, per_cluster) >= 0;
            if (f.index >= 0) {
                r.found = true;
                r.cluster = c;
                r.offset = static_cast<uint16_t>(f.index * dir_entry_bytes);
                return r;
            }
            if (f.end) {
                searching = false;
                r.room_cluster = c;
                r.room_offset = end_mark_offset(block->buffer, per_cluster);
                r.room_slot = steps * static_cast<uint32_t>(per_cluster) +
                              static_cast<uint32_t>(r.room_offset / dir_entry_bytes);
            }
        }
        if (want_tails) collect_tails(block->buffer, per_cluster, tail_basis, tails);
        if (!searching && !want_tails) break;
        uint16_t next = next_cluster(c);
        // A chain that loops or leads out of the volume ends here.
        if (!is_cluster(next) || steps + 1 >= geometry_.cluster_count) break;
        c = next;
    }
    if (searching) {
        // Every cluster of the chain is full.
        r.room_cluster = c;
        r.room_offset = -1;
        r.room_slot = (steps + 1) * static_cast<uint32_t>(per_cluster);
    }
    if (want_tails) r.free_tail = first_free_tail(tails);
    return r;
}

const entry_position& volume::sub_create(uint16_t dir_cluster, std::string_view name,
                                         const backupset::catalog_entry& entry) {
    const short_basis b = make_basis(name);
    sub_search s = search_sub(dir_cluster, name, b.lossy);
    if (s.found) {
        cache_slot* block = dir_block(s.cluster, true);
        if (block == nullptr) fatal(internal_search);
        apply_overwrite_rules(block->buffer + s.offset, entry, block);
        sub_position_ = {s.cluster, block, s.offset};
        return sub_position_;
    }

    const std::string short_name = b.lossy ? add_tail(b.name, s.free_tail) : b.name;
    return sub_place(dir_cluster, s, name, short_name, entry);
}

const entry_position& volume::sub_place(uint16_t dir_cluster, const sub_search& s,
                                        std::string_view name, std::string_view short_name,
                                        const backupset::catalog_entry& entry) {
    const int count = build_entries(name, short_name, entry, entry_buffer_);
    const int per_cluster = geometry_.bytes_per_cluster / dir_entry_bytes;
    const int room = s.room_offset < 0 ? 0 : per_cluster - s.room_offset / dir_entry_bytes;
    const int in_room = std::min(count, room);
    const int new_clusters = (count - in_room + per_cluster - 1) / per_cluster;
    if (s.room_slot + static_cast<uint32_t>(count) > max_directory_slots) {
        sub_position_ = {};
        sub_position_.refused = true;
        return sub_position_;
    }

    // The directory grows before anything is copied and before the cluster of
    // a new subdirectory is taken: a full drive then leaves, at most, empty
    // directory clusters, never pieces without their short entry or a
    // cluster that no entry owns. Each new cluster is in the cache, zeroed,
    // before the FAT links it to the directory (write_order.h).
    std::array<uint16_t, entry_buffer_bytes / dir_entry_bytes> grown{};
    uint16_t last = s.room_cluster;
    for (int k = 0; k < new_clusters; ++k) {
        uint16_t wanted = 1;
        const uint16_t c = extend_chain(0, wanted);
        cache_slot* block = dir_block(c, false);
        assert(block != nullptr);
        block->changed = true;
        link_cluster(last, c, true);
        grown[static_cast<size_t>(k)] = c;
        last = c;
    }
    uint8_t* short_entry = entry_buffer_.bytes.data() + (count - 1) * dir_entry_bytes;
    if (is_directory(entry)) make_dir_cluster(short_entry, dir_cluster);
    // The index follows: new clusters at the end of its chain (a directory
    // whose end mark is in another than its last cluster loses the clusters
    // after it here, which the index leaves to a new build).
    dir_index* index = s.indexed ? built_sub_index(dir_cluster) : nullptr;
    uint32_t written_at = 0;
    if (index != nullptr) {
        if (new_clusters > 0 && s.room_cluster != index->chain().back()) {
            drop_sub_index(dir_cluster);
            index = nullptr;
        } else {
            written_at = index->has_end() ? index->end() : index->entry_count();
            for (int k = 0; k < new_clusters; ++k) {
                index->append_block(grown[static_cast<size_t>(k)]);
                mark_indexed(grown[static_cast<size_t>(k)]);
            }
        }
    }
    const uint8_t* from = entry_buffer_.bytes.data();
    int left = count;
    uint16_t at_cluster = s.room_cluster;
    int at_offset = s.room_offset;
    cache_slot* block = nullptr;
    if (in_room > 0) {
        block = dir_block(s.room_cluster, true);
        if (block == nullptr) fatal(internal_search);
        std::memcpy(block->buffer + s.room_offset, from,
                    static_cast<size_t>(in_room) * dir_entry_bytes);
        block->changed = true;
        from += in_room * dir_entry_bytes;
        left -= in_room;
        at_offset = s.room_offset + (in_room - 1) * dir_entry_bytes;
    }
    for (int k = 0; left > 0; ++k) {
        const int n = std::min(left, per_cluster);
        at_cluster = grown[static_cast<size_t>(k)];
        block = dir_block(at_cluster, true);
        if (block == nullptr) fatal(internal_search);
        std::memcpy(block->buffer, from, static_cast<size_t>(n) * dir_entry_bytes);
        block->changed = true;
        from += n * dir_entry_bytes;
        left -= n;
        at_offset = (n - 1) * dir_entry_bytes;
    }
    if (index != nullptr) {
        if (!index->entries_written(written_at, count, index_blocks(*index, true)))
            drop_sub_index(dir_cluster);
        else
            fit_index_budget(index);
        // The block of the short entry, which the index's reads may have moved.
        block = dir_block(at_cluster, true);
        if (block == nullptr) fatal(internal_search);
    }
    sub_position_ = {at_cluster, block, static_cast<uint16_t>(at_offset)};
    return sub_position_;
}

const entry_position& volume::Sub_mgr(op_code op, const entry_position& parent,
                                      std::string_view name) {
    assert(op == OP_FIND_L);
    (void)op;
    const uint16_t first = sub_directory_cluster(parent);
    sub_search s = search_sub(first, name, false);
    if (!s.found) fatal(internal_find_l);
    cache_slot* block = dir_block(s.cluster, true);
    if (block == nullptr) fatal(internal_search);
    sub_position_ = {s.cluster, block, s.offset};
    return sub_position_;
}

const entry_position& volume::Sub_mgr(op_code op, const entry_position& parent,
                                      std::string_view name,
                                      const backupset::catalog_entry& entry) {
    assert(op == OP_CREATE);
    (void)op;
    return sub_create(sub_directory_cluster(parent), name, entry);
}

void volume::Sub_mgr(op_code op, const writer_record& rec) {
    assert(op == OP_UPDATE);
    (void)op;
    cache_slot* block = dir_block(rec.directory_cluster, true);
    if (block == nullptr) fatal(internal_update);
    record_entry(rec, block->buffer);
    block->changed = true;
}

// ---- Short names in the root -------------------------------------------------

std::string volume::choose_root_short_name(std::string_view long_name, bool force_tail) {
    short_basis b = make_basis(long_name);
    if (!b.lossy && !force_tail) return b.name;
    for (unsigned n = 1;; ++n) {
        std::string candidate = add_tail(b.name, n);
        if (Root_mgr(OP_FIND_S, candidate) == nullptr) return candidate;
    }
}

}  // namespace fatvol
