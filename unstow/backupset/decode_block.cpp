#include "decode_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

// The most input a group's items take: 16 items of 3 bytes.
constexpr ptrdiff_t max_items_bytes = 16 * 3;
// A group starts on the fast path with this much input behind its control
// word: every item of it is whole, and a 16-byte literal move from any item
// stays inside the input.
constexpr ptrdiff_t fast_input_bytes = max_items_bytes + 16;
// Each round of the fast path (literals, then a command) starts with this
// much room in the output window: the 16-byte literal move leaves at least 48
// bytes, enough for a copy of up to 32 bytes in two pieces or a short run
// without a check.
constexpr ptrdiff_t fast_output_bytes = 64;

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

    // The fast path: whole groups with room for wide moves. It leaves for the
    // checked decoder at a group's start or in the middle of one, with the
    // items still to come.
    while (in_end - ip >= 2 + fast_input_bytes) {
        // Commands not yet taken, and the index of the next item.
        uint32_t bits =
            group_bits(static_cast<unsigned>(ip[0]) | (static_cast<unsigned>(ip[1]) << 8));
        ip += 2;
        unsigned item = 0;
        for (;;) {
            if (out_end - op < fast_output_bytes) {
                return decode_checked(ip, in_end, buffer, op, out_start, out_end, bits >> item);
            }
            // The literals before the next command (perhaps none) in one move;
            // the marker ends the group.
            const unsigned next = static_cast<unsigned>(std::countr_zero(bits | no_item_left));
            const unsigned literals = next - item;
            std::memcpy(op, ip, 16);
            op += literals;
            ip += literals;
            if (next == 16) break;
            bits &= bits - 1;
            item = next + 1;

            const unsigned first = ip[0];
            const unsigned code = first >> 4;
            const size_t k = first & 0x0Fu;
            if (code >= 3) {
                // Short copy, the most common command: n = code, at most 15.
                const size_t d = k + 16u * ip[1] + 3;
                ip += 2;
                if (static_cast<size_t>(op - buffer) < d) return decode_failed;
                const uint8_t* src = op - d;
                if (d >= 8) {
                    // Two pieces, each reading only bytes already final.
                    move8(op, src);
                    move8(op + 8, src + 8);
                } else {
                    for (unsigned i = 0; i < code; ++i) op[i] = src[i];
                }
                op += code;
                continue;
            }
            if (code == 2) {
                const size_t d = k + 16u * ip[1] + 3;
                const size_t n = ip[2] + 16u;
                ip += 3;
                if (static_cast<size_t>(op - buffer) < d) return decode_failed;
                const uint8_t* src = op - d;
                if (d >= 16 && n <= 32) {
                    // Long copies are mostly short ones: two pieces.
                    move16(op, src);
                    move16(op + 16, src + 16);
                } else {
                    if (static_cast<size_t>(out_end - op) < n) return decode_failed;
                    copy_back(op, d, n, out_end);
                }
                op += n;
                continue;
            }
            if (code == 0) {
                const size_t n = k + 3;
                const uint64_t pattern = 0x0101010101010101ull * ip[1];
                ip += 2;
                // n is at most 18, and at least 48 bytes of room are left.
                std::memcpy(op, &pattern, 8);
                std::memcpy(op + 8, &pattern, 8);
                std::memcpy(op + 16, &pattern, 8);
                op += n;
                continue;
            }
            const size_t n = k + 16u * ip[1] + 19;
            const uint8_t value = ip[2];
            ip += 3;
            if (static_cast<size_t>(out_end - op) < n) return decode_failed;
            std::memset(op, value, n);
            op += n;
        }
    }
    return decode_checked(ip, in_end, buffer, op, out_start, out_end, 1);
}

}  // namespace backupset
