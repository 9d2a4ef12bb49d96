// Volume geometry, the checks that refuse a volume, volume_init and volume_flush.
#include "geometry.h"

#include <gtest/gtest.h>

#include <functional>

#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

using fvtest::build_volume;
using fvtest::fatal_text;
using fvtest::layout;
using fvtest::mem_volume;

TEST(ReadGeometry, TotalSectorsFromThe32BitFieldWhenItIsNotZero) {
    std::vector<uint8_t> boot = build_volume({.clusters = 4100, .metadata_only = true});
    const struct {
        uint16_t f16;
        uint32_t f32;
        uint32_t total;
    } cases[] = {{4200, 0, 4200}, {4200, 70000, 70000}, {0, 70000, 70000}};
    for (const auto& c : cases) {
        le::put_u16(boot.data() + 0x13, c.f16);
        le::put_u32(boot.data() + 0x20, c.f32);
        EXPECT_EQ(read_geometry(boot.data()).total_sectors, c.total) << c.f16 << " " << c.f32;
    }
}

TEST(ReadGeometry, DerivedFields) {
    // 4 reserved, 2 FATs of 20 sectors, 512 root entries, 2 KiB clusters.
    layout l{.sectors_per_cluster = 4,
             .reserved = 4,
             .clusters = 5000,
             .sectors_per_fat = 20,
             .metadata_only = true};
    volume_geometry g = read_geometry(build_volume(l).data());
    EXPECT_EQ(g.root_start_sector, 44u);
    EXPECT_EQ(g.root_sectors, 32);
    EXPECT_EQ(g.data_start_sector, 76u);
    EXPECT_EQ(g.total_sectors, 76u + 5000 * 4);
    EXPECT_EQ(g.cluster_count, 5000);
    EXPECT_EQ(g.bytes_per_cluster, 2048);
    EXPECT_EQ(g.cluster_shift, 2);
    EXPECT_EQ(g.cluster_base_sector, 76u - 8);
    EXPECT_EQ(g.cluster_sector(2), 76u);
    EXPECT_EQ(g.valid_fat_entries, 5002u);
    EXPECT_EQ(g.last_fat_sector, 19);
    EXPECT_EQ(g.entries_in_last_fat_sector, 5002 - 19 * 256);
    EXPECT_EQ(geometry_problem(g), "");

    // Cluster count + 2 a multiple of 256: the last FAT sector in use is all valid.
    g = read_geometry(build_volume({.clusters = 4094, .metadata_only = true}).data());
    EXPECT_EQ(g.last_fat_sector, 15);
    EXPECT_EQ(g.entries_in_last_fat_sector, 256);
    // 500 root entries take 32 sectors, as the FAT standard rounds up.
    g = read_geometry(build_volume({.root_entries = 500, .metadata_only = true}).data());
    EXPECT_EQ(g.root_sectors, 32);
}

TEST(VolumeInit, RefusesUnsupportedVolumesBeforeAnyWrite) {
    const struct {
        const char* what;
        std::function<void(uint8_t*)> patch;
        const char* reason;
    } cases[] = {
        {"sector size", [](uint8_t* b) { le::put_u16(b + 0x0B, 1024); }, "1024 bytes per sector"},
        {"cluster not a power of two", [](uint8_t* b) { b[0x0D] = 3; }, "3 sectors per cluster"},
        // As mkfs.fat makes a volume of 2 GiB: 32,763 clusters of 64 KiB.
        {"cluster of 64 KiB",
         [](uint8_t* b) { b[0x0D] = 128, le::put_u32(b + 0x20, 67 + 32763 * 128); },
         "Drive D: does not hold a FAT16 volume that can be restored to: it has 128 sectors per "
         "cluster, not a power of two up to 64; mkfs.fat -F 16 -s 64 -r 2048 makes a volume of up "
         "to 2 GiB with 32 KiB clusters."},
        {"no cluster size", [](uint8_t* b) { b[0x0D] = 0; }, "0 sectors per cluster"},
        {"no reserved sector", [](uint8_t* b) { le::put_u16(b + 0x0E, 0); }, "no reserved sector"},
        {"no FAT", [](uint8_t* b) { b[0x10] = 0; }, "no FAT"},
        {"no root entry", [](uint8_t* b) { le::put_u16(b + 0x11, 0); }, "no root directory entry"},
        {"data outside the volume", [](uint8_t* b) { le::put_u16(b + 0x13, 40); }, "no data area"},
        {"FAT12-sized", [](uint8_t* b) { le::put_u16(b + 0x13, 4000); },
         "it holds a FAT12 volume (it has 3933 clusters, not 4085"},
        {"FAT32", [](uint8_t* b) { le::put_u16(b + 0x16, 0), le::put_u32(b + 0x24, 600); },
         "it holds a FAT32 volume."},
        {"no boot sector", [](uint8_t* b) { std::fill_n(b, 512, 0); },
         "it holds no FAT volume at all (it has 0 bytes per sector"},
        {"too many clusters", [](uint8_t* b) { le::put_u32(b + 0x20, 67 + 65600); },
         "65600 clusters"},
        {"FAT too large", [](uint8_t* b) { le::put_u16(b + 0x16, 257); }, "257 sectors per FAT"},
        {"FAT too small", [](uint8_t* b) { le::put_u16(b + 0x16, 10); }, "too few for"},
    };
    for (const auto& c : cases) {
        mem_volume v(build_volume({.clusters = 4200, .metadata_only = true}));
        c.patch(v.image().data());
        std::string text = fatal_text([&] { v->volume_init(); });
        EXPECT_NE(text.find("Drive D: does not hold a FAT16 volume"), std::string::npos)
            << c.what << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(v.disk.writes, 0) << c.what;
        EXPECT_FALSE(v->initialised());
        v->volume_flush();
        EXPECT_EQ(v.disk.writes, 0) << c.what;
    }
}

TEST(VolumeInit, AFailedReadNamesTheDriveAndTheSector) {
    mem_volume v(build_volume({.metadata_only = true}));
    v.disk.failing = {0};
    EXPECT_EQ(fatal_text([&] { v->volume_init(); }),
              "Can not read sector 0 of drive D:.\nDrive D: cannot be reached.");
    mem_volume r(build_volume({.metadata_only = true}));
    r.disk.failing = {1 + 2 * 17 + 5};  // inside the root directory, which starts at 35
    EXPECT_EQ(fatal_text([&] { r->volume_init(); }).substr(0, 35),
              "Can not read sector 35 of drive D:.");
}

TEST(VolumeInit, DirectorySlotsByClusterSize) {
    const struct {
        uint8_t spc;
        int slots;
    } cases[] = {{1, 8}, {32, 8}, {64, 4}};
    for (const auto& c : cases) {
        mem_volume v(build_volume({.sectors_per_cluster = c.spc, .metadata_only = true}));
        v->volume_init();
        ASSERT_EQ(static_cast<int>(v->caches().dirs().size()), c.slots) << int{c.spc};
        for (const cache_slot& s : v->caches().dirs()) {
            EXPECT_EQ(s.sector_count, c.spc);
            EXPECT_FALSE(s.valid);
        }
        for (const cache_slot& s : v->caches().fat()) EXPECT_EQ(s.sector_count, 1);
    }
}

TEST(VolumeInit, FatFullFromTheValidEntriesOnly) {
    // 4100 clusters: 4102 entries, the last FAT sector in use (16) holds 6 valid
    // ones; the FAT has 40 sectors, 23 more than needed.
    layout l{.clusters = 4100, .sectors_per_fat = 40};
    auto img = build_volume(l);
    for (uint16_t c = 2; c < 4102; ++c)
        if (c / 256 != 3) fvtest::set_fat_entry(img, c, 0xFFFF);  // all used but sector 3
    mem_volume v(img);
    v->volume_init();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(v->fat_table().full()[static_cast<size_t>(i)], i == 3 ? 0 : 1) << i;

    // A free valid entry in the last sector keeps it open; its invalid tail never counts.
    fvtest::set_fat_entry(img, 4101, 0);
    mem_volume w(img);
    w->volume_init();
    EXPECT_EQ(w->fat_table().full()[16], 0);
    EXPECT_EQ(w->fat_table().full()[17], 1);
    // Every sector but 3 and 16 is full: allocation takes 3's 256 clusters,
    // then cluster 4101, and never anything past it.
    uint16_t wanted = 256;
    EXPECT_EQ(fvtest::alloc_run(*w.vol, wanted), 3 * 256);
    EXPECT_EQ(wanted, 256);
    wanted = 10;
    EXPECT_EQ(fvtest::alloc_run(*w.vol, wanted), 4101);
    EXPECT_EQ(wanted, 1);
    wanted = 1;
    uint16_t first = 0;
    EXPECT_EQ(w->fat_table().alloc_run(wanted, first), vol_result::drive_full);
}

// New directory clusters first (nothing on the disk points at them), then the
// FAT, then the blocks and the root whose entries point into it; each once,
// with a sync between the stages and one at the end.
TEST(VolumeFlush, WritesChangedBlocksOnceInDependencyOrder) {
    for (uint8_t fats : {1, 2}) {
        mem_volume v(build_volume({.fats = fats, .clusters = 4100}));
        v->volume_init();
        const volume_geometry& g = v->geometry();
        uint16_t wanted = 1;
        uint16_t c = fvtest::extend_chain(*v.vol, 0, wanted);  // changes FAT sector 0
        fvtest::dir_block(*v.vol, c, false)->changed = true;   // a new cluster
        fvtest::dir_block(*v.vol, 500, true)->changed = true;  // a block that was on the disk
        fvtest::restore_file(*v.vol, "C:\\ROOT.TXT", "");      // changes the root
        v.disk.write_log.clear();
        v->volume_flush();
        std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {g.cluster_sector(c), g.sectors_per_cluster}, {g.reserved_sectors, 1}};
        if (fats == 2) expected.push_back({g.reserved_sectors + g.sectors_per_fat, 1});
        expected.push_back({g.cluster_sector(500), g.sectors_per_cluster});
        expected.push_back({g.root_start_sector, g.root_sectors});
        EXPECT_EQ(v.disk.write_log, expected) << int{fats} << " FATs";
        const size_t fat_end = 1u + fats;
        EXPECT_EQ(v.disk.sync_at, (std::vector<size_t>{1, fat_end, expected.size()}));

        // Nothing changed: nothing written, and the one sync of the disk reset.
        v.disk.write_log.clear();
        v.disk.sync_at.clear();
        v->volume_flush();
        EXPECT_TRUE(v.disk.write_log.empty());
        EXPECT_EQ(v.disk.sync_at, (std::vector<size_t>{0}));
        if (fats == 2) {
            for (uint16_t k = 0; k < 8; ++k)
                EXPECT_EQ(fvtest::fat_entry(v.image(), k, 0), fvtest::fat_entry(v.image(), k, 1));
        }
    }
}

// A failed FAT sector: the rest of the FAT is still written, but nothing that
// points into it; the disk is still reset, and the next flush tries again.
TEST(VolumeFlush, AfterAFailedFatWriteNothingThatPointsIntoItIsWritten) {
    mem_volume v(build_volume({.clusters = 4100}));
    v->volume_init();
    const volume_geometry& g = v->geometry();
    uint16_t wanted = 1;
    fvtest::extend_chain(*v.vol, 0, wanted);
    fvtest::dir_block(*v.vol, 500, true)->changed = true;
    v.disk.failing = {g.reserved_sectors};
    v.disk.write_log.clear();
    EXPECT_EQ(fatal_text([&] { v->volume_flush(); }).substr(0, 35),
              "Can not write sector 1 of drive D:.");
    const std::vector<std::pair<uint32_t, uint32_t>> fat_only = {
        {g.reserved_sectors, 1}, {g.reserved_sectors + g.sectors_per_fat, 1}};
    EXPECT_EQ(v.disk.write_log, fat_only);
    EXPECT_EQ(v.disk.syncs, 1);
    EXPECT_EQ(fvtest::fat_entry(v.image(), 2, 1), 0xFFFF);

    v.disk.failing.clear();
    v.disk.write_log.clear();
    v->volume_flush();
    std::vector<std::pair<uint32_t, uint32_t>> all = fat_only;
    all.push_back({g.cluster_sector(500), g.sectors_per_cluster});
    EXPECT_EQ(v.disk.write_log, all);
}

TEST(VolumeFlush, ASyncThatFailsIsNotTakenForSuccess) {
    mem_volume v(build_volume({.clusters = 4100}));
    v->volume_init();
    v.disk.sync_fails = true;
    EXPECT_EQ(fatal_text([&] { v->volume_flush(); }),
              "Can not make the sectors written to drive D: durable.\n" + v.disk.problem());
}

}  // namespace
}  // namespace fatvol
