// A plain decoder of the block format, one byte at a time, following the
// algorithm step by step with the same checks and results as decode_block.
// The benchmark measures decode_block against it, and the fuzz target and the
// unit tests use it as the reference for what every payload decodes to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace backupset_plain {

inline int decode_block(const uint8_t* input, int input_length, uint8_t* buffer, size_t out_offset,
                        size_t buffer_size) {
    constexpr size_t block_limit = 16384;
    if (input_length < 0 || out_offset > buffer_size) return -1;
    size_t in = 0;
    const size_t in_end = static_cast<size_t>(input_length);
    size_t out = out_offset;
    const size_t out_end =
        buffer_size - out_offset < block_limit ? buffer_size : out_offset + block_limit;
    unsigned control = 0;
    unsigned mask = 0;
    while (in < in_end) {
        mask >>= 1;
        if (mask == 0) {
            if (in_end - in < 2) return -1;
            control = input[in] | (input[in + 1] << 8);
            in += 2;
            mask = 0x8000;
        }
        if (in >= in_end) return -1;
        if ((control & mask) == 0) {
            if (out >= out_end) return -1;
            buffer[out++] = input[in++];
            continue;
        }
        const unsigned code = input[in] >> 4;
        const unsigned k = input[in] & 0x0F;
        ++in;
        size_t n;
        if (code <= 1) {
            unsigned value;
            if (code == 0) {
                if (in_end - in < 1) return -1;
                n = k + 3;
                value = input[in++];
            } else {
                if (in_end - in < 2) return -1;
                n = k + 16u * input[in] + 19;
                value = input[in + 1];
                in += 2;
            }
            for (size_t i = 0; i < n; ++i) {
                if (out >= out_end) return -1;
                buffer[out++] = static_cast<uint8_t>(value);
            }
            continue;
        }
        size_t d;
        if (code == 2) {
            if (in_end - in < 2) return -1;
            d = k + 16u * input[in] + 3;
            n = input[in + 1] + 16u;
            in += 2;
        } else {
            if (in_end - in < 1) return -1;
            d = k + 16u * input[in] + 3;
            n = code;
            ++in;
        }
        if (out < d) return -1;
        for (size_t i = 0; i < n; ++i) {
            if (out >= out_end) return -1;
            buffer[out] = buffer[out - d];
            ++out;
        }
    }
    return static_cast<int>(out - out_offset);
}

}  // namespace backupset_plain
