// The block decoder: one compressed payload of a data block to at most 16384
// bytes of file data.
//
// A payload is a sequence of groups: a 16-bit control word (low byte first),
// then up to 16 items, bit 15 governing the first. A clear bit is a literal
// byte. A set bit is a command whose first byte holds the code c in its high
// nibble and a value k in its low nibble:
//   c = 0      short run   c·k v     n = k + 3 copies of v             (3..18)
//   c = 1      long run    c·k x v   n = k + 16·x + 19 copies of v     (19..4114)
//   c = 2      long copy   c·k x m   n = m + 16 bytes from d = k + 16·x + 3
//   c = 3..15  short copy  c·k x     n = c bytes from d = k + 16·x + 3  (d 3..4098)
// A copy takes bytes from the output already produced, d bytes back, one at a
// time from lower to higher positions, so n > d repeats the last d bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace backupset {

inline constexpr int decode_failed = -1;

// Decodes input[0 .. input_length) to buffer + out_offset and returns the
// number of bytes decoded, 0 to 16384, or decode_failed for a malformed
// payload: an item or control word cut by the payload's end, output past
// 16384 bytes or past the end of the buffer, or a copy that reaches before
// buffer[0]. A copy may reach back before out_offset into bytes that the
// caller decoded there earlier.
//
// Contract: no read outside input[0 .. input_length) and buffer[0 ..
// buffer_size), no write outside the output window buffer[out_offset ..
// min(buffer_size, out_offset + 16384)). Bytes of the window behind the
// returned length may be overwritten (wide copies); after a failure the
// window's contents are unspecified. input must not overlap buffer.
int decode_block(const uint8_t* input, int input_length, uint8_t* buffer, size_t out_offset,
                 size_t buffer_size);

}  // namespace backupset
