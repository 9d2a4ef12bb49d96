/*
 * Searches a mapped extent for catalogs and file data that no known structure accounts for.
 * find_catalogs tries a parse at each plausible offset and keeps those that hold together whole,
 * clear of skipped and unread spans. find_orphans takes the regions left between claimed and
 * unread spans, picks a likely chain start in each by following length fields and trial decoding,
 * then splits the chain into files. orphan_bytes later decodes such a file again from its recorded
 * blocks. Both decoding paths rest on decode_at, and offsets are byte positions in the extent,
 * with half-open spans.
 */
#include "carve_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalog_entry.h"
#include "catalog_walk.h"
#include "decode_block.h"
#include "le.h"
#include "set_format.h"

namespace setindex {

namespace {

constexpr int max_block = backupset::block_data_bytes;
constexpr int64_t stored_block_bytes = 2 + max_block;

// Sorted, merged spans.
std::vector<byte_span> merged(std::vector<byte_span> spans) {
    std::sort(spans.begin(), spans.end(),
              [](const byte_span& a, const byte_span& b) { return a.first < b.first; });
    std::vector<byte_span> out;
    for (const byte_span& s : spans) {
        if (s.first >= s.end) continue;
        // Touching spans are joined too: {0, 10} and {10, 20} become {0, 20}. What comes out is
        // therefore disjoint and ascending in both first and end.
        if (!out.empty() && s.first <= out.back().end) {
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

bool overlaps(const std::vector<byte_span>& spans, int64_t first, int64_t end) {
    // The spans must come from merged(), since the binary search needs ascending ends. It finds
    // the first span ending after first; a span {0, 10} does not overlap a query from 10 to 20.
    const auto at = std::upper_bound(spans.begin(), spans.end(), first,
                                     [](int64_t v, const byte_span& s) { return v < s.end; });
    return at != spans.end() && at->first < end;
}

bool valid_path_below_root(std::string_view name, char drive) {
    if (name.size() < 4 || name[0] != drive || name[1] != ':' || name[2] != '\\') return false;
    for (size_t start = 3;;) {
        const size_t end = std::min(name.find('\\', start), name.size());
        if (!backupset::valid_component(name.substr(start, end - start))) return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

// The catalog at offset, parsed whole, or false.
bool parse_catalog(const mapped_extent& x, int64_t offset, char drive, int64_t max_entries,
                   found_catalog& out) {
    const uint8_t* d = x.data();
    const int64_t size = x.size();
    if (offset + 4 > size) return false;
    const int32_t count = le::get_i32(d + offset);
    if (count < 1 || count > max_entries) return false;
    // The caller reuses one object for many offsets, so what an earlier attempt left must go.
    // After a false return, out may hold part of a catalog and must not be used.
    out = {};
    out.offset = offset;
    int64_t at = offset + 4;
    for (int32_t i = 0; i < count; ++i) {
        if (at + static_cast<int64_t>(backupset::catalog_entry_bytes) > size) return false;
        const backupset::catalog_entry e = backupset::decode_catalog_entry(d + at);
        // The length is checked before it is added to an offset or cast to size_t, where a
        // negative value would turn into a huge one.
        if (e.name_length < 1 || e.name_length > backupset::max_name_bytes) return false;
        const int64_t name_at = at + static_cast<int64_t>(backupset::catalog_entry_bytes);
        if (name_at + e.name_length > size) return false;
        const std::string_view name(reinterpret_cast<const char*>(d + name_at),
                                    static_cast<size_t>(e.name_length));
        if ((e.attributes & backupset::attr_directory) != 0) {
            if (!valid_path_below_root(name, drive)) return false;
            // A directory's own catalog must leave room for its four-byte entry count.
            if (e.offset < backupset::root_catalog_offset || e.offset + 4 > size) return false;
            out.directories.emplace_back(std::string(name), e.offset);
        } else {
            if (name.find('\\') != std::string_view::npos || name == "." || name == "..")
                return false;
            if (e.size < 0 || e.part_size < 0 || e.part_size > e.size) return false;
            // The offset matters only when this extent holds bytes of the file, so an entry with a
            // part_size of 0 passes whatever its offset is.
            if (e.part_size > 0 &&
                (e.offset < backupset::root_catalog_offset || e.offset + 2 > size))
                return false;
            ++out.files;
            if (e.spanned != 0) out.spanned_files.emplace_back(std::string(name), e);
        }
        at = name_at + e.name_length;
    }
    out.end = at;
    return true;
}

// The decoded length of the block at offset, alone or behind previous
// (16384 decoded bytes, or null), or -1. into: 32768 bytes; the block's bytes
// are left at into + 16384.
int decode_at(const mapped_extent& x, int64_t offset, int64_t limit, const uint8_t* previous,
              uint8_t* into, bool& behind) {
    behind = false;
    if (offset + 2 > limit) return -1;
    // The sign tells the form: -100 means 100 bytes stored as they are, 100 means 100 compressed
    // bytes. Either way the block takes 102 bytes with its length field.
    const int length = le::get_i16(x.data() + offset);
    if (length == 0 || length < -max_block || length > max_block) return -1;
    if (offset + 2 + std::abs(length) > limit) return -1;
    const uint8_t* payload = x.data() + offset + 2;
    if (length < 0) {
        std::memcpy(into + max_block, payload, static_cast<size_t>(-length));
        return -length;
    }
    // Try the block alone first, with its output starting at 0, so that behind is set only for a
    // block that really needs the bytes before it.
    int n = backupset::decode_block(payload, length, into + max_block, 0, max_block);
    if (n >= 0) return n;
    if (previous == nullptr) return -1;
    // The earlier bytes must lie directly in front of the output, because copies in the payload
    // reach back by distance.
    std::memcpy(into, previous, max_block);
    n = backupset::decode_block(payload, length, into, max_block, 2 * max_block);
    behind = n >= 0;
    return n;
}

}  // namespace

mapped_extent::~mapped_extent() {
    if (mapping_ != nullptr) ::munmap(mapping_, static_cast<size_t>(size_));
}

bool mapped_extent::open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The message is built before close, which may change errno.
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    size_ = st.st_size;
    if (size_ > 0) {
        void* m = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            error = path + ": cannot be mapped: " + std::strerror(errno);
            ::close(fd);
            // Without a mapping the size must read as 0, so that scans bounded by size() touch
            // nothing.
            size_ = 0;
            return false;
        }
        mapping_ = m;
        data_ = static_cast<const uint8_t*>(m);
        ::madvise(m, static_cast<size_t>(size_), MADV_SEQUENTIAL);
    }
    ::close(fd);
    // The mapping outlives the descriptor. An empty file also opens successfully, with no mapping
    // made.
    return true;
}

std::vector<found_catalog> find_catalogs(const mapped_extent& extent, char drive,
                                         const unread_map& unread,
                                         const std::vector<byte_span>& skip) {
    const std::vector<byte_span> known = merged(skip);
    const int64_t max_entries = backupset::max_catalog_entries(extent.size());
    std::vector<found_catalog> out;
    found_catalog c;
    for (int64_t at = backupset::root_catalog_offset; at + 4 <= extent.size(); ++at) {
        // Most offsets fail on the count, or on the first entry's name length.
        const uint8_t* d = extent.data() + at;
        // d[3] is the count's high byte: when set, the count is negative or at least 16777216. The
        // second test drops a count of zero.
        if (d[3] != 0 || (d[0] | d[1] | d[2]) == 0) continue;
        if (!parse_catalog(extent, at, drive, max_entries, c)) continue;
        if (overlaps(known, c.offset, c.end) || unread.any_unread(c.offset, c.end)) continue;
        out.push_back(std::move(c));
        // The loop's increment then lands on the catalog's end: for one from 5000 to 5400, at
        // becomes 5399 and the search goes on at 5400. Rejected candidates advance by a single
        // byte instead.
        at = out.back().end - 1;
    }
    return out;
}

std::vector<orphan> find_orphans(const mapped_extent& extent, const unread_map& unread,
                                 std::vector<byte_span> claimed) {
    // Unread bytes count as taken, so no chain is followed into or across them.
    for (const byte_span& s : unread.spans()) claimed.push_back(s);
    claimed.push_back({0, backupset::root_catalog_offset});
    const std::vector<byte_span> taken = merged(std::move(claimed));
    std::vector<orphan> out;
    thread_local std::vector<uint8_t> buffer(2 * max_block);
    thread_local std::vector<uint8_t> previous(max_block);

    // The free regions between what is claimed.
    std::vector<byte_span> regions;
    // With 1000 bytes and {0, 100} and {300, 400} taken, the regions are {100, 300} and {400,
    // 1000}.
    int64_t from = 0;
    for (const byte_span& s : taken) {
        if (s.first > from) regions.push_back({from, std::min(s.first, extent.size())});
        from = std::max(from, s.end);
    }
    if (from < extent.size()) regions.push_back({from, extent.size()});

    for (const byte_span& r : regions) {
        // Where the blocks' lengths alone lead from s: how far the chain runs
        // (a few hundred blocks tell a chain from a false start well enough).
        auto reach = [&](int64_t s) {
            // Only length fields are read here, no payload is decoded. An unusable first field
            // gives back s itself.
            int64_t pos = s;
            for (int hops = 0; hops < 256 && pos + 2 <= r.end; ++hops) {
                const int length = le::get_i16(extent.data() + pos);
                if (length == 0 || length < -max_block || length > max_block) break;
                if (pos + 2 + std::abs(length) > r.end) break;
                pos += 2 + std::abs(length);
            }
            return pos;
        };
        // A chain begins with a block of 16384 decoded bytes, or with a
        // file's only block, shorter, when a few more such blocks lead from
        // it to the region's end or to a block of 16384.
        auto chain_start = [&](int64_t s) {
            bool behind = false;
            // No earlier block is offered, since a file's first block has nothing to copy from.
            // The decoded bytes are scratch; only the length counts.
            const int n = decode_at(extent, s, r.end, nullptr, buffer.data(), behind);
            if (n == max_block) return true;
            if (n <= 0) return false;
            int64_t end = s + 2 + std::abs(le::get_i16(extent.data() + s));
            // Every block followed here must also decode alone, as each would be another file's
            // only block. Eight further short blocks without a full one or the region's end settle
            // nothing, so s is refused.
            for (int hops = 0; hops < 8; ++hops) {
                if (end == r.end) return true;
                const int next = decode_at(extent, end, r.end, nullptr, buffer.data(), behind);
                if (next == max_block) return true;
                if (next <= 0) return false;
                end += 2 + std::abs(le::get_i16(extent.data() + end));
            }
            return false;
        };
        int64_t pos = r.first;
        while (pos + 2 <= r.end) {
            int64_t s = pos;
            while (s + 2 <= r.end && !chain_start(s)) ++s;
            if (s + 2 > r.end) break;
            // Of the starts within two stored blocks, the one whose chain runs
            // farthest: a false start inside a payload soon meets a length
            // outside the format.
            int64_t best = s;
            int64_t best_reach = reach(s);
            // The bound r.end - 1 leaves room for a two-byte length field at the last t.
            for (int64_t t = s + 1; t < std::min(r.end - 1, s + 2 * stored_block_bytes); ++t) {
                const int64_t far = reach(t);
                // The comparison comes first because chain_start has to decode.
                if (far > best_reach && chain_start(t)) {
                    best = t;
                    best_reach = far;
                }
            }
            // Decode along it, splitting it into files at blocks short of 16384.
            orphan o;
            o.offset = best;
            bool have_previous = false;
            int64_t at = best;
            while (at + 2 <= r.end) {
                bool behind = false;
                const int n =
                    decode_at(extent, at, r.end, have_previous ? previous.data() : nullptr,
                              buffer.data(), behind);
                if (n <= 0) break;
                const int stored = 2 + std::abs(le::get_i16(extent.data() + at));
                // After a split o is empty again, so its offset is taken from the first block that
                // follows.
                if (o.blocks.empty()) o.offset = at;
                o.blocks.push_back({at, stored, n, behind});
                o.bytes += n;
                at += stored;
                // Blocks decoding to 16384, 16384 and 500 bytes make one orphan of 33268 bytes;
                // the block behind them opens the next one, with no earlier bytes to copy from.
                if (n == max_block) {
                    // Copied out because the next decode_at overwrites buffer.
                    std::memcpy(previous.data(), buffer.data() + max_block, max_block);
                    have_previous = true;
                } else {
                    out.push_back(std::move(o));
                    o = {};
                    have_previous = false;
                }
            }
            // The chain stopped right after a full block, so no short block closed this orphan;
            // what was decoded is still reported.
            if (!o.blocks.empty()) out.push_back(std::move(o));
            // Go on behind the last decoded block; s + 1 makes sure that the scan moves forward.
            pos = std::max(at, s + 1);
        }
    }
    return out;
}

// Must be given the extent the orphan was found in. Blocks are delivered one at a time as they
// decode, so on a false return data may already have received the beginning of the file.
bool orphan_bytes(const mapped_extent& extent, const orphan& o,
                  const std::function<void(const uint8_t* bytes, size_t n)>& data) {
    thread_local std::vector<uint8_t> buffer(2 * max_block);
    thread_local std::vector<uint8_t> previous(max_block);
    bool have_previous = false;
    for (const chain_block& b : o.blocks) {
        bool behind = false;
        // The limit is the block's recorded end, and the earlier bytes are offered under the same
        // condition as in find_orphans, so the same decoded length is expected.
        const int n = decode_at(extent, b.offset, b.offset + b.stored,
                                have_previous ? previous.data() : nullptr, buffer.data(), behind);
        if (n != b.decoded) return false;
        data(buffer.data() + max_block, static_cast<size_t>(n));
        std::memcpy(previous.data(), buffer.data() + max_block, static_cast<size_t>(n));
        have_previous = n == max_block;
    }
    return true;
}

}  // namespace setindex
