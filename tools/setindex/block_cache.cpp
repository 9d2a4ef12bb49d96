/*
 * Keeps decoded blocks in a fixed number of slots cut from one allocation, and runs the caller's
 * decoder without holding the mutex. A request through get either finds its block, moves it to the
 * front of the recency list and pins it while use reads it, or takes a slot and marks it decoding
 * in the index, so that other threads wait for it. The mutex guards the bookkeeping; the decoding
 * state and the pins keep a slot's bytes in place while it is released.
 */
#include "block_cache.h"

#include <algorithm>

namespace setindex {

block_cache::block_cache(size_t max_bytes)
    : slots_(std::max<size_t>(4, max_bytes / file_block_bytes)) {
    storage_.reset(new uint8_t[slots_.size() * file_block_bytes]);
    free_.reserve(slots_.size());
    for (size_t i = slots_.size(); i-- > 0;) {
        slots_[i].data = storage_.get() + i * file_block_bytes;
        free_.push_back(static_cast<uint32_t>(i));
    }
}

bool block_cache::holds(block_key key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return index_.count(key.packed()) != 0;
}

size_t block_cache::slots_filled() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return filled_;
}

uint64_t block_cache::decodes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return decodes_;
}

// The caller must hold the mutex. A slot being decoded is not in lru_, and a pinned one is passed
// over, so neither can be evicted; slots_.size() means that no slot could be had.
uint32_t block_cache::take_slot() {
    if (!free_.empty()) {
        const uint32_t s = free_.back();
        free_.pop_back();
        return s;
    }
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
        slot& victim = slots_[*it];
        if (victim.pins != 0) continue;
        const uint32_t s = *it;
        lru_.erase(std::next(it).base());
        index_.erase(victim.key.packed());
        victim.state = slot_state::free;
        return s;
    }
    return static_cast<uint32_t>(slots_.size());
}

block_result block_cache::get(block_key key, const decoder& decode, const user& use, bool* busy) {
    if (busy != nullptr) *busy = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto found = index_.find(key.packed());
        if (found == index_.end()) break;
        slot& s = slots_[found->second];
        if (s.state == slot_state::decoding) {
            if (busy != nullptr) {
                *busy = true;
                return {};
            }
            ++waiting_;
            decoded_.wait(lock);
            --waiting_;
            // Look the key up again: during the wait the entry may have been evicted, or removed
            // after an io_error, in which case this thread decodes the block itself.
            continue;
        }
        lru_.splice(lru_.begin(), lru_, s.lru);
        const block_result result = s.result;
        if (result.status == block_status::ok && use) {
            ++s.pins;
            lock.unlock();
            use(s.data, s.length);
            lock.lock();
            --s.pins;
        }
        return result;
    }

    const uint32_t n = take_slot();
    ++decodes_;
    if (n == slots_.size()) {
        lock.unlock();
        thread_local std::vector<uint8_t> spare(file_block_bytes);
        int length = 0;
        const block_result result = decode(spare.data(), length);
        if (result.status == block_status::ok && use) use(spare.data(), length);
        return result;
    }
    slot& s = slots_[n];
    s.state = slot_state::decoding;
    s.key = key;
    index_[key.packed()] = n;
    if (!s.used) {
        s.used = true;
        ++filled_;
    }
    lock.unlock();

    // Decoded without the lock: other threads go on with other blocks.
    int length = 0;
    block_result result = decode(s.data, length);

    lock.lock();
    if (waiting_ > 0) decoded_.notify_all();
    // An io_error is not kept, so a later request tries again. Other failures stay cached like
    // good blocks.
    if (result.status == block_status::io_error) {
        index_.erase(key.packed());
        s.state = slot_state::free;
        free_.push_back(n);
        return result;
    }
    s.state = slot_state::ready;
    s.result = result;
    s.length = length;
    lru_.push_front(n);
    s.lru = lru_.begin();
    if (result.status == block_status::ok && use) {
        ++s.pins;
        lock.unlock();
        use(s.data, length);
        lock.lock();
        --s.pins;
    }
    return result;
}

}  // namespace setindex
