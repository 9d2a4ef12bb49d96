// The checks before writing: what the writer says a restore needs, held
// against what the writer then takes.
#include <gtest/gtest.h>

#include <functional>

#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

using fvtest::build_volume;
using fvtest::mem_volume;
using fvtest::restore_dir;
using fvtest::restore_file;

planned_entry dir(const std::string& path) {
    return {path, true, 0, false};
}
planned_entry file(const std::string& path, int64_t bytes, bool continued = false) {
    return {path, false, bytes, continued};
}

// Restores the entries through the file writer, as the walk would: a
// continued entry adds its bytes to the file before it.
void restore_all(volume& v, const std::vector<planned_entry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const planned_entry& e = entries[i];
        if (e.directory) {
            restore_dir(v, e.path);
            continue;
        }
        if (e.continued) continue;
        int64_t bytes = e.bytes;
        for (size_t k = i + 1; k < entries.size() && entries[k].continued; ++k)
            bytes += entries[k].bytes;
        restore_file(v, e.path, std::string(static_cast<size_t>(bytes), 'x'));
    }
}

// Every name on its own is new, or found as the writer finds it; the clusters
// needed are exactly those the restore then takes from the free ones.
TEST(SpaceNeeded, IsWhatTheWriterTakes) {
    std::vector<planned_entry> twenty_long_names = {dir("C:\\SUB")};
    for (int i = 10; i < 30; ++i)
        twenty_long_names.push_back(file("C:\\SUB\\file number " + std::to_string(i) + ".txt", 1));
    const struct {
        const char* what;
        std::function<void(volume&)> before;  // what the volume holds already
        std::vector<planned_entry> entries;
        uint64_t clusters;
    } cases[] = {
        {"files in the root: whole clusters each",
         {},
         {file("C:\\A.TXT", 0), file("C:\\b long name.txt", 1), file("C:\\C.BIN", 512),
          file("C:\\D.BIN", 513)},
         4},
        // "." and ".." and 20 names of three entries: 62 entries, four clusters.
        {"a new directory that grows", {}, twenty_long_names, 4 + 20},
        {"nested directories",
         {},
         {dir("C:\\A"), dir("C:\\A\\B"), dir("C:\\A\\B\\C"), file("C:\\A\\B\\C\\F", 2000)},
         3 + 4},
        // 14 of the 16 entries of its cluster are in use: the next long name
        // needs three.
        {"an existing directory grows past its last cluster",
         [](volume& v) {
             restore_dir(v, "C:\\SUB");
             for (int i = 0; i < 4; ++i)
                 restore_file(v, "C:\\SUB\\long name " + std::to_string(i) + "00.txt", "x");
         },
         {dir("C:\\SUB"), file("C:\\SUB\\long name 400.txt", 1)},
         2},
        {"names already there take no entry and a replaced file frees its clusters",
         [](volume& v) {
             restore_dir(v, "C:\\SUB");
             restore_file(v, "C:\\SUB\\x.txt", std::string(1500, 'x'));
         },
         {dir("C:\\sub"), file("C:\\sub\\X.TXT", 1400)},
         0},
        {"a spanned file in three parts",
         {},
         {file("C:\\BIG", 16384), file("C:\\BIG", 16384, true), file("C:\\BIG", 100, true)},
         65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mem_volume v(build_volume({}));  // 512-byte clusters, 16 entries each
        v->volume_init();
        if (c.before) c.before(*v.vol);
        v->volume_flush();
        const uint32_t free_before = fvtest::free_clusters(v.image());
        const space_needs needs = v->space_needed(c.entries);
        EXPECT_EQ(needs.cluster_bytes, 512u);
        EXPECT_EQ(needs.clusters_free, free_before);
        EXPECT_EQ(needs.clusters_needed, c.clusters);
        restore_all(*v.vol, c.entries);
        fvtest::flushed_tree(v);
        EXPECT_EQ(free_before - fvtest::free_clusters(v.image()), c.clusters);
    }
}

// The clusters a replaced file frees count from the moment it is replaced:
// the figure is the most the restore holds at one time.
TEST(SpaceNeeded, ClustersFreedCountFromWhereTheyAreFreed) {
    const auto ten_clusters = [](volume& v) {
        restore_file(v, "C:\\OLD.BIN", std::string(10 * 512, 'o'));
    };
    // A chain that runs in a circle cannot be measured.
    const auto looped = [](volume& v) {
        restore_file(v, "C:\\OLD.BIN", std::string(3 * 512, 'o'));
        v.volume_flush();
    };
    const struct {
        const char* what;
        std::function<void(volume&)> before;
        std::vector<planned_entry> entries;
        bool loop;
        uint64_t needed, reused, not_counted;
    } cases[] = {
        {"replaced first, then a new file",
         ten_clusters,
         {file("C:\\OLD.BIN", 2 * 512), file("C:\\NEW.BIN", 8 * 512)},
         false,
         0,
         10,
         0},
        {"a new file first, then replaced",
         ten_clusters,
         {file("C:\\NEW.BIN", 8 * 512), file("C:\\OLD.BIN", 2 * 512)},
         false,
         8,
         10,
         0},
        {"a file of the run replaced by its case twin",
         {},
         {file("C:\\Twin.txt", 10 * 512), file("C:\\TWIN.TXT", 3 * 512)},
         false,
         10,
         10,
         0},
        {"a chain that loops is not counted", looped, {file("C:\\OLD.BIN", 512)}, true, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mem_volume v(build_volume({}));
        v->volume_init();
        if (c.before) c.before(*v.vol);
        v->volume_flush();
        std::vector<uint8_t> image = v.image();
        if (c.loop) {
            const uint16_t first = 2;  // the first file of an empty volume
            fvtest::set_fat_entry(image, first + 2, first);
        }
        mem_volume fresh(image);
        fresh->volume_init();
        const space_needs needs = fresh->space_needed(c.entries);
        EXPECT_EQ(needs.clusters_needed, c.needed);
        EXPECT_EQ(needs.clusters_reused, c.reused);
        EXPECT_EQ(needs.files_not_counted, c.not_counted);
    }
}

// New root names go to the first run of free entries long enough for them,
// as the root manager places them.
TEST(SpaceNeeded, RootNamesNeedRunsOfFreeEntries) {
    mem_volume made(build_volume({.root_entries = 16}));
    made->volume_init();
    for (int i = 0; i < 8; ++i) restore_file(*made.vol, "C:\\F" + std::to_string(i), "");
    made->volume_flush();
    std::vector<uint8_t> image = made.image();
    const uint32_t root = made->geometry().root_start_sector * 512;
    for (int i : {0, 2, 4, 6}) image[root + static_cast<uint32_t>(i) * 32] = 0xE5;

    // 14 to 26 characters: two pieces and the short entry.
    const std::string three = "name of three ";
    const struct {
        int names;
        bool fits;
    } cases[] = {{2, true}, {3, false}};
    for (const auto& c : cases) {
        mem_volume v(image);
        v->volume_init();
        std::vector<planned_entry> entries;
        for (int i = 0; i < c.names; ++i)
            entries.push_back(file("C:\\" + three + std::to_string(i), 0));
        const space_needs needs = v->space_needed(entries);
        EXPECT_EQ(needs.root_slots_total, 16u);
        EXPECT_EQ(needs.root_slots_free, 12u);
        EXPECT_EQ(needs.root_slots_needed, 3u * static_cast<uint32_t>(c.names));
        EXPECT_EQ(needs.root_fits, c.fits) << c.names << " names";
        EXPECT_EQ(needs.fits(), c.fits);
    }
}

// The free clusters count the FAT as the cache holds it, before any flush.
TEST(SpaceNeeded, FreeClustersSeeTheCachedFat) {
    mem_volume v(build_volume({}));
    v->volume_init();
    const uint64_t empty = fvtest::count_free_clusters(*v.vol);
    EXPECT_EQ(empty, fvtest::free_clusters(v.image()));
    restore_file(*v.vol, "C:\\A.BIN", std::string(3000, 'a'));
    EXPECT_EQ(fvtest::count_free_clusters(*v.vol), empty - 6);
    EXPECT_EQ(fvtest::free_clusters(v.image()), empty) << "nothing flushed yet";
}

TEST(DirectorySlots, ShortEntryAndLongNamePieces) {
    const struct {
        std::string name;
        uint32_t slots;
    } cases[] = {
        {"README.TXT", 1},   {"readme.txt", 2},    {"A", 1},
        {"a long name", 2},  {"thirteen char", 2}, {"fourteen chars", 3},
        {"NAME.TOOLONG", 2}, {"TWO..DOTS", 2},     {std::string(255, 'x'), 21},
    };
    for (const auto& c : cases) EXPECT_EQ(directory_slots(c.name), c.slots) << c.name;
}

}  // namespace
}  // namespace fatvol
