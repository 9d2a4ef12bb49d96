// The name index of one directory: what it finds is what the walk over the
// directory's blocks finds, and the names a large directory gets stay the same.
#include "dir_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fatvol_fixture.h"
#include "short_names.h"

namespace fatvol {
namespace {

constexpr int per_block = 16;

// A directory of four blocks, and the walk's answers over it.
struct directory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t{4} * per_block * 32, 0);

    uint8_t* entry(uint32_t ordinal) { return bytes.data() + size_t{ordinal} * 32; }
    const uint8_t* block(size_t k) const { return bytes.data() + k * per_block * 32; }
    size_t blocks() const { return bytes.size() / (per_block * 32); }
    dir_index::block_source source() const {
        return [this](size_t k) { return block(k); };
    }
    // Builds the entries of a name at ordinal; their count.
    int put(uint32_t at, const std::string& long_name, const std::string& short_name) {
        entry_buffer buf;
        const int n =
            build_entries(long_name, short_name, fvtest::make_item("C:\\X", 0x20).entry, buf);
        std::memcpy(entry(at), buf.bytes.data(), static_cast<size_t>(n) * 32);
        return n;
    }

    int64_t walk_long(const std::string& name) const {
        long_match state;
        for (size_t k = 0; k < blocks(); ++k) {
            const block_find f = find_long(block(k), per_block, name, k == 0, state);
            if (f.index >= 0) return static_cast<int64_t>(k * per_block) + f.index;
            if (f.end) return -1;
        }
        return -1;
    }
    int64_t walk_short(const std::string& dotted) const {
        for (size_t k = 0; k < blocks(); ++k) {
            const block_find f = find_short(block(k), per_block, dotted);
            if (f.index >= 0) return static_cast<int64_t>(k * per_block) + f.index;
            if (f.end) return -1;
        }
        return -1;
    }
    uint32_t walk_free_tail(const std::string& basis) const {
        std::vector<uint32_t> tails;
        for (size_t k = 0; k < blocks(); ++k) collect_tails(block(k), per_block, basis, tails);
        return first_free_tail(tails);
    }
};

std::string scan(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "Scan 2023-04-17 %05d.pdf", n);
    return name;
}

// Names that share their first piece, among them a run of pieces that spells
// a name the walk does not match there, and names written later into deleted
// entries before and between the others: each search, after each change,
// answers as the walk does.
TEST(DirIndex, NamesSharingTheirFirstPiecesAreFoundWhereTheWalkFindsThem) {
    directory d;
    auto deleted = [&](uint32_t from, uint32_t count) {
        for (uint32_t i = from; i < from + count; ++i)
            std::memcpy(d.entry(i), "\xE5OLD    TXT\x20", 12);
    };
    deleted(0, 3);
    // Pieces of scan(9) with its second piece twice: the walk, having matched
    // that piece, fails on its copy and then on the first piece.
    ASSERT_EQ(d.put(3, scan(9), "SCAN20~9.PDF"), 3);
    std::memmove(d.entry(4), d.entry(3), 3 * 32);
    deleted(7, 6);
    uint32_t at = 13;
    at += static_cast<uint32_t>(d.put(at, scan(3), "SCAN20~3.PDF"));
    at += static_cast<uint32_t>(d.put(at, scan(4), "SCAN20~4.PDF"));
    const uint32_t proper = at + 2;
    at += static_cast<uint32_t>(d.put(at, scan(9), "SCAN2~10.PDF"));
    at += static_cast<uint32_t>(d.put(at, "Scan 2023-04-", "SCAN20~5"));
    const uint32_t end = at;
    ASSERT_EQ(d.walk_long(scan(9)), proper) << "the doubled piece is no match for the walk";

    dir_index index({0, 1, 2, 3}, per_block);
    ASSERT_TRUE(index.build(d.source()));
    const std::vector<std::string> long_names = {
        "Scan 2023-04-", "SCAN 2023-04-", scan(1), scan(2), scan(3),
        scan(4),         scan(5),         scan(9), scan(6), "Scan 2023-04-17 0000",
        scan(3) + "x",
    };
    const std::vector<std::string> short_names = {
        "SCAN20~1.PDF", "SCAN20~2.PDF", "SCAN20~3.PDF", "SCAN20~4.PDF", "SCAN20~5",
        "SCAN20~9.PDF", "SCAN2~10.PDF", "SCAN2~11.PDF", "SCAN20~6.PDF", "OLD.TXT",
    };
    auto same_as_the_walk = [&](const char* step) {
        SCOPED_TRACE(step);
        for (const std::string& n : long_names)
            EXPECT_EQ(index.find_long(n, d.source()), d.walk_long(n)) << n;
        for (const std::string& n : short_names)
            EXPECT_EQ(index.find_short(n, d.source()), d.walk_short(n)) << n;
        EXPECT_EQ(index.first_free_tail("SCAN2023.PDF"), d.walk_free_tail("SCAN2023.PDF"));
    };
    same_as_the_walk("built");

    struct write {
        const char* step;
        uint32_t at;
        std::string long_name, short_name;
    };
    const write writes[] = {
        {"scan(9) again, between the doubled piece and the first scan(9)", 7, scan(9),
         "SCAN2~11.PDF"},
        {"a name before all others", 0, scan(2), "SCAN20~2.PDF"},
        {"a name between others", 10, scan(1), "SCAN20~1.PDF"},
        {"a name at the end", end, scan(5), "SCAN20~6.PDF"},
    };
    for (const write& w : writes) {
        const int n = d.put(w.at, w.long_name, w.short_name);
        ASSERT_TRUE(index.entries_written(w.at, n, d.source())) << w.step;
        same_as_the_walk(w.step);
    }
    EXPECT_EQ(index.find_long(scan(9), d.source()), 9);
}

// The short names and the order of the entries of 16,000 files in one
// directory, for names that all differ in front and for names that differ
// only behind a shared prefix (whose tails run to five digits), as this
// writer has always made them: the hash of the directory's names (each
// short entry's name and attribute, each piece whole, in order) and a few
// of the short names.
TEST(DirIndex, SixteenThousandFilesInOneDirectoryGetTheirNamesAsBefore) {
    struct scheme {
        const char* pattern;
        uint64_t names_hash;
        std::vector<std::pair<int, const char*>> short_names;  // (file number, short name)
    };
    const scheme schemes[] = {
        {"%05d small file.txt",
         0xDD88E9CF28739D33ull,
         {{0, "00000S~1.TXT"}, {9, "00009S~1.TXT"}, {15999, "15999S~1.TXT"}}},
        {"Scan 2023-04-17 %05d.pdf",
         0x930FBC9DE7BE67D3ull,
         {{0, "SCAN20~1.PDF"},
          {8, "SCAN20~9.PDF"},
          {9, "SCAN2~10.PDF"},
          {99, "SCAN~100.PDF"},
          {999, "SCA~1000.PDF"},
          {9999, "SC~10000.PDF"},
          {15999, "SC~16000.PDF"}}},
    };
    for (const scheme& s : schemes) {
        SCOPED_TRACE(s.pattern);
        fvtest::mem_volume v(fvtest::build_volume({.sectors_per_cluster = 16, .clusters = 4100}));
        v->volume_init();
        fvtest::restore_dir(*v.vol, "C:\\D");
        auto name_of = [&](int k) {
            char name[32];
            std::snprintf(name, sizeof name, s.pattern, k);
            return std::string(name);
        };
        for (int k = 0; k < 16000; ++k) fvtest::restore_file(*v.vol, "C:\\D\\" + name_of(k), "");
        auto tree = fvtest::flushed_tree(v);
        for (const auto& [k, short_name] : s.short_names)
            EXPECT_EQ(tree["D/" + name_of(k)].short_name, short_name) << k;

        const volume_geometry& g = v->geometry();
        uint64_t h = 0xCBF29CE484222325ull;
        auto add = [&](const uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
        };
        uint32_t entries = 0;
        for (uint16_t c : tree["D"].chain) {
            const uint8_t* e = v.image().data() + size_t{g.cluster_sector(c)} * 512;
            for (int i = 0; i < g.bytes_per_cluster / 32 && e[0] != 0; ++i, e += 32, ++entries)
                add(e, e[11] == attr_long_name ? 32 : 12);
        }
        EXPECT_EQ(entries, 2u + 16000u * 3u);
        EXPECT_EQ(h, s.names_hash) << std::hex << h;
    }
}

}  // namespace
}  // namespace fatvol
