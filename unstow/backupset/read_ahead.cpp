#include "read_ahead.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "decode_block.h"
#include "le.h"

namespace backupset {

namespace {

// Checks before a thread sleeps: a hand-over often comes within a few
// microseconds, and a sleep and a wake-up cost more than that.
constexpr int spin_checks = 200;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The futex calls below take the wake word's value as a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Waits until ready() holds: it is checked again after every bump of the
// wake word, which whoever makes it hold bumps after doing so. The sleep is
// a plain futex wait, and a hand-over to a thread that is not asleep makes
// no system call: the library's wait and notify made ten times as many.
template <class Ready>
void await(wake_word& wake, Ready ready) {
    for (int i = 0; i < spin_checks; ++i) {
        if (ready()) return;
        relax();
    }
    for (;;) {
        // Counted as a sleeper before the look, so that a bump after the
        // look either changes the word the futex checks or sees the count.
        wake.sleepers.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t seen = wake.value.load(std::memory_order_seq_cst);
        if (ready()) {
            wake.sleepers.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        syscall(SYS_futex, &wake.value, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        wake.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

void poke(wake_word& wake) {
    wake.value.fetch_add(1, std::memory_order_seq_cst);
    if (wake.sleepers.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, &wake.value, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int stored_length_at(const uint8_t* block) {
    return le::get_i16(block);
}

size_t block_size(int stored_length) {
    return 2 + static_cast<size_t>(stored_length < 0 ? -stored_length : stored_length);
}

}  // namespace

unsigned read_ahead::workers_for(unsigned cores) {
    return cores <= 1 ? 0 : std::min(cores - 1, max_workers);
}

unsigned read_ahead::default_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return workers_for(static_cast<unsigned>(CPU_COUNT(&set)));
}

read_ahead::read_ahead(int fd, unsigned workers)
    : fd_(fd),
      workers_(std::clamp(workers, 1u, max_workers)),
      ring_((ahead_runs + workers_ - 1) / workers_),
      slots_(std::make_unique<slot[]>(workers_ * ring_)) {
    // Left untouched until used, so that a short run costs no memory for them.
    for (size_t i = 0; i < workers_ * ring_; ++i) {
        slots_[i].input = std::make_unique_for_overwrite<uint8_t[]>(run_input_bytes);
        slots_[i].output = std::make_unique_for_overwrite<uint8_t[]>(run_blocks * block_data_bytes);
    }
    // The threads take no signals: they stay with the thread that waits for
    // keys and polls for a stop.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    threads_.emplace_back([this] { run_reader(); });
    // Lane 0 has no thread of its own: the reader decodes its runs when it
    // has nothing to read, and the walk when it gets to them first.
    for (unsigned w = 1; w < workers_; ++w) threads_.emplace_back([this, w] { run_worker(w); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

read_ahead::~read_ahead() {
    quit_.store(true);
    poke(reader_wake_);
    for (unsigned w = 0; w < workers_; ++w) poke(worker_wake_[w]);
    for (std::thread& t : threads_) t.join();
}

void read_ahead::start(int64_t offset) {
    if (current_ != nullptr) {
        give_back(next_run_++, *current_);
        current_ = nullptr;
    }
    {
        std::lock_guard lock(start_mutex_);
        walk_generation_ = ++start_generation_;
        start_at_ = offset;
        generation_.store(walk_generation_, std::memory_order_release);
    }
    walk_active_ = true;
    poke(reader_wake_);
}

void read_ahead::give_back(uint64_t run, slot& s) {
    s.returned.store(static_cast<uint32_t>(run + 1), std::memory_order_release);
    poke(reader_wake_);
}

read_ahead::block read_ahead::take(int64_t offset) {
    for (;;) {
        if (current_ == nullptr) {
            if (!walk_active_) return {};
            slot& s = slot_for(next_run_);
            const auto want = static_cast<uint32_t>(next_run_ + 1);
            // A run that is read and that nobody has begun to decode is
            // decoded here: waiting for the worker would cost more. The walk
            // waits for either: a run of lane 0 that it waited for as read
            // would otherwise wait until the reader had filled the ring.
            const auto decoded = [&] { return s.decoded.load(std::memory_order_acquire) == want; };
            const auto claimable = [&] {
                return s.filled.load(std::memory_order_acquire) == want &&
                       s.claimed.load(std::memory_order_acquire) != want;
            };
            while (!decoded()) {
                if (claimable() && claim(next_run_, s)) {
                    if (s.generation == walk_generation_) decode_run(s);
                    break;
                }
                await(walk_wake_, [&] { return decoded() || claimable(); });
            }
            // Runs read before the last start are passed over.
            if (s.generation != walk_generation_) {
                give_back(next_run_++, s);
                continue;
            }
            current_ = &s;
            current_block_ = 0;
        }
        slot& s = *current_;
        if (current_block_ == s.count) {
            const bool last = s.last;
            give_back(next_run_++, s);
            current_ = nullptr;
            if (!last) continue;
            walk_active_ = false;
            return {};
        }
        const uint32_t at = s.at[current_block_];
        if (s.start + at != offset) return {};
        const uint8_t* stored = s.input.get() + at;
        const int stored_length = stored_length_at(stored);
        block b;
        b.block_bytes = block_size(stored_length);
        const int32_t length = s.length[current_block_];
        if (length < 0) {
            b.outcome = result::decode_here;
            b.bytes = stored;
        } else {
            b.outcome = result::taken;
            b.length = length;
            // A stored block is taken from where it was read.
            b.bytes = stored_length <= 0 ? stored + 2
                                         : s.output.get() + current_block_ * block_data_bytes;
        }
        ++current_block_;
        return b;
    }
}

size_t read_ahead::fill(slot& s, int64_t position, const uint8_t* carry, size_t carry_bytes) {
    uint8_t* in = s.input.get();
    if (carry_bytes > 0) std::memcpy(in, carry, carry_bytes);
    size_t have = carry_bytes;
    while (have < run_input_bytes) {
        const ssize_t got = ::pread(fd_, in + have, run_input_bytes - have,
                                    static_cast<off_t>(position + static_cast<int64_t>(have)));
        if (got < 0 && errno == EINTR) continue;
        reads_.fetch_add(1, std::memory_order_relaxed);
        // A read error ends the run: the walk reads the block itself and
        // meets the error there.
        if (got <= 0) break;
        bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        have += static_cast<size_t>(got);
    }
    return have;
}

// The reader reads each byte of the file once: the bytes of a block cut at a
// piece's end are carried to the front of the next piece.
void read_ahead::run_reader() {
    pthread_setname_np(pthread_self(), "unstow-read");
    uint32_t generation = 0;
    bool active = false;
    int64_t position = 0;
    const uint8_t* carry = nullptr;
    size_t carry_bytes = 0;
    for (uint64_t run = 0;;) {
        if (quit_.load(std::memory_order_acquire)) return;
        if (generation_.load(std::memory_order_acquire) != generation) {
            std::lock_guard lock(start_mutex_);
            generation = start_generation_;
            position = start_at_;
            active = true;
            carry_bytes = 0;
        }
        const auto moved = [&] {
            return quit_.load(std::memory_order_acquire) ||
                   generation_.load(std::memory_order_acquire) != generation;
        };
        if (!active) {
            if (!decode_ahead(run)) await(reader_wake_, moved);
            continue;
        }
        slot& s = slot_for(run);
        // The reader alone writes filled: the slot is free once every run it
        // held is returned.
        const uint32_t placed = s.filled.load(std::memory_order_relaxed);
        const auto free = [&] {
            return moved() || s.returned.load(std::memory_order_acquire) == placed;
        };
        while (!free())
            if (!decode_ahead(run)) await(reader_wake_, free);
        if (moved()) continue;

        const size_t have = fill(s, position, carry, carry_bytes);
        const uint8_t* in = s.input.get();
        size_t at = 0;
        uint32_t count = 0;
        bool last = false;
        while (count < run_blocks && have - at >= 2) {
            const int stored_length = stored_length_at(in + at);
            if (stored_length < -block_data_bytes || stored_length > block_data_bytes) {
                last = true;  // no block can be found behind this
                break;
            }
            const size_t size = block_size(stored_length);
            if (have - at < size) break;
            s.at[count++] = static_cast<uint32_t>(at);
            at += size;
        }
        // A piece shorter than asked for ends at the end of the file (or a
        // read error): what is left of it holds no further block.
        if (have < run_input_bytes && count < run_blocks) last = true;
        s.generation = generation;
        s.start = position;
        s.count = count;
        s.last = last;
        carry = in + at;
        carry_bytes = have - at;
        position += static_cast<int64_t>(at);
        s.filled.store(static_cast<uint32_t>(run + 1), std::memory_order_release);
        // Lane 0 has no worker: the walk may be waiting to decode it.
        poke(run % workers_ != 0 ? worker_wake_[run % workers_] : walk_wake_);
        ++run;
        if (last) active = false;
    }
}

// The newest runs of lane 0 first: the walk takes the oldest.
bool read_ahead::decode_ahead(uint64_t next_run) {
    const uint64_t held = workers_ * ring_;
    for (uint64_t run = next_run; run-- > 0 && run + held >= next_run;) {
        if (run % workers_ != 0) continue;
        slot& s = slot_for(run);
        if (!claim(run, s)) continue;
        if (s.generation == generation_.load(std::memory_order_acquire)) decode_run(s);
        s.decoded.store(static_cast<uint32_t>(run + 1), std::memory_order_release);
        poke(walk_wake_);
        return true;
    }
    return false;
}

bool read_ahead::claim(uint64_t run, slot& s) {
    const uint64_t before = workers_ * ring_;
    uint32_t expected = run >= before ? static_cast<uint32_t>(run + 1 - before) : 0;
    return s.claimed.compare_exchange_strong(expected, static_cast<uint32_t>(run + 1),
                                             std::memory_order_acq_rel);
}

void read_ahead::decode_run(slot& s) {
    for (uint32_t i = 0; i < s.count; ++i) {
        const uint8_t* stored = s.input.get() + s.at[i];
        const int stored_length = stored_length_at(stored);
        s.length[i] = stored_length <= 0 ? -stored_length
                                         : decode_block(stored + 2, stored_length,
                                                        s.output.get() + i * block_data_bytes, 0,
                                                        block_data_bytes);
    }
}

void read_ahead::run_worker(unsigned worker) {
    pthread_setname_np(pthread_self(), "unstow-decode");
    for (uint64_t run = worker;; run += workers_) {
        slot& s = slot_for(run);
        const auto want = static_cast<uint32_t>(run + 1);
        // The slot may already hold a later run: the walk decoded this one
        // itself and gave it back.
        await(worker_wake_[worker], [&] {
            return quit_.load(std::memory_order_acquire) ||
                   static_cast<int32_t>(s.filled.load(std::memory_order_acquire) - want) >= 0;
        });
        if (quit_.load(std::memory_order_acquire)) return;
        // A run the walk claimed first is the walk's to decode.
        if (!claim(run, s)) continue;
        // A run the walk has already given up is passed on undecoded: it
        // only looks at its generation.
        if (s.generation == generation_.load(std::memory_order_acquire)) decode_run(s);
        s.decoded.store(want, std::memory_order_release);
        poke(walk_wake_);
    }
}

}  // namespace backupset
