// Decoding the data blocks of an extent ahead of the walk, on a second thread.
//
// The blocks of one file follow each other, and in a set as it is written the
// data of one file follows that of the one before, so once the walk has read
// a block, the blocks behind it are most likely the next it asks for. A
// worker thread reads them from the file (positioned reads, so the stream's
// position and windows are not touched) and decodes each on its own into a
// ring of slots; the walk takes a slot only when it holds the block at the
// very offset asked for, and the decoded bytes are exactly those the walk
// would have decoded itself (see take). Anything else is a miss: the walk
// decodes the block itself, as it would without this, and starts the worker
// again behind it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "set_format.h"

namespace backupset {

class read_ahead {
  public:
    // fd: the extent file, open for reading for as long as this lives.
    explicit read_ahead(int fd);
    // Stops the worker and waits for it.
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // Decodes from offset on, forgetting what was decoded so far.
    void start(int64_t offset);

    // The block at offset, decoded into buffer + out_offset (buffer_size
    // bytes; the bytes below out_offset are what the walk decoded there
    // before): true with its decoded length and its bytes in the file (length
    // field and payload) when the worker has it and its bytes are those
    // decode_block would give there. Waits while the worker is decoding it.
    bool take(int64_t offset, uint8_t* buffer, size_t out_offset, size_t buffer_size, int& length,
              size_t& block_bytes);

    // Reads of the file the worker made, and the bytes they returned.
    uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // How far back a copy can reach: k + 16 * x + 3 with k, x at their largest.
    static constexpr size_t max_distance = 15 + 16 * 255 + 3;
    static constexpr size_t slot_count = 16;

  private:
    struct slot {
        int64_t offset = 0;      // where the block's length field starts
        size_t block_bytes = 0;  // length field and payload
        int length = 0;          // decoded bytes
        // Decoded behind the last max_distance bytes of the block before, which
        // are kept in before: its copies reach back into them.
        bool linked = false;
        std::array<uint8_t, max_distance> before{};
        std::array<uint8_t, block_data_bytes> data{};
    };

    void run();
    // Decodes the block at position into s; false at the end of the file, on
    // a read error or for a block that cannot be decoded here.
    bool decode_next(int64_t position, slot& s, const slot* previous);
    // Makes in_ hold the n bytes at position; false when the file has fewer.
    bool have(int64_t position, size_t n);

    const int fd_;

    std::mutex mutex_;
    std::condition_variable worker_wakes_;
    std::condition_variable walk_wakes_;
    // Under mutex_:
    uint64_t run_ = 0;       // bumped by every start
    int64_t run_start_ = 0;  // where the current run begins
    uint64_t head_ = 0;      // the oldest slot the walk has not taken
    uint64_t tail_ = 0;      // slots published; tail_ - head_ <= slot_count
    int64_t next_ = 0;       // offset of the block the worker publishes next
    bool stuck_ = false;     // the worker cannot go on in this run
    bool quit_ = false;
    bool worker_waits_ = false;
    bool walk_waits_ = false;

    // The worker's own: the file bytes read and not yet used.
    std::vector<uint8_t> in_;
    int64_t in_start_ = 0;
    size_t in_length_ = 0;
    std::vector<uint8_t> linked_scratch_;

    std::unique_ptr<std::array<slot, slot_count>> slots_;
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> bytes_{0};
    std::thread worker_;
};

}  // namespace backupset
