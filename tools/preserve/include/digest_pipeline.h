// The digests of a sequence of streams (the files of a run, one after the
// other), every algorithm fed the same bytes in the same pass.
//
// The bytes handed over are copied into batches of 1 MiB, and each algorithm
// works through the batches on a thread of its own (a lane), so that hashing
// runs beside the decoding and the writing of the bytes rather than after
// them. A slow algorithm may have several lanes, each taking every n-th
// stream (md5 hashes at less than half the rate of sha256). At most a few
// batches wait at a time: a lane slower than the caller holds the caller
// back instead of taking memory. Without threads (asked for, or none could
// be started) the caller's thread hashes as it hands over; the digests are
// the same either way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"

namespace preserve {

class digest_pipeline {
  public:
    // lanes: how many threads to hash on; 0 for none, and at least one per
    // algorithm otherwise, the rest going to the slowest algorithms.
    digest_pipeline(std::vector<algorithm> algorithms, unsigned lanes);
    explicit digest_pipeline(std::vector<algorithm> algorithms)
        : digest_pipeline(algorithms, default_lanes(algorithms.size())) {}
    ~digest_pipeline();
    digest_pipeline(const digest_pipeline&) = delete;
    digest_pipeline& operator=(const digest_pipeline&) = delete;

    const std::vector<algorithm>& algorithms() const { return algorithms_; }

    // Starts the next stream, numbered from 0 in the order begun; a stream
    // still open is ended first.
    size_t begin();
    void update(const uint8_t* data, size_t n);
    void end();
    // Waits until every stream ended so far is hashed.
    void drain();
    // After drain(): the digests of stream i in the order of algorithms().
    std::vector<std::string> digests(size_t stream) const;

    // One lane per algorithm, and one or two more on a machine with cores to
    // spare beside the walk, its two decoding threads and the writer.
    static unsigned default_lanes(size_t algorithms);

    static constexpr size_t batch_bytes = 1 << 20;
    static constexpr size_t batches_waiting = 8;

  private:
    struct piece {
        enum class op { begin, data, end } what;
        uint32_t offset;  // data: where its bytes start in the batch
        uint32_t length;
    };
    struct batch {
        std::unique_ptr<uint8_t[]> bytes;  // batch_bytes, made when first filled
        size_t used = 0;
        std::vector<piece> pieces;
        size_t lanes_left = 0;  // lanes that have not yet worked through it
    };
    // One algorithm over the streams numbered share, share + shares, ...:
    // its digest and the digests of the streams it finished.
    struct lane {
        lane(algorithm a, size_t first_share, size_t share_count)
            : hasher(a), share(first_share), shares(share_count) {}
        digest hasher;
        size_t share;
        size_t shares;
        size_t stream = 0;  // streams begun so far, its own or not
        bool mine = false;  // the current stream is one of its own
        std::vector<std::string> finished;
        std::deque<batch*> queue;  // guarded by mutex_
    };
    // The lane of algorithm a (its index in algorithms_) for stream s.
    const lane& lane_for(size_t a, size_t s) const;
    // Feeds one piece to a lane.
    static void take(lane& l, const piece& p, const uint8_t* data);

    // Feeds one batch to one lane's digest.
    static void work(lane& l, const batch& b);
    void run(lane& l);
    // Hands the batch being filled to every lane and takes a spare one.
    void submit();
    // Adds a piece to the batch being filled, handing it over when full.
    void add_piece(piece::op what, const uint8_t* data, size_t n);

    std::vector<algorithm> algorithms_;
    std::vector<std::unique_ptr<lane>> lanes_;
    std::vector<size_t> first_lane_;  // of each algorithm in lanes_; its shares follow
    bool open_ = false;               // a stream is begun and not ended
    size_t streams_ = 0;
    std::vector<std::unique_ptr<batch>> pool_;  // every batch, owned here
    batch* filling_ = nullptr;                  // the batch the caller fills, when threads run

    // The caller hands each full batch to every lane's queue; the lane that
    // works through it last puts it back among the spares and wakes the
    // caller, who waits for a spare when none is left. Queues, spares and
    // counts are guarded by mutex_. A lane's digest and finished list are
    // touched only by its thread while batches are in flight; drain() returns
    // once none is, so the caller reads them after the lanes' last write.
    std::mutex mutex_;
    std::condition_variable lanes_wake_;
    std::condition_variable caller_wakes_;
    size_t in_flight_ = 0;  // batches handed over and not yet done by every lane
    std::vector<batch*> spare_;
    bool quit_ = false;
    std::vector<std::thread> threads_;  // one per lane, or none
};

}  // namespace preserve
