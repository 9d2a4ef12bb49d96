// The directory managers, seen through the file writer's operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

using fvtest::fatal_text;
using fvtest::flushed_tree;
using fvtest::mem_volume;
using fvtest::restore_dir;
using fvtest::restore_file;

// The stop text is compared with this as a whole, so its spelling and line breaks count. It is the
// same text whichever of the two kinds was there first.
const char* const file_versus_directory =
    "Either a sub-directory can not be created because a file with the same\n"
    "name exists or vise versa.\n\nPlease delete everything before you try again.";

// 512-byte clusters: 16 entries per directory cluster.
mem_volume small() {
    // 4100 clusters is a little more than the 4084 a FAT12 volume can have, so this is a small
    // image whose FAT entries are 16 bits wide.
    mem_volume v(fvtest::build_volume({.clusters = 4100}));
    v->volume_init();
    return v;
}

// Fills a new subdirectory D with n one-entry names after "." and "..".
void dir_with_fillers(mem_volume& v, int n) {
    // Each name is four capitals and digits, so it needs no long-name piece and takes one slot.
    // Filler i lands in slot 2 + i: 13 fillers leave slot 15 of the first cluster free, 14 fill
    // the cluster exactly, and 20 run six slots into the second.
    restore_dir(*v.vol, "C:\\D");
    for (int i = 0; i < n; ++i) restore_file(*v.vol, "C:\\D\\F" + std::to_string(100 + i), "");
}

// A directory holds at most 65536 entries: one that would pass that is not
// made (nothing changes), one that ends exactly at the limit is.
TEST(SubMgr, NoEntryTakesADirectoryPast65536Slots) {
    struct row {
        const char* name;
        bool fits;
    };
    // One slot is free. NEW.TXT and SUB need one each and end exactly at the limit. The middle
    // name has 17 characters, so it needs two pieces of up to 13 characters and a short entry,
    // three slots in all.
    const row rows[] = {{"NEW.TXT", true}, {"a longer name.txt", false}, {"SUB", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // 8 KiB clusters of 256 slots: D is "." and "..", then short entries up
        // to one slot short of the limit, over 256 chained clusters.
        mem_volume setup(fvtest::build_volume({.sectors_per_cluster = 16, .clusters = 4100}));
        setup->volume_init();
        restore_dir(*setup.vol, "C:\\D");
        const uint16_t first = flushed_tree(setup)["D"].first_cluster;
        std::vector<uint8_t> img = setup.image();
        const volume_geometry& g = setup->geometry();
        uint16_t cluster = first;
        // The entries are written straight into the image. The loop starts behind the dot entries
        // and ends at slot 65534, leaving slot 65535 zero as the one free slot.
        for (uint32_t slot = 2; slot < max_directory_slots - 1; ++slot) {
            // Slot 256 takes cluster 1001, slot 512 takes 1002, and the last one, at slot 65280,
            // is 1255. Each new cluster is linked from the one before and marked as the chain's
            // end until the next link overwrites that mark. With the first cluster that makes 256.
            if (slot % 256 == 0) {
                const auto next = static_cast<uint16_t>(1000 + slot / 256);
                fvtest::set_fat_entry(img, cluster, next);
                fvtest::set_fat_entry(img, next, 0xFFFF);
                cluster = next;
            }
            uint8_t* e = img.data() + size_t{g.cluster_sector(cluster)} * 512 + (slot % 256) * 32;
            char name[12];
            // F, seven digits and three spaces are the 11 bytes of a short name with an empty
            // extension; the twelfth byte of the buffer takes the terminating zero, which is not
            // copied.
            std::snprintf(name, sizeof name, "F%07u   ", slot);
            std::memcpy(e, name, 11);
            e[11] = 0x20;
        }
        // A second volume is opened on the edited image, since the first one was set up before the
        // chain and the entries were put there behind its back.
        mem_volume v(img);
        v->volume_init();
        open_file rec;
        const backupset::catalog_item item = fvtest::make_item(
            std::string("C:\\D\\") + r.name, std::string(r.name) == "SUB" ? 0x10 : 0x20);
        bool made = false;
        if (std::string(r.name) == "SUB") {
            made = v->create_directory(item).made();
        } else {
            open_result opened = v->open_target_file(item);
            made = opened.name.made();
            rec = std::move(opened.file);
        }
        EXPECT_EQ(made, r.fits);
        // Only a file that was made has a record to close; a refused name leaves rec as it was
        // constructed.
        if (made && std::string(r.name) != "SUB") v->close_target_file(rec);
        auto tree = flushed_tree(v);
        EXPECT_EQ(tree.count(std::string("D/") + r.name), r.fits ? 1u : 0u);
        // The comparison with 'S' counts as 1 for SUB, which needs a cluster for its own dot
        // entries. NEW.TXT is empty and takes no cluster, and the refused name must take none
        // either.
        EXPECT_EQ(fvtest::free_clusters(v.image()),
                  fvtest::free_clusters(img) - (r.name[0] == 'S'));
    }
}

TEST(SubMgr, ATailInUseInAnyClusterIsSkipped) {
    mem_volume v = small();
    // The dot entries and 20 fillers use slots 0 to 21, so the piece and the short entry of the
    // next name go to slots 22 and 23. A search for a free tail that looked at the first cluster
    // alone would give out PROGRA~1 again.
    dir_with_fillers(v, 20);  // "Program Filez" lands in the second cluster
    restore_file(*v.vol, "C:\\D\\Program Filez", "z");
    restore_file(*v.vol, "C:\\D\\Program Files", "s");
    restore_file(*v.vol, "C:\\D\\Program Filey", "y");
    auto tree = flushed_tree(v);
    EXPECT_EQ(tree["D/Program Filez"].short_name, "PROGRA~1");
    EXPECT_EQ(tree["D/Program Files"].short_name, "PROGRA~2");
    EXPECT_EQ(tree["D/Program Filey"].short_name, "PROGRA~3");
    EXPECT_EQ(tree["D"].chain.size(), 2u);
}

TEST(RootMgr, TailsAndNamesThatAreNotLossy) {
    mem_volume v = small();
    // Only README.TXT already equals its short name and gets no long name. "notes" needs no tail
    // but keeps a piece for its lower case. A space, a leading dot and every dot but the last drop
    // out of the short name, and what was lost or cut calls for a tail.
    const struct {
        const char* name;
        const char* short_name;
    } cases[] = {{"README.TXT", "README.TXT"},  {"Program Files", "PROGRA~1"},
                 {"Program Filez", "PROGRA~2"}, {"My Letter.Doc.bak", "MYLETT~1.BAK"},
                 {".profile", "PROFIL~1"},      {"notes", "NOTES"}};
    for (const auto& c : cases) restore_file(*v.vol, std::string("C:\\") + c.name, "x");
    auto tree = flushed_tree(v);
    for (const auto& c : cases) {
        EXPECT_EQ(tree[c.name].short_name, c.short_name) << c.name;
        // A long name is stored exactly when the short name does not spell the original, letter
        // case included.
        EXPECT_EQ(tree[c.name].long_name.empty(), std::string(c.name) == c.short_name) << c.name;
    }
}

TEST(SubMgr, ANameStraddlingTwoClustersIsFoundThere) {
    mem_volume v = small();
    dir_with_fillers(v, 13);  // one free entry left in the first cluster
    // The name has 25 characters, hence two pieces and a short entry. Pieces are stored last
    // first: piece 2 takes slot 15 of the first cluster, piece 1 slot 0 of the second, and the
    // short entry slot 1, which is byte offset 32.
    const std::string name = "C:\\D\\A name of two pieces here";
    restore_file(*v.vol, name, "first");
    auto tree = flushed_tree(v);
    const auto& n = tree["D/A name of two pieces here"];
    ASSERT_TRUE(n.pieces_straddle);
    const uint16_t second = tree["D"].chain.at(1);

    // Opening the name again must carry the match of piece 2 over the cluster border. The open
    // record then names the cluster that holds the short entry, not the one where the name begins.
    open_file rec = v->open_target_file(fvtest::make_item(name, 0x20)).file;
    EXPECT_EQ(v->open_record()->directory_cluster, second);
    EXPECT_EQ(v->open_record()->entry_offset, 32);  // piece 1 first, then the short entry
    v->close_target_file(rec);
    EXPECT_EQ(flushed_tree(v).size(), tree.size()) << "found, not created again";
}

TEST(SubMgr, AFullLastClusterGrowsForTheNextName) {
    mem_volume v = small();
    // With all 16 slots in use the search ends at the end of the chain rather than at a zero byte,
    // and the next name can only go into a cluster added to it.
    dir_with_fillers(v, 14);  // exactly one cluster, no end mark
    EXPECT_EQ(flushed_tree(v)["D"].chain.size(), 1u);
    restore_file(*v.vol, "C:\\D\\NEXT", "");
    auto tree = flushed_tree(v);
    ASSERT_EQ(tree["D"].chain.size(), 2u);
    EXPECT_TRUE(tree.count("D/NEXT"));
    // The new cluster holds the name first and zeros after it.
    const auto& g = v->geometry();
    const uint8_t* c = v.image().data() + size_t{g.cluster_sector(tree["D"].chain[1])} * 512;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c), 11), "NEXT       ");
    // A zero first byte ends a directory, so anything left over from the cluster's earlier use
    // would be read as entries.
    EXPECT_TRUE(std::all_of(c + 32, c + 512, [](uint8_t b) { return b == 0; }));
}

TEST(SubMgr, DeletedEntriesAreNotReusedInSubdirectories) {
    mem_volume v = small();
    dir_with_fillers(v, 3);
    v->volume_flush();
    auto tree = flushed_tree(v);
    const auto& g = v->geometry();
    uint8_t* c = v.image().data() + size_t{g.cluster_sector(tree["D"].first_cluster)} * 512;
    // 0xE5 in the first byte marks an entry as deleted. The dot entries are slots 0 and 1, so this
    // is slot 2, the first filler. The byte is changed in the image itself, from which the next
    // volume is then opened.
    c[2 * 32] = 0xE5;  // F100
    mem_volume w(v.image());
    w->volume_init();
    restore_file(*w.vol, "C:\\D\\NEW", "");
    // The pointer leads into the image, so the checks below see what the flush writes after it was
    // taken. The three fillers end at slot 4; the new name must be in slot 5, with slot 2 still
    // deleted.
    const uint8_t* d = w.image().data() + size_t{g.cluster_sector(tree["D"].first_cluster)} * 512;
    w->volume_flush();
    EXPECT_EQ(d[2 * 32], 0xE5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 5 * 32), 3), "NEW");
}

// Directories that no writer leaves but a damaged disk may hold: with the
// name indexes and the sector cache each one ends as it does when every
// search walks the directory, byte for byte, and stops the same way.
TEST(SubMgr, DamagedDirectoriesEndAsTheWalkLeavesThem) {
    mem_volume base = small();
    dir_with_fillers(base, 10);
    // Each of these names has 22 or 23 characters and takes three slots. With the 12 slots in use
    // before them that makes 102: six full clusters and six slots of a seventh. The cases below
    // count on a chain of this length.
    for (int i = 0; i < 30; ++i)
        restore_file(*base.vol, "C:\\D\\Program Files number " + std::to_string(i), "p");
    auto tree = flushed_tree(base);
    const std::vector<uint16_t> chain = tree["D"].chain;
    ASSERT_GE(chain.size(), 6u);
    const auto& g = base->geometry();
    // Slot i of the k-th cluster in chain order. The image is a parameter because each case
    // damages a copy of its own, while the chain and the geometry are those of the base volume.
    auto entry = [&](std::vector<uint8_t>& img, size_t k, int i) {
        return img.data() + size_t{g.cluster_sector(chain[k])} * 512 + i * 32;
    };
    // Builds a long-name entry whose 13 characters are all c, at the three places where such an
    // entry keeps its 16-bit characters. In the order byte 0x40 marks the last piece of a name, so
    // 0x41 is a name of a single piece.
    auto piece = [](uint8_t* e, uint8_t order, uint8_t checksum, char c) {
        std::memset(e, 0xFF, 32);
        e[0] = order;
        e[11] = 0x0F;
        e[12] = 0;
        e[13] = checksum;
        e[26] = e[27] = 0;
        for (int k : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) e[k] = c, e[k + 1] = 0;
    };
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"entries after the end mark of the last cluster",
         [&](auto& img) {
             // The end mark is slot 6 here and stays zero. Slots 7 to 15 get the names PROGR~27 to
             // PROGR~35, of which no real name holds 31 to 35, so counting or ignoring them can
             // change the next free tail.
             const size_t last = chain.size() - 1;
             int end = 0;
             while (end < 16 && entry(img, last, end)[0] != 0) ++end;
             for (int i = end + 1; i < 16; ++i) {
                 std::memcpy(entry(img, last, i), ("PROGR~" + std::to_string(20 + i)).c_str(), 8);
                 std::memset(entry(img, last, i) + 8, ' ', 3);
                 entry(img, last, i)[11] = 0x20;
             }
         }},
        {"an end mark in the second cluster, names after it",
         [&](auto& img) { std::memset(entry(img, 1, 3), 0, 32 * 13); }},
        {"a chain that loops",
         [&](auto& img) { fvtest::set_fat_entry(img, chain.back(), chain.front()); }},
        {"a chain that ends in a free cluster",
         [&](auto& img) { fvtest::set_fat_entry(img, chain.back(), 0); }},
        {"a volume label where a name is found by its pieces",
         [&](auto& img) {
             // Only the attribute of the short entry changes; its name and the pieces in front of
             // it stay. A search can thus match all the pieces and then meet an entry that is
             // neither file nor directory.
             const name11 want = to_name11(tree["D/Program Files number 3"].short_name);
             for (size_t k = 0; k < chain.size(); ++k)
                 for (int i = 0; i < 16; ++i)
                     if (std::memcmp(entry(img, k, i), want.data(), 11) == 0)
                         entry(img, k, i)[11] = 0x08;
         }},
        {"more pieces before a short entry than a name has",
         [&](auto& img) {
             // The short entry is slot 0 of the fourth cluster, and the pieces are laid backwards
             // from it: slots 47 down to 15 of the directory, through the third and second
             // clusters into the last slot of the first. That is 33 pieces, where 255 characters
             // need 20.
             uint8_t* s = entry(img, 3, 0);
             // The name has to be in place before the loop, because each piece takes its checksum
             // from these 11 bytes.
             std::memcpy(s, "LONGRUN TXT", 11);
             s[11] = 0x20;
             for (int i = 1; i <= 33; ++i) {
                 const int at = 3 * 16 - i;  // backwards from the short entry
                 piece(entry(img, static_cast<size_t>(at / 16), at % 16),
                       static_cast<uint8_t>(i == 33 ? 0x41 : 1), lfn_checksum(s), 'q');
             }
         }},
        {"a piece left before the end mark",
         [&](auto& img) {
             // The first slot of the last cluster with a zero first byte, or 16 if the cluster is
             // full; slot end - 1 then holds the last entry in use.
             const int end = [&] {
                 for (int i = 0; i < 16; ++i)
                     if (entry(img, chain.size() - 1, i)[0] == 0) return i;
                 return 16;
             }();
             ASSERT_GT(end, 0);
             // This overwrites the short entry of "Program Files number 29" with a piece of
             // another name. That name's own two pieces remain, but no short entry follows them
             // any more.
             piece(entry(img, chain.size() - 1, end - 1), 0x41, 0, 'n');
         }},
    };
    // Names that are there by long or by short name, names that are not, one in another letter
    // case, and those the damage above bears on: number 3 loses its entry to a label, number 29 to
    // a piece, and the q's match the long run of pieces.
    const char* const names[] = {"Program Files number 3",
                                 "Program Files number 99",
                                 "F105",
                                 "f109",
                                 "Fresh name",
                                 "qqqqqqqqqqqqq",
                                 "LONGRUN.TXT",
                                 "Program Files number 29"};
    for (const auto& c : cases) {
        std::vector<uint8_t> damaged = base.image();
        c.damage(damaged);
        std::vector<uint8_t> images[2];
        std::vector<std::string> stops[2];
        // The same requests run on the same damaged image, first with index and cache off, then
        // with both on. The first run's result is the measure, so nothing here says what a damaged
        // directory ought to become. Both switches are set before volume_init.
        for (int aided = 0; aided < 2; ++aided) {
            mem_volume v(damaged);
            v->use_dir_index(aided == 1);
            v->use_sector_cache(aided == 1);
            v->volume_init();
            // The second round asks again for what the first has made or failed to make, so names
            // added during the run are searched for as well. A request that stops gives its text
            // and the rest go on; if the file stops, its directory is not tried.
            for (int round = 0; round < 2; ++round)
                for (const char* n : names)
                    stops[aided].push_back(fatal_text([&] {
                        restore_file(*v.vol, std::string("C:\\D\\") + n, n);
                        restore_dir(*v.vol, std::string("C:\\D\\Sub ") + n);
                    }));
            v->volume_flush();
            images[aided] = v.image();
        }
        // Equal lists mean that the same requests stopped, in the same order and with the same
        // text.
        EXPECT_EQ(stops[1], stops[0]) << c.what;
        EXPECT_TRUE(images[1] == images[0]) << c.what;
    }
}

TEST(MakeDirCluster, DotEntriesAndZeros) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\TOP", 0x10, fvtest::t2001);
    restore_dir(*v.vol, "C:\\TOP\\Inner dir");
    auto tree = flushed_tree(v);  // the reader checks "." and ".." clusters
    const auto& g = v->geometry();
    const auto& top = tree["TOP"];
    const uint8_t* c = v.image().data() + size_t{g.cluster_sector(top.first_cluster)} * 512;
    // Offset 32 is the second entry, "..", and offset 26 within an entry is the low word of its
    // first cluster. By FAT's convention 0 stands there for the root, which has no cluster number.
    EXPECT_EQ(le::get_u16(c + 32 + 26), 0) << ".. of a directory in the root";
    EXPECT_EQ(c[11], 0x10);
    EXPECT_EQ(le::get_u16(c + 22), top.write_time) << "the dot entries take the new entry's stamps";
    const uint8_t* inner =
        v.image().data() + size_t{g.cluster_sector(tree["TOP/Inner dir"].first_cluster)} * 512;
    // One level down, ".." must name the parent's real cluster.
    EXPECT_EQ(le::get_u16(inner + 32 + 26), top.first_cluster);
    // The two dot entries take 64 bytes; the zeros behind them are the end mark.
    EXPECT_TRUE(std::all_of(inner + 64, inner + 512, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(tree["TOP/Inner dir"].chain.size(), 1u);
}

TEST(OverwriteRules, AFileIsReplacedInPlace) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\D");
    // 1500 bytes take three clusters of 512. The attribute includes the read-only bit, which does
    // not keep the file from being replaced.
    restore_file(*v.vol, "C:\\D\\Old report.txt", std::string(1500, 'o'), 0x21, fvtest::t2001);
    auto before = flushed_tree(v);
    const uint32_t free_before = fvtest::free_clusters(v.image());

    // 400 days later, so the write date must differ if the new stamps are taken.
    const int32_t later = fvtest::t2001 + 86400 * 400;
    open_file rec =
        v->open_target_file(fvtest::make_item("C:\\D\\Old report.txt", 0x20, later)).file;
    // The flush comes first within the expression, so that the image already shows the FAT as it
    // stands after the open. Nothing has been written to the file yet, and its three clusters are
    // free.
    EXPECT_EQ(fvtest::free_clusters((v->volume_flush(), v.image())), free_before + 3)
        << "the old chain is freed at open";
    v->write_data(rec, 3, reinterpret_cast<const uint8_t*>("new"));
    v->close_target_file(rec);
    auto after = flushed_tree(v);
    const auto& o = before["D/Old report.txt"];
    const auto& n = after["D/Old report.txt"];
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(n.short_name, o.short_name);
    EXPECT_EQ(n.attributes, 0x20);
    EXPECT_EQ(n.size, 3u);
    EXPECT_NE(n.write_date, o.write_date);
    // Three clusters were given back and the three new bytes took one.
    EXPECT_EQ(fvtest::free_clusters(v.image()), free_before + 2);
}

TEST(OverwriteRules, ADirectoryKeepsItsContentsAndStampsAndTakesTheAttribute) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\Keep me", 0x10);
    restore_file(*v.vol, "C:\\Keep me\\inside.txt", "kept");
    restore_dir(*v.vol, "C:\\Keep me\\Sub", 0x10);
    auto before = flushed_tree(v);
    // The time is more than 11 days on, so a changed stamp would show in the date. The attributes
    // add hidden, and for the first directory read-only, to the directory bit. One directory is in
    // the root and one is not, so both managers are covered.
    restore_dir(*v.vol, "C:\\Keep me", 0x13, fvtest::t2001 + 999999);
    restore_dir(*v.vol, "C:\\Keep me\\Sub", 0x12, fvtest::t2001 + 999999);
    auto after = flushed_tree(v);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after["Keep me"].attributes, 0x13);
    EXPECT_EQ(after["Keep me/Sub"].attributes, 0x12);
    EXPECT_EQ(after["Keep me"].write_date, before["Keep me"].write_date);
    EXPECT_EQ(after["Keep me"].first_cluster, before["Keep me"].first_cluster);
    EXPECT_EQ(after["Keep me/inside.txt"].size, 4u);
}

TEST(OverwriteRules, AFileWhereADirectoryIsOrTheReverseStops) {
    const struct {
        const char* what;
        void (*setup)(fatvol::volume&);
        void (*act)(fatvol::volume&);
    } cases[] = {
        {"directory over a file in the root",
         [](fatvol::volume& v) { restore_file(v, "C:\\NAME", "x"); },
         [](fatvol::volume& v) { restore_dir(v, "C:\\NAME"); }},
        {"file over a directory in a subdirectory",
         [](fatvol::volume& v) { restore_dir(v, "C:\\D"), restore_dir(v, "C:\\D\\Long name"); },
         [](fatvol::volume& v) { restore_file(v, "C:\\D\\Long name", "x"); }},
        {"a file in the middle of a path",
         [](fatvol::volume& v) { restore_dir(v, "C:\\D"), restore_file(v, "C:\\D\\F", "x"); },
         [](fatvol::volume& v) { restore_file(v, "C:\\D\\F\\G", "x"); }},
        {"a file at the top of a path", [](fatvol::volume& v) { restore_file(v, "C:\\F", ""); },
         [](fatvol::volume& v) { restore_dir(v, "C:\\F\\G"); }},
    };
    // The entry in the way is on the volume before the run.
    for (const auto& c : cases) {
        // The first entry is made and flushed by one volume and the clash provoked on another,
        // opened from its image. Within a single run the same clash does not stop but is reported
        // as kind_clash, as the next test shows.
        mem_volume before = small();
        c.setup(*before.vol);
        before->volume_flush();
        mem_volume v(before.image());
        v->volume_init();
        EXPECT_EQ(fatal_text([&] { c.act(*v.vol); }), file_versus_directory) << c.what;
        // The result is not used; reading the tree back lets the reader's own checks run on the
        // volume after the stop.
        flushed_tree(v);
    }
}

// Within one run a file and a directory of one name, or of names that differ
// only in letter case, are one entry too many: the second is not made.
TEST(OverwriteRules, TheSecondOfAFileAndADirectoryOfOneNameIsNotMade) {
    const struct {
        const char* first;
        bool first_is_directory;
        const char* second;
    } cases[] = {
        {"C:\\NAME", false, "C:\\NAME"},
        {"C:\\NAME", true, "C:\\name"},
        {"C:\\D\\Long name", true, "C:\\D\\long NAME"},
        {"C:\\D\\Long name", false, "C:\\D\\Long name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        mem_volume v = small();
        restore_dir(*v.vol, "C:\\D");
        if (c.first_is_directory)
            restore_dir(*v.vol, c.first);
        else
            restore_file(*v.vol, c.first, "first");
        const auto before = flushed_tree(v);
        // The second request is always of the other kind than the first.
        const name_result r = c.first_is_directory
                                  ? v->open_target_file(fvtest::make_item(c.second, 0x20)).name
                                  : v->create_directory(fvtest::make_item(c.second, 0x10));
        EXPECT_EQ(r.outcome, name_outcome::kind_clash);
        // The name reported is the last component as the first request spelled it: for C:\name
        // after C:\NAME it is "NAME".
        EXPECT_EQ(r.earlier_name,
                  std::string(c.first).substr(std::string(c.first).rfind('\\') + 1));
        EXPECT_EQ(flushed_tree(v).size(), before.size());
    }
}

// Names that FAT cannot tell apart: the first takes the name, each later one
// an entry of its own under its short name with a tail, and what lies below
// a tailed directory goes into it. Names that differ only in letter case are
// one name: the later replaces the earlier.
TEST(ResolvePath, NamesThatCollideOnFatGetEntriesOfTheirOwn) {
    struct step {
        const char* path;  // below C:\D or the root, as the set gives it
        bool directory;
        name_outcome outcome;
        const char* earlier;     // the earlier name it is told against
        const char* short_name;  // tailed: the short name given
        const char* found_as;    // its path in the tree read back
    };
    // The steps run in this order on one volume and build on each other. "a:b" gets a tail because
    // "a*b" already holds a_b. "x:y" comes twice: the second time it leads back to its own X_Y~1
    // and gets no further tail, and the file below it goes there too.
    const step steps[] = {
        {"a*b", false, name_outcome::created, "", "", "a_b"},
        {"a:b", false, name_outcome::tailed, "a*b", "A_B~1", "A_B~1"},
        {"a?b", false, name_outcome::tailed, "a*b", "A_B~2", "A_B~2"},
        {"trail", false, name_outcome::created, "", "", "trail"},
        {"trail.", false, name_outcome::tailed, "trail", "TRAIL~1", "TRAIL~1"},
        {"trail ", false, name_outcome::tailed, "trail", "TRAIL~2", "TRAIL~2"},
        {"Readme.txt", false, name_outcome::created, "", "", "Readme.txt"},
        {"README.TXT", false, name_outcome::replaced_earlier, "Readme.txt", "", "Readme.txt"},
        {"x*y", true, name_outcome::created, "", "", "x_y"},
        {"x:y", true, name_outcome::tailed, "x*y", "X_Y~1", "X_Y~1"},
        {"x:y", true, name_outcome::created, "", "", "X_Y~1"},
        {"x:y\\in.txt", false, name_outcome::created, "", "", "X_Y~1/in.txt"},
        {"x*y\\in.txt", false, name_outcome::created, "", "", "x_y/in.txt"},
        {"nul.txt", false, name_outcome::created, "", "", "nul.txt"},
        {"con", false, name_outcome::created, "", "", "con"},
    };
    // The same steps in the root and in a subdirectory, whose entries are handled by different
    // managers; the results must not differ.
    for (const char* top : {"C:\\", "C:\\D\\"}) {
        SCOPED_TRACE(top);
        mem_volume v = small();
        restore_dir(*v.vol, "C:\\D");
        const std::string in = std::string(top) == "C:\\" ? "" : "D/";
        for (const step& st : steps) {
            SCOPED_TRACE(st.path);
            const std::string path = top + std::string(st.path);
            // The data of each file is its path as the step gives it, so the sizes expected below
            // are the lengths of those paths.
            const name_result r =
                st.directory ? restore_dir(*v.vol, path) : restore_file(*v.vol, path, st.path);
            EXPECT_EQ(r.outcome, st.outcome);
            EXPECT_EQ(r.earlier_name, st.earlier);
            EXPECT_EQ(r.short_name, st.short_name);
        }
        auto tree = flushed_tree(v);
        for (const step& st : steps) {
            SCOPED_TRACE(st.path);
            const auto it = tree.find(in + st.found_as);
            ASSERT_NE(it, tree.end());
            // A tailed entry has no long name, since the name it would have is taken. The second
            // condition is for the repeated "x:y" step, which reports no short name but leads to
            // the same tailed entry.
            EXPECT_EQ(it->second.long_name.empty(),
                      std::string(st.short_name) != "" || std::string(st.found_as) == "X_Y~1");
        }
        EXPECT_EQ(tree[in + "A_B~1"].size, 3u);
        EXPECT_EQ(tree[in + "Readme.txt"].size, std::string("README.TXT").size());
        EXPECT_EQ(tree[in + "X_Y~1/in.txt"].size, std::string("x:y\\in.txt").size());
        // Device names keep their long name and are reported as created, yet the short name gets a
        // tail so that it does not spell the device.
        EXPECT_EQ(tree[in + "nul.txt"].short_name, "NUL~1.TXT");
        EXPECT_EQ(tree[in + "con"].short_name, "CON~1");
    }
}

TEST(ResolvePath, AMissingIntermediateDirectoryStops) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\A");
    // The missing component is in the root, below A, and below A reached as "a". The text is the
    // same each time, also when it is the root that lacks the name.
    for (const char* path : {"C:\\B\\FILE", "C:\\A\\B\\FILE", "C:\\a\\b\\c\\d"})
        EXPECT_EQ(fatal_text([&] { restore_file(*v.vol, path, ""); }),
                  "Internal Error: Sub-mgr could not FIND_L")
            << path;
    // Components are found by their long names, in any depth.
    restore_dir(*v.vol, "C:\\A\\Level two");
    restore_dir(*v.vol, "C:\\A\\Level two\\level three");
    restore_file(*v.vol, "C:\\a\\Level two\\level three\\deep.txt", "deep");
    EXPECT_EQ(flushed_tree(v)["A/Level two/level three/deep.txt"].size, 4u);
}

// The managers dispatch on their op codes; what the directories part cannot
// do stops the restore there.
TEST(Managers, EachOpCodeDoesItsOwnOperation) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\Docs");
    restore_file(*v.vol, "C:\\Docs\\Inner file.txt", "x");
    // The name is found whatever its letter case. Directory cluster 0 in the position stands for
    // the root.
    const std::optional<entry_position> docs = v->Root_mgr(OP_FIND_L, {.name = "DOCS"});
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->directory_cluster, 0);
    EXPECT_TRUE(v->Root_mgr(OP_FIND_S, {.name = "DOCS"}));
    EXPECT_FALSE(v->Root_mgr(OP_FIND_S, {.name = "DOCS.TXT"}));
    // In the root a name that is not there gives an empty result, while the same search in a
    // subdirectory, further down, stops the restore.
    EXPECT_FALSE(v->Root_mgr(OP_FIND_L, {.name = "Nothing"}));

    // The parent is given by the position of its entry, as the search in the root returned it, so
    // the two calls chain.
    const std::optional<entry_position> inner =
        v->Sub_mgr(OP_FIND_L, {.name = "INNER FILE.TXT", .parent = *docs});
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->directory_cluster, 0);
    EXPECT_EQ(fatal_text([&] { v->Sub_mgr(OP_FIND_L, {.name = "Gone", .parent = *docs}); }),
              "Internal Error: Sub-mgr could not FIND_L");

    // OP_CREATE in a subdirectory: a new name gets a short name of its own,
    // one that is there is taken over; OP_UPDATE records a file in its entry.
    const backupset::catalog_entry file = fvtest::make_item("", 0x20).entry;
    const std::optional<entry_position> second =
        v->Sub_mgr(OP_CREATE, {.name = "Second file.txt", .entry = &file, .parent = *docs});
    ASSERT_TRUE(second);
    // Only the letter case differs, so this must lead back to the position made just before and
    // add no entry.
    const std::optional<entry_position> again =
        v->Sub_mgr(OP_CREATE, {.name = "second FILE.txt", .entry = &file, .parent = *docs});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->directory_cluster, second->directory_cluster);
    EXPECT_EQ(again->entry_offset, second->entry_offset);
    // The record carries the position from OP_CREATE, which is how OP_UPDATE gets to the entry;
    // the other values stay zero.
    const writer_record rec{second->directory_cluster, 0, second->entry_offset, 0, 0};
    v->Sub_mgr(OP_UPDATE, {.record = &rec});
    auto tree = flushed_tree(v);
    EXPECT_EQ(tree["Docs/Second file.txt"].short_name, "SECOND~1.TXT");
    EXPECT_EQ(tree["Docs/Inner file.txt"].size, 1u);
}

TEST(RootMgr, AFullRootStopsBeforeAnythingIsCopied) {
    // 16 entries of 32 bytes are one sector, so the 512 bytes compared below are the whole root.
    mem_volume v(fvtest::build_volume({.root_entries = 16, .clusters = 4100}));
    v->volume_init();
    for (int i = 0; i < 14; ++i) restore_file(*v.vol, "C:\\F" + std::to_string(i), "");
    const std::vector<uint8_t> root(v->caches().root_bytes(), v->caches().root_bytes() + 512);
    // "Directory name" has 14 characters, one more than a piece holds, and so needs two pieces and
    // a short entry. The free count is taken to show that no cluster was set aside for the
    // directory before the root was found too full.
    const uint32_t free_before = fvtest::free_clusters((v->volume_flush(), v.image()));
    // Two entries left: a directory of three entries does not fit.
    EXPECT_EQ(fatal_text([&] { restore_dir(*v.vol, "C:\\Directory name"); }),
              "The root directory of drive D: has no room for the entries of \"Directory "
              "name\".\nThe root directory of this volume holds 16 entries.");
    EXPECT_EQ(std::vector<uint8_t>(v->caches().root_bytes(), v->caches().root_bytes() + 512), root);
    EXPECT_EQ(fvtest::free_clusters((v->volume_flush(), v.image())), free_before);
    restore_file(*v.vol, "C:\\Two piece", "");  // two entries still fit
    EXPECT_EQ(flushed_tree(v).size(), 15u);
}

// The root holds as many entries as the boot sector declares, up to the
// 65,535 of its 16-bit field; past 2048 entries a short entry's offset no
// longer fits 16 bits. Each root is filled but for three slots: a file with
// data takes the first, a two-slot name the last two, and the next name
// stops. The file is then found and replaced through its far-away entry.
TEST(RootMgr, RootsOfAnySizeTheBootSectorDeclares) {
    for (const uint16_t entries :
         {uint16_t{1024}, uint16_t{2048}, uint16_t{4096}, uint16_t{65535}}) {
        SCOPED_TRACE(entries);
        std::vector<uint8_t> img =
            fvtest::build_volume({.root_entries = entries, .clusters = 4100});
        mem_volume probe(img);
        probe->volume_init();
        const volume_geometry& g = probe->geometry();
        // Rounded up to whole sectors: 1024 entries take 64, and 65535 entries, 32 bytes short of
        // 4096 sectors, take 4096.
        EXPECT_EQ(g.root_sectors, (entries * 32u + 511) / 512);
        uint8_t* root = img.data() + size_t{g.root_start_sector} * 512;
        // The fillers use slots 0 to entries - 4, so LAST.TXT goes to slot entries - 3, and the
        // piece and short entry of the next name to the two after it.
        for (uint32_t i = 0; i + 3 < entries; ++i) {
            char name[12];
            std::snprintf(name, sizeof name, "X%07u   ", i);
            std::memcpy(root + i * 32, name, 11);
            root[i * 32 + 11] = 0x20;
        }
        mem_volume v(img);
        v->volume_init();
        restore_file(*v.vol, "C:\\LAST.TXT", std::string(3000, 'a'));
        restore_file(*v.vol, "C:\\A long name", "b");
        EXPECT_EQ(fatal_text([&] { restore_file(*v.vol, "C:\\ONE", ""); }),
                  "The root directory of drive D: has no room for the entries of \"ONE\".\nThe "
                  "root directory of this volume holds " +
                      std::to_string(entries) + " entries.");
        auto tree = flushed_tree(v);
        // entries - 3 fillers and two files; the slot of the long-name piece is no name of its
        // own.
        EXPECT_EQ(tree.size(), size_t{entries} - 1);
        EXPECT_EQ(tree["LAST.TXT"].size, 3000u);
        EXPECT_EQ(tree["LAST.TXT"].chain.size(), 6u);
        EXPECT_EQ(tree["A long name"].size, 1u);
        // Checked in the image at the slot's full offset. With 4096 entries that is 4093 * 32 =
        // 130976, which cut to 16 bits would be another slot.
        EXPECT_EQ(
            std::memcmp(v.image().data() + size_t{g.root_start_sector} * 512 + (entries - 3u) * 32,
                        "LAST    TXT", 11),
            0);

        mem_volume again(v.image());
        again->volume_init();
        restore_file(*again.vol, "C:\\last.txt", "c");
        tree = flushed_tree(again);
        EXPECT_EQ(tree.size(), size_t{entries} - 1);
        EXPECT_EQ(tree["LAST.TXT"].size, 1u);
        EXPECT_EQ(tree["LAST.TXT"].chain.size(), 1u);
        // Each of the two files with data now has one cluster; the six that held the 3000 bytes
        // are free again.
        EXPECT_EQ(fvtest::free_clusters(again.image()), 4100u - 2);
    }
}

TEST(SubMgr, ADirectoryClusterThatCannotBeReadStops) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\D");
    restore_file(*v.vol, "C:\\D\\A", "");
    auto tree = flushed_tree(v);
    const uint32_t sector = v->geometry().cluster_sector(tree["D"].first_cluster);

    // The open file's entry block stays in the cache: closing it reads nothing.
    open_file rec = v->open_target_file(fvtest::make_item("C:\\D\\B", 0x20)).file;
    // Eight other directory blocks are brought in while the file is open. An entry block pushed
    // out by them would have to be read again at close, which the failing sector would turn into a
    // stop; the empty text says there was none.
    for (uint16_t c = 100; c < 108; ++c) fvtest::dir_block(*v.vol, c, true);
    v.disk.failing = {sector};
    EXPECT_EQ(fatal_text([&] { v->close_target_file(rec); }), "");
    // The sector works again for the write-back, and fails once more only after the second pass
    // over the eight blocks.
    v.disk.failing.clear();
    // Once written back, D's cluster is pushed out of the cache.
    v->volume_flush();
    // The same eight blocks as before, but now no open file holds D's block, so the next search in
    // D has to read its sector from the disk.
    for (uint16_t c = 100; c < 108; ++c) fvtest::dir_block(*v.vol, c, true);
    v.disk.failing = {sector};
    EXPECT_EQ(
        fatal_text([&] { restore_file(*v.vol, "C:\\D\\C", ""); }),
        "Can not read sector " + std::to_string(sector) + " of drive D:.\n" + v.disk.problem());
}

TEST(ResolvePath, HostileNamesAndAttributesKeepTheVolumeSound) {
    mem_volume v = small();
    restore_dir(*v.vol, "C:\\");  // the root itself: nothing to create
    restore_dir(*v.vol, "C:\\.");
    restore_dir(*v.vol, "C:\\..");
    restore_dir(*v.vol, "C:\\D");
    restore_file(*v.vol, "C:\\D\\..", "dots");
    // The colon and the slash become "_", while the control character stays in the long name.
    restore_file(*v.vol, "C:\\D\\a:b/c\x01", "odd");
    restore_file(*v.vol, "C:\\D\\", "empty name");
    // For a file the label and directory bits are dropped: 0x08 becomes 0x00, 0x0F becomes 0x07
    // and 0x30 becomes 0x20. Kept, 0x0F would make the short entry look like a long-name piece. A
    // directory gets its bit added, 0x01 becoming 0x11.
    restore_file(*v.vol, "C:\\D\\label", "", 0x08);
    restore_file(*v.vol, "C:\\D\\looks like a piece", "", 0x0F);
    restore_file(*v.vol, "C:\\D\\dir bit", "data", 0x30);
    restore_dir(*v.vol, "C:\\D\\no dir bit", 0x01);
    // 300 characters are cut to 255, the most a long name can have.
    restore_file(*v.vol, "C:\\D\\" + std::string(300, 'L'), "long");
    // ".", ".." and "" all become "_" on FAT: the first of each directory
    // takes it, the others get short names with tails.
    auto tree = flushed_tree(v);
    EXPECT_EQ(tree["_"].attributes, 0x10);
    EXPECT_EQ(tree["_~1"].attributes, 0x10);
    EXPECT_EQ(tree["D/_"].size, 4u);
    EXPECT_EQ(tree["D/_~1"].size, 10u);
    EXPECT_EQ(tree["D/a_b_c\x01"].size, 3u);
    EXPECT_EQ(tree["D/label"].attributes, 0x00);
    EXPECT_EQ(tree["D/looks like a piece"].attributes, 0x07);
    EXPECT_EQ(tree["D/dir bit"].attributes, 0x20);
    EXPECT_EQ(tree["D/dir bit"].size, 4u);
    EXPECT_EQ(tree["D/no dir bit"].attributes, 0x11);
    EXPECT_EQ(tree["D/" + std::string(255, 'L')].size, 4u);
    // Three in the root ("_", "_~1" and D) and eight in D; restoring the root itself added none.
    EXPECT_EQ(tree.size(), 11u);
}

}  // namespace
}  // namespace fatvol
