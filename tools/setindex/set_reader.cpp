#include "set_reader.h"

#include <algorithm>
#include <cstring>

namespace setindex {

namespace {

// Reads that start this close to where the last one ended count as going on
// from it: the kernel sends the pieces of one sequential read out of order.
constexpr int64_t sequential_slack_bytes = 1 << 20;
// The most blocks waiting for the workers; a read-ahead that finds it full
// leaves the rest to the readers.
constexpr size_t queue_limit = 1024;

}  // namespace

// Two workers read a tree fastest here (15 cores: 0.24 s for 256 MiB in
// 2,000 files, against 0.28 s with four and 0.30 s with none): more of them
// mostly wait for one another.
unsigned reader_options::default_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 2u);
}

set_reader::set_reader(const set_tree& tree, std::vector<dos::unique_fd> extents,
                       const reader_options& options)
    : tree_(tree),
      blocks_(tree, std::move(extents)),
      cache_(options.cache_bytes),
      options_(options),
      next_file_(tree.nodes.size(), no_node) {
    uint32_t previous = no_node;
    std::vector<uint32_t> pending{root_node};
    while (!pending.empty()) {
        const uint32_t n = pending.back();
        pending.pop_back();
        const tree_node& node = tree.nodes[n];
        if (!node.directory) {
            if (previous != no_node) next_file_[previous] = n;
            previous = n;
            continue;
        }
        pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
    }
    for (unsigned i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

set_reader::~set_reader() {
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        quit_ = true;
    }
    queue_wakes_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void set_reader::set_lost_hook(std::function<void(const lost_range&)> hook) {
    std::lock_guard<std::mutex> hold(lost_mutex_);
    lost_hook_ = std::move(hook);
}

std::vector<lost_range> set_reader::lost_ranges() const {
    std::lock_guard<std::mutex> hold(lost_mutex_);
    std::vector<lost_range> out = lost_;
    std::sort(out.begin(), out.end(), [](const lost_range& a, const lost_range& b) {
        return std::pair(a.node, a.first) < std::pair(b.node, b.first);
    });
    return out;
}

void set_reader::note_lost(block_key key, const block_result& result) {
    if (result.status != block_status::damaged) return;
    const tree_node& f = tree_.nodes[key.node];
    lost_range range;
    range.node = key.node;
    range.first = static_cast<int64_t>(key.block) * file_block_bytes;
    range.end = std::min(f.size, range.first + file_block_bytes);
    range.why = result.why;
    std::function<void(const lost_range&)> hook;
    {
        std::lock_guard<std::mutex> hold(lost_mutex_);
        if (!lost_keys_.insert(key.packed()).second) return;
        lost_.push_back(range);
        hook = lost_hook_;
    }
    if (hook) hook(range);
}

block_result set_reader::block(block_key key, const block_cache::user& use, bool* busy,
                               bool for_reader) {
    const block_cache::decoder decode = [this, key, for_reader](uint8_t* into, int& length) {
        return blocks_.decode(key.node, key.block, into, length,
                              [this, key, for_reader](uint8_t* before) {
                                  return block(
                                      {key.node, key.block - 1},
                                      [before](const uint8_t* data, int n) {
                                          std::memcpy(before, data, static_cast<size_t>(n));
                                      },
                                      nullptr, for_reader);
                              });
    };
    const block_result result = cache_.get(key, decode, use, busy);
    // A lost block is noted when a read meets it: the cache keeps what the
    // read-ahead found, and a later read of it notes it then.
    if (for_reader) note_lost(key, result);
    return result;
}

block_result set_reader::read(uint32_t node, int64_t offset, size_t size, uint8_t* out, size_t& got,
                              stream* s) {
    got = 0;
    const tree_node& f = tree_.nodes[node];
    if (offset < 0 || offset >= f.size || size == 0) return {};
    const int64_t end = std::min<int64_t>(f.size, offset + static_cast<int64_t>(size));
    const auto first = static_cast<uint32_t>(offset / file_block_bytes);
    const auto last = static_cast<uint32_t>((end - 1) / file_block_bytes);
    if (s != nullptr) read_ahead(node, offset, last + 1, *s);
    // The blocks of this read after its first go to the workers first, so
    // that they are decoded beside the one this thread decodes.
    if (last > first && !workers_.empty()) {
        {
            std::lock_guard<std::mutex> hold(queue_mutex_);
            for (uint32_t b = last; b > first; --b) queue_.push_front({node, b});
        }
        wake_workers(last - first);
    }
    // A block that another thread is decoding is taken on a second pass: the
    // blocks behind it are decoded meanwhile instead of waited for.
    std::vector<uint32_t> busy_blocks;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint32_t> blocks;
        if (pass == 0) {
            for (uint32_t b = first; b <= last; ++b) blocks.push_back(b);
        } else {
            blocks.swap(busy_blocks);
        }
        for (const uint32_t b : blocks) {
            const int64_t block_start = static_cast<int64_t>(b) * file_block_bytes;
            const int64_t from = std::max(offset, block_start);
            const int64_t to = std::min(end, block_start + file_block_bytes);
            bool busy = false;
            const block_result r = block(
                {node, b},
                [&](const uint8_t* data, int) {
                    std::memcpy(out + (from - offset), data + (from - block_start),
                                static_cast<size_t>(to - from));
                },
                pass == 0 ? &busy : nullptr);
            if (r.status != block_status::ok) {
                got = 0;
                return r;
            }
            if (busy) busy_blocks.push_back(b);
        }
    }
    got = static_cast<size_t>(end - offset);
    if (s != nullptr) {
        std::lock_guard<std::mutex> hold(s->mutex_);
        s->next_ = std::max(s->next_, end);
    }
    return {};
}

// A read that goes on from where the stream's last one ended queues the
// blocks ahead of it, each once.
void set_reader::read_ahead(uint32_t node, int64_t offset, uint32_t from_block, stream& s) {
    if (workers_.empty()) return;
    const auto blocks = static_cast<uint32_t>(block_count(tree_.nodes[node].size));
    uint32_t first = 0;
    uint32_t until = 0;
    bool next_files = false;
    {
        std::lock_guard<std::mutex> hold(s.mutex_);
        if (std::abs(offset - s.next_) > sequential_slack_bytes) return;
        first = std::max(from_block, s.ahead_to_);
        until =
            std::min<uint64_t>(blocks, static_cast<uint64_t>(from_block) + options_.ahead_blocks);
        if (until == blocks && !s.next_files_ && options_.ahead_into_next_files) {
            s.next_files_ = true;
            next_files = true;
        }
        if (first >= until) {
            if (next_files) read_next_files(node);
            return;
        }
        s.ahead_to_ = until;
    }
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        for (uint32_t b = first; b < until && queue_.size() < queue_limit; ++b) {
            queue_.push_back({node, b});
            ++queued;
        }
    }
    wake_workers(queued);
    if (next_files) read_next_files(node);
}

// A reader that has come to the end of a file is likely to read the next one
// (a copy of the tree, a search through it): its first blocks are decoded
// meanwhile, as the catalog walk decodes on from one file into the next.
void set_reader::read_next_files(uint32_t node) {
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        for (uint32_t n = next_file_[node]; n != no_node && queued < options_.ahead_blocks;
             n = next_file_[n]) {
            const auto blocks = static_cast<uint32_t>(block_count(tree_.nodes[n].size));
            for (uint32_t b = 0; b < blocks && queued < options_.ahead_blocks; ++b) {
                if (queue_.size() >= queue_limit) break;
                queue_.push_back({n, b});
                ++queued;
            }
        }
    }
    wake_workers(queued);
}

// As many workers as there are blocks to take: waking more only makes them
// queue up for the lock.
void set_reader::wake_workers(size_t blocks) {
    if (blocks >= workers_.size()) {
        queue_wakes_.notify_all();
        return;
    }
    for (size_t i = 0; i < blocks; ++i) queue_wakes_.notify_one();
}

void set_reader::work() {
    for (;;) {
        block_key key;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_wakes_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) return;
            key = queue_.front();
            queue_.pop_front();
        }
        // A block another thread is decoding is left to it.
        bool busy = false;
        if (!cache_.holds(key)) block(key, {}, &busy, false);
    }
}

}  // namespace setindex
