// Cluster allocation: runs of free clusters, chain extension and release.
#include <cassert>

#include "le.h"
#include "volume.h"

namespace fatvol {

namespace {

constexpr uint16_t end_of_chain = 0xFFFF;
constexpr uint16_t first_end_mark = 0xFFF8;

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

// Next-fit over FAT sectors, first-fit within one: the run starts at the first
// free entry of the first sector from alloc_hint that may hold one, and ends
// at wanted clusters, at the first used entry, or at the sector's end. A run
// never crosses a FAT sector.
uint16_t volume::alloc_run(uint16_t& wanted) {
    assert(wanted >= 1);
    const uint16_t sectors = geometry_.sectors_per_fat;
    uint16_t i = alloc_hint_;
    while (fat_full_[i]) {
        i = static_cast<uint16_t>((i + 1) % sectors);
        if (i != alloc_hint_) continue;
        // Chains freed while their entries were not yet written are free
        // once those entries are: they may be all that is left.
        if (frees_.empty()) fatal(drive_full_text);
        release_frees(true);
        i = alloc_hint_;
    }
    cache_slot& s = cache_lookup(fat_cache_, geometry_.reserved_sectors + uint32_t{i}, true);
    if (!s.valid && !fill_from_held(s)) {
        read_or_stop(s.first_sector, 1, s.buffer);
        s.valid = true;
    }
    alloc_hint_ = i;

    unsigned limit = i < geometry_.last_fat_sector    ? 256
                     : i == geometry_.last_fat_sector ? geometry_.entries_in_last_fat_sector
                                                      : 0;
    // Entries 0 and 1 hold the media byte and an end mark; they are never
    // taken, even from a FAT that holds 0 there.
    unsigned e = i == 0 ? 2 : 0;
    while (e < limit && le::get_u16(s.buffer + 2 * e) != 0) ++e;
    unsigned first = e;
    unsigned taken = 0;
    while (e < limit && taken < wanted && le::get_u16(s.buffer + 2 * e) == 0) {
        if (taken > 0) le::put_u16(s.buffer + 2 * (e - 1), static_cast<uint16_t>(i * 256u + e));
        le::put_u16(s.buffer + 2 * e, end_of_chain);
        ++taken;
        ++e;
    }
    bool more_free = false;
    for (; e < limit && !more_free; ++e) more_free = le::get_u16(s.buffer + 2 * e) == 0;
    if (!more_free) {
        fat_full_[i] = 1;
        alloc_hint_ = static_cast<uint16_t>((i + 1) % sectors);
    }
    if (taken == 0) fatal(drive_full_text);
    s.changed = true;
    wanted = static_cast<uint16_t>(taken);
    return static_cast<uint16_t>(i * 256u + first);
}

uint16_t volume::extend_chain(uint16_t cluster, uint16_t& wanted) {
    fat_entry_ref link{nullptr, 0};
    if (cluster != 0) link = locate(cluster);
    uint16_t start;
    {
        pin_guard pin(link.slot);
        start = alloc_run(wanted);
    }
    if (cluster != 0) {
        const uint16_t before = le::get_u16(link.slot->buffer + link.offset);
        le::put_u16(link.slot->buffer + link.offset, start);
        link.slot->changed = true;
        note_link(*link.slot, link.offset, before, start, false);
    }
    return start;
}

// Frees a chain up to its end mark, a value that is no cluster of the volume,
// or cluster-count steps, whichever comes first.
void volume::free_chain(uint16_t cluster) {
    uint32_t c = cluster;
    for (uint32_t steps = 0; is_cluster(c) && steps < geometry_.cluster_count; ++steps) {
        fat_entry_ref r = locate(static_cast<uint16_t>(c));
        r.slot->changed = true;
        uint16_t next = le::get_u16(r.slot->buffer + r.offset);
        le::put_u16(r.slot->buffer + r.offset, 0);
        fat_full_[c / 256] = 0;
        cluster_freed(static_cast<uint16_t>(c));
        if (next >= first_end_mark) break;
        c = next;
    }
}

}  // namespace fatvol
