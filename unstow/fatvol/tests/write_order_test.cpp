// The write order: the stages of a write-back and their barriers, the links
// held back in the first pass over the FAT, directories that grow, and the
// frees that wait for the entries that dropped their chains.
#include <gtest/gtest.h>

#include <algorithm>

#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

using fvtest::build_volume;
using fvtest::fat_entry;
using fvtest::fatal_text;
using fvtest::mem_volume;

// The writes of the log (sector, count) and which barrier (syncs before it) each came after.
struct timeline {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<size_t> stage;  // syncs made before each write
    std::vector<std::vector<uint8_t>> bytes;
};

timeline timeline_of(const fvtest::memory_disk& d) {
    timeline t{d.write_log, {}, d.written};
    for (size_t w = 0; w < d.write_log.size(); ++w)
        t.stage.push_back(static_cast<size_t>(
            std::count_if(d.sync_at.begin(), d.sync_at.end(), [&](size_t at) { return at <= w; })));
    return t;
}

// The FAT entry of cluster as a write of its sector (first copy) left it, and
// after which barrier; one pair per write of that sector.
std::vector<std::pair<uint16_t, size_t>> entry_writes(const timeline& t, const volume_geometry& g,
                                                      uint16_t cluster) {
    std::vector<std::pair<uint16_t, size_t>> out;
    const uint32_t sector = g.reserved_sectors + cluster / 256u;
    for (size_t w = 0; w < t.writes.size(); ++w)
        if (t.writes[w].first == sector)
            out.emplace_back(le::get_u16(t.bytes[w].data() + 2 * (cluster % 256)), t.stage[w]);
    return out;
}

size_t first_write_of(const timeline& t, uint32_t sector) {
    for (size_t w = 0; w < t.writes.size(); ++w)
        if (t.writes[w].first == sector) return t.stage[w];
    return SIZE_MAX;
}

// A file whose chain goes on in the next FAT sector: the link from the first
// sector into the second is written only once the second is on the disk.
TEST(WriteOrder, ALinkIntoAnotherFatSectorWaitsForTheSectorItLeadsTo) {
    mem_volume v(build_volume({.clusters = 4100}));
    v->volume_init();
    const volume_geometry& g = v->geometry();
    v.disk.keep_written = true;
    // 300 clusters of 512 bytes from cluster 2: the run ends at 255, the
    // next one starts at 256 in FAT sector 1.
    fvtest::restore_file(*v.vol, "C:\\BIG.BIN", std::string(300 * 512, 'x'));
    v.disk.write_log.clear();
    v.disk.written.clear();
    v.disk.sync_at.clear();
    v->volume_flush();
    const timeline t = timeline_of(v.disk);
    const auto link = entry_writes(t, g, 255);
    ASSERT_EQ(link.size(), 2u);
    EXPECT_EQ(link[0].first, 0xFFFF) << "first as the disk knew it";
    EXPECT_EQ(link[1].first, 256);
    const size_t target = first_write_of(t, g.reserved_sectors + 1);
    EXPECT_LT(target, link[1].second) << "a barrier between the run's sector and the link";
    EXPECT_LT(link[1].second, first_write_of(t, g.root_start_sector))
        << "and another before the entry";
    EXPECT_EQ(fat_entry(v.image(), 255), 256);
    EXPECT_EQ(fat_entry(v.image(), 255, 1), 256);
}

// A directory that grows: its new cluster is zeroed in the cache before the
// FAT links it, reaches the disk first, and the link goes with the directory
// blocks, after the chains that the new entries point at.
TEST(WriteOrder, ADirectoryThatGrowsIsLinkedAfterItsNewClusterAndTheChains) {
    mem_volume v(build_volume({.clusters = 4100}));
    v->volume_init();
    const volume_geometry& g = v->geometry();
    fvtest::restore_dir(*v.vol, "C:\\D");
    v->volume_flush();
    v.disk.keep_written = true;
    v.disk.write_log.clear();
    v.disk.sync_at.clear();
    // 512-byte clusters hold 16 entries; each name takes three pieces and
    // its short entry.
    for (int i = 0; i < 6; ++i)
        fvtest::restore_file(*v.vol, "C:\\D\\a rather long name of file " + std::to_string(i),
                             "data");
    const auto tree = fvtest::flushed_tree(v);
    const auto& chain = tree.at("D").chain;
    ASSERT_GE(chain.size(), 2u);
    const timeline t = timeline_of(v.disk);
    const size_t grown = first_write_of(t, g.cluster_sector(chain[1]));
    const auto link = entry_writes(t, g, chain[0]);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(link.front().first, 0xFFFF) << "held back in the first pass";
    EXPECT_EQ(link.back().first, chain[1]);
    EXPECT_LT(grown, link.back().second);
    const uint16_t file_cluster = tree.at("D/a rather long name of file 5").first_cluster;
    EXPECT_LT(first_write_of(t, g.reserved_sectors + file_cluster / 256u), link.back().second);
}

// An overwritten file's old chain stays in use on the disk until the entry
// that no longer points at it is durable; then it is freed.
TEST(WriteOrder, AnOverwrittenChainIsFreedOnlyAfterItsEntryIsDurable) {
    mem_volume v(build_volume({.clusters = 4100}));
    v->volume_init();
    fvtest::restore_file(*v.vol, "C:\\F.TXT", std::string(5000, 'o'));
    const uint16_t old_first = fvtest::flushed_tree(v)["F.TXT"].first_cluster;

    open_file rec = v->open_target_file(fvtest::make_item("C:\\F.TXT", 0x20)).file;
    EXPECT_EQ(v->order().pending_frees(), 1u);
    v->checkpoint();
    EXPECT_EQ(le::get_u16(v.image().data() + v->geometry().root_start_sector * 512 + 26), 0)
        << "the entry no longer points at the chain";
    EXPECT_NE(fat_entry(v.image(), old_first), 0) << "and the chain is still in use";
    v->write_data(rec, 4, reinterpret_cast<const uint8_t*>("new!"));
    v->close_target_file(rec);
    v->volume_flush();
    EXPECT_EQ(v->order().pending_frees(), 0u);
    EXPECT_EQ(fat_entry(v.image(), old_first), 0);
    std::vector<std::string> problems;
    const auto tree = fvtest::read_tree(v.image(), problems);
    EXPECT_EQ(tree.at("F.TXT").size, 4u);
    EXPECT_EQ(fvtest::free_clusters(v.image()), 4100u - 1);
}

// A drive that only the old chain's clusters would let go on: the write-back
// that makes the emptied entry durable comes first, then they are taken.
TEST(WriteOrder, ANearlyFullDriveStillTakesAnOverwrite) {
    auto img = build_volume({.clusters = 4100});
    mem_volume v(img);
    v->volume_init();
    fvtest::restore_file(*v.vol, "C:\\F.TXT", std::string(20 * 512, 'o'));
    fvtest::flushed_tree(v);
    for (uint32_t c = 2; c < 4102; ++c)
        if (fat_entry(v.image(), static_cast<uint16_t>(c)) == 0)
            fvtest::set_fat_entry(v.image(), static_cast<uint16_t>(c), 0xFFFF);
    mem_volume w(v.image());
    w->volume_init();
    const std::string data(20 * 512, 'n');
    EXPECT_EQ(fatal_text([&] { fvtest::restore_file(*w.vol, "C:\\F.TXT", data); }), "");
    std::vector<std::string> problems;
    const auto tree = fvtest::flushed_tree(w);
    EXPECT_EQ(tree.at("F.TXT").size, data.size());
    EXPECT_EQ(fvtest::free_clusters(w.image()), 0u);
}

// The cause of a failed write is the one its own transfer gave, even when
// the same sector of the next FAT copy is written after it.
TEST(WriteOrder, AFailedWriteKeepsItsCauseWhenTheMirrorSucceeds) {
    mem_volume v(build_volume({.clusters = 4100}));
    v->volume_init();
    const volume_geometry& g = v->geometry();
    uint16_t wanted = 1;
    fvtest::extend_chain(*v.vol, 0, wanted);
    v.disk.problem_of_last_transfer = true;
    v.disk.failing = {g.reserved_sectors};
    EXPECT_EQ(fatal_text([&] { v->volume_flush(); }),
              "Can not write sector " + std::to_string(g.reserved_sectors) +
                  " of drive D:.\nDrive D: cannot be reached.");
}

}  // namespace
}  // namespace fatvol
