#include "block_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "le.h"
#include "set_format.h"

namespace backupset {

namespace {

constexpr int hash_bits = 13;
// Chains are kept for the last chain_window positions, more than the
// farthest distance an item can reach.
constexpr size_t chain_window = 8192;
constexpr size_t max_distance = 4098;
constexpr size_t min_distance = 3;
constexpr size_t max_copy = 271;
constexpr size_t max_run = 4114;
// Candidates looked at per position. Deeper searches and deferring a match
// by a byte gain a few per cent of size and cost about half the speed.
constexpr int search_depth = 2;
// A match this long ends the search.
constexpr size_t good_enough = 16;
// Positions inside an item that are entered into the chains: the last few
// only, since later data mostly continues from an item's end.
constexpr size_t entered_item_tail = 2;

// Costs in bits, the control bit included.
constexpr int literal_bits = 9;
constexpr int short_item_bits = 17;
constexpr int long_item_bits = 25;

inline int copy_gain(size_t n) {
    return literal_bits * static_cast<int>(n) - (n <= 15 ? short_item_bits : long_item_bits);
}
inline int run_gain(size_t n) {
    return literal_bits * static_cast<int>(n) - (n <= 18 ? short_item_bits : long_item_bits);
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Hash of the 3 bytes at p; reads 4.
inline uint32_t hash3(const uint8_t* p) {
    return ((le::get_u32(p) & 0xFFFFFFu) * 2654435761u) >> (32 - hash_bits);
}

// Length of the common prefix of a and b, at most limit.
inline size_t common_length(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        const uint64_t diff = x ^ y;
        if (diff != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return n + static_cast<size_t>(std::countr_zero(diff) / 8);
            } else {
                return n + static_cast<size_t>(std::countl_zero(diff) / 8);
            }
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Appends items and their control words.
class payload_writer {
public:
    explicit payload_writer(uint8_t* out) : start_(out), p_(out) {}

    void literals(const uint8_t* from, size_t n) {
        while (n > 0) {
            open_group();
            const size_t take = std::min(n, static_cast<size_t>(16 - items_));
            std::memcpy(p_, from, take);
            p_ += take;
            from += take;
            items_ += static_cast<int>(take);
            n -= take;
        }
    }
    void run(size_t n, uint8_t value) {
        assert(n >= 3 && n <= max_run);
        open_command();
        if (n <= 18) {
            *p_++ = static_cast<uint8_t>(n - 3);
        } else {
            const size_t t = n - 19;
            *p_++ = static_cast<uint8_t>(0x10 | (t & 0x0F));
            *p_++ = static_cast<uint8_t>(t >> 4);
        }
        *p_++ = value;
    }
    void copy(size_t n, size_t d) {
        assert(d >= min_distance && d <= max_distance && n >= 3 && n <= max_copy);
        open_command();
        const size_t t = d - 3;
        if (n <= 15) {
            *p_++ = static_cast<uint8_t>((n << 4) | (t & 0x0F));
            *p_++ = static_cast<uint8_t>(t >> 4);
        } else {
            *p_++ = static_cast<uint8_t>(0x20 | (t & 0x0F));
            *p_++ = static_cast<uint8_t>(t >> 4);
            *p_++ = static_cast<uint8_t>(n - 16);
        }
    }
    size_t size() const { return static_cast<size_t>(p_ - start_); }
    // Bytes that literals(n) would add, control words included.
    size_t literal_bytes(size_t n) const {
        const size_t room = (items_ == 0 || items_ == 16) ? 0 : static_cast<size_t>(16 - items_);
        return n <= room ? n : n + 2 * ((n - room + 15) / 16);
    }
    void finish() {
        if (items_ > 0) le::put_u16(control_at_, control_);
    }

private:
    // Starts a new group when the current one is full (or none is open).
    void open_group() {
        if (items_ == 16) {
            le::put_u16(control_at_, control_);
            items_ = 0;
        }
        if (items_ == 0) {
            control_at_ = p_;
            p_ += 2;
            control_ = 0;
        }
    }
    void open_command() {
        open_group();
        control_ = static_cast<uint16_t>(control_ | (0x8000u >> items_));
        ++items_;
    }

    uint8_t* start_;
    uint8_t* p_;
    uint8_t* control_at_ = nullptr;
    uint16_t control_ = 0;
    int items_ = 0;
};

}  // namespace

block_encoder::block_encoder() : head_(size_t{1} << hash_bits, 0), chain_(chain_window, 0) {}

void block_encoder::enter_until(const uint8_t* in, size_t end) {
    end = std::min(end, hashable_end_);
    for (; entered_ < end; ++entered_) {
        const uint32_t h = hash3(in + entered_);
        chain_[entered_ % chain_window] = head_[h];
        head_[h] = static_cast<uint16_t>(entered_ + 1);
    }
}

block_encoder::match block_encoder::find(const uint8_t* in, size_t length, size_t pos) {
    assert(pos == entered_ && pos < hashable_end_);
    match best;
    const size_t left = length - pos;
    const uint32_t here = load32(in + pos);

    // Bytes 0, 1 and 2 equal: a run.
    if (((here ^ (here >> 8)) & 0xFFFFu) == 0) {
        const size_t limit = std::min(left, max_run);
        size_t n = 3;
        while (n < limit && in[pos + n] == in[pos]) ++n;
        best = {n, 0, run_gain(n)};
    }

    const uint32_t h = hash3(in + pos);
    // Links hold a position plus one; 0 ends the chain.
    size_t link = head_[h];
    chain_[pos % chain_window] = static_cast<uint16_t>(link);
    head_[h] = static_cast<uint16_t>(pos + 1);
    ++entered_;
    if (best.length >= good_enough) return best;

    const size_t limit = std::min(left, max_copy);
    size_t best_copy = 2;
    size_t best_distance = 0;
    for (int tries = 0; tries < search_depth && link != 0; ++tries) {
        const size_t candidate = link - 1;
        const size_t d = pos - candidate;
        if (d > max_distance) break;
        const uint8_t* from = in + candidate;
        if (d >= min_distance && from[best_copy] == in[pos + best_copy]) {
            const size_t n = common_length(from, in + pos, limit);
            if (n > best_copy) {
                best_copy = n;
                best_distance = d;
                if (n >= good_enough) break;
            }
        }
        link = chain_[candidate % chain_window];
    }
    if (best_copy >= 3 && copy_gain(best_copy) > best.gain) {
        best = {best_copy, best_distance, copy_gain(best_copy)};
    }
    return best;
}

size_t block_encoder::encode(const uint8_t* in, size_t length, uint8_t* out) {
    assert(length <= static_cast<size_t>(block_data_bytes));
    if (length == 0) return 0;
    std::fill(head_.begin(), head_.end(), 0);
    entered_ = 0;
    hashable_end_ = length >= 4 ? length - 3 : 0;

    payload_writer w(out);
    size_t pos = 0;
    size_t literal_start = 0;
    while (pos < hashable_end_) {
        const match m = find(in, length, pos);
        if (m.length == 0) {
            ++pos;
            continue;
        }
        if (w.size() + w.literal_bytes(pos - literal_start) >= length) return 0;
        w.literals(in + literal_start, pos - literal_start);
        if (m.distance == 0) {
            w.run(m.length, in[pos]);
        } else {
            w.copy(m.length, m.distance);
        }
        pos += m.length;
        literal_start = pos;
        entered_ = std::max(entered_, std::min(pos - entered_item_tail, hashable_end_));
        enter_until(in, pos);
        if (w.size() >= length) return 0;
    }
    if (w.size() + w.literal_bytes(length - literal_start) >= length) return 0;
    w.literals(in + literal_start, length - literal_start);
    w.finish();
    return w.size();
}

}  // namespace backupset
