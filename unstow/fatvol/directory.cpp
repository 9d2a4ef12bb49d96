/*
 * Finds, creates and updates directory entries on a FAT volume, both in the root directory, which
 * is one buffer, and in subdirectories, which are chains of clusters reached through a block
 * cache. A position with directory cluster 0 means the root; other positions name a cluster and an
 * offset in it. Creating in a subdirectory first searches for the name, then overwrites the entry
 * found or places new ones where that same search saw room. Name indexes speed up the searches but
 * are optional: without one, the code scans the root or walks the chain. Changes are made in the
 * buffers, which are then marked changed, and failures travel back as result codes.
 */
#include "directory.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

#include "le.h"

namespace fatvol {

namespace {

bool is_directory(const backupset::catalog_entry& entry) {
    return (entry.attributes & attr_directory) != 0;
}

// Offset of the first end-of-directory entry of a block, -1 when it has none.
int end_mark_offset(const uint8_t* block, int count) {
    // A first byte of 0 marks an entry that ends the directory. With 32-byte entries, a mark in
    // entry 3 gives offset 96. The result is a byte offset, not an entry number, so callers divide
    // it by the entry size to get a slot.
    for (int i = 0; i < count; ++i)
        if (block[i * dir_entry_bytes] == 0) return i * dir_entry_bytes;
    return -1;
}

// Writes the time and, two bytes later, the date, which is how the create and write stamps lie in
// an entry. The access stamp has a date only, so overwrite() stores that one itself.
void put_stamp(uint8_t* at_time, int64_t catalog_time) {
    uint16_t t, d;
    fat_stamp(catalog_time, t, d);
    le::put_u16(at_time, t);
    le::put_u16(at_time + 2, d);
}

}  // namespace

// Returns whether the entry changed and leaves marking the block to the caller; update() uses this
// to keep an untouched root buffer unmarked. The entry offset is taken as it comes, so the block
// must be the one the record was made for.
bool put_record(const writer_record& rec, uint8_t* block) {
    uint8_t* e = block + rec.entry_offset;
    if (le::get_u16(e + dirent::first_cluster) == rec.first_cluster &&
        le::get_u32(e + dirent::size) == rec.size)
        return false;
    le::put_u16(e + dirent::first_cluster, rec.first_cluster);
    le::put_u32(e + dirent::size, rec.size);
    return true;
}

// ---- Blocks ------------------------------------------------------------------

vol_result directories::dir_block(uint16_t cluster, bool read, cache_slot*& slot) {
    // The caller's pointer stays null on each failing path and is set only once the buffer holds
    // the cluster's contents.
    slot = nullptr;
    if (!fat_.is_cluster(cluster)) return vol_result::block_unreachable;
    const uint32_t sector = geometry_.cluster_sector(cluster);
    cache_slot* s = nullptr;
    if (const vol_result r = order_.cache_lookup(caches_.dirs(), sector, false, s);
        r != vol_result::ok)
        return r;
    if (!s->valid) {
        if (read) {
            // Bytes still held for a later write are newer than those on the disk, so the disk is
            // read only when nothing is held for this cluster.
            if (!order_.fill_from_held(*s))
                if (const vol_result r = io_.read(sector, geometry_.sectors_per_cluster, s->buffer);
                    r != vol_result::ok)
                    return r;
        } else {
            // What was held of the cluster's old use is gone with it.
            if (order_.fill_from_held(*s)) s->changed = false;
            // Zeros make every entry of a new directory cluster an end mark. Without them,
            // whatever the buffer held before would be read as entries.
            std::memset(s->buffer, 0, geometry_.bytes_per_cluster);
            s->fresh = true;
        }
        // Set only after the buffer is filled: a failed read returns earlier and leaves the slot
        // invalid, so the next call tries again instead of using a half-filled buffer.
        s->valid = true;
    }
    slot = s;
    return vol_result::ok;
}

// The slot in a position is only a hint, because the cache may since have given it to another
// cluster. It is used only if it is valid and still starts at the sector of the position's
// cluster; otherwise the block is fetched again. The position itself is not updated.
vol_result directories::block_bytes(const entry_position& pos, uint8_t*& bytes) {
    if (pos.directory_cluster == 0) {
        bytes = caches_.root_bytes();
        return vol_result::ok;
    }
    cache_slot* s = pos.block;
    if (s == nullptr || !s->valid ||
        s->first_sector != geometry_.cluster_sector(pos.directory_cluster))
        if (const vol_result r = dir_block(pos.directory_cluster, true, s); r != vol_result::ok)
            return r;
    bytes = s->buffer;
    return vol_result::ok;
}

// ---- Entries -----------------------------------------------------------------

// An existing entry of the name to create: a directory stays a directory (only
// its attribute is set), a file is emptied (its chain freed) and takes the new
// stamps and attribute; its short name and long-name pieces stay. The chain
// is freed only once the emptied entry is on the disk (write_order.h), so
// that no entry on the disk ever points into clusters that are free or given
// to another file.
vol_result directories::overwrite(const entry_position& at, const backupset::catalog_entry& entry) {
    // For a subdirectory the block pointer is used without the check that block_bytes() makes, so
    // the caller must have fetched the block just before, as sub_create() does.
    uint8_t* e =
        (at.directory_cluster == 0 ? caches_.root_bytes() : at.block->buffer) + at.entry_offset;
    const bool existing_dir = (e[dirent::attribute] & attr_directory) != 0;
    // Tested before anything is written, so a clash between file and directory leaves the existing
    // entry as it was.
    if (existing_dir != is_directory(entry)) return vol_result::kind_clash;
    uint16_t old_chain = 0;
    if (!is_directory(entry)) {
        // The chain's number is saved before the field is cleared, as it is needed for freeing
        // below. For a directory, or a file that had no clusters, it is 0, which is no cluster,
        // and nothing is freed.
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
    if (((e[dirent::attribute] ^ entry.attributes) & attr_volume_id) != 0) indexes_.drop_all();
    // Stored only after the comparison above, which needs the old attribute to see whether the
    // volume-label bit flips.
    e[dirent::attribute] = entry.attributes;
    (at.directory_cluster == 0 ? caches_.root() : *at.block).changed = true;
    if (fat_.is_cluster(old_chain)) order_.free_later(old_chain);
    return vol_result::ok;
}

// Takes one cluster, writes its number into the short entry and fills in the "." and ".." entries.
// The short entry is still in the caller's entry buffer, so this must run before that buffer is
// copied into the directory. A parent cluster of 0 stands for the root, as FAT expects in "..".
vol_result directories::make_dir_cluster(uint8_t* short_entry, uint16_t parent_first_cluster) {
    uint16_t wanted = 1;
    uint16_t c = 0;
    if (const vol_result r = fat_.extend_chain(0, wanted, c); r != vol_result::ok) return r;
    le::put_u16(short_entry + dirent::first_cluster, c);
    cache_slot* block = nullptr;
    if (const vol_result r = dir_block(c, false, block); r != vol_result::ok) return r;
    uint8_t* dot = block->buffer;
    uint8_t* dotdot = dot + dir_entry_bytes;
    // Copies all fields in front of the cluster number, so "." and ".." take over the attribute
    // and stamps of the new directory. The name is copied along with them and must therefore be
    // replaced afterwards, not before.
    std::memcpy(dot, short_entry, dirent::first_cluster);
    std::memcpy(dot, ".          ", 11);
    le::put_u16(dot + dirent::first_cluster, c);
    le::put_u32(dot + dirent::size, 0);
    std::memcpy(dotdot, short_entry, dirent::first_cluster);
    std::memcpy(dotdot, "..         ", 11);
    le::put_u16(dotdot + dirent::first_cluster, parent_first_cluster);
    le::put_u32(dotdot + dirent::size, 0);
    block->changed = true;
    return vol_result::ok;
}

vol_result directories::update(const writer_record& rec) {
    if (rec.directory_cluster == 0) {
        if (put_record(rec, caches_.root_bytes())) caches_.root().changed = true;
        return vol_result::ok;
    }
    cache_slot* block = nullptr;
    const vol_result r = dir_block(rec.directory_cluster, true, block);
    // A record whose directory cluster is not on the volume is reported as an entry that cannot be
    // reached; other failures, such as a read error, keep their own code.
    if (r == vol_result::block_unreachable) return vol_result::entry_unreachable;
    if (r != vol_result::ok) return r;
    put_record(rec, block->buffer);
    block->changed = true;
    return vol_result::ok;
}

// ---- Name indexes --------------------------------------------------------------

// Where the walk would stop on a cluster that cannot be read, so does a
// search; a build gets nullptr for a block that is no cluster and leaves the
// directory to the walk.
dir_index::block_source directories::index_blocks(const dir_index& index, bool unreachable_stops,
                                                  vol_result& failure) {
    // A chain that starts with 0 is the root's. Its source hands out the buffer directly and never
    // sets the failure, which is why the root searches do not look at it.
    if (index.chain().front() == 0)
        return [this](size_t) -> const uint8_t* { return caches_.root_bytes(); };
    // The source keeps references to the index and to the failure variable, so both must outlive
    // it. The chain is looked up at each call, so clusters appended to the index later can be read
    // through the same source.
    return [this, &index, unreachable_stops, &failure](size_t k) -> const uint8_t* {
        // After the first failure no more blocks are read, and the code of that first failure is
        // the one the caller sees.
        if (failure != vol_result::ok) return nullptr;
        cache_slot* s = nullptr;
        const vol_result r = dir_block(index.chain()[k], true, s);
        if (r == vol_result::ok) return s->buffer;
        // A cluster that is not on the volume is a failure only for a search; a build just gets
        // nullptr for it. Any other error is recorded in both cases.
        if (r != vol_result::block_unreachable || unreachable_stops) failure = r;
        return nullptr;
    };
}

// Built on first use with the one-element chain 0, which marks it as the root's. When indexes are
// off or the build fails the result is nullptr, and the callers scan the root buffer instead.
dir_index* directories::root_index() {
    if (!indexes_.on()) return nullptr;
    if (indexes_.root() == nullptr) {
        auto index = std::make_unique<dir_index>(std::vector<uint16_t>{0}, geometry_.root_entries);
        vol_result failure = vol_result::ok;
        if (!index->build(index_blocks(*index, false, failure))) return nullptr;
        indexes_.set_root(std::move(index));
    }
    return indexes_.root();
}

// The index of a subdirectory, built on first use from its chain as the walk
// follows it. A chain that loops, that ends in a cluster the FAT marks free
// (which a file could take) or that has a cluster that cannot be read is
// left to the walk.
vol_result directories::sub_index(uint16_t first_cluster, dir_index*& out) {
    out = nullptr;
    if (!indexes_.on()) return vol_result::ok;
    if ((out = indexes_.sub(first_cluster)) != nullptr) return vol_result::ok;
    // Directories found unfit for an index are remembered, so their chain is not followed and read
    // again at each search.
    if (indexes_.left_to_walk(first_cluster)) return vol_result::ok;
    std::vector<uint16_t> chain;
    // Sized one above the highest cluster number, so that a cluster number can be used directly as
    // the position in it.
    std::vector<bool> seen(size_t{geometry_.max_cluster()} + 1);
    uint16_t c = first_cluster;
    for (uint32_t steps = 0;; ++steps) {
        chain.push_back(c);
        seen[c] = true;
        uint16_t next = 0;
        if (const vol_result r = fat_.next_cluster(c, next); r != vol_result::ok) return r;
        if (!fat_.is_cluster(next)) {
            // A link of 0 means the cluster is free in the FAT, unlike an ordinary end of chain,
            // which leaves the loop and goes on to the build.
            if (next == 0) {
                indexes_.leave_to_walk(first_cluster);
                return vol_result::ok;
            }
            break;
        }
        if (seen[next] || steps + 1 >= geometry_.cluster_count) {
            indexes_.leave_to_walk(first_cluster);
            return vol_result::ok;
        }
        c = next;
    }
    auto index = std::make_unique<dir_index>(std::move(chain),
                                             geometry_.bytes_per_cluster / dir_entry_bytes);
    vol_result failure = vol_result::ok;
    const bool built = index->build(index_blocks(*index, false, failure));
    // Looked at before the build's result: a real read error ends the operation, whereas a build
    // that merely did not work out, or an index above the memory limit, leaves the directory to
    // the walk and still returns ok.
    if (failure != vol_result::ok) return failure;
    if (!built || index->bytes() > index_budget_bytes) {
        indexes_.leave_to_walk(first_cluster);
        return vol_result::ok;
    }
    out = indexes_.add_sub(first_cluster, std::move(index));
    return vol_result::ok;
}

// ---- The root ------------------------------------------------------------------

vol_result directories::root_find_long(std::string_view name,
                                       std::optional<entry_position>& found) {
    // An empty result together with ok means that the name is not in the root; the caller has to
    // test both.
    found.reset();
    const int count = geometry_.root_entries;
    block_find f;
    if (dir_index* index = name.size() <= max_long_name ? root_index() : nullptr) {
        vol_result failure = vol_result::ok;
        f.index = static_cast<int>(index->find_long(name, index_blocks(*index, true, failure)));
    } else {
        long_match state;
        f = find_long(caches_.root_bytes(), count, name, true, state);
    }
    if (f.index < 0) return vol_result::ok;
    const auto offset = static_cast<uint32_t>(f.index) * dir_entry_bytes;
    // Remembers the short name of the entry just found, so that a following root_find_short() for
    // the same name is answered without a search.
    root_short_memory_ = dotted_name(caches_.root_bytes() + offset);
    found = entry_position{0, &caches_.root(), offset};
    return vol_result::ok;
}

// Only tells whether the name is taken, not where. A name equal to the remembered one counts as in
// use at once; otherwise the index is asked or the buffer scanned, and a hit becomes the new
// remembered name.
vol_result directories::root_find_short(std::string_view dotted, bool& in_use) {
    in_use = false;
    if (!root_short_memory_.empty() && dotted == root_short_memory_) {
        in_use = true;
        return vol_result::ok;
    }
    const int count = geometry_.root_entries;
    block_find f;
    if (dir_index* index = dotted.size() <= max_long_name ? root_index() : nullptr) {
        vol_result failure = vol_result::ok;
        f.index = static_cast<int>(index->find_short(dotted, index_blocks(*index, true, failure)));
    } else {
        f = find_short(caches_.root_bytes(), count, dotted);
    }
    if (f.index < 0) return vol_result::ok;
    root_short_memory_ =
        dotted_name(caches_.root_bytes() + static_cast<uint32_t>(f.index) * dir_entry_bytes);
    in_use = true;
    return vol_result::ok;
}

// Puts the long-name pieces and the short entry, which comes last, into one unbroken run of free
// root entries. The caller must already have searched for the name and chosen the short name, as
// neither is checked here.
vol_result directories::root_create(const backupset::catalog_entry& entry,
                                    std::string_view long_name, std::string_view short_name,
                                    entry_position& made) {
    const int count = build_entries(long_name, short_name, entry, entry_buffer_);
    const uint8_t* root = caches_.root_bytes();
    int start = -1;
    for (int i = 0, run = 0; i < geometry_.root_entries; ++i) {
        const uint8_t first = root[static_cast<size_t>(i) * dir_entry_bytes];
        // Deleted entries and never used ones both count as free, and a used one starts the run
        // again. For 3 entries with slot 0 used and slots 1 to 3 free, the run reaches 3 at i = 3
        // and start becomes 1.
        run = (first == 0 || first == deleted_mark) ? run + 1 : 0;
        if (run == count) {
            start = i - count + 1;
            break;
        }
    }
    // The root cannot grow, so a missing run is final. It is reported before a cluster is taken
    // for a new directory, so nothing has to be undone.
    if (start < 0) return vol_result::root_full;
    uint8_t* short_entry = entry_buffer_.bytes.data() + (count - 1) * dir_entry_bytes;
    if (is_directory(entry))
        if (const vol_result r = make_dir_cluster(short_entry, 0); r != vol_result::ok) return r;
    std::memcpy(caches_.root_bytes() + start * dir_entry_bytes, entry_buffer_.bytes.data(),
                static_cast<size_t>(count) * dir_entry_bytes);
    caches_.root().changed = true;
    // Only an index that already exists is told of the new entries; none is built for this. One
    // that cannot follow the change is dropped, and root_index() builds it anew at the next
    // search.
    if (dir_index* index = indexes_.root()) {
        vol_result failure = vol_result::ok;
        if (!index->entries_written(static_cast<uint32_t>(start), count,
                                    index_blocks(*index, true, failure)))
            indexes_.drop_root();
    }
    // The position is that of the short entry, the last of the run: start 1 and 3 entries give
    // slot 3, offset 96 with 32-byte entries.
    made = {0, &caches_.root(), static_cast<uint32_t>(start + count - 1) * dir_entry_bytes};
    return vol_result::ok;
}

vol_result directories::root_short_name(std::string_view long_name, bool force_tail,
                                        std::string& out) {
    const short_basis b = make_basis(long_name);
    if (!b.lossy && !force_tail) {
        out = b.name;
        return vol_result::ok;
    }
    // The index knows the tails in use: its first free one is the first
    // candidate that OP_FIND_S does not find, without asking for each.
    if (dir_index* index = root_index()) {
        out = add_tail(b.name, index->first_free_tail(b.name));
        return vol_result::ok;
    }
    // Tries the tails in rising order, one search each: with 1 and 2 in use, n = 3 is taken. A
    // failed search ends the loop, as it does not show that the candidate is free.
    for (unsigned n = 1;; ++n) {
        std::string candidate = add_tail(b.name, n);
        bool in_use = false;
        if (const vol_result r = root_find_short(candidate, in_use); r != vol_result::ok) return r;
        if (!in_use) {
            out = std::move(candidate);
            return vol_result::ok;
        }
    }
}

// ---- Subdirectories ------------------------------------------------------------

// A file cannot hold entries; a directory entry whose cluster is no cluster
// of the volume would send its entries into the FAT or the root directory.
vol_result directories::first_cluster(const entry_position& parent, uint16_t& first) {
    uint8_t* bytes = nullptr;
    if (const vol_result r = block_bytes(parent, bytes); r != vol_result::ok) return r;
    const uint8_t* e = bytes + parent.entry_offset;
    // Without this test the first cluster of a file's data would be taken for a directory block
    // and overwritten with entries.
    if ((e[dirent::attribute] & attr_directory) == 0) return vol_result::kind_clash;
    first = le::get_u16(e + dirent::first_cluster);
    return fat_.is_cluster(first) ? vol_result::ok : vol_result::block_unreachable;
}

// One walk does what the search, the candidate-by-candidate tail search and
// the search for room would do.
vol_result directories::search(uint16_t first_cluster, std::string_view name, bool want_tails,
                               bool stop_at_name, sub_search& r) {
    // Starts from an empty result, so nothing from an earlier search is left in it. The index
    // answers when there is one; names above the length limit, and directories without an index,
    // go to walk_search(), which fills in the same fields except the indexed flag.
    r = sub_search{};
    dir_index* index = nullptr;
    if (name.size() <= max_long_name)
        if (const vol_result result = sub_index(first_cluster, index); result != vol_result::ok)
            return result;
    if (index == nullptr) return walk_search(first_cluster, name, want_tails, stop_at_name, r);
    vol_result failure = vol_result::ok;
    const dir_index::block_source blocks = index_blocks(*index, true, failure);
    const int64_t at = stop_at_name ? index->find_long(name, blocks) : -1;
    // Checked before the position is used: a search cut short by a block that could not be read
    // must not pass for a missing name, or sub_create() would add a second entry of that name.
    if (failure != vol_result::ok) return failure;
    r.indexed = true;
    if (at >= 0) {
        r.found = true;
        r.cluster = index->cluster_at(static_cast<uint32_t>(at));
        r.offset = static_cast<uint16_t>(index->offset_at(static_cast<uint32_t>(at)));
        return vol_result::ok;
    }
    // New entries go to the end mark if there is one. Otherwise the directory is full, and offset
    // -1 tells place() to start in a new cluster after the last one. Two full clusters of 64
    // entries give slot 128.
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
    return vol_result::ok;
}

// Follows the chain cluster by cluster. The match state lives outside the loop, so a long name
// whose pieces run from one cluster into the next can still be matched. A name that is found ends
// the walk at once, without the tails, since an existing entry keeps its short name.
vol_result directories::walk_search(uint16_t first_cluster, std::string_view name, bool want_tails,
                                    bool stop_at_name, sub_search& r) {
    const int per_cluster = geometry_.bytes_per_cluster / dir_entry_bytes;
    long_match state;
    std::vector<uint32_t> tails;
    std::string tail_basis;
    if (want_tails) tail_basis = make_basis(name).name;
    bool searching = true;
    uint16_t c = first_cluster;
    uint32_t steps = 0;
    for (;; ++steps) {
        cache_slot* block = nullptr;
        if (const vol_result result = dir_block(c, true, block); result != vol_result::ok)
            return result;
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
                return vol_result::ok;
            }
            if (f.end) {
                searching = false;
                r.room_cluster = c;
                r.room_offset = end_mark_offset(block->buffer, per_cluster);
                // Counts the slot from the start of the directory: an end mark at offset 96 of the
                // second cluster (steps = 1), with 64 entries of 32 bytes per cluster, is slot 64
                // + 3 = 67. place() compares this with the size limit.
                r.room_slot = steps * static_cast<uint32_t>(per_cluster) +
                              static_cast<uint32_t>(r.room_offset / dir_entry_bytes);
            }
        }
        // When tails are wanted the walk goes on past the end mark to the end of the chain, so
        // that a tail used in a later cluster is not handed out twice. Without tails, the end mark
        // is enough to stop.
        if (want_tails) collect_tails(block->buffer, per_cluster, tail_basis, tails);
        if (!searching && !want_tails) break;
        uint16_t next = 0;
        if (const vol_result result = fat_.next_cluster(c, next); result != vol_result::ok)
            return result;
        // A chain that loops or leads out of the volume ends here.
        if (!fat_.is_cluster(next) || steps + 1 >= geometry_.cluster_count) break;
        c = next;
    }
    if (searching) {
        // Every cluster of the chain is full.
        r.room_cluster = c;
        r.room_offset = -1;
        // The loop is left by a break, so steps is still the number of the last cluster counted
        // from 0, and one is added to get the slot behind it.
        r.room_slot = (steps + 1) * static_cast<uint32_t>(per_cluster);
    }
    if (want_tails) r.free_tail = first_free_tail(tails);
    return vol_result::ok;
}

// Unlike root_find_long(), a name that is not there is an error here. The block is fetched after
// the search because the search returns only cluster and offset, not a cache slot.
vol_result directories::sub_find_long(const entry_position& parent, std::string_view name,
                                      entry_position& found) {
    uint16_t first = 0;
    if (const vol_result r = first_cluster(parent, first); r != vol_result::ok) return r;
    sub_search s;
    if (const vol_result r = search(first, name, false, true, s); r != vol_result::ok) return r;
    if (!s.found) return vol_result::name_missing;
    cache_slot* block = nullptr;
    if (const vol_result r = dir_block(s.cluster, true, block); r != vol_result::ok) return r;
    found = {s.cluster, block, s.offset};
    return vol_result::ok;
}

vol_result directories::sub_create(const entry_position& parent, std::string_view name,
                                   const backupset::catalog_entry& entry, entry_position& made) {
    uint16_t dir = 0;
    if (const vol_result r = first_cluster(parent, dir); r != vol_result::ok) return r;
    const short_basis b = make_basis(name);
    sub_search s;
    // Tails are asked for only when the name does not fit a short name unchanged; otherwise the
    // search can stop at the end mark instead of reading the whole chain.
    if (const vol_result r = search(dir, name, b.lossy, true, s); r != vol_result::ok) return r;
    if (s.found) {
        cache_slot* block = nullptr;
        if (const vol_result r = dir_block(s.cluster, true, block); r != vol_result::ok) return r;
        // Set before the overwrite, which finds the entry through this position and needs the
        // block just fetched.
        made = {s.cluster, block, s.offset};
        return overwrite(made, entry);
    }
    const std::string short_name = b.lossy ? add_tail(b.name, s.free_tail) : b.name;
    return place(dir, s, name, short_name, entry, made);
}

// Writes the entries at the place the search found, growing the directory if needed. The search
// result must be fresh: had the directory changed since, the room offset could point at entries in
// use.
vol_result directories::place(uint16_t dir_cluster, const sub_search& s, std::string_view name,
                              std::string_view short_name, const backupset::catalog_entry& entry,
                              entry_position& made) {
    const int count = build_entries(name, short_name, entry, entry_buffer_);
    const int per_cluster = geometry_.bytes_per_cluster / dir_entry_bytes;
    const int room = s.room_offset < 0 ? 0 : per_cluster - s.room_offset / dir_entry_bytes;
    const int in_room = std::min(count, room);
    // Rounds up to whole clusters. With 16 entries of 32 bytes per cluster and the end mark at
    // offset 448 (slot 14), 5 entries have room for 2; the other 3 need (3 + 15) / 16 = 1 new
    // cluster.
    const int new_clusters = (count - in_room + per_cluster - 1) / per_cluster;
    if (s.room_slot + static_cast<uint32_t>(count) > max_directory_slots)
        return vol_result::directory_full;

    // The directory grows before anything is copied and before the cluster of
    // a new subdirectory is taken: a full drive then leaves, at most, empty
    // directory clusters, never pieces without their short entry or a
    // cluster that no entry owns. Each new cluster is in the cache, zeroed,
    // before the FAT links it to the directory (write_order.h).
    std::array<uint16_t, entry_buffer_bytes / dir_entry_bytes> grown{};
    uint16_t last = s.room_cluster;
    for (int k = 0; k < new_clusters; ++k) {
        uint16_t wanted = 1;
        uint16_t c = 0;
        if (const vol_result r = fat_.extend_chain(0, wanted, c); r != vol_result::ok) return r;
        cache_slot* block = nullptr;
        if (const vol_result r = dir_block(c, false, block); r != vol_result::ok) return r;
        block->changed = true;
        if (const vol_result r = fat_.link(last, c, true); r != vol_result::ok) return r;
        // The array has a place for each entry the buffer can hold, and a cluster takes at least
        // one entry, so the count of new clusters cannot exceed it.
        grown[static_cast<size_t>(k)] = c;
        last = c;
    }
    uint8_t* short_entry = entry_buffer_.bytes.data() + (count - 1) * dir_entry_bytes;
    if (is_directory(entry))
        if (const vol_result r = make_dir_cluster(short_entry, dir_cluster); r != vol_result::ok)
            return r;
    // The index follows: new clusters at the end of its chain (a directory
    // whose end mark is in another than its last cluster loses the clusters
    // after it here, which the index leaves to a new build).
    dir_index* index = s.indexed ? indexes_.sub(dir_cluster) : nullptr;
    uint32_t written_at = 0;
    if (index != nullptr) {
        if (new_clusters > 0 && s.room_cluster != index->chain().back()) {
            indexes_.drop_sub(dir_cluster);
            index = nullptr;
        } else {
            // Read before the new clusters are appended, because in a directory without an end
            // mark the entry count is the place of the first new entry, and appending would move
            // it.
            written_at = index->has_end() ? index->end() : index->entry_count();
            for (int k = 0; k < new_clusters; ++k) {
                index->append_block(grown[static_cast<size_t>(k)]);
                indexes_.mark(grown[static_cast<size_t>(k)]);
            }
        }
    }
    const uint8_t* from = entry_buffer_.bytes.data();
    int left = count;
    uint16_t at_cluster = s.room_cluster;
    int at_offset = s.room_offset;
    cache_slot* block = nullptr;
    if (in_room > 0) {
        if (const vol_result r = dir_block(s.room_cluster, true, block); r != vol_result::ok)
            return r;
        std::memcpy(block->buffer + s.room_offset, from,
                    static_cast<size_t>(in_room) * dir_entry_bytes);
        block->changed = true;
        from += in_room * dir_entry_bytes;
        left -= in_room;
        // Follows the last entry copied so far. As the short entry is the last of all, the final
        // value is its offset, whether it lands here or in a new cluster.
        at_offset = s.room_offset + (in_room - 1) * dir_entry_bytes;
    }
    for (int k = 0; left > 0; ++k) {
        const int n = std::min(left, per_cluster);
        at_cluster = grown[static_cast<size_t>(k)];
        // Fetched again instead of keeping the slot from the growing step, since the blocks
        // fetched in between may have taken that slot.
        if (const vol_result r = dir_block(at_cluster, true, block); r != vol_result::ok) return r;
        std::memcpy(block->buffer, from, static_cast<size_t>(n) * dir_entry_bytes);
        block->changed = true;
        from += n * dir_entry_bytes;
        left -= n;
        at_offset = (n - 1) * dir_entry_bytes;
    }
    if (index != nullptr) {
        vol_result failure = vol_result::ok;
        // Called only after all entries are copied, because the index reads them back through the
        // block source.
        const bool followed =
            index->entries_written(written_at, count, index_blocks(*index, true, failure));
        if (failure != vol_result::ok) return failure;
        if (!followed)
            indexes_.drop_sub(dir_cluster);
        else
            indexes_.fit_budget(index);
        // The block of the short entry, which the index's reads may have moved.
        if (const vol_result r = dir_block(at_cluster, true, block); r != vol_result::ok) return r;
    }
    made = {at_cluster, block, static_cast<uint32_t>(static_cast<uint16_t>(at_offset))};
    return vol_result::ok;
}

}  // namespace fatvol
