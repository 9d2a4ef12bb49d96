// Reads at any offset of any file of a set: the blocks that hold the bytes
// asked for are decoded (through the bounded block cache), and a reader that
// goes on sequentially has the blocks ahead of it decoded on worker threads.
// Bytes of a damaged block, or of a range no part holds, are never given: a
// read that touches them fails, and each such range is kept for a report.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "block_cache.h"
#include "file_blocks.h"
#include "set_tree.h"
#include "unique_fd.h"

namespace setindex {

struct reader_options {
    size_t cache_bytes = 32u << 20;
    // Threads that decode ahead of sequential readers; 0: none.
    unsigned workers = default_workers();
    // Blocks decoded ahead of a sequential reader.
    uint32_t ahead_blocks = 64;
    // At the end of a file, the first blocks of the files after it in name
    // order too (for readers of whole trees; not for one that wants some).
    bool ahead_into_next_files = true;

    static unsigned default_workers();
};

// Bytes of a file that cannot be given, and why.
struct lost_range {
    uint32_t node = 0;
    int64_t first = 0;  // offset of the first byte
    int64_t end = 0;    // one past the last
    std::string why;
};

class set_reader {
  public:
    // tree outlives the reader; extents: one open descriptor per extent, in
    // set order.
    set_reader(const set_tree& tree, std::vector<dos::unique_fd> extents,
               const reader_options& options = {});
    // Stops the workers and waits for them.
    ~set_reader();
    set_reader(const set_reader&) = delete;
    set_reader& operator=(const set_reader&) = delete;

    // The position of one reader of a file, which the read-ahead follows.
    // Used by one open file; reads through it may come from several threads.
    class stream {
      public:
        stream() = default;

      private:
        friend class set_reader;
        std::mutex mutex_;
        int64_t next_ = 0;         // where the last read ended
        uint32_t ahead_to_ = 0;    // blocks before it are decoded or queued
        bool next_files_ = false;  // the files after this one are queued
    };

    // Reads up to size bytes at offset of file node into out; got is what was
    // read (less than size only at the end of the file). ok; damaged when a
    // byte of the range is lost (nothing is given then); io_error when an
    // extent could not be read. s (may be null) drives the read-ahead.
    block_result read(uint32_t node, int64_t offset, size_t size, uint8_t* out, size_t& got,
                      stream* s);

    // Every lost range that reads have met so far, by node and offset.
    std::vector<lost_range> lost_ranges() const;
    // Called once for each lost range when a read first meets it (from any
    // thread).
    void set_lost_hook(std::function<void(const lost_range&)> hook);

    const block_cache& cache() const { return cache_; }
    const file_blocks& blocks() const { return blocks_; }

  private:
    // for_reader: a read asked for the block (not the read-ahead).
    block_result block(block_key key, const block_cache::user& use, bool* busy = nullptr,
                       bool for_reader = true);
    void note_lost(block_key key, const block_result& result);
    void read_ahead(uint32_t node, int64_t offset, uint32_t from_block, stream& s);
    // Queues the first blocks of the files that follow node in name order.
    void read_next_files(uint32_t node);
    void work();
    void wake_workers(size_t blocks);

    const set_tree& tree_;
    file_blocks blocks_;
    block_cache cache_;
    const reader_options options_;
    // The file after each file in a walk of the tree in name order (every
    // directory's children in order, depth first), or no_node.
    std::vector<uint32_t> next_file_;

    mutable std::mutex lost_mutex_;
    std::set<uint64_t> lost_keys_;  // under lost_mutex_
    std::vector<lost_range> lost_;  // under lost_mutex_
    std::function<void(const lost_range&)> lost_hook_;

    // The blocks the workers are to decode, under queue_mutex_.
    std::mutex queue_mutex_;
    std::condition_variable queue_wakes_;
    std::deque<block_key> queue_;
    bool quit_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace setindex
