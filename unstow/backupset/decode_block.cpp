#include "decode_block.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "set_format.h"

namespace backupset {

namespace {

// Copies n bytes from d bytes behind op to op, with the result of a copy made
// one byte at a time. The caller has checked that op - d lies inside the
// buffer and that op + n does not pass out_end.
inline void copy_back(uint8_t* op, size_t d, size_t n, const uint8_t* out_end) {
    const uint8_t* src = op - d;
    if (d >= n) {
        if (n <= 16 && out_end - op >= 16) {
            // One wide move through a register; the bytes behind op + n are
            // scratch of the window and are overwritten by what follows.
            uint8_t wide[16];
            std::memcpy(wide, src, 16);
            std::memcpy(op, wide, 16);
        } else {
            std::memcpy(op, src, n);
        }
        return;
    }
    size_t i = 0;
    if (d >= 8) {
        // Each 8-byte piece reads bytes that are already final, since d >= 8.
        for (; i + 8 <= n; i += 8) {
            uint8_t piece[8];
            std::memcpy(piece, src + i, 8);
            std::memcpy(op + i, piece, 8);
        }
    }
    for (; i < n; ++i) op[i] = src[i];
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
        // The items still to come in this group are governed by bits left-1 .. 0.
        int left = 16;
        do {
            const unsigned rest = control & ((1u << left) - 1);
            const int literals = left - std::bit_width(rest);
            if (literals > 0) {
                // A run of clear bits: that many literal bytes, moved at once.
                const size_t n = std::min<size_t>(static_cast<size_t>(literals),
                                                  static_cast<size_t>(in_end - ip));
                if (static_cast<size_t>(out_end - op) < n) return decode_failed;
                if (in_end - ip >= 16 && out_end - op >= 16) {
                    std::memcpy(op, ip, 16);
                } else {
                    std::memcpy(op, ip, n);
                }
                op += n;
                ip += n;
                left -= static_cast<int>(n);
                continue;
            }
            --left;
            const unsigned first = *ip++;
            const unsigned code = first >> 4;
            const unsigned k = first & 0x0F;
            if (code <= 1) {
                size_t n;
                uint8_t value;
                if (code == 0) {
                    if (ip >= in_end) return decode_failed;
                    n = k + 3;
                    value = *ip++;
                } else {
                    if (in_end - ip < 2) return decode_failed;
                    n = k + 16u * ip[0] + 19;
                    value = ip[1];
                    ip += 2;
                }
                if (static_cast<size_t>(out_end - op) < n) return decode_failed;
                std::memset(op, value, n);
                op += n;
                continue;
            }
            size_t d;
            size_t n;
            if (code == 2) {
                if (in_end - ip < 2) return decode_failed;
                d = k + 16u * ip[0] + 3;
                n = ip[1] + 16u;
                ip += 2;
            } else {
                if (ip >= in_end) return decode_failed;
                d = k + 16u * ip[0] + 3;
                n = code;
                ++ip;
            }
            if (static_cast<size_t>(op - buffer) < d) return decode_failed;
            if (static_cast<size_t>(out_end - op) < n) return decode_failed;
            copy_back(op, d, n, out_end);
            op += n;
        } while (left > 0 && ip < in_end);
    }
    return static_cast<int>(op - out_start);
}

}  // namespace backupset
