#include "file_blocks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "decode_block.h"
#include "le.h"
#include "set_format.h"

namespace setindex {

// What is known of one part's chain of blocks: the offsets of the length
// fields found so far, and where the next one lies.
struct file_blocks::part_index {
    std::vector<uint32_t> starts;  // starts[k]: block k of the part
    int64_t next = 0;              // where block starts.size() begins (or the last one ends)
    bool ended = false;            // no further block can be found
    std::string why;               // why, when ended
};

struct file_blocks::file_index {
    std::vector<part_index> parts;  // as the node's parts
};

file_blocks::file_blocks(const set_tree& tree, std::vector<dos::unique_fd> extents)
    : tree_(tree),
      extents_(std::move(extents)),
      locks_(std::make_unique<std::mutex[]>(stripes)),
      indexes_(tree.nodes.size()) {}

file_blocks::~file_blocks() = default;

uint64_t file_blocks::blocks_indexed() const {
    std::lock_guard<std::mutex> hold(count_lock_);
    return blocks_indexed_;
}

block_result file_blocks::read_exact(uint32_t extent, uint8_t* to, size_t n, int64_t offset) const {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(extents_[extent].get(), to + done, n - done,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return {block_status::io_error,
                    std::string("the extent cannot be read: ") + std::strerror(errno)};
        }
        if (got == 0) return {block_status::damaged, "the extent ends inside the block"};
        done += static_cast<size_t>(got);
    }
    return {};
}

block_result file_blocks::scan_next(uint32_t extent, part_index& index) const {
    const size_t k = index.starts.size();
    auto end_here = [&](const std::string& why) {
        index.ended = true;
        index.why = why;
        return block_result{block_status::damaged, why};
    };
    uint8_t field[2];
    const block_result r = read_exact(extent, field, sizeof field, index.next);
    if (r.status == block_status::io_error) return r;
    if (r.status == block_status::damaged)
        return end_here("the extent ends before block " + std::to_string(k) + " of the part");
    const int length = le::get_i16(field);
    if (length == 0)
        return end_here("an empty block ends the part before block " + std::to_string(k));
    if (length < -backupset::block_data_bytes || length > backupset::block_data_bytes)
        return end_here("block " + std::to_string(k) +
                        " of the part has a length outside the format");
    const int64_t after = index.next + 2 + std::abs(length);
    if (index.next > UINT32_MAX) return end_here("the part reaches past 4 GiB of its extent");
    index.starts.push_back(static_cast<uint32_t>(index.next));
    index.next = after;
    std::lock_guard<std::mutex> hold(count_lock_);
    ++blocks_indexed_;
    return {};
}

block_result file_blocks::locate(uint32_t node, int64_t b, int expected, block_place& where) const {
    const tree_node& f = tree_.nodes[node];
    const int64_t offset = b * file_block_bytes;
    size_t p = f.parts.size();
    for (size_t i = 0; i < f.parts.size(); ++i) {
        const file_part& part = f.parts[i];
        if (part.bytes > 0 && part.file_start <= offset && offset < part.file_start + part.bytes)
            p = i;
    }
    if (p == f.parts.size()) return {block_status::damaged, "no part of the set holds the block"};
    const file_part& part = f.parts[p];
    if (part.file_start % file_block_bytes != 0)
        return {block_status::damaged, "its part starts inside a block"};
    if (part.file_start + part.bytes < offset + expected)
        return {block_status::damaged, "its part ends inside the block"};
    const size_t k = static_cast<size_t>((offset - part.file_start) / file_block_bytes);

    std::lock_guard<std::mutex> hold(locks_[node % stripes]);
    std::unique_ptr<file_index>& index = indexes_[node];
    if (!index) {
        index = std::make_unique<file_index>();
        index->parts.resize(f.parts.size());
        for (size_t i = 0; i < f.parts.size(); ++i) index->parts[i].next = f.parts[i].first_block;
    }
    part_index& pi = index->parts[p];
    while (pi.starts.size() <= k) {
        if (pi.ended) return {block_status::damaged, pi.why};
        const block_result r = scan_next(part.extent, pi);
        if (r.status != block_status::ok) return r;
    }
    where.extent = part.extent;
    where.offset = pi.starts[k];
    const int64_t end = k + 1 < pi.starts.size() ? pi.starts[k + 1] : pi.next;
    where.bytes = static_cast<size_t>(end - where.offset);
    return {};
}

int file_blocks::expected_bytes(uint32_t node, int64_t b) const {
    return static_cast<int>(
        std::min<int64_t>(file_block_bytes, tree_.nodes[node].size - b * file_block_bytes));
}

block_result file_blocks::place_of(uint32_t node, int64_t b, block_place& where) const {
    return locate(node, b, expected_bytes(node, b), where);
}

block_result file_blocks::decode(uint32_t node, int64_t b, uint8_t* out, int& length,
                                 const previous_block& previous) const {
    const int expected = expected_bytes(node, b);
    block_place where;
    if (block_result r = locate(node, b, expected, where); r.status != block_status::ok) return r;

    // An odd block may decode the even one before it on this thread while its
    // own bytes are held: each parity has its own buffer.
    thread_local std::vector<uint8_t> raws[2] = {
        std::vector<uint8_t>(2 + backupset::block_data_bytes),
        std::vector<uint8_t>(2 + backupset::block_data_bytes)};
    std::vector<uint8_t>& raw = raws[b % 2];
    if (block_result r = read_exact(where.extent, raw.data(), where.bytes, where.offset);
        r.status != block_status::ok)
        return r;
    const int stored = le::get_i16(raw.data());
    const uint8_t* payload = raw.data() + 2;
    auto wrong_length = [&](int got) {
        return block_result{block_status::damaged, "the block holds " + std::to_string(got) +
                                                       " bytes where " + std::to_string(expected) +
                                                       " belong"};
    };
    if (stored < 0) {
        if (-stored != expected) return wrong_length(-stored);
        std::memcpy(out, payload, static_cast<size_t>(expected));
        length = expected;
        return {};
    }
    const int alone = backupset::decode_block(payload, stored, out, 0, file_block_bytes);
    if (alone == expected) {
        length = expected;
        return {};
    }
    if (alone >= 0) return wrong_length(alone);
    if (b % 2 == 0) return {block_status::damaged, "the block cannot be decoded"};

    // Its copies may reach into the block before: decode it behind those bytes.
    thread_local std::vector<uint8_t> pair(backupset::output_buffer_bytes);
    const block_result before = previous(pair.data());
    if (before.status == block_status::io_error) return before;
    if (before.status != block_status::ok)
        return {block_status::damaged, "the block cannot be decoded (the block before is lost)"};
    const int behind =
        backupset::decode_block(payload, stored, pair.data(), file_block_bytes, pair.size());
    if (behind < 0) return {block_status::damaged, "the block cannot be decoded"};
    if (behind != expected) return wrong_length(behind);
    std::memcpy(out, pair.data() + file_block_bytes, static_cast<size_t>(expected));
    length = expected;
    return {};
}

}  // namespace setindex
