/*
 * Accounts for what can be saved of one file of the set, either from the catalogs alone or by
 * reading its blocks. Both ways collect lost byte ranges in file order through add_loss, which
 * merges neighbours, and derive the status from their sum at the end. The reading way also hands
 * the bytes to a data sink and the lengths of the losses to a hole sink, so that the calls, taken
 * in order, run through the file from its start.
 */
#include "salvage_read.h"

#include <algorithm>

namespace setindex {

namespace {

// Reads of this size first; a read that meets a lost byte is made again one
// block at a time.
constexpr size_t chunk_bytes = 32 * file_block_bytes;

// The reason the tree gives for a byte no part holds.
std::string gap_reason(const tree_node& f, int64_t offset, const std::string& otherwise) {
    for (const byte_gap& g : f.gaps)
        if (g.first <= offset && offset < g.end) return g.why;
    return otherwise;
}

void add_extents(const tree_node& f, std::vector<uint32_t>& out) {
    for (const file_part& p : f.parts)
        if (p.bytes > 0) out.push_back(p.extent);
    for (const file_part& p : f.unplaced)
        if (p.bytes > 0) out.push_back(p.extent);
    // std::unique drops only equal neighbours, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

salvage_status status_of(const tree_node& f, const salvaged_file& r) {
    // Checked before the sum: an empty file without a placed part has no lost bytes and would
    // otherwise count as whole.
    if (f.parts.empty()) return salvage_status::lost;
    const int64_t lost = r.lost_bytes();
    if (lost == 0) return salvage_status::whole;
    return lost >= f.size ? salvage_status::lost : salvage_status::partial;
}

}  // namespace

const char* salvage_status_name(salvage_status s) {
    switch (s) {
        case salvage_status::whole:
            return "whole";
        case salvage_status::partial:
            return "partial";
        case salvage_status::lost:
            return "lost";
        case salvage_status::orphan:
            return "orphan";
    }
    return "?";
}

int64_t salvaged_file::lost_bytes() const {
    int64_t n = 0;
    for (const byte_loss& l : lost) n += l.end - l.first;
    return n;
}

void add_loss(std::vector<byte_loss>& lost, int64_t first, int64_t end, const std::string& why) {
    if (first >= end) return;
    // Only the last range is compared, so callers must add losses in ascending order. [0, 512) and
    // [512, 1024) with one reason become [0, 1024); with different reasons they stay apart.
    if (!lost.empty() && lost.back().end == first && lost.back().why == why) {
        lost.back().end = end;
        return;
    }
    lost.push_back({first, end, why});
}

salvaged_file catalog_account(const set_tree& tree, uint32_t node) {
    const tree_node& f = tree.nodes[node];
    salvaged_file r;
    r.node = node;
    // A range takes the reason of the gap that holds its first byte, even if it runs on past that
    // gap.
    for (const auto& [first, end] : uncovered_ranges(f))
        add_loss(r.lost, first, end, gap_reason(f, first, "no part of the set holds it"));
    add_extents(f, r.extents);
    r.status = status_of(f, r);
    return r;
}

salvaged_file read_salvaged(set_reader& reader, const set_tree& tree, uint32_t node,
                            const data_sink& data, const hole_sink& hole, set_reader::stream* s) {
    const tree_node& f = tree.nodes[node];
    salvaged_file r;
    r.node = node;
    add_extents(f, r.extents);
    // One buffer for every file this thread reads.
    thread_local std::vector<uint8_t> buffer(chunk_bytes);
    auto lose = [&](int64_t first, int64_t end, const std::string& why) {
        add_loss(r.lost, first, end, why);
        if (hole) hole(static_cast<size_t>(end - first));
    };
    for (int64_t at = 0; at < f.size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(chunk_bytes, f.size - at));
        size_t got = 0;
        // A short read counts as failed even with status ok. Nothing has gone to the sink yet, so
        // the retry from the same position repeats no bytes.
        if (reader.read(node, at, n, buffer.data(), got, s).status == block_status::ok &&
            got == n) {
            // The sink must use or copy the bytes before it returns, as the next read on this
            // thread overwrites the buffer.
            if (data) data(buffer.data(), n);
            at += static_cast<int64_t>(n);
            continue;
        }
        // Block by block: what reads is given, what does not is a hole.
        const int64_t end = at + static_cast<int64_t>(n);
        while (at < end) {
            const size_t m = static_cast<size_t>(std::min<int64_t>(file_block_bytes, end - at));
            const block_result b = reader.read(node, at, m, buffer.data(), got, s);
            if (b.status == block_status::ok && got == m) {
                if (data) data(buffer.data(), m);
                at += static_cast<int64_t>(m);
                continue;
            }
            // The reader's general reason is matched by its exact text, so a change of wording
            // there must be made here too.
            const std::string why = b.why == "no part of the set holds the block"
                                        ? gap_reason(f, at, "no part of the set holds it")
                                        : b.why;
            // The whole run the index knows to be lost goes at once.
            const int64_t lost_end =
                std::max(at + static_cast<int64_t>(m),
                         reader.blocks().lost_through(node, at / file_block_bytes));
            lose(at, lost_end, why);
            // This moves on by at least the block that failed, and may pass the end of the chunk;
            // the outer loop then resumes from there.
            at = lost_end;
        }
    }
    r.status = status_of(f, r);
    return r;
}

}  // namespace setindex
