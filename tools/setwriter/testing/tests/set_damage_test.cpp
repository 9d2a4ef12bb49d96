/*
 * Writes small trees as backup sets with chosen damage, reads the extents back and compares what
 * the reader recovers with the source data. The damage_tree fixture holds the expected contents by
 * relative path and writes the sets; catalog_path turns those paths into the keys of the reader's
 * result. The tests check that damage stays within the file or directory it names, that the
 * recorded sizes follow the files on disk, and that refused damage leaves no extent behind. The
 * data generators are deterministic, so expected contents can be made again from the same size and
 * seed.
 */
#include "set_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "set_reader.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using setdamage::block_damage;
using setdamage::block_damage_kind;
using setdamage::catalog_cut;
using setdamage::set_damage;
using setwriter::set_options;
using setwriter::written_set;

// The word is chosen from the current length and the seed, so equal arguments give equal text.
// With seed 1 the picks at lengths 0, 6 and 12 are "drive ", "drive " and "restore ". The final
// resize may cut the last word.
std::string text_of(size_t n, unsigned seed) {
    static const char* const words[] = {"cartridge ", "drive ", "restore ", "extent\r\n"};
    std::string s;
    while (s.size() < n) s += words[(s.size() / 7 + seed) % 4];
    s.resize(n);
    return s;
}

// A linear congruential generator, computed modulo 2^32. The top byte is used because the low bits
// of such a generator repeat after short periods, which would make the data compressible.
std::string noise_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A file of three blocks among files walked before and after it, an empty
// file at the place where data follows it, and directories whose catalogs lie
// behind all the data. DIR lists SUB, big.txt, empty.dat, zz.bin.
struct damage_tree {
    // Owns the directory that tree was scanned from and that write() puts its sets in, so it must
    // live as long as the sets are read.
    testsupport::temp_dir dir;
    std::map<std::string, std::string> files;  // by relative path
    setwriter::source_tree tree;

    // The files must be on disk before scan_tree runs. The 40000 bytes of big.txt make blocks of
    // 16384, 16384 and 7232 bytes, so block 1 has a neighbour on both sides.
    damage_tree() {
        files = {{"A.TXT", "first\r\n"},
                 {"DIR/SUB/inner.txt", text_of(3000, 1)},
                 {"DIR/big.txt", text_of(40000, 2)},
                 {"DIR/empty.dat", ""},
                 {"DIR/zz.bin", noise_of(20000, 3)},
                 {"Z.TXT", text_of(500, 4)}};
        for (const auto& [path, data] : files) testsupport::write_file(top() / path, data);
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(top(), tree, error)) << error;
    }
    fs::path top() const { return dir / "tree"; }

    // Each set needs its own out name when a test compares two of them. The check is an EXPECT
    // because a fatal assertion cannot be used in a function that returns a value; when the damage
    // is refused, the caller gets a set without extents.
    written_set write(const std::string& out, const set_options& options,
                      const set_damage& damage) {
        written_set written;
        std::string error;
        EXPECT_TRUE(setdamage::write_damaged_set(tree, dir / out, options, damage, written, error))
            << error;
        return written;
    }
};

// For example, DIR/big.txt becomes C:\DIR\big.txt, the form in which the reader keys its files and
// words its breaches.
std::string catalog_path(const std::string& relative) {
    std::string p = "C:\\" + relative;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// Each damage spoils the file it names from the damaged block on, and nothing
// else: every other file reads back whole, in one extent or several, with the
// blocks compressed or stored. In one extent the size changes by what the
// damaged block lost.
TEST(SetDamage, BlockDamageSpoilsOnlyTheFileItNames) {
    const int64_t block = 16384;
    struct damage_case {
        const char* name;
        std::vector<block_damage> damage;
        // A lower bound: the test compares only this prefix. Damage to block 1 leaves the 16384
        // bytes of block 0, and a short block adds the 8192 bytes of its kept half, 24576 in all.
        size_t kept;  // bytes of big.txt read before the damage
    };
    const std::vector<damage_case> cases = {
        {"bad length", {{"DIR/big.txt", 1, block_damage_kind::bad_length}}, block},
        {"bad payload", {{"DIR/big.txt", 1, block_damage_kind::bad_payload}}, block},
        {"short block", {{"DIR/big.txt", 1, block_damage_kind::short_block}}, block + block / 2},
        {"empty block", {{"DIR/big.txt", 1, block_damage_kind::empty_block}}, block},
        {"cut extent", {{"DIR/big.txt", 1, block_damage_kind::cut_extent}}, block},
        {"three in one extent",
         {{"DIR/big.txt", 0, block_damage_kind::short_block},
          {"DIR/big.txt", 2, block_damage_kind::bad_payload},
          {"DIR/SUB/inner.txt", 0, block_damage_kind::bad_length}},
         block / 2},
    };
    struct layout_case {
        bool store_only;
        int64_t cartridge;
    };
    // A cartridge size of 0 gives the single extent that the exact size check below relies on; the
    // other two sizes split the set.
    for (const layout_case l : {layout_case{false, 0}, layout_case{true, 0},
                                layout_case{false, 20000}, layout_case{true, 30000}}) {
        for (const damage_case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << ", stored " << l.store_only << ", cartridge " << l.cartridge);
            damage_tree t;
            set_options options;
            options.store_only = l.store_only;
            options.cartridge_bytes = l.cartridge;
            // The undamaged twin, written with the same options, supplies the extent count, block
            // lengths and total size to compare with.
            const written_set sound = t.write("sound", options, {});
            const written_set damaged = t.write("damaged", options, {c.damage, {}});
            ASSERT_EQ(damaged.extents.size(), sound.extents.size());
            const settest::read_set_result r = settest::read_set(damaged.extents);

            std::set<std::string> damaged_files;
            for (const block_damage& d : c.damage) damaged_files.insert(catalog_path(d.path));
            for (const auto& [path, data] : t.files) {
                const std::string full = catalog_path(path);
                // Damaged files are exempt from the whole comparison. In the last case that covers
                // inner.txt as well as big.txt.
                if (damaged_files.count(full) == 0) {
                    ASSERT_EQ(r.files.count(full), 1u) << full;
                    EXPECT_EQ(r.files.at(full).data, data) << full;
                }
            }
            const std::string big = catalog_path("DIR/big.txt");
            // at() throws if the file is absent, so the reader must still list a file whose blocks
            // are damaged.
            const std::string& got = r.files.at(big).data;
            EXPECT_EQ(got.substr(0, c.kept), t.files.at("DIR/big.txt").substr(0, c.kept));
            ASSERT_FALSE(r.breaches.empty());
            // One breach naming big.txt is enough; others may name another damaged file.
            EXPECT_TRUE(std::any_of(r.breaches.begin(), r.breaches.end(), [&](const auto& b) {
                return b.find(big) != std::string::npos;
            })) << ::testing::PrintToString(r.breaches);

            // Damaging adjusts stored_bytes by each extent's change in length, so the running
            // total is checked here against the real file sizes, for split sets too.
            int64_t stored = 0;
            for (const fs::path& p : damaged.extents) stored += fs::file_size(p);
            EXPECT_EQ(damaged.stored_bytes, stored);
            if (l.cartridge != 0 || c.damage.size() != 1) continue;
            // One extent: the damaged block changed by the bytes it lost; a
            // cut ends the file halfway into the block's payload, with the
            // file's blocks moved behind the catalogs.
            const setwriter::placed_part& part =
                *std::find_if(sound.layouts[0].parts.begin(), sound.layouts[0].parts.end(),
                              [](const auto& p) { return p.path == "DIR/big.txt"; });
            const setwriter::placed_block& b1 = part.blocks[1];
            // stored_bytes includes the two-byte length field, which is still there after every
            // kind of damage to this block.
            const int64_t payload = b1.stored_bytes - 2;
            int64_t change = 0;
            switch (c.damage[0].kind) {
                case block_damage_kind::bad_length:
                    // Only the length field is overwritten, in place.
                    change = 0;
                    break;
                case block_damage_kind::bad_payload:
                    // The three bytes of the cut payload replace the old one.
                    change = 3 - payload;
                    break;
                case block_damage_kind::short_block:
                    // The kept half is stored uncompressed as 8192 bytes. A stored payload of
                    // 16384 therefore shrinks by 8192, while one compressed to less than 8192
                    // makes the extent grow.
                    change = block / 2 - payload;
                    break;
                case block_damage_kind::empty_block:
                    change = -payload;
                    break;
                case block_damage_kind::cut_extent:
                    // Everything from block 1 to the end of the part goes, except the length field
                    // and half the payload. The part comes last in the extent by then, so nothing
                    // else is lost. A payload of 16384 leaves 2 + 8192 bytes of the block.
                    change = -(part.end - b1.offset) + 2 + payload / 2;
                    break;
            }
            EXPECT_EQ(damaged.stored_bytes, sound.stored_bytes + change);
        }
    }
}

// An empty file walked after the cut file, with nothing behind it, points
// where the moved blocks now start: to the end of the data, not past the
// extent's end.
TEST(SetDamage, AnEmptyFileAfterACutFileKeepsItsPlace) {
    testsupport::temp_dir dir;
    testsupport::write_file(dir / "tree" / "a.bin", noise_of(20000, 1));
    testsupport::write_file(dir / "tree" / "b.bin", noise_of(40000, 2));
    testsupport::write_file(dir / "tree" / "z.dat", "");
    setwriter::source_tree tree;
    written_set w;
    std::string error;
    ASSERT_TRUE(setwriter::scan_tree(dir / "tree", tree, error)) << error;
    // There are no subdirectories here, so b.bin already ends the data and moving it changes no
    // block offset. The offset of z.dat equals the old end of b.bin and is mapped back by the
    // length of b.bin, to where that file starts.
    ASSERT_TRUE(setdamage::write_damaged_set(
        tree, dir / "set", {}, {{{"b.bin", 1, block_damage_kind::cut_extent}}, {}}, w, error))
        << error;
    const settest::read_set_result r = settest::read_set(w.extents);
    EXPECT_EQ(r.files.at("C:\\a.bin").data, noise_of(20000, 1));
    const int32_t empty_at = r.files.at("C:\\z.dat").entry.offset;
    EXPECT_EQ(empty_at, r.files.at("C:\\b.bin").entry.offset);
    // Had z.dat kept its old offset, it would lie behind the point where the extent was cut.
    EXPECT_LT(empty_at, static_cast<int64_t>(fs::file_size(w.extents[0])));
}

// A cut catalog keeps the entries before the cut, and what they lead to;
// everything outside it reads back whole. Keeping all four entries leaves a
// count that claims a fifth.
TEST(SetDamage, ACutCatalogKeepsTheEntriesBeforeTheCut) {
    // The order of the entries in DIR, with inner.txt standing for the entry of SUB. An index here
    // can therefore be compared directly with the number of entries kept.
    const std::vector<std::string> in_order = {"DIR/SUB/inner.txt", "DIR/big.txt", "DIR/empty.dat",
                                               "DIR/zz.bin"};
    for (const int64_t cartridge : {int64_t{0}, int64_t{30000}}) {
        // For 0 to 3 the extent ends inside the next entry. For 4 no entry is left to cut, so the
        // count is raised to 5 and the extent ends where the fifth would start.
        for (int kept = 0; kept <= 4; ++kept) {
            SCOPED_TRACE(::testing::Message() << "kept " << kept << ", cartridge " << cartridge);
            damage_tree t;
            set_options options;
            options.cartridge_bytes = cartridge;
            const written_set w = t.write("cut", options, {{}, {{"DIR", kept}}});
            const settest::read_set_result r = settest::read_set(w.extents);
            EXPECT_FALSE(r.breaches.empty());
            if (cartridge == 0) {
                // Both ways of ending the catalog give this same single breach. A split set is
                // only required to report something, as DIR can be listed, and is then cut, in
                // more than one extent.
                EXPECT_EQ(r.breaches, std::vector<std::string>{"entry of C:\\DIR"});
            }
            for (const auto& [path, data] : t.files) {
                const std::string full = catalog_path(path);
                const auto at = std::find(in_order.begin(), in_order.end(), path);
                // With kept at 2, inner.txt and big.txt must read back, while empty.dat and zz.bin
                // are left to the loop below.
                if (at != in_order.end() && at - in_order.begin() >= kept) continue;
                if (cartridge != 0 && at != in_order.end()) continue;  // split over extents
                ASSERT_EQ(r.files.count(full), 1u) << full;
                EXPECT_EQ(r.files.at(full).data, data) << full;
            }
            if (cartridge == 0) {
                for (size_t i = static_cast<size_t>(kept); i < in_order.size(); ++i) {
                    // Files behind the cut must be absent altogether, not present with empty data.
                    EXPECT_EQ(r.files.count(catalog_path(in_order[i])), 0u) << in_order[i];
                }
            }
        }
    }
}

// What cannot be damaged as asked is refused with the reason, and nothing of
// the set is left.
TEST(SetDamage, RefusesDamageItCannotDo) {
    // Block numbers start at 0, so block 3 is one past the last of big.txt. A repeated block is
    // refused even if the two kinds differ. The last case asks one extent to end both inside
    // big.txt and inside the catalog of SUB.
    const struct {
        const char* name;
        set_damage damage;
        std::string error_part;
    } cases[] = {
        {"no such block",
         {{{"DIR/big.txt", 3, block_damage_kind::bad_length}}, {}},
         "no block 3 of DIR/big.txt to damage"},
        {"no blocks in an empty file",
         {{{"DIR/empty.dat", 0, block_damage_kind::bad_length}}, {}},
         "no block 0 of DIR/empty.dat to damage"},
        {"a block twice",
         {{{"A.TXT", 0, block_damage_kind::bad_length},
           {"A.TXT", 0, block_damage_kind::short_block}},
          {}},
         "block 0 of A.TXT is damaged twice"},
        {"no such directory", {{}, {{"NOPE", 0}}}, "no directory NOPE to cut"},
        {"the top", {{}, {{"", 0}}}, "a catalog cut must name a subdirectory"},
        {"two ends in one extent",
         {{{"DIR/big.txt", 0, block_damage_kind::cut_extent}}, {{"DIR/SUB", 0}}},
         "cartridge 1 would have to end at two places"},
    };
    damage_tree t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one output directory, so an extent left by one refusal would also be
        // found by the checks of the next.
        const fs::path out = t.dir / "refused";
        written_set written;
        std::string error;
        EXPECT_FALSE(setdamage::write_damaged_set(t.tree, out, {}, c.damage, written, error));
        // A failure in writing the set also returns false; the message shows that the damage was
        // what got refused.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_TRUE(written.extents.empty());
        // The set is written before it is damaged, so the directory exists and can be walked. A
        // refusal removes the extents but not the directory, hence the test for regular files
        // only.
        for (const auto& f : fs::recursive_directory_iterator(out)) {
            EXPECT_FALSE(f.is_regular_file()) << f.path();
        }
    }
}

}  // namespace
