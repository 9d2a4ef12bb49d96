// The FAT (allocation, chains, the table of full sectors) and the block caches.
#include <gtest/gtest.h>

#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

using fvtest::build_volume;
using fvtest::fat_entry;
using fvtest::mem_volume;
using fvtest::set_fat_entry;

uint16_t alloc_run(mem_volume& v, uint16_t& wanted) {
    return fvtest::alloc_run(*v.vol, wanted);
}
uint16_t next_cluster(mem_volume& v, uint16_t cluster) {
    return fvtest::next_cluster(*v.vol, cluster);
}

// A volume of 4100 clusters of 512 bytes, two FATs of 17 sectors.
std::vector<uint8_t> small_volume() {
    return build_volume({.clusters = 4100});
}

void use_clusters(std::vector<uint8_t>& img, uint32_t from, uint32_t to) {
    for (uint32_t c = from; c < to; ++c) set_fat_entry(img, static_cast<uint16_t>(c), 0xFFFF);
}

TEST(AllocRun, ARunStopsAtAUsedClusterAndTheNextContinuesAfterIt) {
    auto img = small_volume();
    set_fat_entry(img, 5, 0xFFFF);  // 2, 3, 4 free, 5 used, 6 on free
    mem_volume v(img);
    v->volume_init();
    uint16_t wanted = 10;
    EXPECT_EQ(alloc_run(v, wanted), 2);
    EXPECT_EQ(wanted, 3);
    wanted = 10;
    EXPECT_EQ(alloc_run(v, wanted), 6);
    EXPECT_EQ(wanted, 10);
    v->volume_flush();
    const std::vector<uint16_t> chain_of_2 = {fat_entry(v.image(), 2), fat_entry(v.image(), 3),
                                              fat_entry(v.image(), 4)};
    EXPECT_EQ(chain_of_2, (std::vector<uint16_t>{3, 4, 0xFFFF}));
    EXPECT_EQ(fat_entry(v.image(), 15), 0xFFFF);
    EXPECT_EQ(fat_entry(v.image(), 16), 0);
    EXPECT_EQ(v->fat_table().hint(), 0);
}

TEST(AllocRun, TakingTheLastFreeEntriesMarksTheSectorFullAndMovesOn) {
    auto img = small_volume();
    use_clusters(img, 2, 253);  // 253, 254, 255 free in sector 0
    mem_volume v(img);
    v->volume_init();
    uint16_t wanted = 5;
    EXPECT_EQ(alloc_run(v, wanted), 253);
    EXPECT_EQ(wanted, 3);
    EXPECT_EQ(v->fat_table().full()[0], 1);
    EXPECT_EQ(v->fat_table().hint(), 1);
    // A run never crosses into the next FAT sector.
    wanted = 300;
    EXPECT_EQ(alloc_run(v, wanted), 256);
    EXPECT_EQ(wanted, 256);
    EXPECT_EQ(v->fat_table().hint(), 2);
}

TEST(AllocRun, NextFitReusesFreedClustersBelowTheHintOnlyAfterWrapping) {
    auto img = small_volume();
    use_clusters(img, 2, 256);
    set_fat_entry(img, 10, 11);  // the chain 10 -> 11 in the full sector 0
    mem_volume v(img);
    v->volume_init();
    uint16_t wanted = 1;
    EXPECT_EQ(alloc_run(v, wanted), 256);
    fvtest::free_chain(*v.vol, 10);
    EXPECT_EQ(v->fat_table().full()[0], 0);
    wanted = 1;
    EXPECT_EQ(alloc_run(v, wanted), 257) << "next-fit stays in the hint's sector";
    // Take everything up to the end of the FAT; the search then wraps to sector 0.
    uint32_t taken = 0;
    for (uint16_t first = 0; first != 10;) {
        wanted = 256;
        first = alloc_run(v, wanted);
        taken += wanted;
    }
    EXPECT_EQ(taken, (4102u - 258) + 2);
    EXPECT_EQ(wanted, 2);
}

TEST(AllocRun, AFullDriveStopsWithoutReadingTheFat) {
    auto img = small_volume();
    use_clusters(img, 2, 4102);
    mem_volume v(img);
    v->volume_init();
    const int reads = v.disk.reads;
    uint16_t wanted = 1;
    uint16_t first = 0;
    EXPECT_EQ(v->fat_table().alloc_run(wanted, first), vol_result::drive_full);
    EXPECT_EQ(v.disk.reads, reads);
}

TEST(AllocRun, ASectorThatFatFullCallsOpenButHasNoFreeEntryStops) {
    mem_volume v(small_volume());
    v->volume_init();
    use_clusters(v.image(), 2, 256);  // behind the writer's back, after the scan
    uint16_t wanted = 1;
    uint16_t first = 0;
    EXPECT_EQ(v->fat_table().alloc_run(wanted, first), vol_result::drive_full);
    EXPECT_EQ(v->fat_table().full()[0], 1);
    EXPECT_EQ(v->fat_table().hint(), 1);
}

// Entries 0 and 1 of the first FAT sector are no clusters: neither the
// start-up scan nor a run counts a 0 there as free.
TEST(AllocRun, EntriesZeroAndOneAreNeverTaken) {
    struct row {
        const char* what;
        uint16_t entry0, entry1;
        uint32_t used_to;  // clusters 2 .. used_to - 1 in use
        uint16_t first;    // the first cluster a run gets
    };
    const row rows[] = {
        {"both zero, the rest free", 0, 0, 2, 2},
        {"entry 0 zero, the rest of sector 0 used", 0, 0xFFFF, 256, 256},
        {"both zero, the rest of sector 0 used", 0, 0, 256, 256},
        {"usual marks, the rest of sector 0 used", 0xFFF8, 0xFFFF, 256, 256},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto img = small_volume();
        set_fat_entry(img, 0, r.entry0);
        set_fat_entry(img, 1, r.entry1);
        use_clusters(img, 2, r.used_to);
        mem_volume v(img);
        v->volume_init();
        EXPECT_EQ(v->fat_table().full()[0], r.used_to == 256 ? 1 : 0);
        uint16_t wanted = 4;
        EXPECT_EQ(alloc_run(v, wanted), r.first);
        EXPECT_EQ(wanted, 4);
    }
}

TEST(ExtendChain, LinksTheRunAfterTheLastClusterAndUnpinsOnAStop) {
    auto img = small_volume();
    set_fat_entry(img, 2, 0xFFFF);  // the chain to extend: cluster 2
    use_clusters(img, 3, 700);
    mem_volume v(img);
    v->volume_init();
    uint16_t wanted = 4;
    const uint16_t start = fvtest::extend_chain(*v.vol, 2, wanted);
    EXPECT_EQ(start, 700);
    EXPECT_EQ(wanted, 4);
    EXPECT_EQ(next_cluster(v, 2), 700);
    EXPECT_EQ(next_cluster(v, 703), 0xFFFF);

    // The drive fills up inside the allocation: the slot holding cluster 703's
    // entry was pinned; the stop leaves it unpinned and the chain unchanged.
    v->volume_flush();
    use_clusters(v.image(), 704, 4102);
    mem_volume full(v.image());
    full->volume_init();
    wanted = 1;
    uint16_t first = 0;
    EXPECT_EQ(full->fat_table().extend_chain(703, wanted, first), vol_result::drive_full);
    for (const cache_slot& s : full->caches().fat()) EXPECT_FALSE(s.pinned);
    EXPECT_EQ(next_cluster(full, 703), 0xFFFF);
}

TEST(FreeChain, StopsAtAnyEndMarkAndIgnoresZero) {
    auto img = small_volume();
    set_fat_entry(img, 20, 21);
    set_fat_entry(img, 21, 0xFFF8);
    set_fat_entry(img, 22, 0xFFFF);  // a chain of its own right behind
    set_fat_entry(img, 30, 31);
    set_fat_entry(img, 31, 0xFFF7);  // a bad-cluster mark is no cluster: stop
    set_fat_entry(img, 40, 40);      // a chain that loops
    mem_volume v(img);
    v->volume_init();
    const int reads = v.disk.reads;
    fvtest::free_chain(*v.vol, 0);
    EXPECT_EQ(v.disk.reads, reads);
    fvtest::free_chain(*v.vol, 20);
    fvtest::free_chain(*v.vol, 30);
    fvtest::free_chain(*v.vol, 40);
    v->volume_flush();
    for (uint16_t c : {20, 21, 30, 31, 40}) EXPECT_EQ(fat_entry(v.image(), c), 0) << c;
    EXPECT_EQ(fat_entry(v.image(), 22), 0xFFFF);
    EXPECT_EQ(fat_entry(v.image(), 0), 0xFFF8);
}

// ---- cache_lookup on a cache of its own -------------------------------------------

struct test_cache {
    std::array<uint8_t, 3 * 512> buffers{};
    std::array<cache_slot, 3> slots{};
    test_cache(std::array<uint32_t, 3> sectors, std::array<uint32_t, 3> ages) {
        for (size_t i = 0; i < 3; ++i) {
            slots[i].first_sector = sectors[i];
            slots[i].age = ages[i];
            slots[i].sector_count = 1;
            slots[i].valid = sectors[i] != 0;
            slots[i].buffer = buffers.data() + 512 * i;
        }
    }
    std::array<uint32_t, 3> ages() const { return {slots[0].age, slots[1].age, slots[2].age}; }
};

// The choice alone: a cache of unchanged slots gives nothing up.
cache_slot& cache_lookup(mem_volume& v, std::span<cache_slot> cache, uint32_t sector) {
    cache_slot* slot = nullptr;
    EXPECT_EQ(v->order().cache_lookup(cache, sector, false, slot), vol_result::ok);
    return *slot;
}

TEST(CacheLookup, AgesSlotsPassedOverAndReplacesTheOldest) {
    mem_volume v(small_volume());
    v->volume_init();
    test_cache c({100, 200, 300}, {5, 3, 4});

    // A hit on the first slot changes no age; a hit on the last ages those before it.
    EXPECT_EQ(&cache_lookup(v, c.slots, 100), &c.slots[0]);
    EXPECT_EQ(c.ages(), (std::array<uint32_t, 3>{5, 3, 4}));
    EXPECT_EQ(&cache_lookup(v, c.slots, 300), &c.slots[2]);
    EXPECT_EQ(c.ages(), (std::array<uint32_t, 3>{6, 4, 4}));

    // The slot hit most often is still the oldest: a miss replaces it.
    cache_slot& taken = cache_lookup(v, c.slots, 400);
    EXPECT_EQ(&taken, &c.slots[0]);
    EXPECT_FALSE(taken.valid);
    EXPECT_EQ(taken.first_sector, 400u);
    EXPECT_EQ(c.ages(), (std::array<uint32_t, 3>{0, 5, 5}));

    // Equal ages: the earlier slot. Pinned slots neither age nor get replaced.
    c.slots[0].valid = true;
    c.slots[1].pinned = true;
    EXPECT_EQ(&cache_lookup(v, c.slots, 500), &c.slots[2]);
    EXPECT_EQ(c.slots[1].age, 5u);

    // An empty slot goes first, the last one in order.
    test_cache e({0, 200, 0}, {0, 9, 0});
    EXPECT_EQ(&cache_lookup(v, e.slots, 600), &e.slots[2]);
}

// A changed FAT slot that is replaced is held, not written: a FAT sector alone
// could link clusters whose data or directory blocks are not on the disk yet.
// Its bytes come back when it is looked up again, and the next write-back
// writes it to both copies.
TEST(CacheLookup, AChangedFatSlotIsHeldWhenReplacedAndWrittenWithTheNextWriteBack) {
    mem_volume v(small_volume());
    v->volume_init();
    const volume_geometry& g = v->geometry();
    // Eight changed FAT sectors fill the cache.
    for (uint16_t s = 0; s < 8; ++s) {
        uint16_t wanted = 1;
        alloc_run(v, wanted);
        while (v->fat_table().hint() == s) {
            wanted = 256;
            alloc_run(v, wanted);
        }
    }
    for (const cache_slot& s : v->caches().fat()) EXPECT_TRUE(s.valid && s.changed);
    v.disk.write_log.clear();
    const cache_slot* first = &v->caches().fat()[0];
    for (const cache_slot& s : v->caches().fat())
        if (s.first_sector == g.reserved_sectors) first = &s;
    next_cluster(v, 8 * 256);  // a ninth FAT sector
    EXPECT_TRUE(v.disk.write_log.empty());
    EXPECT_EQ(v->order().held_bytes(), 512u);
    // The slot taken was the one passed over most often: the first assigned.
    EXPECT_EQ(first->first_sector, g.reserved_sectors + 8u);
    EXPECT_EQ(next_cluster(v, 2), 0xFFFF) << "the held sector comes back with its changes";
    EXPECT_EQ(fvtest::fat_entry(v.image(), 2), 0) << "and is not on the disk yet";
    EXPECT_EQ(v->order().held_bytes(), 512u) << "another one was held in its place";

    v->checkpoint();
    EXPECT_EQ(v->order().held_bytes(), 0u);
    ASSERT_EQ(v.disk.write_log.size(), 16u);
    for (size_t k = 0; k < 16; k += 2) {
        EXPECT_EQ(v.disk.write_log[k + 1].first, v.disk.write_log[k].first + g.sectors_per_fat);
        EXPECT_EQ(v.disk.write_log[k].second, 1u);
    }
    for (uint16_t c = 2; c < 8 * 256; c += 97) EXPECT_NE(fvtest::fat_entry(v.image(), c, 1), 0);
}

// Past the budget of held bytes a replaced slot starts the write-back at once.
TEST(CacheLookup, HeldBytesPastTheBudgetWriteEverythingBack) {
    mem_volume v(small_volume());
    v->volume_init();
    v->order().set_held_budget(1024);
    for (uint16_t s = 0; s < 12; ++s) {
        uint16_t wanted = 256;
        alloc_run(v, wanted);
    }
    EXPECT_GT(v->order().checkpoints(), 0);
    EXPECT_LE(v->order().held_bytes(), 1024u);
}

TEST(DirBlock, ReadsOrZeroFillsAWholeClusterAndRefusesNonClusters) {
    auto img = build_volume({.sectors_per_cluster = 4, .clusters = 4100});
    mem_volume v(img);
    v->volume_init();
    const volume_geometry& g = v->geometry();
    std::fill_n(v.image().begin() + g.cluster_sector(5) * 512, 2048, 0x5A);
    cache_slot* read = fvtest::dir_block(*v.vol, 5, true);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->sector_count, 4);
    EXPECT_EQ(read->buffer[2047], 0x5A);
    cache_slot* fresh = fvtest::dir_block(*v.vol, 6, false);
    ASSERT_NE(fresh, nullptr);
    fresh->buffer[0] = 1;
    EXPECT_EQ(fvtest::dir_block(*v.vol, 6, true), fresh) << "a hit keeps the buffer";
    EXPECT_EQ(fresh->buffer[0], 1);
    for (uint16_t not_a_cluster : {0, 1, 4102}) {
        cache_slot* slot = nullptr;
        EXPECT_EQ(v->dirs().dir_block(not_a_cluster, true, slot), vol_result::block_unreachable);
        EXPECT_EQ(slot, nullptr);
    }
    v.disk.failing = {g.cluster_sector(7) + 3};
    cache_slot* slot = nullptr;
    EXPECT_EQ(v->dirs().dir_block(7, true, slot), vol_result::read_failed);
    const auto failure = v->io().take_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->sector, g.cluster_sector(7)) << "the transfer's first sector";
    EXPECT_EQ(v->io().problem(), v.disk.problem());
}

}  // namespace
}  // namespace fatvol
