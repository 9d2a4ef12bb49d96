#include "read_ahead.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "decode_block.h"
#include "le.h"

namespace backupset {

namespace {

// The file is read in pieces of this size; a block never needs more than
// 2 + 16384 bytes, which always fit behind what is kept.
constexpr size_t input_bytes = 256 * 1024;

}  // namespace

unsigned read_ahead::default_workers() {
    return std::thread::hardware_concurrency() >= 3 ? 2 : 1;
}

read_ahead::read_ahead(int fd, unsigned workers)
    : fd_(fd),
      workers_(std::bit_floor(std::clamp(workers, 1u, max_workers))),
      slots_(std::make_unique<std::array<slot, slot_count>>()) {
    static_assert(slot_count % max_workers == 0, "every worker count divides the ring");
    // The workers take no signals: they stay with the thread that waits for
    // keys and polls for a stop.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned w = 0; w < workers_; ++w) threads_.emplace_back([this, w] { run(w); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

read_ahead::~read_ahead() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    worker_wakes_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void read_ahead::start(int64_t offset) {
    {
        std::lock_guard lock(mutex_);
        ++run_;
        run_start_ = offset;
        head_ = 0;
        tail_ = 0;
        stuck_at_ = never;
        for (slot& s : *slots_) s.ready = false;
    }
    worker_wakes_.notify_all();
}

read_ahead::result read_ahead::take(int64_t offset, uint8_t* buffer, size_t out_offset,
                                    size_t buffer_size, int& length, size_t& block_bytes) {
    std::unique_lock lock(mutex_);
    while (head_ == tail_) {
        if (head_ >= stuck_at_) return result::missed;
        walk_waits_ = true;
        if (workers_waiting_ > 0) worker_wakes_.notify_all();
        walk_wakes_.wait(lock);
        walk_waits_ = false;
    }
    slot& s = (*slots_)[head_ % slot_count];
    if (s.offset != offset) return result::missed;
    // The slot at head_ is published and is the walk's until head_ moves on:
    // its worker writes it again only once head_ + slot_count passes its
    // next block, so it is read here with the lock released.
    lock.unlock();

    // A block decoded on its own reaches back to nothing before it, so it
    // decodes to the same bytes wherever it is put, given the room.
    result r = result::decode_here;
    if (s.decoded && out_offset <= buffer_size &&
        static_cast<size_t>(s.length) <= buffer_size - out_offset) {
        std::memcpy(buffer + out_offset, s.data.data(), static_cast<size_t>(s.length));
        length = s.length;
        r = result::taken;
    }
    block_bytes = s.block_bytes;

    // Handed back under the lock: only after this may its worker fill it.
    lock.lock();
    s.ready = false;
    ++head_;
    // Workers waiting for a free slot are woken when half the ring is free,
    // not for each one (and always before the walk waits).
    if (workers_waiting_ > 0 && head_ % (slot_count / 2) == 0) worker_wakes_.notify_all();
    return r;
}

// Worker w walks the blocks of the run one after the other and decodes those
// numbered w, w + workers, ...; it finds the others only to know where the
// next begins.
void read_ahead::run(unsigned worker) {
    pthread_setname_np(pthread_self(), "unstow-decode");
    input in;
    in.bytes.resize(input_bytes);
    std::unique_lock lock(mutex_);
    uint64_t my_run = 0;
    int64_t position = 0;
    uint64_t block = 0;
    for (;;) {
        if (quit_) return;
        if (run_ != my_run) {
            my_run = run_;
            position = run_start_;
            block = 0;
        }
        const bool mine = block % workers_ == worker;
        if (my_run == 0 || block >= stuck_at_ || (mine && block >= head_ + slot_count)) {
            ++workers_waiting_;
            worker_wakes_.wait(lock);
            --workers_waiting_;
            continue;
        }
        // The slot of a block of this worker is free (block < head_ +
        // slot_count: the walk has taken what was there) and only this worker
        // writes it, so it is filled with the lock released; the walk reads
        // it only once it is published below, under the lock.
        slot& s = (*slots_)[block % slot_count];
        lock.unlock();
        size_t size = 0;
        const uint8_t* bytes = nullptr;
        const bool found = find_block(in, position, size, bytes);
        if (found && mine) {
            const int stored_length = le::get_i16(bytes);
            s.offset = position;
            s.block_bytes = size;
            if (stored_length <= 0) {
                std::memcpy(s.data.data(), bytes + 2, size - 2);
                s.length = static_cast<int>(size - 2);
                s.decoded = true;
            } else {
                s.length =
                    decode_block(bytes + 2, stored_length, s.data.data(), 0, block_data_bytes);
                s.decoded = s.length >= 0;
            }
        }
        // Published under the lock, or dropped when a new run began meanwhile
        // (start() cleared every slot's ready flag under the lock).
        lock.lock();
        if (run_ != my_run) continue;
        if (!found) {
            stuck_at_ = std::min(stuck_at_, block);
            if (walk_waits_) walk_wakes_.notify_one();
            continue;
        }
        if (mine) {
            s.ready = true;
            while (tail_ < head_ + slot_count && (*slots_)[tail_ % slot_count].ready) ++tail_;
            if (walk_waits_ && tail_ > head_) walk_wakes_.notify_one();
        }
        position += static_cast<int64_t>(size);
        ++block;
    }
}

bool read_ahead::have(input& in, int64_t position, size_t n) {
    const int64_t in_end = in.start + static_cast<int64_t>(in.length);
    if (position >= in.start && position + static_cast<int64_t>(n) <= in_end) return true;
    if (position >= in.start && position < in_end) {
        const size_t keep = static_cast<size_t>(in_end - position);
        std::memmove(in.bytes.data(), in.bytes.data() + (position - in.start), keep);
        in.length = keep;
    } else {
        in.length = 0;
    }
    in.start = position;
    while (in.length < n) {
        const ssize_t got = ::pread(fd_, in.bytes.data() + in.length, in.bytes.size() - in.length,
                                    static_cast<off_t>(in.start) + in.length);
        if (got < 0 && errno == EINTR) continue;
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (got <= 0) return false;
        bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        in.length += static_cast<size_t>(got);
    }
    return true;
}

bool read_ahead::find_block(input& in, int64_t position, size_t& block_bytes,
                            const uint8_t*& bytes) {
    if (!have(in, position, 2)) return false;
    const int stored_length = le::get_i16(in.bytes.data() + (position - in.start));
    if (stored_length < -block_data_bytes || stored_length > block_data_bytes) return false;
    block_bytes = 2 + static_cast<size_t>(stored_length < 0 ? -stored_length : stored_length);
    if (!have(in, position, block_bytes)) return false;
    bytes = in.bytes.data() + (position - in.start);
    return true;
}

}  // namespace backupset
