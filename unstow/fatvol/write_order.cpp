// The write order of write_order.h: the ordered write-back, the blocks a
// cache gives up while they are changed, the links held back in the first
// pass over the FAT, and the frees that wait for their entries.
#include "write_order.h"

#include <algorithm>
#include <cstring>

#include "le.h"

namespace fatvol {

vol_result write_order::cache_lookup(std::span<cache_slot> cache, uint32_t sector, bool mirror,
                                     cache_slot*& slot) {
    const slot_choice choice = choose_slot(cache, sector);
    slot = choice.slot;
    if (choice.hit) return vol_result::ok;
    if (slot->changed)
        if (const vol_result r = give_up(*slot, mirror); r != vol_result::ok) return r;
    take_slot(*slot, sector);
    return vol_result::ok;
}

void write_order::note_link(const cache_slot& slot, unsigned offset, uint16_t before,
                            uint16_t after, bool to_directory) {
    // A link into its own sector reaches the disk with the run it leads to.
    const uint32_t target = geometry_.reserved_sectors + after / 256u;
    if (!to_directory && target == slot.first_sector) return;
    links_.push_back(
        {slot.first_sector, static_cast<uint16_t>(offset), before, after, to_directory});
}

// A new directory cluster may go alone: nothing on the disk refers to it yet.
// Anything else waits, held, for the next write-back, unless the held bytes
// would pass their budget: then everything is written back, this slot too.
vol_result write_order::give_up(cache_slot& s, bool mirror) {
    if (s.fresh) {
        if (const vol_result r = io_.write(s.first_sector, s.sector_count, s.buffer);
            r != vol_result::ok)
            return r;
        s.changed = false;
        s.fresh = false;
        return vol_result::ok;
    }
    const size_t bytes = size_t{s.sector_count} * 512;
    if (held_bytes_ + bytes > held_budget_) return write_back();
    held_block& h = held_[s.first_sector];
    h.bytes.assign(s.buffer, s.buffer + bytes);
    h.fat = mirror;
    held_bytes_ += bytes;
    s.changed = false;
    return vol_result::ok;
}

bool write_order::fill_from_held(cache_slot& s) {
    const auto it = held_.find(s.first_sector);
    if (it == held_.end()) return false;
    std::memcpy(s.buffer, it->second.bytes.data(), it->second.bytes.size());
    held_bytes_ -= it->second.bytes.size();
    held_.erase(it);
    s.valid = true;
    s.changed = true;
    return true;
}

vol_result write_order::write_back() {
    const auto started = std::chrono::steady_clock::now();
    bool failed = false;
    auto write = [&](uint32_t sector, uint16_t count, const uint8_t* bytes, bool mirror) {
        const unsigned copies = mirror ? geometry_.fat_count : 1;
        if (io_.write_copies(sector, count, bytes, copies, geometry_.sectors_per_fat) !=
            vol_result::ok) {
            failed = true;
            return false;
        }
        return true;
    };
    const std::span<cache_slot> dirs = caches_.dirs();
    cache_slot& root = caches_.root();

    // a. New directory clusters, then the data and they are made durable.
    for (cache_slot& s : dirs) {
        if (s.valid && s.changed && s.fresh &&
            write(s.first_sector, s.sector_count, s.buffer, false)) {
            s.changed = false;
            s.fresh = false;
        }
    }
    if (failed) return vol_result::write_failed;
    if (const vol_result r = io_.barrier(); r != vol_result::ok) return r;

    // b. The FAT, in order of sectors: first with every held-back link as the
    // disk knows it; after a barrier, with the links between chains of files;
    // the links that add a cluster to a directory go with stage c, since the
    // entries of the cluster they add may point at any chain.
    struct fat_sector {
        uint32_t sector;
        const uint8_t* bytes;
        std::vector<uint8_t> first_pass;  // empty: written once, as it is
        // Empty: no link between files, or no link to a directory.
        std::vector<uint8_t> second_pass;
        bool to_directory = false;  // written once more, as it is, with stage c
    };
    std::vector<fat_sector> fat;
    for (cache_slot& s : caches_.fat())
        if (s.valid && s.changed) fat.push_back({s.first_sector, s.buffer, {}, {}, false});
    for (const auto& [sector, h] : held_)
        if (h.fat) fat.push_back({sector, h.bytes.data(), {}, {}, false});
    std::sort(fat.begin(), fat.end(),
              [](const fat_sector& a, const fat_sector& b) { return a.sector < b.sector; });
    bool between_files = false;
    for (const held_link& l : links_) {
        auto f = std::find_if(fat.begin(), fat.end(),
                              [&](const fat_sector& x) { return x.sector == l.sector; });
        // A link that a later change undid (a failed run, a freed chain) is no link.
        if (f == fat.end() || le::get_u16(f->bytes + l.offset) != l.after) continue;
        if (f->first_pass.empty()) f->first_pass.assign(f->bytes, f->bytes + 512);
        le::put_u16(f->first_pass.data() + l.offset, l.before);
        if (l.to_directory) f->to_directory = true;
        between_files = between_files || !l.to_directory;
    }
    // The second pass holds the links between files, and still not those to a directory.
    for (fat_sector& f : fat) {
        if (!f.to_directory) continue;
        f.second_pass.assign(f.bytes, f.bytes + 512);
        for (const held_link& l : links_)
            if (l.sector == f.sector && l.to_directory &&
                le::get_u16(f.bytes + l.offset) == l.after)
                le::put_u16(f.second_pass.data() + l.offset, l.before);
    }
    for (const fat_sector& f : fat)
        write(f.sector, 1, f.first_pass.empty() ? f.bytes : f.first_pass.data(), true);
    if (failed) return vol_result::write_failed;
    if (between_files) {
        if (const vol_result r = io_.barrier(); r != vol_result::ok) return r;
        for (const fat_sector& f : fat) {
            if (f.first_pass.empty()) continue;
            const bool same = f.to_directory && f.second_pass == f.first_pass;
            if (!same) write(f.sector, 1, f.to_directory ? f.second_pass.data() : f.bytes, true);
        }
        if (failed) return vol_result::write_failed;
    }
    if (const vol_result r = io_.barrier(); r != vol_result::ok) return r;

    // c. Directory blocks, the root, and the links that add clusters to directories.
    for (cache_slot& s : dirs)
        if (s.valid && s.changed && write(s.first_sector, s.sector_count, s.buffer, false))
            s.changed = false;
    for (const auto& [sector, h] : held_)
        if (!h.fat)
            write(sector, static_cast<uint16_t>(h.bytes.size() / 512), h.bytes.data(), false);
    if (root.changed && write(root.first_sector, root.sector_count, root.buffer, false))
        root.changed = false;
    for (const fat_sector& f : fat)
        if (f.to_directory) write(f.sector, 1, f.bytes, true);
    if (failed) return vol_result::write_failed;
    for (cache_slot& s : caches_.fat()) s.changed = false;
    links_.clear();
    held_.clear();
    held_bytes_ = 0;

    // d. The frees of chains whose entries are now written wait for the next barrier.
    for (pending_free& f : frees_)
        if (f.written_at == 0) f.written_at = io_.barriers() + 1;
    since_checkpoint_ = 0;
    written_back_at_ = std::chrono::steady_clock::now();
    write_back_took_ = written_back_at_ - started;
    ++checkpoints_;
    return vol_result::ok;
}

std::vector<uint16_t> write_order::take_ready_frees() {
    std::vector<uint16_t> ready;
    std::erase_if(frees_, [&](const pending_free& f) {
        if (f.written_at == 0 || f.written_at > io_.barriers()) return false;
        ready.push_back(f.first_cluster);
        return true;
    });
    return ready;
}

bool write_order::checkpoint_due(uint32_t length) {
    since_checkpoint_ += length;
    const auto since = std::chrono::steady_clock::now() - written_back_at_;
    return since_checkpoint_ >= checkpoint_interval_ ||
           (since >= checkpoint_period_ && since >= checkpoint_share * write_back_took_);
}

}  // namespace fatvol
