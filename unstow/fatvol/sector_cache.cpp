/*
 * Keeps 512-byte sectors in a fixed pool of slots. A slot is either on the free list or both
 * linked into the recency list and indexed by its sector number, and each change has to keep these
 * in step. Device reads come in through filled and writes through written; both end in put, which
 * takes the least recently used slot when none is free.
 */
#include "sector_cache.h"

#include <cstring>

namespace fatvol {

namespace {
constexpr size_t sector_bytes = 512;
}

void sector_cache::configure(uint32_t capacity, uint32_t add_below) {
    *this = sector_cache{};
    capacity_ = capacity;
    add_below_ = add_below;
    // With no capacity nothing is allocated: read then fails its size test, and filled and written
    // return at once.
    if (capacity_ == 0) return;
    data_.reset(new uint8_t[size_t{capacity_} * sector_bytes]);
    sector_.assign(capacity_, 0);
    prev_.assign(capacity_, none);
    next_.assign(capacity_, none);
    free_.reserve(capacity_);
    // Pushed in descending order so that slot 0 is handed out first and the pool is used from its
    // start.
    for (uint32_t i = capacity_; i-- > 0;) free_.push_back(i);
    slot_of_.reserve(capacity_);
}

void sector_cache::unlink(uint32_t slot) {
    if (prev_[slot] != none)
        next_[prev_[slot]] = next_[slot];
    else
        head_ = next_[slot];
    if (next_[slot] != none)
        prev_[next_[slot]] = prev_[slot];
    else
        tail_ = prev_[slot];
    prev_[slot] = next_[slot] = none;
}

// The slot must not be linked at this point; put and read unlink it first.
void sector_cache::push_front(uint32_t slot) {
    prev_[slot] = none;
    next_[slot] = head_;
    if (head_ != none) prev_[head_] = slot;
    head_ = slot;
    if (tail_ == none) tail_ = slot;
}

bool sector_cache::read(uint32_t first, uint32_t count, void* buffer) {
    if (count == 0 || count > max_kept_transfer || slot_of_.size() < count) return false;
    uint32_t slots[max_kept_transfer];
    // All sectors are looked up before the first is copied, so that a partial hit leaves both the
    // buffer and the recency order untouched.
    for (uint32_t i = 0; i < count; ++i) {
        auto it = slot_of_.find(first + i);
        if (it == slot_of_.end()) return false;
        slots[i] = it->second;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(out + i * sector_bytes, data_.get() + size_t{slots[i]} * sector_bytes,
                    sector_bytes);
        unlink(slots[i]);
        push_front(slots[i]);
    }
    return true;
}

// Needs a capacity of at least 1: with no slots at all there would be no tail to reuse.
void sector_cache::put(uint32_t sector, const uint8_t* bytes) {
    uint32_t slot;
    auto it = slot_of_.find(sector);
    if (it != slot_of_.end()) {
        slot = it->second;
        unlink(slot);
    } else {
        if (free_.empty()) {
            slot = tail_;
            unlink(slot);
            // The old number is still in sector_ here; it has to leave the index before the slot
            // takes the new one, or a lookup of the old sector would find the new bytes.
            slot_of_.erase(sector_[slot]);
        } else {
            slot = free_.back();
            free_.pop_back();
        }
        sector_[slot] = sector;
        slot_of_.emplace(sector, slot);
    }
    std::memcpy(data_.get() + size_t{slot} * sector_bytes, bytes, sector_bytes);
    push_front(slot);
}

void sector_cache::forget(uint32_t sector) {
    auto it = slot_of_.find(sector);
    if (it == slot_of_.end()) return;
    unlink(it->second);
    free_.push_back(it->second);
    slot_of_.erase(it);
}

void sector_cache::filled(uint32_t first, uint32_t count, const void* buffer) {
    if (capacity_ == 0 || count > max_kept_transfer) return;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) put(first + i, in + i * sector_bytes);
}

void sector_cache::written(uint32_t first, uint32_t count, const void* buffer, bool ok) {
    if (capacity_ == 0) return;
    const auto* in = static_cast<const uint8_t*>(buffer);
    // 64 bits, so that a transfer ending at the top of the sector range does not wrap.
    const uint64_t end = uint64_t{first} + count;
    // The first sector alone decides whether the transfer is added.
    if (ok && first < add_below_ && count <= max_kept_transfer) {
        for (uint32_t i = 0; i < count; ++i) put(first + i, in + i * sector_bytes);
        return;
    }
    // A long transfer (file data) meets few of the sectors held: the held
    // ones are looked through instead of the transfer's.
    if (count > slot_of_.size()) {
        // Collected first, because put and forget relink the slots and would lead a walk in
        // progress astray.
        std::vector<uint32_t> met;
        for (uint32_t s = head_; s != none; s = next_[s])
            if (sector_[s] >= first && sector_[s] < end) met.push_back(s);
        for (uint32_t s : met) {
            const uint32_t sector = sector_[s];
            if (ok)
                put(sector, in + size_t{sector - first} * sector_bytes);
            else
                forget(sector);
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (slot_of_.find(first + i) == slot_of_.end()) continue;
        if (ok)
            put(first + i, in + i * sector_bytes);
        else
            forget(first + i);
    }
}

}  // namespace fatvol
