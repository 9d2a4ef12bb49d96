#include "dir_index.h"

#include <cassert>
#include <cstring>
#include <limits>

#include "cp437.h"
#include "le.h"
#include "short_names.h"

namespace fatvol {

namespace {

// A short entry follows at most this many pieces of its own name; a longer
// run before one is left to the walk.
constexpr uint32_t max_run = entry_buffer_bytes / dir_entry_bytes - 1;
constexpr uint64_t seed_long = 0x9E3779B97F4A7C15ull;
constexpr uint64_t seed_short = 0xC2B2AE3D27D4EB4Full;
constexpr uint32_t used_slot = 0x80000000u;

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

uint64_t hash_chars(const char16_t* c, size_t n, uint64_t seed) {
    uint64_t h = seed ^ n;
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001B3ull;
    h = mix(h);
    return h == 0 ? 1 : h;
}

// The folded form of a short entry's 11 name bytes, as short_entry_shows
// compares them (05h stands for E5h in the first byte).
std::array<char16_t, 11> folded_short(const uint8_t* name) {
    const auto& folded = folded_bytes();
    std::array<char16_t, 11> out{};
    out[0] = folded[name[0] == kanji_e5_mark ? deleted_mark : name[0]];
    for (size_t k = 1; k < 11; ++k) out[k] = folded[name[k]];
    return out;
}

uint64_t short_hash(const std::array<char16_t, 11>& form) {
    return hash_chars(form.data(), form.size(), seed_short);
}

bool is_piece(const uint8_t* e) {
    return e[0] != 0 && e[0] != deleted_mark && e[dirent::attribute] == attr_long_name;
}

// The folded characters of a piece up to its first 0; their number.
int piece_chars(const uint8_t* piece, char16_t* out) {
    for (int i = 0; i < lfn::chars_per_piece; ++i) {
        const auto c =
            static_cast<char16_t>(le::get_u16(piece + lfn::char_offsets[static_cast<size_t>(i)]));
        if (c == 0) return i;
        out[i] = cp437::fold_case(c);
    }
    return lfn::chars_per_piece;
}

uint32_t ext_key(const uint8_t* ext) {
    return used_slot | ext[0] | (uint32_t{ext[1]} << 8) | (uint32_t{ext[2]} << 16);
}

uint64_t prefix_key(const uint8_t* bytes, size_t length, int tail_length) {
    uint64_t p = 0;
    for (size_t i = 0; i < length; ++i) p |= uint64_t{bytes[i]} << (8 * i);
    return p | (uint64_t{length} << 48) | (uint64_t(tail_length) << 56);
}

}  // namespace

uint64_t dir_index::tail_ops::hash(const tail_rec& r) {
    return mix(r.prefix ^ (uint64_t{r.ext} << 20) ^ (uint64_t{r.value} * 0x9E3779B97F4A7C15ull));
}

uint64_t dir_index::hint_ops::hash(const tail_rec& r) {
    return mix(r.prefix ^ (uint64_t{r.ext} << 20));
}

dir_index::dir_index(std::vector<uint16_t> chain, int entries_per_block)
    : chain_(std::move(chain)), per_block_(static_cast<uint32_t>(entries_per_block)) {
    assert(!chain_.empty() && per_block_ > 0);
}

uint32_t dir_index::offset_at(uint32_t ordinal) const {
    return (ordinal % per_block_) * dir_entry_bytes;
}

size_t dir_index::bytes() const {
    return names_.bytes() + more_.size() * sizeof(ring_node) + tails_.bytes() + hints_.bytes() +
           chain_.size() * sizeof(uint16_t) + first_zero_.size() * sizeof(int32_t);
}

void dir_index::add_name(uint64_t hash, uint32_t ordinal) {
    name_rec* r = names_.find_if(hash, [&](const name_rec& s) { return s.hash == hash; });
    if (r == nullptr) {
        names_.insert({hash, ordinal, 0});
        return;
    }
    // The least stays in the record; value goes into the ring.
    uint32_t value = ordinal;
    if (value < r->first) std::swap(value, r->first);
    const auto node = static_cast<uint32_t>(more_.size());
    if (r->more == 0) {
        more_.push_back({value, node});
        r->more = node + 1;
        return;
    }
    const uint32_t last = r->more - 1;
    if (value > more_[last].ordinal) {
        // Entries are mostly added behind the others: the new greatest.
        more_.push_back({value, more_[last].next});
        more_[last].next = node;
        r->more = node + 1;
        return;
    }
    uint32_t prev = last;
    uint32_t cur = more_[last].next;
    while (more_[cur].ordinal < value) {
        prev = cur;
        cur = more_[cur].next;
    }
    more_.push_back({value, cur});
    more_[prev].next = node;
}

template <typename F>
int64_t dir_index::least_name(uint64_t hash, uint32_t below, F matches) const {
    const name_rec* r = names_.find_if(hash, [&](const name_rec& s) { return s.hash == hash; });
    if (r == nullptr || r->first >= below) return -1;
    if (matches(r->first)) return r->first;
    if (r->more == 0) return -1;
    const uint32_t last = r->more - 1;
    for (uint32_t k = more_[last].next;; k = more_[k].next) {
        const uint32_t ordinal = more_[k].ordinal;
        if (ordinal >= below) return -1;
        if (matches(ordinal)) return ordinal;
        if (k == last) return -1;
    }
}

const uint8_t* dir_index::entry(uint32_t ordinal, const block_source& blocks) const {
    const uint8_t* b = blocks(ordinal / per_block_);
    return b == nullptr ? nullptr : b + offset_at(ordinal);
}

// Records what an entry can be found by. A piece joins the run; a short
// entry is found by the names its run of pieces spells (the long name, and
// each of its first multiples of 13 characters, which the walk matches too),
// and, when it is no volume label, by its folded 11-byte name and its
// numeric tail.
bool dir_index::scan_entry(uint32_t ordinal, const uint8_t* e, piece_run& run) {
    if (is_piece(e)) {
        if (run.pieces.size() > max_run) run.pieces.erase(run.pieces.begin());
        run.pieces.emplace_back();
        std::memcpy(run.pieces.back().data(), e, dir_entry_bytes);
        ++run.length;
        return true;
    }
    if (e[0] != deleted_mark) {
        if (run.length > max_run) return false;
        if (run.length > 0) {
            const uint8_t* last = run.pieces.back().data();
            if ((last[lfn::order] & 0x3F) == 1 && last[lfn::checksum] == lfn_checksum(e)) {
                std::array<char16_t, max_long_name + lfn::chars_per_piece> w{};
                size_t length = 0;
                for (size_t j = run.pieces.size(); j-- > 0;) {
                    const int n = piece_chars(run.pieces[j].data(), w.data() + length);
                    if (n == 0 || length + static_cast<size_t>(n) > max_long_name) break;
                    length += static_cast<size_t>(n);
                    add_name(hash_chars(w.data(), length, seed_long), ordinal);
                    if (n < lfn::chars_per_piece) break;
                }
            }
        }
        if ((e[dirent::attribute] & attr_volume_id) == 0) {
            add_name(short_hash(folded_short(e)), ordinal);
            // A numeric tail: behind the last "~" of the name part.
            int tilde = 7;
            while (tilde >= 0 && e[tilde] != '~') --tilde;
            uint32_t n = 0;
            const int width = tilde > 0 ? numeric_tail_at(e, tilde, n) : 0;
            if (width != 0) {
                const tail_rec r{prefix_key(e, static_cast<size_t>(tilde), width), ext_key(e + 8),
                                 n};
                const uint64_t h = tail_ops::hash(r);
                if (!tails_.find_if(h, [&](const tail_rec& t) {
                        return t.prefix == r.prefix && t.ext == r.ext && t.value == r.value;
                    }))
                    tails_.insert(r);
            }
        }
    }
    run.pieces.clear();
    run.length = 0;
    return true;
}

bool dir_index::build(const block_source& blocks) {
    first_zero_.assign(chain_.size(), -1);
    has_end_ = false;
    piece_run run;
    for (size_t k = 0; k < chain_.size(); ++k) {
        const uint8_t* b = blocks(k);
        if (b == nullptr) return false;
        const auto base = static_cast<uint32_t>(k) * per_block_;
        for (uint32_t i = 0; i < per_block_; ++i) {
            const uint8_t* e = b + i * dir_entry_bytes;
            if (e[0] == 0) {
                // The rest of this block counts for nothing, neither for the
                // names (the directory ends) nor for the tails.
                first_zero_[k] = static_cast<int32_t>(i);
                if (!has_end_) {
                    has_end_ = true;
                    end_ = base + i;
                }
                run = piece_run{};
                break;
            }
            if (!scan_entry(base + i, e, run)) return false;
        }
    }
    return true;
}

// The pieces right before an entry that the walk has reached (no end mark
// before it); false when there are more than one name has.
bool dir_index::run_before(uint32_t ordinal, const block_source& blocks, piece_run& run) const {
    run = piece_run{};
    for (uint32_t p = ordinal; p > 0; --p) {
        const uint8_t* e = entry(p - 1, blocks);
        if (e == nullptr) return false;
        if (!is_piece(e)) break;
        if (run.length == max_run + 1) return false;
        run.pieces.emplace(run.pieces.begin());
        std::memcpy(run.pieces.front().data(), e, dir_entry_bytes);
        ++run.length;
    }
    return true;
}

// Whether the walk, looking for long_name, matches the pieces before the
// short entry at ordinal: the run and the entry, copied into one block, are
// given to find_long itself.
bool dir_index::pieces_name(uint32_t ordinal, std::string_view long_name,
                            const block_source& blocks) const {
    piece_run run;
    if (!run_before(ordinal, blocks, run) || run.length == 0) return false;
    std::array<uint8_t, entry_buffer_bytes> block{};
    for (size_t j = 0; j < run.pieces.size(); ++j)
        std::memcpy(block.data() + j * dir_entry_bytes, run.pieces[j].data(), dir_entry_bytes);
    const size_t at = run.pieces.size() * dir_entry_bytes;
    const uint8_t* e = entry(ordinal, blocks);
    if (e == nullptr) return false;
    std::memcpy(block.data() + at, e, dir_entry_bytes);
    long_match state;
    const int count = static_cast<int>(run.pieces.size()) + 1;
    return fatvol::find_long(block.data(), count, long_name, true, state).index == count - 1;
}

int64_t dir_index::find_long(std::string_view long_name, const block_source& blocks) const {
    const short_basis basis = make_basis(long_name);
    if (!basis.lossy) return find_short(basis.name, blocks);
    assert(long_name.size() <= max_long_name);
    const uint32_t limit = has_end_ ? end_ : entry_count();
    const auto& folded = folded_bytes();
    std::array<char16_t, max_long_name> w{};
    for (size_t i = 0; i < long_name.size(); ++i) w[i] = folded[static_cast<uint8_t>(long_name[i])];
    const int64_t by_pieces =
        least_name(hash_chars(w.data(), long_name.size(), seed_long), limit,
                   [&](uint32_t ordinal) { return pieces_name(ordinal, long_name, blocks); });
    std::array<char16_t, 11> form{};
    if (!short_form(long_name, form)) return by_pieces;
    const uint32_t below = by_pieces < 0 ? limit : static_cast<uint32_t>(by_pieces);
    const int64_t by_short = least_name(short_hash(form), below, [&](uint32_t ordinal) {
        const uint8_t* e = entry(ordinal, blocks);
        return e != nullptr && short_entry_shows(e, form);
    });
    return by_short >= 0 ? by_short : by_pieces;
}

int64_t dir_index::find_short(std::string_view dotted, const block_source& blocks) const {
    const name11 want = to_name11(dotted);
    const uint32_t limit = has_end_ ? end_ : entry_count();
    return least_name(short_hash(folded_short(want.data())), limit, [&](uint32_t ordinal) {
        const uint8_t* e = entry(ordinal, blocks);
        return e != nullptr && std::memcmp(e, want.data(), want.size()) == 0;
    });
}

uint32_t dir_index::first_free_tail(std::string_view basis) {
    const size_t dot = basis.find('.');
    const std::string_view name = basis.substr(0, std::min(dot, basis.size()));
    const name11 want = to_name11(basis);
    const uint32_t ext = ext_key(want.data() + 8);
    // Tails of d - 1 digits are n from lo to 10 lo - 1, and their entries
    // keep min(name part, 8 - d) characters of the name part.
    uint32_t lo = 1;
    for (int d = 2; d <= 6; ++d, lo *= 10) {
        const uint32_t hi = lo * 10;
        const size_t kept = std::min<size_t>(std::min<size_t>(name.size(), 8), 8 - d);
        const uint64_t prefix = prefix_key(want.data(), kept, d);
        tail_rec key{prefix, ext, 0};
        tail_rec* hint = hints_.find_if(hint_ops::hash(key), [&](const tail_rec& t) {
            return t.prefix == prefix && t.ext == ext;
        });
        uint32_t n = hint != nullptr ? hint->value : lo;
        for (; n < hi; ++n) {
            key.value = n;
            if (!tails_.find_if(tail_ops::hash(key), [&](const tail_rec& t) {
                    return t.prefix == prefix && t.ext == ext && t.value == n;
                }))
                break;
        }
        // Numbers below n are in use for good: entries are added, never removed.
        if (hint != nullptr)
            hint->value = n;
        else if (n > lo)
            hints_.insert({prefix, ext, n});
        if (n < hi) return n;
    }
    return lo;
}

void dir_index::append_block(uint16_t cluster) {
    chain_.push_back(cluster);
    first_zero_.push_back(0);
    if (!has_end_) {
        has_end_ = true;
        end_ = entry_count() - per_block_;
    }
}

bool dir_index::entries_written(uint32_t at, int count, const block_source& blocks) {
    piece_run run;
    if (!run_before(at, blocks, run)) return false;
    const uint32_t q = at + static_cast<uint32_t>(count);
    for (uint32_t p = at; p < q; ++p) {
        const uint8_t* e = entry(p, blocks);
        if (e == nullptr || !scan_entry(p, e, run)) return false;
    }
    // Only deleted entries were taken: the end stays where it was.
    if (!has_end_ || q <= end_) return true;
    for (uint32_t k = at / per_block_; k <= (q - 1) / per_block_; ++k) first_zero_[k] = -1;
    has_end_ = false;
    if (q == entry_count()) return true;
    const uint8_t* e = entry(q, blocks);
    if (e == nullptr) return false;
    if (e[0] == 0) {
        first_zero_[q / per_block_] = static_cast<int32_t>(q % per_block_);
        has_end_ = true;
        end_ = q;
        return true;
    }
    // Entries that stood after the end mark in its block would now count.
    if (q % per_block_ != 0) return false;
    // The next block, and those after it, were read to their own end marks.
    for (size_t k = q / per_block_; k < chain_.size(); ++k) {
        if (first_zero_[k] >= 0) {
            has_end_ = true;
            end_ = static_cast<uint32_t>(k) * per_block_ + static_cast<uint32_t>(first_zero_[k]);
            break;
        }
    }
    return true;
}

}  // namespace fatvol
