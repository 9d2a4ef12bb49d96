#include "fat.h"

#include <cassert>

#include "le.h"

namespace fatvol {

namespace {

constexpr uint16_t fat_scan_chunk_sectors = root_buffer_min_bytes / 512;

// Keeps a FAT slot from being replaced while the allocator brings other FAT
// sectors in; released however the scope is left.
class pin_guard {
  public:
    explicit pin_guard(cache_slot* slot) : slot_(slot) {
        if (slot_) slot_->pinned = true;
    }
    ~pin_guard() {
        if (slot_) slot_->pinned = false;
    }
    pin_guard(const pin_guard&) = delete;
    pin_guard& operator=(const pin_guard&) = delete;

  private:
    cache_slot* slot_;
};

}  // namespace

unsigned fat::entry_limit(uint32_t i) const {
    return i < geometry_.last_fat_sector    ? 256
           : i == geometry_.last_fat_sector ? geometry_.entries_in_last_fat_sector
                                            : 0;
}

// A FAT sector is full when none of its cluster entries is 0; a sector past
// the last one in use has none and is full. Entries 0 and 1 hold the media
// byte and an end mark, not clusters: a 0 there is no free cluster.
vol_result fat::scan(uint8_t* scratch) {
    full_.fill(0);
    hint_ = 0;
    const volume_geometry& g = geometry_;
    for (uint32_t done = 0; done < g.sectors_per_fat; done += fat_scan_chunk_sectors) {
        if (const vol_result r =
                io_.read(g.reserved_sectors + done, fat_scan_chunk_sectors, scratch);
            r != vol_result::ok)
            return r;
        for (uint32_t k = 0; k < fat_scan_chunk_sectors && done + k < g.sectors_per_fat; ++k) {
            const uint32_t i = done + k;
            const uint32_t looked = entry_limit(i);
            bool any_free = false;
            const uint8_t* sector = scratch + k * 512;
            for (uint32_t e = i == 0 ? 2 : 0; e < looked && !any_free; ++e)
                any_free = le::get_u16(sector + 2 * e) == 0;
            full_[i] = any_free ? 0 : 1;
        }
    }
    return vol_result::ok;
}

vol_result fat::bring_in(uint32_t index, cache_slot*& s) {
    if (const vol_result r =
            order_.cache_lookup(caches_.fat(), geometry_.reserved_sectors + index, true, s);
        r != vol_result::ok)
        return r;
    if (!s->valid && !order_.fill_from_held(*s)) {
        if (const vol_result r = io_.read(s->first_sector, 1, s->buffer); r != vol_result::ok)
            return r;
        s->valid = true;
    }
    return vol_result::ok;
}

vol_result fat::locate(uint16_t cluster, entry_ref& ref) {
    assert(is_cluster(cluster));
    ref.offset = (2u * cluster) % 512;
    return bring_in((2u * cluster) / 512, ref.slot);
}

vol_result fat::next_cluster(uint16_t cluster, uint16_t& next) {
    entry_ref r;
    if (const vol_result result = locate(cluster, r); result != vol_result::ok) return result;
    next = le::get_u16(r.slot->buffer + r.offset);
    return vol_result::ok;
}

// The run starts at the first free entry of the first sector from the hint
// that may hold one, and ends at wanted clusters, at the first used entry, or
// at the sector's end. A run never crosses a FAT sector.
vol_result fat::alloc_run(uint16_t& wanted, uint16_t& first) {
    assert(wanted >= 1);
    const uint16_t sectors = geometry_.sectors_per_fat;
    uint16_t i = hint_;
    while (full_[i]) {
        i = static_cast<uint16_t>((i + 1) % sectors);
        if (i != hint_) continue;
        // Chains freed while their entries were not yet written are free
        // once those entries are: they may be all that is left.
        if (!order_.frees_waiting()) return vol_result::drive_full;
        if (const vol_result r = release_frees(true); r != vol_result::ok) return r;
        i = hint_;
    }
    cache_slot* s = nullptr;
    if (const vol_result r = bring_in(i, s); r != vol_result::ok) return r;
    hint_ = i;

    const unsigned limit = entry_limit(i);
    // Entries 0 and 1 hold the media byte and an end mark; they are never
    // taken, even from a FAT that holds 0 there.
    unsigned e = i == 0 ? 2 : 0;
    while (e < limit && le::get_u16(s->buffer + 2 * e) != 0) ++e;
    const unsigned start = e;
    unsigned taken = 0;
    while (e < limit && taken < wanted && le::get_u16(s->buffer + 2 * e) == 0) {
        if (taken > 0) le::put_u16(s->buffer + 2 * (e - 1), static_cast<uint16_t>(i * 256u + e));
        le::put_u16(s->buffer + 2 * e, end_of_chain);
        ++taken;
        ++e;
    }
    bool more_free = false;
    for (; e < limit && !more_free; ++e) more_free = le::get_u16(s->buffer + 2 * e) == 0;
    if (!more_free) {
        full_[i] = 1;
        hint_ = static_cast<uint16_t>((i + 1) % sectors);
    }
    if (taken == 0) return vol_result::drive_full;
    s->changed = true;
    wanted = static_cast<uint16_t>(taken);
    first = static_cast<uint16_t>(i * 256u + start);
    return vol_result::ok;
}

vol_result fat::extend_chain(uint16_t cluster, uint16_t& wanted, uint16_t& first) {
    entry_ref link;
    if (cluster != 0)
        if (const vol_result r = locate(cluster, link); r != vol_result::ok) return r;
    {
        pin_guard pin(link.slot);
        if (const vol_result r = alloc_run(wanted, first); r != vol_result::ok) return r;
    }
    if (cluster != 0) {
        const uint16_t before = le::get_u16(link.slot->buffer + link.offset);
        le::put_u16(link.slot->buffer + link.offset, first);
        link.slot->changed = true;
        order_.note_link(*link.slot, link.offset, before, first, false);
    }
    return vol_result::ok;
}

vol_result fat::link(uint16_t last, uint16_t next, bool to_directory) {
    entry_ref r;
    if (const vol_result result = locate(last, r); result != vol_result::ok) return result;
    const uint16_t before = le::get_u16(r.slot->buffer + r.offset);
    le::put_u16(r.slot->buffer + r.offset, next);
    r.slot->changed = true;
    order_.note_link(*r.slot, r.offset, before, next, to_directory);
    return vol_result::ok;
}

vol_result fat::end_chain_at(uint16_t last) {
    entry_ref r;
    if (const vol_result result = locate(last, r); result != vol_result::ok) return result;
    le::put_u16(r.slot->buffer + r.offset, end_of_chain);
    r.slot->changed = true;
    return vol_result::ok;
}

vol_result fat::free_chain(uint16_t cluster) {
    uint32_t c = cluster;
    for (uint32_t steps = 0; is_cluster(c) && steps < geometry_.cluster_count; ++steps) {
        entry_ref r;
        if (const vol_result result = locate(static_cast<uint16_t>(c), r); result != vol_result::ok)
            return result;
        r.slot->changed = true;
        const uint16_t next = le::get_u16(r.slot->buffer + r.offset);
        le::put_u16(r.slot->buffer + r.offset, 0);
        full_[c / 256] = 0;
        watch_.cluster_freed(static_cast<uint16_t>(c));
        if (next >= first_end_mark) break;
        c = next;
    }
    return vol_result::ok;
}

vol_result fat::release_frees(bool now) {
    if (!order_.frees_waiting()) return vol_result::ok;
    if (now) {
        if (const vol_result r = order_.write_back(); r != vol_result::ok) return r;
        if (const vol_result r = io_.barrier(true); r != vol_result::ok) return r;
    }
    for (const uint16_t c : order_.take_ready_frees())
        if (const vol_result r = free_chain(c); r != vol_result::ok) return r;
    return vol_result::ok;
}

vol_result fat::count_free(uint64_t& free) {
    const volume_geometry& g = geometry_;
    std::array<uint8_t, 512> sector{};
    free = 0;
    for (uint32_t i = 0; i <= g.last_fat_sector; ++i) {
        const uint32_t at = g.reserved_sectors + i;
        const uint8_t* bytes = nullptr;
        for (const cache_slot& s : caches_.fat())
            if (s.valid && s.first_sector == at) bytes = s.buffer;
        if (bytes == nullptr) {
            if (const vol_result r = io_.read(at, 1, sector.data()); r != vol_result::ok) return r;
            bytes = sector.data();
        }
        const uint32_t entries = i < g.last_fat_sector ? 256 : g.entries_in_last_fat_sector;
        for (uint32_t e = i == 0 ? 2 : 0; e < entries; ++e)
            if (le::get_u16(bytes + 2 * e) == 0) ++free;
    }
    return vol_result::ok;
}

}  // namespace fatvol
