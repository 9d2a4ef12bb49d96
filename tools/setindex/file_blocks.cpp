#include "file_blocks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "decode_block.h"
#include "le.h"
#include "set_format.h"

namespace setindex {

// What is known of one part's chain of blocks: the blocks found so far, and
// where the next one lies.
struct file_blocks::part_index {
    struct block_pos {
        uint32_t start = 0;  // of its length field
        uint16_t bytes = 0;  // length field and payload
        bool lost = false;   // its bytes cannot be had (salvage)
    };
    std::vector<block_pos> blocks;  // blocks[k]: block k of the part
    int64_t next = 0;               // where block blocks.size() begins (or the last one ends)
    bool ended = false;             // no further block can be found
    std::string why;                // why, when ended
    // Salvage: the reason of each run of lost blocks, by its first block.
    std::map<size_t, std::string> lost_why;
};

struct file_blocks::file_index {
    std::vector<part_index> parts;  // as the node's parts
};

namespace {

constexpr int max_block = backupset::block_data_bytes;
// A stored block and its length field.
constexpr int64_t stored_block_bytes = 2 + max_block;

// Blocks of a part of bytes bytes.
size_t part_blocks(const file_part& part) {
    return static_cast<size_t>(block_count(part.bytes));
}

}  // namespace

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
    if (tree_.salvage &&
        tree_.extents[extent].unread.any_unread(offset, offset + static_cast<int64_t>(n)))
        return {block_status::damaged, "bytes of the block were never read from the cartridge"};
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

bool file_blocks::length_at(uint32_t extent, int64_t offset, int& length) const {
    uint8_t field[2];
    if (read_exact(extent, field, sizeof field, offset).status != block_status::ok) return false;
    length = le::get_i16(field);
    return true;
}

block_result file_blocks::scan_next(const file_part& part, part_index& index) const {
    const uint32_t extent = part.extent;
    const size_t k = index.blocks.size();
    auto end_here = [&](const std::string& why) {
        if (tree_.salvage && resync(part, index, why)) return block_result{};
        index.ended = true;
        index.why = why;
        return block_result{block_status::damaged, why};
    };
    uint8_t field[2];
    const block_result r = read_exact(extent, field, sizeof field, index.next);
    if (r.status == block_status::io_error) return r;
    if (r.status == block_status::damaged) {
        return end_here(tree_.salvage &&
                                tree_.extents[extent].unread.any_unread(index.next, index.next + 2)
                            ? "the length field of block " + std::to_string(k) +
                                  " of the part was never read from the cartridge"
                            : "the extent ends before block " + std::to_string(k) + " of the part");
    }
    const int length = le::get_i16(field);
    if (length == 0) {
        // Zeros where a length field belongs that run back into the block
        // before: the zeros most likely began inside it.
        if (tree_.salvage && k > 0 && !index.blocks[k - 1].lost) {
            uint8_t before = 1;
            if (read_exact(extent, &before, 1, index.next - 1).status == block_status::ok &&
                before == 0) {
                index.blocks[k - 1].lost = true;
                index.lost_why.emplace(k - 1, "its last bytes run into zeros where block " +
                                                  std::to_string(k) + " of the part should begin");
            }
        }
        return end_here("an empty block ends the part before block " + std::to_string(k));
    }
    if (length < -max_block || length > max_block)
        return end_here("block " + std::to_string(k) +
                        " of the part has a length outside the format");
    const int64_t after = index.next + 2 + std::abs(length);
    if (index.next > UINT32_MAX) return end_here("the part reaches past 4 GiB of its extent");
    index.blocks.push_back(
        {static_cast<uint32_t>(index.next), static_cast<uint16_t>(after - index.next), false});
    index.next = after;
    std::lock_guard<std::mutex> hold(count_lock_);
    ++blocks_indexed_;
    return {};
}

// The rest of the part is a chain of blocks from some offset behind the
// broken field, each of 16384 decoded bytes but the part's last, ending
// exactly where the next structure known in the extent begins (or the
// extent ends), perhaps behind an empty block. Candidates are looked for
// while the bytes behind the damage (zeros and bytes never read) are no
// farther than two stored blocks: the chain must begin inside the first
// block whose length field survived.
bool file_blocks::resync(const file_part& part, part_index& index, const std::string& why) const {
    const tree_extent& x = tree_.extents[part.extent];
    const size_t total = part_blocks(part);
    const size_t broken = index.blocks.size();
    if (broken + 1 >= total) return false;
    const int64_t at = index.next;
    const auto next_start = std::upper_bound(x.starts.begin(), x.starts.end(), at);
    const int64_t bound = next_start != x.starts.end() ? std::min(*next_start, x.bytes) : x.bytes;
    const int64_t last_bytes = part.bytes - static_cast<int64_t>(total - 1) * max_block;
    const size_t most = total - broken - 1;  // blocks the chain may hold

    // The blocks of a chain from s that lands on the bound, or none. A
    // stored block shows its decoded length: 16384 but for the part's last.
    std::vector<int> lengths;
    auto chain_from = [&](int64_t s, std::vector<part_index::block_pos>& chain) {
        chain.clear();
        lengths.clear();
        int64_t pos = s;
        for (;;) {
            if (pos == bound) break;
            int length = 0;
            if (pos + 2 > bound || !length_at(part.extent, pos, length)) return false;
            if (length == 0) {
                if (pos + 2 != bound) return false;
                break;
            }
            if (length < -max_block || length > max_block || chain.size() == most) return false;
            if (pos > UINT32_MAX) return false;
            const int64_t bytes = 2 + std::abs(length);
            chain.push_back({static_cast<uint32_t>(pos), static_cast<uint16_t>(bytes), false});
            lengths.push_back(length);
            pos += bytes;
        }
        if (chain.empty()) return false;
        for (size_t i = 0; i < lengths.size(); ++i) {
            const int64_t want = i + 1 == lengths.size() ? last_bytes : max_block;
            if (lengths[i] < 0 && -lengths[i] != want) return false;
        }
        return true;
    };

    // A compressed first block of a chain must decode to what its place
    // holds: a field read inside damaged bytes may land on a real block by
    // chance, with the blocks behind it making up the right count. Its copies
    // may reach into the block before, which is lost: zeros stand for it.
    auto first_decodes = [&](const std::vector<part_index::block_pos>& c) {
        if (lengths.front() < 0) return true;
        thread_local std::vector<uint8_t> raw(stored_block_bytes);
        thread_local std::vector<uint8_t> pair(backupset::output_buffer_bytes);
        if (read_exact(part.extent, raw.data(), c.front().bytes, c.front().start).status !=
            block_status::ok)
            return false;
        std::fill(pair.begin(), pair.begin() + file_block_bytes, 0);
        const int64_t want = c.size() == 1 ? last_bytes : max_block;
        return backupset::decode_block(raw.data() + 2, lengths.front(), pair.data(),
                                       file_block_bytes, pair.size()) == want;
    };

    std::vector<part_index::block_pos> chain;
    int64_t damage_end = at + 2;
    thread_local std::vector<uint8_t> window;
    window.clear();
    int64_t window_at = 0;
    for (int64_t s = at + 1; s + 2 <= bound; ++s) {
        if (s > damage_end + 2 * stored_block_bytes) break;
        const int64_t unread_to = x.unread.unread_end(s);
        if (unread_to > s) {
            damage_end = unread_to;
            s = unread_to - 1;
            continue;
        }
        if (s + 2 > window_at + static_cast<int64_t>(window.size())) {
            window.assign(static_cast<size_t>(std::min<int64_t>(65536, bound - s)), 0);
            window_at = s;
            size_t got = 0;
            while (got < window.size()) {
                const ssize_t n = ::pread(extents_[part.extent].get(), window.data() + got,
                                          window.size() - got, static_cast<off_t>(s + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            window.resize(got);
            if (got < 2) break;
        }
        const uint8_t* b = window.data() + (s - window_at);
        const int length = le::get_i16(b);
        if (b[0] == 0 && b[1] == 0) {
            damage_end = s + 2;
            continue;
        }
        if (length < -max_block || length > max_block) continue;
        if (length < 0 && -length != max_block && -length != last_bytes) continue;
        if (!chain_from(s, chain) || !first_decodes(chain)) continue;
        const size_t first_kept = total - chain.size();
        index.lost_why.emplace(broken, why);
        for (size_t k = broken; k < first_kept; ++k) index.blocks.push_back({0, 0, true});
        for (const part_index::block_pos& p : chain) index.blocks.push_back(p);
        index.next = bound;
        std::lock_guard<std::mutex> hold(count_lock_);
        blocks_indexed_ += chain.size();
        return true;
    }
    return false;
}

int64_t file_blocks::lost_through(uint32_t node, int64_t b) const {
    const tree_node& f = tree_.nodes[node];
    const int64_t offset = b * file_block_bytes;
    const int64_t own_end = std::min(f.size, offset + file_block_bytes);
    size_t p = f.parts.size();
    int64_t next_part = f.size;
    for (size_t i = 0; i < f.parts.size(); ++i) {
        const file_part& part = f.parts[i];
        if (part.bytes <= 0) continue;
        if (part.file_start <= offset && offset < part.file_start + part.bytes) p = i;
        if (part.file_start > offset) next_part = std::min(next_part, part.file_start);
    }
    if (p == f.parts.size()) return std::max(own_end, next_part);
    const file_part& part = f.parts[p];
    const int64_t part_end = std::min(f.size, part.file_start + part.bytes);
    if (part.file_start % file_block_bytes != 0) return part_end;
    std::lock_guard<std::mutex> hold(locks_[node % stripes]);
    const std::unique_ptr<file_index>& index = indexes_[node];
    if (!index || p >= index->parts.size()) return own_end;
    const part_index& pi = index->parts[p];
    size_t k = static_cast<size_t>((offset - part.file_start) / file_block_bytes);
    if (k >= pi.blocks.size()) return pi.ended ? part_end : own_end;
    if (!pi.blocks[k].lost) return own_end;
    while (k < pi.blocks.size() && pi.blocks[k].lost) ++k;
    if (k >= pi.blocks.size() && pi.ended) return part_end;
    return std::min(part_end, part.file_start + static_cast<int64_t>(k) * file_block_bytes);
}

std::vector<byte_span> file_blocks::block_spans(uint32_t extent) const {
    std::vector<byte_span> out;
    for (uint32_t node = 0; node < indexes_.size(); ++node) {
        std::lock_guard<std::mutex> hold(locks_[node % stripes]);
        const std::unique_ptr<file_index>& index = indexes_[node];
        if (!index) continue;
        const tree_node& f = tree_.nodes[node];
        for (size_t i = 0; i < f.parts.size() && i < index->parts.size(); ++i) {
            if (f.parts[i].extent != extent) continue;
            for (const part_index::block_pos& b : index->parts[i].blocks)
                if (!b.lost) out.push_back({b.start, static_cast<int64_t>(b.start) + b.bytes});
        }
    }
    return out;
}

bool file_blocks::placed(uint32_t node, int64_t b, block_place& where) const {
    const tree_node& f = tree_.nodes[node];
    const int64_t offset = b * file_block_bytes;
    std::lock_guard<std::mutex> hold(locks_[node % stripes]);
    const std::unique_ptr<file_index>& index = indexes_[node];
    if (!index) return false;
    for (size_t i = 0; i < f.parts.size(); ++i) {
        const file_part& part = f.parts[i];
        if (part.bytes <= 0 || offset < part.file_start || offset >= part.file_start + part.bytes)
            continue;
        const part_index& pi = index->parts[i];
        const auto k = static_cast<size_t>((offset - part.file_start) / file_block_bytes);
        if (k >= pi.blocks.size() || pi.blocks[k].lost) return false;
        where.extent = part.extent;
        where.offset = pi.blocks[k].start;
        where.bytes = pi.blocks[k].bytes;
        return true;
    }
    return false;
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
    // Data cannot start in the header or the extent status.
    if (tree_.salvage && part.first_block < backupset::root_catalog_offset)
        return {block_status::damaged, "its part would start in the header"};
    const size_t k = static_cast<size_t>((offset - part.file_start) / file_block_bytes);

    std::lock_guard<std::mutex> hold(locks_[node % stripes]);
    std::unique_ptr<file_index>& index = indexes_[node];
    if (!index) {
        index = std::make_unique<file_index>();
        index->parts.resize(f.parts.size());
        for (size_t i = 0; i < f.parts.size(); ++i) index->parts[i].next = f.parts[i].first_block;
    }
    part_index& pi = index->parts[p];
    // A salvage tree gives a block only once the field behind it is read:
    // what that field shows may make the block damaged.
    const size_t wanted = tree_.salvage ? std::min(k + 2, part_blocks(part)) : k + 1;
    while (pi.blocks.size() < wanted && !pi.ended) {
        const block_result r = scan_next(part, pi);
        if (r.status == block_status::io_error) return r;
    }
    if (pi.blocks.size() <= k) return {block_status::damaged, pi.why};
    if (pi.blocks[k].lost) {
        auto why = pi.lost_why.upper_bound(k);
        return {block_status::damaged,
                why == pi.lost_why.begin() ? "the block is lost" : std::prev(why)->second};
    }
    where.extent = part.extent;
    where.offset = pi.blocks[k].start;
    where.bytes = pi.blocks[k].bytes;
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
