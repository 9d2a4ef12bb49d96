// An in-memory index of the names of one directory, so that a search is a
// hash lookup instead of a walk over every entry. It gives exactly what the
// walk gives (find_long, find_short and collect_tails over the directory's
// blocks in chain order): it keeps hashes of the names an entry can be found
// by and checks every hit against the entries themselves.
//
// An entry is addressed by its ordinal: block number in the chain times the
// entries per block, plus its index in the block. The root is one block.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace fatvol {

// Open addressing with linear probing, for records that are only ever added
// (an index grows, and is dropped whole). Ops gives hash(record) and
// empty(record); a default record is empty.
template <typename Rec, typename Ops>
class grow_table {
  public:
    size_t bytes() const { return slots_.size() * sizeof(Rec); }
    void insert(const Rec& r) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        place(r);
        ++used_;
    }
    // The first record from the home slot of hash on for which f is true.
    template <typename F>
    Rec* find_if(uint64_t hash, F f) {
        return const_cast<Rec*>(std::as_const(*this).find_if(hash, f));
    }
    template <typename F>
    const Rec* find_if(uint64_t hash, F f) const {
        if (slots_.empty()) return nullptr;
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Rec& s = slots_[i];
            if (Ops::empty(s)) return nullptr;
            if (f(s)) return &s;
        }
    }

  private:
    void place(const Rec& r) {
        const size_t mask = slots_.size() - 1;
        size_t i = Ops::hash(r) & mask;
        while (!Ops::empty(slots_[i])) i = (i + 1) & mask;
        slots_[i] = r;
    }
    void grow() {
        std::vector<Rec> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        for (const Rec& r : old)
            if (!Ops::empty(r)) place(r);
    }
    std::vector<Rec> slots_;
    size_t used_ = 0;
};

class dir_index {
  public:
    // The entries of block k of the chain, or nullptr when it cannot be read.
    // A pointer is used only until the next call. A block that cannot be
    // read is one the search passes over (the caller, told by its source,
    // stops) and one that ends a build or an update (false).
    using block_source = std::function<const uint8_t*(size_t k)>;

    // chain: the directory's clusters in chain order ({0} for the root).
    dir_index(std::vector<uint16_t> chain, int entries_per_block);

    // Reads every block. False when the directory cannot be indexed exactly
    // (a block that cannot be read, a short entry after more long-name
    // pieces than one name has).
    bool build(const block_source& blocks);

    // What find_long and find_short over the whole directory find: the
    // ordinal of the short entry, or -1.
    int64_t find_long(std::string_view long_name, const block_source& blocks) const;
    int64_t find_short(std::string_view dotted, const block_source& blocks) const;
    // The least numeric tail of the basis that no short entry of the
    // directory holds, as collect_tails and first_free_tail choose it.
    uint32_t first_free_tail(std::string_view basis);

    // The first end-of-directory entry, if any.
    bool has_end() const { return has_end_; }
    uint32_t end() const { return end_; }
    uint32_t entry_count() const { return static_cast<uint32_t>(chain_.size()) * per_block_; }
    const std::vector<uint16_t>& chain() const { return chain_; }
    uint16_t cluster_at(uint32_t ordinal) const { return chain_[ordinal / per_block_]; }
    uint32_t offset_at(uint32_t ordinal) const;

    // A zeroed block added at the end of the chain.
    void append_block(uint16_t cluster);
    // Entries [at, at + count) now hold one name's pieces and short entry,
    // written over free entries (deleted ones or the end of the directory).
    // False when the index can no longer follow the directory exactly.
    bool entries_written(uint32_t at, int count, const block_source& blocks);

    size_t bytes() const;
    uint64_t last_use = 0;

  private:
    // The entries found by one hash, each hash kept once: many names share
    // their first pieces (files named behind a common prefix), and one slot
    // for all of them keeps the probe runs short. The least ordinal stands
    // here, the others in ascending order in a ring of more_ whose last
    // (greatest) node the record names.
    struct name_rec {
        uint64_t hash = 0;  // 0: empty slot
        uint32_t first = 0;
        uint32_t more = 0;  // 1 + index in more_ of the ring's last node, 0: no ring
    };
    struct ring_node {
        uint32_t ordinal = 0;
        uint32_t next = 0;  // index in more_
    };
    struct name_ops {
        static uint64_t hash(const name_rec& r) { return r.hash; }
        static bool empty(const name_rec& r) { return r.hash == 0; }
    };
    // A numeric tail in use: the name part before the "~" (up to 6 bytes
    // and its length), the tail's length with the "~", the extension; with
    // the tail's number (tails) or the least number not yet known to be
    // free (hints).
    struct tail_rec {
        uint64_t prefix = 0;  // bytes, length << 48, tail length << 56
        uint32_t ext = 0;     // 3 bytes, bit 31 set in a used slot
        uint32_t value = 0;
    };
    struct tail_ops {
        static uint64_t hash(const tail_rec& r);
        static bool empty(const tail_rec& r) { return r.ext == 0; }
    };
    struct hint_ops {
        static uint64_t hash(const tail_rec& r);
        static bool empty(const tail_rec& r) { return r.ext == 0; }
    };

    // The pieces that stand right before the entry being scanned.
    struct piece_run {
        std::vector<std::array<uint8_t, 32>> pieces;  // the last ones, in chain order
        uint32_t length = 0;                          // all of the run
    };
    bool scan_entry(uint32_t ordinal, const uint8_t* e, piece_run& run);
    void add_name(uint64_t hash, uint32_t ordinal);
    // The least ordinal below `below` found by hash for which matches is true, or -1.
    template <typename F>
    int64_t least_name(uint64_t hash, uint32_t below, F matches) const;
    bool run_before(uint32_t ordinal, const block_source& blocks, piece_run& run) const;
    bool pieces_name(uint32_t ordinal, std::string_view long_name,
                     const block_source& blocks) const;
    const uint8_t* entry(uint32_t ordinal, const block_source& blocks) const;

    std::vector<uint16_t> chain_;
    std::vector<int32_t> first_zero_;  // per block: index of its first zero entry, -1 when none
    uint32_t per_block_;
    bool has_end_ = false;
    uint32_t end_ = 0;
    grow_table<name_rec, name_ops> names_;
    std::vector<ring_node> more_;
    grow_table<tail_rec, tail_ops> tails_;
    grow_table<tail_rec, hint_ops> hints_;
};

}  // namespace fatvol
