// Decoding the data blocks of an extent ahead of the walk, on worker threads.
//
// The blocks of one file follow each other, and in a set as it is written the
// data of one file follows that of the one before, so once the walk has read
// a block, the blocks behind it are most likely the next it asks for. The
// workers read them from the file (positioned reads, so the stream's position
// and windows are not touched) and decode them into a ring of slots, block i
// of a run by worker i mod workers; the walk takes the slots in order, and
// only when a slot holds the block at the very offset asked for. A block is
// decoded on its own, so that its bytes are those the walk would decode
// wherever it puts them; one that cannot be (its copies reach into the block
// before, or it is damaged) is left for the walk to decode, which it then
// does exactly as it would without this.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "set_format.h"

namespace backupset {

class read_ahead {
  public:
    // fd: the extent file, open for reading for as long as this lives;
    // workers: decoding threads, 1 to max_workers, rounded down to a power
    // of two (a divisor of slot_count).
    read_ahead(int fd, unsigned workers);
    // Stops the workers and waits for them.
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // Decodes from offset on, forgetting what was decoded so far.
    void start(int64_t offset);

    enum class result {
        taken,        // decoded into the buffer
        decode_here,  // a block the workers left: the walk decodes it; they go on behind it
        missed,       // not there: the walk decodes it and starts the read-ahead again
    };
    // The block at offset into buffer + out_offset (buffer_size bytes): when
    // taken, its decoded length and its bytes in the file (length field and
    // payload); a block too long for the room behind out_offset is left to the
    // walk. Waits while a worker is decoding it.
    result take(int64_t offset, uint8_t* buffer, size_t out_offset, size_t buffer_size, int& length,
                size_t& block_bytes);

    // Reads of the file the workers made, and the bytes they returned.
    uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // Decoding threads worth having on this machine: one core stays with the walk.
    static unsigned default_workers();

    static constexpr size_t slot_count = 16;
    static constexpr unsigned max_workers = 4;

  private:
    // A slot changes hands twice per block, each time under mutex_: a worker
    // fills its fields with the lock released while the slot is its own
    // (the walk has taken the block that was there: head_ passed it), then
    // publishes it by setting ready and moving tail_ under the lock; the
    // walk reads it with the lock released while the slot is its own (head_
    // still points at it, so no worker writes it), then gives it back by
    // clearing ready and moving head_ under the lock.
    struct slot {
        bool ready = false;      // published in the current run, not yet taken
        bool decoded = false;    // false: left for the walk
        int64_t offset = 0;      // where the block's length field starts
        size_t block_bytes = 0;  // length field and payload
        int length = 0;          // decoded bytes
        std::array<uint8_t, block_data_bytes> data{};
    };

    // One worker's reading of the file: the bytes read and not yet used.
    struct input {
        std::vector<uint8_t> bytes;
        int64_t start = 0;
        size_t length = 0;
    };

    static constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

    void run(unsigned worker);
    // The size of the block at position (length field and payload) and a
    // pointer to its bytes in in; false at the end of the file, on a read
    // error or for a length field out of range.
    bool find_block(input& in, int64_t position, size_t& block_bytes, const uint8_t*& bytes);
    // Makes in hold the n bytes at position; false when the file has fewer.
    bool have(input& in, int64_t position, size_t n);

    // Fixed before the threads start; the descriptor outlives them (the
    // destructor joins them).
    const int fd_;
    const unsigned workers_;

    std::mutex mutex_;
    std::condition_variable worker_wakes_;
    std::condition_variable walk_wakes_;
    // Under mutex_. Blocks are numbered from 0 in each run; block i goes to
    // slot i mod slot_count, which only worker i mod workers writes
    // (slot_count is a multiple of every worker count).
    uint64_t run_ = 0;           // bumped by every start
    int64_t run_start_ = 0;      // where the current run begins
    uint64_t head_ = 0;          // the next block the walk takes
    uint64_t tail_ = 0;          // blocks before it are published
    uint64_t stuck_at_ = never;  // the first block that cannot be found in this run
    bool quit_ = false;
    unsigned workers_waiting_ = 0;
    bool walk_waits_ = false;

    // Each slot belongs to a worker or to the walk as told above slot.
    std::unique_ptr<std::array<slot, slot_count>> slots_;
    // Counters only: relaxed atomics, read by the walk's thread for its figures.
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> bytes_{0};
    std::vector<std::thread> threads_;
};

}  // namespace backupset
