// Fuzz target for decode_block. The first two bytes of an input choose where
// the output goes in the 32768-byte buffer (little-endian, modulo 32769); the
// rest is the payload. The buffer and the payload are heap blocks of their
// exact size, so that the address sanitizer sees any access outside them; the
// bytes before the output place and behind the output window must stay as
// they were, and a success must decode to what the plain decoder gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backupset_plain_decoder.h"
#include "decode_block.h"

namespace {

constexpr size_t buffer_bytes = 32768;
constexpr size_t window_bytes = 16384;

uint8_t earlier_byte(size_t i) {
    return static_cast<uint8_t>(i * 37 + 11);
}
constexpr uint8_t untouched = 0xC3;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > 65536) return 0;
    const size_t offset = (data[0] | (data[1] << 8)) % (buffer_bytes + 1);
    const size_t payload_bytes = size - 2;
    std::unique_ptr<uint8_t[]> payload(new uint8_t[payload_bytes == 0 ? 1 : payload_bytes]);
    if (payload_bytes > 0) std::memcpy(payload.get(), data + 2, payload_bytes);

    std::unique_ptr<uint8_t[]> fast(new uint8_t[buffer_bytes]);
    std::unique_ptr<uint8_t[]> plain(new uint8_t[buffer_bytes]);
    for (size_t i = 0; i < buffer_bytes; ++i) {
        fast[i] = plain[i] = i < offset ? earlier_byte(i) : untouched;
    }
    const int length = static_cast<int>(payload_bytes);
    const int r = backupset::decode_block(payload.get(), length, fast.get(), offset, buffer_bytes);
    const int p =
        backupset_plain::decode_block(payload.get(), length, plain.get(), offset, buffer_bytes);
    check(r == p);
    check(r >= -1 && r <= static_cast<int>(window_bytes));
    const size_t window_end =
        offset + window_bytes < buffer_bytes ? offset + window_bytes : buffer_bytes;
    for (size_t i = 0; i < offset; ++i) check(fast[i] == earlier_byte(i));
    for (size_t i = window_end; i < buffer_bytes; ++i) check(fast[i] == untouched);
    if (r > 0)
        check(std::memcmp(fast.get() + offset, plain.get() + offset, static_cast<size_t>(r)) == 0);
    return 0;
}
