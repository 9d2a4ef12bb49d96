// A bounded cache of decoded blocks, shared by the threads that read: each
// block is decoded once while it stays (a thread that wants a block another is
// decoding waits for it), and the block used longest ago makes room for a new
// one. Blocks found damaged are kept too, so they are not decoded again;
// blocks that met an I/O error are not.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "file_blocks.h"

namespace setindex {

struct block_key {
    uint32_t node = 0;
    uint32_t block = 0;
    uint64_t packed() const { return (static_cast<uint64_t>(node) << 32) | block; }
};

class block_cache {
  public:
    // Holds at most max_bytes of decoded data (at least 4 blocks).
    explicit block_cache(size_t max_bytes);
    block_cache(const block_cache&) = delete;
    block_cache& operator=(const block_cache&) = delete;

    // Fills into (16384 bytes) with a block's decoded bytes and sets length.
    using decoder = std::function<block_result(uint8_t* into, int& length)>;
    // Given the bytes of a block while the cache holds them for it.
    using user = std::function<void(const uint8_t* data, int length)>;

    // The block from the cache, or decoded now; use (which may be empty) sees
    // its bytes when the result is ok. When every slot is in use the block is
    // decoded into a buffer of the caller's thread and not kept.
    // With busy given, a block that another thread is decoding is not waited
    // for: busy is set, and nothing else is done.
    block_result get(block_key key, const decoder& decode, const user& use, bool* busy = nullptr);

    bool holds(block_key key) const;
    // Slots that have held a block so far: the memory the cache has taken.
    size_t slots_filled() const;
    uint64_t decodes() const;

  private:
    enum class slot_state { free, decoding, ready };
    struct slot {
        slot_state state = slot_state::free;
        block_key key;
        block_result result;
        int length = 0;
        unsigned pins = 0;                  // threads using its bytes now
        uint8_t* data = nullptr;            // its 16384 bytes in storage_
        bool used = false;                  // has held a block
        std::list<uint32_t>::iterator lru;  // ready slots only
    };

    // A slot to fill, or slots_.size() when every one is pinned or decoding.
    uint32_t take_slot();

    mutable std::mutex mutex_;
    std::condition_variable decoded_;
    // Under mutex_: the slots, their index, the order of use (front: newest)
    // and the free list. A slot's data is written only by the thread that set
    // it decoding, and read only while pinned.
    // The bytes of every slot, allocated once and left untouched until a slot
    // first holds a block, so that memory is taken as the cache fills.
    std::unique_ptr<uint8_t[]> storage_;
    std::vector<slot> slots_;
    std::unordered_map<uint64_t, uint32_t> index_;
    std::list<uint32_t> lru_;
    std::vector<uint32_t> free_;
    size_t filled_ = 0;
    unsigned waiting_ = 0;  // threads waiting in decoded_
    uint64_t decodes_ = 0;
};

}  // namespace setindex
