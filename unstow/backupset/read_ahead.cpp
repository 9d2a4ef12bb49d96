#include "read_ahead.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

read_ahead::read_ahead(int fd)
    : fd_(fd),
      in_(input_bytes),
      linked_scratch_(max_distance + block_data_bytes),
      slots_(std::make_unique<std::array<slot, slot_count>>()) {
    // The worker takes no signals: they stay with the thread that waits for
    // keys and polls for a stop.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    worker_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

read_ahead::~read_ahead() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    worker_wakes_.notify_one();
    worker_.join();
}

void read_ahead::start(int64_t offset) {
    {
        std::lock_guard lock(mutex_);
        ++run_;
        run_start_ = offset;
        head_ = tail_;
        next_ = offset;
        stuck_ = false;
    }
    worker_wakes_.notify_one();
}

bool read_ahead::take(int64_t offset, uint8_t* buffer, size_t out_offset, size_t buffer_size,
                      int& length, size_t& block_bytes) {
    std::unique_lock lock(mutex_);
    while (head_ == tail_) {
        if (stuck_ || next_ != offset) return false;
        walk_waits_ = true;
        walk_wakes_.wait(lock);
        walk_waits_ = false;
    }
    const slot& s = (*slots_)[head_ % slot_count];
    if (s.offset != offset) return false;
    lock.unlock();

    // A block decoded on its own reaches back to nothing before it, so it
    // decodes to the same bytes wherever it is put; one decoded behind the
    // end of the block before is the same only where the bytes it can reach
    // are the same.
    bool same = out_offset <= buffer_size &&
                static_cast<size_t>(s.length) <= buffer_size - out_offset;
    if (same && s.linked) {
        same = out_offset >= max_distance &&
               std::memcmp(buffer + out_offset - max_distance, s.before.data(), max_distance) == 0;
    }
    if (same) {
        std::memcpy(buffer + out_offset, s.data.data(), static_cast<size_t>(s.length));
        length = s.length;
        block_bytes = s.block_bytes;
    }

    lock.lock();
    ++head_;
    // A worker that filled the ring is woken only when half of it is free
    // again, so that it does not wake for every block.
    if (worker_waits_ && tail_ - head_ <= slot_count / 2) worker_wakes_.notify_one();
    return same;
}

void read_ahead::run() {
    std::unique_lock lock(mutex_);
    uint64_t my_run = 0;
    int64_t position = 0;
    bool have_previous = false;
    for (;;) {
        if (quit_) return;
        if (run_ != my_run) {
            my_run = run_;
            position = run_start_;
            have_previous = false;
        }
        if (my_run == 0 || stuck_ || tail_ - head_ == slot_count) {
            worker_waits_ = true;
            worker_wakes_.wait(lock);
            worker_waits_ = false;
            continue;
        }
        // Only this thread writes slots, and the one at tail_ is not the
        // walk's until it is published; the one before it stays as it is
        // until slot_count more are made.
        slot& s = (*slots_)[tail_ % slot_count];
        const slot* previous = have_previous ? &(*slots_)[(tail_ - 1) % slot_count] : nullptr;
        lock.unlock();
        const bool decoded = decode_next(position, s, previous);
        lock.lock();
        if (run_ != my_run) continue;
        if (decoded) {
            position += static_cast<int64_t>(s.block_bytes);
            next_ = position;
            ++tail_;
            have_previous = true;
        } else {
            stuck_ = true;
        }
        if (walk_waits_) walk_wakes_.notify_one();
    }
}

bool read_ahead::have(int64_t position, size_t n) {
    const int64_t in_end = in_start_ + static_cast<int64_t>(in_length_);
    if (position >= in_start_ && position + static_cast<int64_t>(n) <= in_end) return true;
    if (position >= in_start_ && position < in_end) {
        const size_t keep = static_cast<size_t>(in_end - position);
        std::memmove(in_.data(), in_.data() + (position - in_start_), keep);
        in_length_ = keep;
    } else {
        in_length_ = 0;
    }
    in_start_ = position;
    while (in_length_ < n) {
        const ssize_t got = ::pread(fd_, in_.data() + in_length_, in_.size() - in_length_,
                                    static_cast<off_t>(in_start_) + in_length_);
        if (got < 0 && errno == EINTR) continue;
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (got <= 0) return false;
        bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        in_length_ += static_cast<size_t>(got);
    }
    return true;
}

bool read_ahead::decode_next(int64_t position, slot& s, const slot* previous) {
    if (!have(position, 2)) return false;
    const int stored_length = le::get_i16(in_.data() + (position - in_start_));
    if (stored_length < -block_data_bytes || stored_length > block_data_bytes) return false;
    const size_t payload = static_cast<size_t>(stored_length < 0 ? -stored_length : stored_length);
    if (!have(position, 2 + payload)) return false;
    const uint8_t* p = in_.data() + (position - in_start_) + 2;
    s.offset = position;
    s.block_bytes = 2 + payload;
    s.linked = false;
    if (stored_length <= 0) {
        std::memcpy(s.data.data(), p, payload);
        s.length = static_cast<int>(payload);
        return true;
    }
    int decoded = decode_block(p, stored_length, s.data.data(), 0, block_data_bytes);
    if (decoded >= 0) {
        s.length = decoded;
        return true;
    }
    // Its copies may reach into the block before, as they do when it is the
    // second of a pair.
    if (previous == nullptr || previous->length != block_data_bytes) return false;
    uint8_t* scratch = linked_scratch_.data();
    std::memcpy(scratch, previous->data.data() + block_data_bytes - max_distance, max_distance);
    decoded = decode_block(p, stored_length, scratch, max_distance, linked_scratch_.size());
    if (decoded < 0) return false;
    std::memcpy(s.before.data(), scratch, max_distance);
    std::memcpy(s.data.data(), scratch + max_distance, static_cast<size_t>(decoded));
    s.length = decoded;
    s.linked = true;
    return true;
}

}  // namespace backupset
