// Reading whole files of a salvage tree: every byte that can be had, in
// order, and an exact account of the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "set_reader.h"
#include "set_tree.h"

namespace setindex {

enum class salvage_status {
    whole,    // every byte of its size read
    partial,  // some of it read
    lost,     // none of it
    orphan,   // data no catalog reaches (carve)
};

const char* salvage_status_name(salvage_status s);

struct byte_loss {
    int64_t first = 0;
    int64_t end = 0;  // one past the last
    std::string why;
};

struct salvaged_file {
    uint32_t node = no_node;
    salvage_status status = salvage_status::whole;
    std::vector<byte_loss> lost;    // in order, adjacent ranges of one reason merged
    std::vector<uint32_t> extents;  // places in the set of the extents its parts lie in
    int64_t lost_bytes() const;
};

// What the tree alone says of a file (no block read): the bytes no part
// holds, the parts that cannot be placed, and the extents of its parts.
salvaged_file catalog_account(const set_tree& tree, uint32_t node);

// Reads file node from the start: bytes that read go to data, lost runs to
// hole (their length), each in file order, together exactly the file's size.
// s (may be null) lets the reader decode ahead.
using data_sink = std::function<void(const uint8_t* bytes, size_t n)>;
using hole_sink = std::function<void(size_t n)>;
salvaged_file read_salvaged(set_reader& reader, const set_tree& tree, uint32_t node,
                            const data_sink& data, const hole_sink& hole,
                            set_reader::stream* s = nullptr);

// Adds [first, end) to lost, merging it with the range before when they
// touch and share their reason.
void add_loss(std::vector<byte_loss>& lost, int64_t first, int64_t end, const std::string& why);

}  // namespace setindex
