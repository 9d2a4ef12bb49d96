// The block encoder: compresses up to 16384 bytes of file data into the
// payload format that decode_block reads (see decode_block.h).
//
// It takes runs of one byte value as run items and finds earlier matches
// through a table of the latest position of each 3-byte prefix, reaching back
// at most 4098 bytes, choosing greedily whichever saves more. Each block
// stands alone: no item refers to bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace setwriter {

// Room the encoder needs behind the input's length in its output buffer.
inline constexpr size_t encode_slack_bytes = 8;

class block_encoder {
  public:
    block_encoder();

    // Encodes in[0 .. length), 0 to 16384 bytes, into out, which must hold
    // length + encode_slack_bytes bytes. Returns the payload's length when it
    // is smaller than length, else 0: the block is then best stored as it is
    // (and out holds nothing useful).
    size_t encode(const uint8_t* in, size_t length, uint8_t* out);

  private:
    // The match finder's table, kept between calls only to save allocations.
    std::vector<uint16_t> head_;
};

}  // namespace setwriter
