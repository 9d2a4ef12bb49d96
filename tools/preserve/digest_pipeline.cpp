/*
 * Hashes streams one after the other with several algorithms. The calls begin, update and end
 * become pieces in a batch; a full batch goes to the queue of every lane thread, and the last lane
 * to work through it returns it for refilling. With no threads, each piece goes straight to the
 * lanes on the calling thread. The order of the pieces is what tells each lane where a stream
 * starts and stops, so one thread at a time must make the calls. Digests are read by stream number
 * once end() and then drain() have been called.
 */
#include "digest_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>

namespace preserve {

namespace {

// A batch is handed over once it holds this many pieces, however few bytes:
// a tree of many empty files would otherwise collect them without end.
constexpr size_t batch_pieces = 8192;

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown, which gives no spare lanes. Two
// algorithms on 8 cores get 2 + 2 = 4 lanes.
unsigned digest_pipeline::default_lanes(size_t algorithms) {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned spare = cores >= 8 ? 2 : cores >= 6 ? 1 : 0;
    return static_cast<unsigned>(algorithms) + spare;
}

digest_pipeline::digest_pipeline(std::vector<algorithm> algorithms, unsigned lanes)
    : algorithms_(std::move(algorithms)) {
    // Lanes beyond one per algorithm go to the slow ones, the slowest first:
    // md5 and sha512 hash at about half and two thirds of the rate of sha256
    // and sha1, which keep up with the walk on their own.
    std::vector<size_t> shares(algorithms_.size(), 1);
    static constexpr algorithm slow[] = {algorithm::md5, algorithm::sha512};
    // A round serves only algorithms whose share count equals its number, so md5 gets its second
    // lane, then sha512 its second, and only then md5 its third. Four algorithms with 5 lanes give
    // md5 two; with 8 lanes md5 and sha512 have three each. A count below the number of algorithms
    // still leaves one lane each.
    size_t total = algorithms_.size();
    for (size_t round = 1; round <= 2; ++round)
        for (algorithm s : slow)
            for (size_t a = 0; a < algorithms_.size(); ++a)
                if (algorithms_[a] == s && shares[a] == round && total < lanes) {
                    ++shares[a];
                    ++total;
                }
    for (size_t a = 0; a < algorithms_.size(); ++a) {
        first_lane_.push_back(lanes_.size());
        for (size_t k = 0; k < shares[a]; ++k)
            lanes_.push_back(std::make_unique<lane>(algorithms_[a], k, shares[a]));
    }
    // The lanes exist even when no thread is wanted, because add_piece then feeds them directly.
    if (lanes == 0 || lanes_.empty()) return;
    // The extra batch is the one the caller fills while the others wait.
    for (size_t i = 0; i < batches_waiting + 1; ++i) {
        pool_.push_back(std::make_unique<batch>());
        spare_.push_back(pool_.back().get());
    }
    // The lanes take no signals: they stay with the thread that runs the command.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator, so the signals are blocked before the
    // threads start and the caller's mask is put back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        // Each thread keeps a reference to its element of lanes_, so that vector must not grow
        // from here on.
        for (auto& l : lanes_) threads_.emplace_back([this, &l] { run(*l); });
    } catch (const std::system_error&) {
        // No thread to be had: the caller hashes.
        {
            // Threads that did start are waiting on empty queues; quit_ lets them return so that
            // they can be joined. Nothing has been hashed yet, so the lanes are still fresh for
            // the caller's use.
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        lanes_wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        quit_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (threads_.empty()) return;
    filling_ = spare_.back();
    spare_.pop_back();
}

digest_pipeline::~digest_pipeline() {
    if (threads_.empty()) return;
    // The threads must be joined before the members they use are destroyed; drain() first lets
    // them finish the batches they hold.
    drain();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    lanes_wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

size_t digest_pipeline::begin() {
    if (open_) end();
    open_ = true;
    add_piece(piece::op::begin, nullptr, 0);
    return streams_++;
}

void digest_pipeline::update(const uint8_t* data, size_t n) {
    // Bytes that arrive outside a stream are dropped.
    if (!open_ || n == 0) return;
    add_piece(piece::op::data, data, n);
}

void digest_pipeline::end() {
    if (!open_) return;
    open_ = false;
    add_piece(piece::op::end, nullptr, 0);
}

void digest_pipeline::add_piece(piece::op what, const uint8_t* data, size_t n) {
    if (threads_.empty()) {
        for (auto& l : lanes_) take(*l, {what, 0, static_cast<uint32_t>(n)}, data);
        return;
    }
    // Begins and ends take no room in the byte buffer but share the list with the data, which
    // keeps them in order.
    if (what != piece::op::data) {
        filling_->pieces.push_back({what, 0, 0});
        if (filling_->pieces.size() >= batch_pieces) submit();
        return;
    }
    while (n > 0) {
        if (!filling_->bytes)
            filling_->bytes = std::make_unique_for_overwrite<uint8_t[]>(batch_bytes);
        const size_t used = filling_->used;
        // A full batch is submitted at once, so there is room left here and take is never 0. With
        // 1048000 bytes used, 1000 new ones split into 576 for this batch and 424 for the next.
        const size_t take = std::min(n, batch_bytes - used);
        std::memcpy(filling_->bytes.get() + used, data, take);
        filling_->used += take;
        filling_->pieces.push_back(
            {piece::op::data, static_cast<uint32_t>(used), static_cast<uint32_t>(take)});
        data += take;
        n -= take;
        if (filling_->used == batch_bytes || filling_->pieces.size() >= batch_pieces) submit();
    }
}

void digest_pipeline::submit() {
    std::unique_lock lock(mutex_);
    // The count is set under the mutex before a lane can see the batch, since each lane lowers it
    // when done.
    filling_->lanes_left = lanes_.size();
    for (auto& l : lanes_) l->queue.push_back(filling_);
    ++in_flight_;
    filling_ = nullptr;
    lanes_wake_.notify_all();
    // Waiting releases the mutex, so lanes can return batches meanwhile. On return filling_ is an
    // empty batch again, which add_piece relies on.
    caller_wakes_.wait(lock, [this] { return !spare_.empty(); });
    filling_ = spare_.back();
    spare_.pop_back();
}

void digest_pipeline::drain() {
    if (threads_.empty()) return;
    // A partly filled batch has to go out too, or its pieces would stay unhashed. A stream still
    // open is not ended here.
    if (!filling_->pieces.empty()) submit();
    std::unique_lock lock(mutex_);
    caller_wakes_.wait(lock, [this] { return in_flight_ == 0; });
}

const digest_pipeline::lane& digest_pipeline::lane_for(size_t a, size_t s) const {
    const lane& first = *lanes_[first_lane_[a]];
    return *lanes_[first_lane_[a] + s % first.shares];
}

std::vector<std::string> digest_pipeline::digests(size_t stream) const {
    std::vector<std::string> out;
    for (size_t a = 0; a < algorithms_.size(); ++a) {
        const lane& l = lane_for(a, stream);
        // With three lanes for md5, stream 7 belongs to the lane of share 7 % 3 = 1, which
        // finished streams 1, 4 and 7, so its digest is at index 7 / 3 = 2. A stream without a
        // result gives an empty string.
        const size_t index = stream / l.shares;
        out.push_back(index < l.finished.size() ? l.finished[index] : std::string());
    }
    return out;
}

void digest_pipeline::take(lane& l, const piece& p, const uint8_t* data) {
    switch (p.what) {
        case piece::op::begin:
            // The counter advances for every stream, also those of other lanes, so that each lane
            // works out its own streams without any coordination.
            l.mine = l.stream++ % l.shares == l.share;
            if (l.mine) l.hasher.start();
            break;
        case piece::op::data:
            if (l.mine) l.hasher.update(data, p.length);
            break;
        case piece::op::end:
            if (l.mine) l.finished.push_back(l.hasher.finish());
            l.mine = false;
            break;
    }
}

void digest_pipeline::work(lane& l, const batch& b) {
    // A batch of only begins and ends may have no buffer; take does not read the pointer for
    // those.
    for (const piece& p : b.pieces) take(l, p, b.bytes.get() + p.offset);
}

void digest_pipeline::run(lane& l) {
    pthread_setname_np(pthread_self(), "dvstool-hash");
    std::unique_lock lock(mutex_);
    for (;;) {
        lanes_wake_.wait(lock, [&] { return quit_ || !l.queue.empty(); });
        // The queue is tested rather than quit_, so batches already queued are still hashed before
        // the thread ends.
        if (l.queue.empty()) return;  // quit_, and nothing left
        batch* b = l.queue.front();
        l.queue.pop_front();
        // Hashing runs without the lock so that lanes work side by side; the batch is only read
        // until the last of them is done with it.
        lock.unlock();
        work(l, *b);
        lock.lock();
        if (--b->lanes_left == 0) {
            b->used = 0;
            b->pieces.clear();
            spare_.push_back(b);
            --in_flight_;
            caller_wakes_.notify_all();
        }
    }
}

}  // namespace preserve
