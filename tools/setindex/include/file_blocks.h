// Random access to the data blocks of the files of a set.
//
// A file's data is a run of 16384-byte blocks (the last may be shorter); block
// b holds the file's bytes from b × 16384 on. Each part of a file is a chain of
// blocks in one extent, each an int16 length and a payload, so the position of
// a block is known only from the lengths of the blocks before it in its part.
// An index of those positions is built from the length fields alone, as far as
// a read needs it, and kept: no block is decoded to find another.
//
// The catalog walk decodes blocks in pairs into one 32768-byte buffer, the
// even block of the file at its start and the odd one in its middle, so the
// copies of an odd block may reach back into the even block before it (across
// parts and extents too). An odd block is decoded alone first; only when that
// fails is it decoded behind the bytes of the block before, as the walk does.
// A block decoded alone gives the walk's bytes, since a copy that reached
// before its start would have failed.
//
// A salvage tree (set_tree::salvage) is read more carefully: bytes its
// unread maps name are lost, not data; a block is given only once the length
// field behind it has been read; a length field that damage wiped out (zero,
// outside the format, never read, or past a cut) does not lose the rest of
// the part when a chain of blocks that lands exactly on the next structure
// known in the extent can be found behind it (only the blocks before that
// chain are lost); and a block whose last bytes are zeros running into a
// zeroed length field is taken as damaged too, since the zeros most likely
// began inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "set_tree.h"
#include "unique_fd.h"

namespace setindex {

enum class block_status {
    ok,
    damaged,   // the set's bytes are not a sound block: the bytes it holds are lost
    io_error,  // the extent could not be read; another try may succeed
};

struct block_result {
    block_status status = block_status::ok;
    std::string why;  // damaged or io_error: what was found
};

inline constexpr int64_t file_block_bytes = 16384;

// Blocks of a file of size bytes.
inline int64_t block_count(int64_t size) {
    return (size + file_block_bytes - 1) / file_block_bytes;
}

class file_blocks {
  public:
    // extents: one open descriptor per extent, in set order, as the tree's
    // parts number them.
    file_blocks(const set_tree& tree, std::vector<dos::unique_fd> extents);
    ~file_blocks();
    file_blocks(const file_blocks&) = delete;
    file_blocks& operator=(const file_blocks&) = delete;

    // The decoded bytes of block b of the file (what its place expects: 16384,
    // or the rest of the file for its last block) into out. previous gives the
    // decoded bytes of block b - 1 (16384 of them) for an odd block whose
    // copies reach into it. Safe to call from several threads.
    using previous_block = std::function<block_result(uint8_t* into)>;
    block_result decode(uint32_t node, int64_t b, uint8_t* out, int& length,
                        const previous_block& previous) const;

    // Block positions found so far, over all files.
    uint64_t blocks_indexed() const;

    // Where block b of a file is stored: its extent, the offset of its length
    // field and its bytes there. place_of finds it through the index (built as
    // far as needed, as a read would); placed only looks at what is known.
    struct block_place {
        uint32_t extent = 0;  // the extent's place in the set, from 0
        int64_t offset = 0;   // of the length field
        size_t bytes = 0;     // length field and payload
    };
    block_result place_of(uint32_t node, int64_t b, block_place& where) const;
    bool placed(uint32_t node, int64_t b, block_place& where) const;
    // Where the run of lost bytes that block b of the file begins ends, as far
    // as the index tells without reading: the end of a stretch no part
    // holds, of a part that ended early, of a run of lost blocks, or else of
    // block b itself.
    int64_t lost_through(uint32_t node, int64_t b) const;
    // The bytes of extent that the blocks found so far take (lost ones left out).
    std::vector<byte_span> block_spans(uint32_t extent) const;

  private:
    struct part_index;
    struct file_index;
    block_result locate(uint32_t node, int64_t b, int expected, block_place& where) const;
    // The decoded bytes block b of a file holds: 16384, or the rest of the file.
    int expected_bytes(uint32_t node, int64_t b) const;
    // Finds the next block position of a part: damaged when none can be found
    // (the reason kept in the index), io_error when the extent cannot be read.
    block_result scan_next(const file_part& part, part_index& index) const;
    // Salvage: after the length field at index.next is found broken, looks
    // for the chain of the part's remaining blocks behind it; false when there
    // is none.
    bool resync(const file_part& part, part_index& index, const std::string& why) const;
    // Reads the int16 at offset: false when it cannot be read whole (or, in
    // a salvage tree, was never read from the cartridge).
    bool length_at(uint32_t extent, int64_t offset, int& length) const;
    // Reads n bytes at offset of an extent in full: ok, io_error, or damaged
    // when the extent ends first.
    block_result read_exact(uint32_t extent, uint8_t* to, size_t n, int64_t offset) const;

    const set_tree& tree_;
    std::vector<dos::unique_fd> extents_;
    static constexpr size_t stripes = 64;
    // Stripe node % stripes guards indexes_[node] and what it points to.
    mutable std::unique_ptr<std::mutex[]> locks_;
    mutable std::vector<std::unique_ptr<file_index>> indexes_;
    mutable std::mutex count_lock_;
    mutable uint64_t blocks_indexed_ = 0;  // under count_lock_
};

}  // namespace setindex
