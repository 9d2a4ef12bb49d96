// The block encoder: compresses up to 16384 bytes of file data into the
// payload format that decode_block reads (see decode_block.h).
//
// It takes runs of one byte value as run items and finds earlier matches
// through hash chains over 3-byte prefixes, reaching back at most 4098 bytes,
// choosing greedily whichever saves more. Each block stands alone: no item
// refers to bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace backupset {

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
    struct match {
        size_t length = 0;    // 0: none
        size_t distance = 0;  // 0: a run of one byte value
        int gain = 0;         // bits saved against literals
    };
    // Best item at pos; enters pos into the chains (pos must be the next
    // position not yet entered).
    match find(const uint8_t* in, size_t length, size_t pos);
    // Enters the positions up to end into the chains.
    void enter_until(const uint8_t* in, size_t end);

    // Hash chains over the block: head_ holds the latest position of each
    // hash plus one (0: none), chain_ the one before it, per position.
    std::vector<uint16_t> head_;
    std::vector<uint16_t> chain_;
    size_t entered_ = 0;      // positions before this are in the chains
    size_t hashable_end_ = 0; // positions from here on have too few bytes to hash
};

}  // namespace backupset
