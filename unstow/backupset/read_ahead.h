// Decoding the data blocks of an extent ahead of the walk, on threads of
// their own.
//
// The blocks of one file follow each other, and in a set as it is written the
// data of one file follows that of the one before, so once the walk has read
// a block, the blocks behind it are most likely the next it asks for. One
// reader thread reads the file from there on, once, in pieces of up to
// run_input_bytes, finds the block boundaries in each and hands the piece as
// a run of up to run_blocks blocks to the lanes in turn: run k to lane
// k mod lanes, through that lane's own ring of slots. Each lane but the first
// has a worker thread, which decodes every block of the run into the slot;
// the reader decodes the first lane's runs when it has nothing to read, and
// the walk any run that it needs and nobody has begun. The walk takes the
// runs in order, and a block only when it lies at the very offset asked
// for. A block is decoded
// on its own, so that its bytes are those the walk would decode wherever it
// puts them; one that cannot be (its copies reach into the block before, or
// it is damaged) is handed to the walk as it is stored, for the walk to
// decode exactly as it would without this.
//
// Hand-overs, each through one atomic sequence number of the slot (release
// by the one who hands over, acquire by the one who takes):
//   reader -> decoder  filled:   the slot's input, block table and generation
//   any -> one         claimed:  who decodes the run, by compare-and-swap:
//                                its lane's worker, the reader (lane 0) or
//                                the walk, which decodes a run itself rather
//                                than wait for one nobody has begun
//   decoder -> walk    decoded:  the decoded bytes and lengths (the walk
//                                needs no hand-over for a run it decoded)
//   walk -> reader     returned: the slot is free again
// The start of a new generation (offset and number) is under start_mutex_;
// the counters are relaxed atomics.
// A slot has one owner at a time, who alone reads or writes its plain fields.
// A thread with nothing to do spins a little, then sleeps on its own wake
// word, which every hand-over to it bumps.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "set_format.h"

namespace backupset {

// What a thread of the read-ahead sleeps on: bumped by every hand-over to it;
// sleepers counts those asleep or about to be, so that a hand-over to a
// thread that is busy costs no system call.
struct alignas(64) wake_word {
    std::atomic<uint32_t> value{0};
    std::atomic<uint32_t> sleepers{0};
};

class read_ahead {
  public:
    // fd: the extent file, open for reading for as long as this lives;
    // workers: threads, 1 to max_workers (the reader, then worker threads):
    // as many lanes.
    read_ahead(int fd, unsigned workers);
    // Stops the threads and waits for them.
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // Reads and decodes from offset on, forgetting what came before.
    void start(int64_t offset);

    enum class result {
        taken,        // decoded: bytes holds its decoded bytes
        decode_here,  // not decoded on its own: bytes holds it as stored, for the walk
        missed,       // not there: the walk reads it and starts the read-ahead again
    };
    struct block {
        result outcome = result::missed;
        const uint8_t* bytes = nullptr;  // valid until the next take or start
        int length = 0;                  // taken: the decoded bytes
        size_t block_bytes = 0;          // the length field and the payload in the file
    };
    // The block at offset; waits while it is being read or decoded.
    block take(int64_t offset);

    // Reads of the file made here, and the bytes they returned.
    uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // Threads worth having on the cores this process may run on (its
    // affinity mask), one core left to the walk: none on one core, where the
    // walk decodes faster than it could hand over.
    static unsigned default_workers();
    static unsigned workers_for(unsigned cores);

    static constexpr unsigned max_workers = 3;
    static constexpr size_t run_blocks = 16;
    static constexpr size_t run_input_bytes = 128 * 1024;
    // Runs in the rings, over all lanes: two write runs of decoded bytes, so
    // that while the walk hands one to the writer the threads ahead still
    // have room to decode the next; with one write run or less they wait for
    // the walk, and the walk then decodes too. Deeper rings gain a little
    // more and cost 1.5 MiB of memory per write run.
    static constexpr size_t ahead_runs = 2 * write_run_bytes / (run_blocks * block_data_bytes);

  private:
    struct alignas(64) slot {
        // The owner's fields (see above).
        uint32_t generation = 0;
        int64_t start = 0;                         // file offset of input[0]
        uint32_t count = 0;                        // blocks in the run
        bool last = false;                         // no run follows in this generation
        std::array<uint32_t, run_blocks> at{};     // each block's offset in input
        std::array<int32_t, run_blocks> length{};  // decoded bytes, or -1: left for the walk
        std::unique_ptr<uint8_t[]> input;
        std::unique_ptr<uint8_t[]> output;  // block i at i * block_data_bytes
        // The hand-overs: the number of the last run + 1 (modulo 2^32).
        alignas(64) std::atomic<uint32_t> filled{0};
        std::atomic<uint32_t> claimed{0};  // by the worker or the walk, whoever decodes it
        std::atomic<uint32_t> decoded{0};
        alignas(64) std::atomic<uint32_t> returned{0};
    };

    slot& slot_for(uint64_t run) {
        return slots_[(run % workers_) * ring_ + (run / workers_) % ring_];
    }
    void run_reader();
    void run_worker(unsigned worker);
    // Reads the next run at position into s, the carry bytes first; false on
    // a read error or at the end of the file.
    size_t fill(slot& s, int64_t position, const uint8_t* carry, size_t carry_bytes);
    void give_back(uint64_t run, slot& s);
    // Takes the decoding of a filled run for the caller; false when the
    // other side has it.
    bool claim(uint64_t run, slot& s);
    void decode_run(slot& s);
    // The reader's: decodes a run of lane 0 among those it filled before
    // next_run that nobody has claimed; false when there is none.
    bool decode_ahead(uint64_t next_run);

    // Fixed before the threads start; the descriptor outlives them (the
    // destructor joins them).
    const int fd_;
    const unsigned workers_;
    const size_t ring_;  // slots per worker
    std::unique_ptr<slot[]> slots_;

    // A new start: its generation and offset under start_mutex_, the
    // generation also in generation_ for a look without the lock.
    std::mutex start_mutex_;
    uint32_t start_generation_ = 0;
    int64_t start_at_ = 0;
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> quit_{false};

    wake_word reader_wake_;
    wake_word walk_wake_;
    std::array<wake_word, max_workers> worker_wake_;

    // The walk's own: the generation it asked for, the run it takes next and
    // the one it is taking blocks from.
    uint32_t walk_generation_ = 0;
    bool walk_active_ = false;
    uint64_t next_run_ = 0;
    slot* current_ = nullptr;
    size_t current_block_ = 0;

    // Counters only: relaxed atomics, read by the walk's thread for its figures.
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> bytes_{0};
    std::vector<std::thread> threads_;
};

}  // namespace backupset
