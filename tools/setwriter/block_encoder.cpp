#include "block_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "le.h"
#include "set_format.h"

namespace setwriter {

namespace {

constexpr int hash_bits = 14;
constexpr size_t max_distance = 4098;
constexpr size_t min_distance = 3;
constexpr size_t max_copy = 271;
constexpr size_t max_run = 4114;
// A run this long is taken without looking for a copy.
constexpr size_t good_enough = 16;
// Positions inside an item that are entered into the table: the last few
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

// The match finder of the block being encoded: one earlier position per
// hash of 3 bytes, the latest. (Chains of several candidates, or deferring a
// match by a byte, gain 3 to 5 per cent of size and cost a third of the
// speed.) encode keeps this on its stack and its member functions inline, so
// that positions and the table pointer stay in registers while output bytes
// are stored.
struct match_finder {
    uint16_t* head;  // latest position of each hash plus one (0: none)
    const uint8_t* in;
    size_t length;
    size_t hashable_end;  // positions from here on have too few bytes to hash
    size_t entered;       // positions before this are in the table

    struct match {
        size_t length = 0;    // 0: none
        size_t distance = 0;  // 0: a run of one byte value
        int gain = 0;         // bits saved against literals
    };

    // Enters the positions up to end.
    void enter_until(size_t end) {
        end = std::min(end, hashable_end);
        for (; entered < end; ++entered) {
            head[hash3(in + entered)] = static_cast<uint16_t>(entered + 1);
        }
    }

    // Best item at pos, the next position not yet entered; enters it.
    match find(size_t pos) {
        assert(pos == entered && pos < hashable_end);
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

        uint16_t& slot = head[hash3(in + pos)];
        const size_t link = slot;
        slot = static_cast<uint16_t>(pos + 1);
        ++entered;
        if (best.length >= good_enough || link == 0) return best;

        const size_t candidate = link - 1;
        const size_t d = pos - candidate;
        if (d < min_distance || d > max_distance) return best;
        const size_t n = common_length(in + candidate, in + pos, std::min(left, max_copy));
        if (n >= 3 && copy_gain(n) > best.gain) best = {n, d, copy_gain(n)};
        return best;
    }
};

}  // namespace

block_encoder::block_encoder() : head_(size_t{1} << hash_bits, 0) {}

size_t block_encoder::encode(const uint8_t* in, size_t length, uint8_t* out) {
    assert(length <= static_cast<size_t>(backupset::block_data_bytes));
    if (length == 0) return 0;
    std::fill(head_.begin(), head_.end(), 0);
    match_finder c{head_.data(), in, length, length >= 4 ? length - 3 : 0, 0};

    payload_writer w(out);
    size_t pos = 0;
    size_t literal_start = 0;
    while (pos < c.hashable_end) {
        const match_finder::match m = c.find(pos);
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
        c.entered = std::max(c.entered, std::min(pos - entered_item_tail, c.hashable_end));
        c.enter_until(pos);
        if (w.size() >= length) return 0;
    }
    if (w.size() + w.literal_bytes(length - literal_start) >= length) return 0;
    w.literals(in + literal_start, length - literal_start);
    w.finish();
    return w.size();
}

}  // namespace setwriter
