#include "decode_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "set_format.h"

namespace backupset {

namespace {

// Wide moves through a register: the source may overlap the destination.
inline void move8(uint8_t* to, const uint8_t* from) {
    uint8_t piece[8];
    std::memcpy(piece, from, 8);
    std::memcpy(to, piece, 8);
}
inline void move16(uint8_t* to, const uint8_t* from) {
    uint8_t piece[16];
    std::memcpy(piece, from, 16);
    std::memcpy(to, piece, 16);
}

// A group's control bits are taken in reverse, first item in bit 0, so that
// the next command is the lowest set bit and taking it clears that bit: the
// step from one command to the next is one short chain of instructions. A
// marker bit sits above the group's 16 items.
constexpr std::array<uint8_t, 256> reversed_bytes = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}();
constexpr uint32_t no_item_left = 1u << 16;
// The bits of a group whose control word is control (bit 15 governs the first
// item), with the marker.
inline uint32_t group_bits(unsigned control) {
    return reversed_bytes[control >> 8] |
           (static_cast<uint32_t>(reversed_bytes[control & 0xFF]) << 8) | no_item_left;
}

// Bit p tells whether a command item starting at group[p] takes three bytes
// (codes 1 and 2: first byte 0x10 to 0x2F), for p below 48, as far as a
// group's items reach. Reads 48 bytes. Knowing every item's size ahead lets
// the step from one item to the next depend on a register, not on the load of
// the item's first byte.
inline uint64_t three_byte_items(const uint8_t* group) {
#if defined(__SSE2__)
    // b - 0x10 < 0x20 unsigned is b + 0x70 < -96 signed.
    const __m128i shift = _mm_set1_epi8(0x70);
    const __m128i limit = _mm_set1_epi8(-96);
    const auto bits16 = [&](const uint8_t* p) {
        const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), shift);
        return static_cast<uint64_t>(
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(limit, v))));
    };
    return bits16(group) | bits16(group + 16) << 16 | bits16(group + 32) << 32;
#else
    uint64_t mask = 0;
    for (int p = 0; p < 48; ++p)
        mask |= static_cast<uint64_t>(static_cast<uint8_t>(group[p] - 0x10) < 0x20) << p;
    return mask;
#endif
}

// The most input a group's items take: 16 items of 3 bytes.
constexpr ptrdiff_t max_items_bytes = 16 * 3;
// A group starts on the fast path with this much input behind its control
// word: every item of it is whole, and a 16-byte literal move from any item
// stays inside the input.
constexpr ptrdiff_t fast_input_bytes = max_items_bytes + 16;
// A group starts on the fast path with this much room in the output window:
// 16 items of up to 32 bytes, then a 32-byte move from where they end.
// A longer item checks for its own length and this room behind it.
constexpr ptrdiff_t group_room = 16 * 32 + 32;
// The farthest a copy reaches back.
constexpr ptrdiff_t max_distance = 4098;

// Copies n bytes from d bytes behind op to op, with the result of a copy made
// one byte at a time from lower to higher positions. The caller has checked
// that op - d lies inside the buffer and that op + n does not pass out_end.
inline void copy_back(uint8_t* op, size_t d, size_t n, const uint8_t* out_end) {
    const uint8_t* src = op - d;
    if (static_cast<size_t>(out_end - op) >= n + 15) {
        // Each piece reads only bytes that are final: a piece is never wider
        // than the distance. Bytes moved past op + n are scratch of the output
        // window, overwritten by what follows.
        if (d >= 16) {
            for (size_t i = 0; i < n; i += 16) move16(op + i, src + i);
            return;
        }
        if (d >= 8) {
            for (size_t i = 0; i < n; i += 8) move8(op + i, src + i);
            return;
        }
    }
    if (d >= n) {
        std::memcpy(op, src, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) op[i] = src[i];
}

// Decodes with every check item by item, from the middle of a group to the
// end of the payload. bits: the group's items still to come, the next in bit
// 0, with the marker above them (1: none left, a control word comes next).
// Used near the ends of the input and of the output window, where the fast
// path's wide moves have no room.
int decode_checked(const uint8_t* ip, const uint8_t* in_end, uint8_t* buffer, uint8_t* op,
                   const uint8_t* out_start, const uint8_t* out_end, uint32_t bits) {
    while (ip < in_end) {
        if (bits == 1) {
            if (in_end - ip < 2) return decode_failed;
            bits = group_bits(static_cast<unsigned>(ip[0]) | (static_cast<unsigned>(ip[1]) << 8));
            ip += 2;
            // A control word always has at least one item behind it.
            if (ip >= in_end) return decode_failed;
        }
        const bool command = (bits & 1u) != 0;
        bits >>= 1;
        if (!command) {
            if (op >= out_end) return decode_failed;
            *op++ = *ip++;
            continue;
        }
        const unsigned code = ip[0] >> 4;
        const size_t k = ip[0] & 0x0Fu;
        const ptrdiff_t item_bytes = code == 1 || code == 2 ? 3 : 2;
        if (in_end - ip < item_bytes) return decode_failed;
        size_t n;
        if (code <= 1) {
            uint8_t value;
            if (code == 0) {
                n = k + 3;
                value = ip[1];
            } else {
                n = k + 16u * ip[1] + 19;
                value = ip[2];
            }
            ip += item_bytes;
            if (static_cast<size_t>(out_end - op) < n) return decode_failed;
            std::memset(op, value, n);
            op += n;
            continue;
        }
        const size_t d = k + 16u * ip[1] + 3;
        n = code == 2 ? ip[2] + 16u : code;
        ip += item_bytes;
        if (static_cast<size_t>(op - buffer) < d) return decode_failed;
        if (static_cast<size_t>(out_end - op) < n) return decode_failed;
        copy_back(op, d, n, out_end);
        op += n;
    }
    return static_cast<int>(op - out_start);
}

// Result of decoding one group on the fast path: go on with the next group,
// or the block's final result.
constexpr int group_decoded = -2;

// Decodes the group whose control word is at ip, moving ip and op past it.
// check_distance: whether a copy may reach before buffer[0].
template <bool check_distance>
[[gnu::always_inline]] inline int fast_group(const uint8_t*& ip, const uint8_t* in_end,
                                             uint8_t* buffer, uint8_t*& op,
                                             const uint8_t* out_start, const uint8_t* out_end) {
    // Commands not yet taken, with the marker above them.
    uint32_t bits = group_bits(static_cast<unsigned>(ip[0]) | (static_cast<unsigned>(ip[1]) << 8));
    const uint8_t* const group = ip + 2;
    const uint64_t three = three_byte_items(group);
    size_t pos = 0;
    unsigned item = 0;
    for (;;) {
        // The literals before the next command (perhaps none) in one move;
        // the marker ends the group.
        const unsigned next = static_cast<unsigned>(std::countr_zero(bits));
        std::memcpy(op, group + pos, 16);
        op += next - item;
        pos += next - item;
        if (next == 16) break;
        bits &= bits - 1;
        item = next + 1;

        const uint8_t* const cmd = group + pos;
        const size_t long_item = (three >> pos) & 1u;
        pos += 2 + long_item;
        const unsigned first = cmd[0];
        const unsigned code = first >> 4;
        if (code < 2) [[unlikely]] {
            if (code == 0) {
                const uint64_t pattern = 0x0101010101010101ull * cmd[1];
                std::memcpy(op, &pattern, 8);
                std::memcpy(op + 8, &pattern, 8);
                std::memcpy(op + 16, &pattern, 8);
                op += (first & 0x0Fu) + 3;
                continue;
            }
            const size_t n = (first & 0x0Fu) + 16u * cmd[1] + 19;
            if (static_cast<size_t>(out_end - op) < n + group_room) {
                return decode_checked(cmd, in_end, buffer, op, out_start, out_end,
                                      (bits >> next) | 1u);
            }
            std::memset(op, cmd[2], n);
            op += n;
            continue;
        }
        // Copies. Short and long ones come in no order a predictor could
        // learn, so the length is chosen by a mask, not a branch, and both
        // take the same four 8-byte moves (each reads only final bytes) unless
        // the copy is longer than 32 bytes or its distance shorter than 8.
        const size_t d = (first & 0x0Fu) + 16u * cmd[1] + 3;
        const size_t n = code + ((cmd[2] + 14u) & (size_t{0} - long_item));
        if (check_distance && static_cast<size_t>(op - buffer) < d) return decode_failed;
        const uint8_t* const src = op - d;
        if (d < 8 || n > 32) [[unlikely]] {
            if (static_cast<size_t>(out_end - op) < n + group_room) {
                return decode_checked(cmd, in_end, buffer, op, out_start, out_end,
                                      (bits >> next) | 1u);
            }
            copy_back(op, d, n, out_end);
        } else {
            move8(op, src);
            move8(op + 8, src + 8);
            move8(op + 16, src + 16);
            move8(op + 24, src + 24);
        }
        op += n;
    }
    ip = group + pos;
    return group_decoded;
}

}  // namespace

int decode_block(const uint8_t* input, int input_length, uint8_t* buffer, size_t out_offset,
                 size_t buffer_size) {
    if (input_length < 0 || input == nullptr || buffer == nullptr || out_offset > buffer_size) {
        return decode_failed;
    }
    const uint8_t* ip = input;
    const uint8_t* const in_end = input + input_length;
    uint8_t* const out_start = buffer + out_offset;
    uint8_t* const out_end =
        out_start + std::min<size_t>(block_data_bytes, buffer_size - out_offset);
    uint8_t* op = out_start;

    // The fast path: whole groups, with room for the wide moves of all their
    // items. It leaves for the checked decoder at a group's start, or at a
    // long item whose output would pass that room.
    while (in_end - ip >= 2 + fast_input_bytes && out_end - op >= group_room) {
        // Past the farthest distance from the buffer's start, no copy can
        // reach before it.
        const int r = op - buffer >= max_distance
                          ? fast_group<false>(ip, in_end, buffer, op, out_start, out_end)
                          : fast_group<true>(ip, in_end, buffer, op, out_start, out_end);
        if (r != group_decoded) return r;
    }
    return decode_checked(ip, in_end, buffer, op, out_start, out_end, 1);
}

}  // namespace backupset
