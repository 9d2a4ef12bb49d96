// The file writer: runs and transfers, the last cluster, and stops while a file is open.
#include <gtest/gtest.h>

#include <numeric>

#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

using fvtest::build_volume;
using fvtest::fatal_text;
using fvtest::flushed_tree;
using fvtest::mem_volume;

using transfers = std::vector<std::pair<uint32_t, uint32_t>>;

// The i / 251 term keeps equal offsets in different clusters from holding equal bytes. i * 7 alone
// repeats every 256 bytes, so with 2 KiB clusters two swapped clusters would compare equal. With
// seed 1, byte 0 is 1 and byte 2048 is 9.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return v;
}

// The bytes of a file as its chain holds them, cut to its size.
std::vector<uint8_t> file_bytes(mem_volume& v, const fvtest::node& n) {
    // Reads the image and not the writer's caches, so the volume has to be flushed first and n has
    // to come from a tree read after that flush.
    const auto& g = v->geometry();
    std::vector<uint8_t> out;
    for (uint16_t c : n.chain) {
        auto at = v.image().begin() + g.cluster_sector(c) * 512;
        out.insert(out.end(), at, at + g.bytes_per_cluster);
    }
    // The chain must be exactly as long as the size needs, rounded up: 3000 bytes in 2048-byte
    // clusters take 2, and an empty file takes none.
    EXPECT_EQ(n.chain.size(), (n.size + g.bytes_per_cluster - 1) / g.bytes_per_cluster) << n.path;
    // The smaller of the two lengths is kept so that a chain that is too short gives a short
    // result. A plain resize to n.size would pad it with zeros and hide the loss.
    out.resize(std::min<size_t>(out.size(), n.size));
    return out;
}

// 2 KiB clusters.
mem_volume volume_2k(std::vector<uint8_t> img = build_volume({.sectors_per_cluster = 4})) {
    // The cluster size is that of the image passed in. It is 2 KiB by default, but the cases of
    // EveryRunGoesInOneTransfer also pass images with 512-byte and 32 KiB clusters.
    mem_volume v(std::move(img));
    v->volume_init();
    return v;
}

TEST(WriteData, EmptyAndOneByteFiles) {
    mem_volume v = volume_2k();
    const uint32_t free_before = fvtest::free_clusters(v.image());
    open_file rec = v->open_target_file(fvtest::make_item("C:\\EMPTY", 0x20)).file;
    EXPECT_TRUE(rec.is_open());
    EXPECT_NE(v->open_record(), nullptr);
    v->write_data(rec, 0, nullptr);
    v->close_target_file(rec);
    EXPECT_EQ(v->open_record(), nullptr);
    EXPECT_FALSE(rec.is_open());

    // Whatever the data area held before, the rest of the cluster is zero, and
    // nothing past the one byte is read (the buffer is one byte long).
    const auto& g = v->geometry();
    std::fill(v.image().begin() + g.data_start_sector * 512, v.image().end(), 0xCC);
    std::vector<uint8_t> one = {0x42};
    v.disk.write_log.clear();
    rec = v->open_target_file(fvtest::make_item("C:\\ONE", 0x20)).file;
    v->write_data(rec, 1, one.data());
    const uint16_t first = v->open_record()->first_cluster;
    v->close_target_file(rec);
    EXPECT_EQ(v.disk.write_log, (transfers{{g.cluster_sector(first), 4}}));

    auto tree = flushed_tree(v);
    EXPECT_EQ(tree["EMPTY"].first_cluster, 0);
    EXPECT_EQ(tree["EMPTY"].size, 0u);
    EXPECT_EQ(tree["ONE"].size, 1u);
    EXPECT_EQ(fvtest::free_clusters(v.image()), free_before - 1);
    const uint8_t* c = v.image().data() + g.cluster_sector(tree["ONE"].first_cluster) * 512;
    EXPECT_EQ(c[0], 0x42);
    EXPECT_TRUE(std::all_of(c + 1, c + 2048, [](uint8_t b) { return b == 0; }));
}

TEST(WriteData, AUsedClusterSplitsAWriteIntoTwoRunsAndTwoTransfers) {
    auto img = build_volume({.sectors_per_cluster = 4});
    fvtest::set_fat_entry(img, 5, 0xFFFF);  // 2, 3, 4 free, then a used one
    mem_volume v = volume_2k(img);
    const auto& g = v->geometry();
    const auto data = pattern(32768, 1);
    open_file rec = v->open_target_file(fvtest::make_item("C:\\SPLIT.BIN", 0x20)).file;
    v.disk.write_log.clear();
    v->write_data(rec, 32768, data.data());
    EXPECT_EQ(v.disk.write_log, (transfers{{g.cluster_sector(2), 12}, {g.cluster_sector(6), 52}}));
    EXPECT_EQ(v->open_record()->first_cluster, 2);
    EXPECT_EQ(v->open_record()->last_cluster, 18);
    EXPECT_EQ(v->open_record()->size, 32768u);
    v->close_target_file(rec);
    auto tree = flushed_tree(v);
    std::vector<uint16_t> expected = {2, 3, 4};
    for (uint16_t c = 6; c <= 18; ++c) expected.push_back(c);
    EXPECT_EQ(tree["SPLIT.BIN"].chain, expected);
    EXPECT_EQ(file_bytes(v, tree["SPLIT.BIN"]), data);
}

TEST(WriteData, EveryRunGoesInOneTransfer) {
    // Writes of 32768 bytes (whole clusters) and a last one of 5000: every
    // run of whole clusters is one transfer, and the partial last cluster one more.
    const struct {
        uint8_t spc;
        size_t size;
        // Runs are not joined across calls: 2 to 17 and 18 to 33 touch on the disk but stay two
        // transfers. In the second case, 5000 bytes are two whole clusters (4096 bytes) and a
        // third holding 904.
        transfers runs;  // (cluster, clusters) per transfer, from cluster 2
    } cases[] = {
        {4, 32768 * 3, {{2, 16}, {18, 16}, {34, 16}}},
        {4, 32768 + 5000, {{2, 16}, {18, 2}, {20, 1}}},
        {4, 4096, {{2, 2}}},
        {64, 32768 * 2 + 1, {{2, 1}, {3, 1}, {4, 1}}},
        {1, 32768, {{2, 64}}},
    };
    for (const auto& c : cases) {
        mem_volume v = volume_2k(build_volume({.sectors_per_cluster = c.spc}));
        const auto& g = v->geometry();
        const auto data = pattern(c.size, 9);
        v.disk.write_log.clear();
        fvtest::restore_file(*v.vol, "C:\\F", std::string(data.begin(), data.end()));
        transfers expected;
        for (auto [cluster, n] : c.runs)
            expected.push_back({g.cluster_sector(static_cast<uint16_t>(cluster)), n * c.spc});
        // Compared before the flush, whose FAT and directory writes would otherwise be in the log
        // too.
        EXPECT_EQ(v.disk.write_log, expected) << int{c.spc} << " " << c.size;
        auto tree = flushed_tree(v);
        EXPECT_EQ(file_bytes(v, tree["F"]), data);
    }
}

TEST(WriteData, AWriteAfterAPartialOneKeepsSizeAndChainInStep) {
    mem_volume v = volume_2k();
    const auto a = pattern(100, 3);
    const auto b = pattern(2048, 4);
    open_file rec = v->open_target_file(fvtest::make_item("C:\\GAP", 0x20)).file;
    v->write_data(rec, 100, a.data());
    v->write_data(rec, 2048, b.data());
    v->close_target_file(rec);
    auto tree = flushed_tree(v);
    EXPECT_EQ(tree["GAP"].size, 4096u);
    auto bytes = file_bytes(v, tree["GAP"]);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), bytes.begin()));
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 100, bytes.begin() + 2048, [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + 2048));
}

// One file at a time: a second open is the caller's error and stops, and
// the stop keeps what the first file got.
TEST(OpenFile, OpeningASecondFileWhileOneIsOpenStops) {
    mem_volume v = volume_2k();
    const auto data = pattern(3000, 5);
    open_file first = v->open_target_file(fvtest::make_item("C:\\FIRST", 0x20)).file;
    v->write_data(first, 3000, data.data());
    EXPECT_EQ(fatal_text([&] { v->open_target_file(fvtest::make_item("C:\\SECOND", 0x20)); }),
              "Internal Error: a file was opened while another was open");
    v->close_open_file_for_stop();
    auto tree = flushed_tree(v);
    EXPECT_EQ(tree.count("SECOND"), 0u);
    EXPECT_EQ(tree["FIRST"].size, 3000u);
    EXPECT_EQ(file_bytes(v, tree["FIRST"]), data);
}

// The handle is the file's one owner: moving it moves the file, dropping it
// open records the file as it stands (a stop unwinding the walk), and once a
// stop has closed the file, its handle does nothing more.
TEST(OpenFile, TheHandleOwnsTheOpenFile) {
    const auto data = pattern(5000, 7);
    {
        mem_volume v = volume_2k();
        open_file moved;
        {
            open_file rec = v->open_target_file(fvtest::make_item("C:\\KEPT", 0x20)).file;
            v->write_data(rec, 4096, data.data());
            moved = std::move(rec);
            EXPECT_FALSE(rec.is_open());
        }
        ASSERT_NE(v->open_record(), nullptr) << "a moved-from handle released nothing";
        v->write_data(moved, 904, data.data() + 4096);
        moved = open_file{};
        EXPECT_EQ(v->open_record(), nullptr);
        auto tree = flushed_tree(v);
        EXPECT_EQ(tree["KEPT"].size, 5000u);
        EXPECT_EQ(file_bytes(v, tree["KEPT"]), data);
    }
    {
        // A file in a subdirectory: its pinned block is let go.
        mem_volume v = volume_2k();
        fvtest::restore_dir(*v.vol, "C:\\D");
        open_file rec = v->open_target_file(fvtest::make_item("C:\\D\\STOP", 0x20)).file;
        v->write_data(rec, 2048, data.data());
        v->close_open_file_for_stop();
        EXPECT_EQ(v->open_record(), nullptr);
        EXPECT_EQ(fatal_text([&] { v->write_data(rec, 100, data.data()); }),
                  "Internal Error: a file was written that is not open");
        open_file next = v->open_target_file(fvtest::make_item("C:\\D\\NEXT", 0x20)).file;
        v->close_target_file(rec);  // the stopped opening: NEXT stays open
        EXPECT_FALSE(rec.is_open());
        ASSERT_NE(v->open_record(), nullptr);
        v->write_data(next, 1, data.data());
        v->close_target_file(next);
        for (const cache_slot& s : v->caches().dirs()) EXPECT_FALSE(s.pinned);
        auto tree = flushed_tree(v);
        EXPECT_EQ(tree["D/STOP"].size, 2048u);
        EXPECT_EQ(tree["D/NEXT"].size, 1u);
    }
}

// Clusters used in the FAT that no entry's chain owns.
size_t unowned_clusters(mem_volume& v, const std::map<std::string, fvtest::node>& tree) {
    size_t owned = 0;
    for (const auto& [path, n] : tree) owned += n.chain.size();
    // Counts every nonzero use in the image's FAT, including clusters a test marked as used
    // beforehand, so such a test has to expect those in the result.
    size_t used = v->geometry().cluster_count - fvtest::free_clusters(v.image());
    return used - owned;
}

TEST(WriterStop, AFullDriveWhileAFileIsOpenLeavesItRecordedAndNoClusterUnowned) {
    // Only 40 clusters free, 24 of them in the sector of the directory's chain.
    auto img = build_volume({.sectors_per_cluster = 4});
    for (uint32_t c = 2; c < 4102; ++c)
        if (!(c >= 1000 && c < 1024) && !(c >= 3000 && c < 3016))
            fvtest::set_fat_entry(img, static_cast<uint16_t>(c), 0xFFFF);
    const auto data = pattern(32768 * 3, 6);

    for (bool stop_inside_hook : {false, true}) {
        fvtest::memory_disk disk(img);
        std::unique_ptr<volume> vol;
        // The program's fatal stop records the open file and flushes from
        // inside the hook, deep in the allocator, with a FAT slot pinned.
        auto hook = [&](const std::string& text) {
            if (stop_inside_hook) {
                vol->close_open_file_for_stop();
                vol->volume_flush();
            }
            throw fvtest::fatal_stop{text};
        };
        vol = std::make_unique<volume>(disk, fatal::handler(hook));
        vol->volume_init();
        fvtest::restore_dir(*vol, "C:\\D");
        open_file rec = vol->open_target_file(fvtest::make_item("C:\\D\\Too big.bin", 0x20)).file;
        std::string text = fatal_text([&] {
            for (size_t at = 0; at < data.size(); at += 32768)
                vol->write_data(rec, 32768, data.data() + at);
        });
        EXPECT_EQ(text, "Target drive is full.");
        if (!stop_inside_hook) {
            vol->close_open_file_for_stop();
            vol->volume_flush();
        }
        for (const cache_slot& s : vol->caches().fat()) EXPECT_FALSE(s.pinned);
        EXPECT_EQ(vol->open_record(), nullptr);
        mem_volume check(disk.image);
        check->volume_init();
        std::vector<std::string> problems;
        auto tree = fvtest::read_tree(disk.image, problems);
        EXPECT_TRUE(problems.empty());
        const auto& n = tree["D/Too big.bin"];
        EXPECT_EQ(n.size, 39u * 2048) << "all but the directory's cluster";
        EXPECT_EQ(fvtest::free_clusters(disk.image), 0u);
        EXPECT_EQ(unowned_clusters(check, tree), 4100u - 40) << "only those used before";
        std::vector<uint8_t> prefix(data.begin(), data.begin() + n.size);
        EXPECT_EQ(file_bytes(check, n), prefix);
    }
}

TEST(WriterStop, AFailedDataWriteLeavesTheChainMatchingTheSize) {
    mem_volume v = volume_2k();
    const auto& g = v->geometry();
    const auto data = pattern(32768 * 2, 8);
    v.disk.failing = {g.cluster_sector(2 + 16 + 3)};  // inside the second write's run
    open_file rec = v->open_target_file(fvtest::make_item("C:\\HALF", 0x20)).file;
    v->write_data(rec, 32768, data.data());
    std::string text = fatal_text([&] { v->write_data(rec, 32768, data.data() + 32768); });
    EXPECT_TRUE(
        text.starts_with("Can not write sector " + std::to_string(g.cluster_sector(18)) + " "))
        << text;
    EXPECT_NE(text.find("of drive D:."), std::string::npos);
    v->close_open_file_for_stop();
    v.disk.failing.clear();
    auto tree = flushed_tree(v);
    EXPECT_EQ(tree["HALF"].size, 32768u);
    EXPECT_EQ(tree["HALF"].chain.size(), 16u);
    EXPECT_EQ(unowned_clusters(v, tree), 0u);
}

TEST(WriterStop, NothingOpenNothingRecorded) {
    mem_volume v = volume_2k();
    // Stopping must be harmless both before any file was opened and, below, after one was closed,
    // when its entry has to keep its size.
    v->close_open_file_for_stop();
    fvtest::restore_file(*v.vol, "C:\\F", "x");
    v->close_open_file_for_stop();
    EXPECT_EQ(flushed_tree(v)["F"].size, 1u);
}

}  // namespace
}  // namespace fatvol

namespace fatvol {
namespace {

// A file that takes the entry of one made earlier in the same run names it;
// one that replaces a file the volume held before the run names nothing.
TEST(ReplacedInRun, NamesTheFileOfThisRunWhoseEntryWasTaken) {
    mem_volume before(build_volume({}));
    before->volume_init();
    fvtest::restore_file(*before.vol, "C:\\OLD.TXT", "old");
    before->volume_flush();

    mem_volume v(before.image());
    v->volume_init();
    fvtest::restore_dir(*v.vol, "C:\\x");
    const struct {
        const char* path;
        const char* replaced;
    } steps[] = {
        {"C:\\x\\xt_connmark.h", ""}, {"C:\\x\\xt_CONNMARK.h", "C:\\x\\xt_connmark.h"},
        {"C:\\x\\other.h", ""},       {"C:\\X\\XT_connmark.H", "C:\\x\\xt_CONNMARK.h"},
        {"C:\\old.txt", ""},          {"C:\\OLD.TXT", "C:\\old.txt"},
    };
    for (const auto& s : steps) {
        open_result opened = v->open_target_file(fvtest::make_item(s.path, 0x20));
        ASSERT_TRUE(opened.name.made());
        EXPECT_EQ(opened.replaced, s.replaced) << s.path;
        v->close_target_file(opened.file);
    }
    fvtest::flushed_tree(v);
}

}  // namespace
}  // namespace fatvol
