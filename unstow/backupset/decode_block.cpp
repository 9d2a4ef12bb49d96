#include "decode_block.h"

#include <algorithm>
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

// Largest group: a control word and 16 items of 3 bytes.
constexpr ptrdiff_t max_group_bytes = 2 + 16 * 3;
// Room behind an item's end that the wide moves may overwrite.
constexpr ptrdiff_t overshoot = 16;

// Copies n bytes from d bytes behind op to op, with the result of a copy made
// one byte at a time. The caller has checked that op - d lies inside the
// buffer and that op + n does not pass out_end.
inline void copy_back(uint8_t* op, size_t d, size_t n, const uint8_t* out_end) {
    const uint8_t* src = op - d;
    if (out_end - op >= static_cast<ptrdiff_t>(n) + overshoot) {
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
        if (d >= n) {
            move8(op, src);
            return;
        }
    } else if (d >= n) {
        std::memcpy(op, src, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) op[i] = src[i];
}

inline void fill(uint8_t* op, uint8_t value, size_t n, const uint8_t* out_end) {
    if (n <= 24 && out_end - op >= 24) {
        const uint64_t pattern = 0x0101010101010101ull * value;
        std::memcpy(op, &pattern, 8);
        std::memcpy(op + 8, &pattern, 8);
        std::memcpy(op + 16, &pattern, 8);
        return;
    }
    std::memset(op, value, n);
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

    while (ip < in_end) {
        if (in_end - ip < 2) return decode_failed;
        const unsigned control = static_cast<unsigned>(ip[0]) | (static_cast<unsigned>(ip[1]) << 8);
        ip += 2;
        // A control word always has at least one item behind it.
        if (ip >= in_end) return decode_failed;
        // With a whole group's worth of input left no item can be cut; with
        // less, every command checks that its bytes are there.
        const bool input_may_end = in_end - ip < max_group_bytes - 2;
        // The items still to come in this group are governed by bits left-1 .. 0.
        // Each round takes the literals before the next command (perhaps
        // none), then that command.
        int left = 16;
        do {
            const unsigned rest = control & ((1u << left) - 1);
            const int literals = left - std::bit_width(rest);
            if (in_end - ip >= 16 && out_end - op >= 16) {
                std::memcpy(op, ip, 16);
                op += literals;
                ip += literals;
            } else {
                const size_t n = std::min<size_t>(static_cast<size_t>(literals),
                                                  static_cast<size_t>(in_end - ip));
                if (static_cast<size_t>(out_end - op) < n) return decode_failed;
                std::memcpy(op, ip, n);
                op += n;
                ip += n;
            }
            left -= literals;
            if (left == 0 || ip >= in_end) break;

            --left;
            const unsigned first = ip[0];
            const unsigned code = first >> 4;
            const unsigned k = first & 0x0F;
            if (code >= 3) {
                // Short copy: the most common command.
                if (input_may_end && in_end - ip < 2) return decode_failed;
                const size_t d = k + 16u * ip[1] + 3;
                const size_t n = code;
                ip += 2;
                if (static_cast<size_t>(op - buffer) < d) return decode_failed;
                if (static_cast<size_t>(out_end - op) < n) return decode_failed;
                const uint8_t* src = op - d;
                if (out_end - op >= 16 && d >= 8) {
                    // At most 15 bytes in two pieces, each reading only bytes
                    // already final.
                    move8(op, src);
                    move8(op + 8, src + 8);
                } else {
                    copy_back(op, d, n, out_end);
                }
                op += n;
                continue;
            }
            if (input_may_end && in_end - ip < (code == 0 ? 2 : 3)) return decode_failed;
            if (code <= 1) {
                size_t n;
                uint8_t value;
                if (code == 0) {
                    n = k + 3;
                    value = ip[1];
                    ip += 2;
                } else {
                    n = k + 16u * ip[1] + 19;
                    value = ip[2];
                    ip += 3;
                }
                if (static_cast<size_t>(out_end - op) < n) return decode_failed;
                fill(op, value, n, out_end);
                op += n;
                continue;
            }
            const size_t d = k + 16u * ip[1] + 3;
            const size_t n = ip[2] + 16u;
            ip += 3;
            if (static_cast<size_t>(op - buffer) < d) return decode_failed;
            if (static_cast<size_t>(out_end - op) < n) return decode_failed;
            copy_back(op, d, n, out_end);
            op += n;
        } while (left > 0 && ip < in_end);
    }
    return static_cast<int>(op - out_start);
}

}  // namespace backupset
