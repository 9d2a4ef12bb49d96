// A restore into a volume that held deleted files, stopped at every moment:
// every write (and sync) of the restore is recorded, and the states a kill
// leaves (every prefix of the writes) and a power cut leaves (before the
// last sync everything, after it any subset: random ones, the metadata
// without the data, all writes but one) are judged by crash_check and by
// fsck.fat -n. None may hold more harm than clusters that no entry owns.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "crash_check.h"
#include "fatvol_fixture.h"
#include "le.h"
#include "require_tools.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;

// A drive in memory that keeps every write and sync in order.
class recording_disk final : public blockdev::block_device {
  public:
    struct event {
        bool sync = false;
        uint32_t sector = 0;
        std::vector<uint8_t> bytes;
    };

    explicit recording_disk(std::vector<uint8_t> image) : image_(std::move(image)) {}

    blockdev::io_status read_sectors(uint32_t first, uint32_t count, void* buffer) override {
        if ((uint64_t{first} + count) * 512 > image_.size()) return blockdev::io_status::failed;
        std::memcpy(buffer, image_.data() + size_t{first} * 512, size_t{count} * 512);
        return blockdev::io_status::ok;
    }
    blockdev::io_status write_sectors(uint32_t first, uint32_t count, const void* buffer) override {
        if ((uint64_t{first} + count) * 512 > image_.size()) return blockdev::io_status::failed;
        const auto* p = static_cast<const uint8_t*>(buffer);
        events.push_back({false, first, std::vector<uint8_t>(p, p + size_t{count} * 512)});
        std::memcpy(image_.data() + size_t{first} * 512, p, size_t{count} * 512);
        return blockdev::io_status::ok;
    }
    blockdev::io_status sync() override {
        events.push_back({true, 0, {}});
        return blockdev::io_status::ok;
    }
    char drive_letter() const override { return 'D'; }
    std::string problem() override { return {}; }

    const std::vector<uint8_t>& image() const { return image_; }
    std::vector<event> events;

  private:
    std::vector<uint8_t> image_;
};

// Random-looking bytes: every file its own.
std::string content(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

struct item {
    std::string path;  // below the root, "\\" between
    bool dir = false;
    std::string data;
};

// What the restore writes, in the order a catalog walk would: a directory
// that grows by many clusters (and holds files of the volume before that are
// overwritten), nested directories, files that span several FAT sectors,
// files of the root that replace older ones.
std::vector<item> restore_plan() {
    std::vector<item> plan;
    uint32_t seed = 1;
    auto dir = [&](const std::string& p) { plan.push_back({p, true, {}}); };
    auto file = [&](const std::string& p, size_t n) {
        plan.push_back({p, false, content(n, seed++)});
    };
    file("README.TXT", 5000);
    file("huge one.bin", 1300000);
    dir("A");
    for (int i = 0; i < 150; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "A\\a long file name number %03d.dat", i);
        file(name, static_cast<size_t>(i * 397) % 6000);
    }
    dir("B");
    dir("B\\sub one");
    for (int i = 0; i < 20; ++i) file("B\\sub one\\part " + std::to_string(i), 10000 + 4000 * i);
    dir("B\\sub one\\sub two");
    for (int i = 0; i < 20; ++i)
        file("B\\sub one\\sub two\\piece " + std::to_string(i), 5000 + 3000 * i);
    file("large two.bin", 700000);
    dir("Docs");
    for (int i = 0; i < 40; ++i)
        file("Docs\\old doc " + std::to_string(i) + ".txt", 3000 + 211 * i);
    // Nested directories that each grow by a cluster while the blocks of
    // the ones above them are still changed in the cache.
    std::string nest = "N";
    dir(nest);
    for (int level = 0; level < 10; ++level) {
        for (int i = 0; i < 30; ++i)
            file(nest + "\\nested file with a long name " + std::to_string(i), 100 + 61 * i);
        nest += "\\level " + std::to_string(level);
        dir(nest);
    }
    dir("C");
    dir("C\\D");
    file("C\\D\\last.txt", 999);
    return plan;
}

class CrashStates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::missing_tools({"mkfs.fat", "fsck.fat", "mcopy", "mdel", "mdeltree"})
                 .empty())
            return;
        shared = std::make_unique<shared_state>();
        shared_state& s = *shared;
        const fs::path img = s.tmp / "start.img";
        ASSERT_EQ(testsupport::make_fat16_image(img, 16, 2048), "");
        // The volume before: files of random bytes, most of them deleted again
        // so that their old bytes lie in free clusters.
        const fs::path old = s.tmp / "old";
        uint32_t seed = 1000;
        for (int i = 0; i < 40; ++i)
            testsupport::write_file(old / "Docs" / ("old doc " + std::to_string(i) + ".txt"),
                                    content(3000 + 400 * static_cast<size_t>(i), seed++));
        for (int i = 0; i < 30; ++i)
            testsupport::write_file(old / "A" / ("old a " + std::to_string(i) + ".bin"),
                                    content(1000 + 300 * static_cast<size_t>(i), seed++));
        for (int i = 0; i < 8; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "a long file name number %03d.dat", i * 7);
            testsupport::write_file(old / "A" / name, content(4000, seed++));
        }
        for (int i = 0; i < 60; ++i)
            testsupport::write_file(old / "Junk" / ("junk " + std::to_string(i)),
                                    content(10000 + 500 * static_cast<size_t>(i), seed++));
        testsupport::write_file(old / "README.TXT", content(9000, seed++));
        testsupport::write_file(old / "keep me.txt", content(777, seed++));
        testsupport::write_file(old / "big old.bin", content(900000, seed++));
        const std::string i = " -i " + sh_quote(img.string());
        const std::string cmds =
            "cd " + sh_quote(old.string()) + " && mcopy -s -D o" + i +
            " Docs A Junk README.TXT 'keep me.txt' 'big old.bin' :: && mdeltree" + i +
            " ::Junk && mdel" + i + " '::big old.bin' '::Docs/old doc 1*' '::Docs/old doc 2*'" +
            " '::A/old a 1*' '::A/old a 2*'";
        const testsupport::run_result made = testsupport::run(cmds);
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_EQ(testsupport::fsck_problems(img), "");
        s.before = fvtest::load_image(img);

        // The restore, every write recorded.
        recording_disk disk(s.before);
        fatvol::volume vol(disk, fvtest::throwing_hook());
        vol.volume_init();
        // Write-backs often: at checkpoints every 64 KiB of data, and from
        // inside the caches once more than one given-up cluster is held.
        vol.order().set_checkpoint_interval(64 * 1024);
        vol.order().set_held_budget(2048);
        // Without the name indexes every search walks its directory through
        // the cache: more evictions, more moments to stop at.
        vol.use_dir_index(false);
        for (const item& it : restore_plan()) {
            auto entry = fvtest::make_item("C:\\" + it.path, it.dir ? 0x10 : 0x20);
            if (it.dir) {
                vol.create_directory(entry);
                continue;
            }
            fatvol::open_file rec = vol.open_target_file(entry).file;
            for (size_t at = 0; at < it.data.size(); at += 32768) {
                const size_t n = std::min<size_t>(32768, it.data.size() - at);
                vol.write_data(rec, static_cast<uint32_t>(n),
                               reinterpret_cast<const uint8_t*>(it.data.data()) + at);
            }
            vol.close_target_file(rec);
        }
        vol.volume_flush();
        std::printf("[ crash    ] the restore: %d write-backs, %llu barriers\n",
                    vol.order().checkpoints(),
                    static_cast<unsigned long long>(vol.io().barriers()));
        s.after = disk.image();
        s.events = disk.events;
        fvtest::save_image(s.tmp / "after.img", s.after);
        s.after_clean = testsupport::fsck_problems(s.tmp / "after.img");
        s.expect = std::make_unique<crashcheck::expectations>(s.before, s.after);
    }
    static void TearDownTestSuite() { shared.reset(); }

    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy", "mdel", "mdeltree");
        ASSERT_TRUE(shared && shared->expect) << "the recorded restore failed";
        ASSERT_EQ(shared->after_clean, "");
    }

    struct shared_state {
        testsupport::temp_dir tmp;
        std::vector<uint8_t> before, after;
        std::vector<recording_disk::event> events;
        std::string after_clean = "not judged";
        std::unique_ptr<crashcheck::expectations> expect;
    };
    static std::unique_ptr<shared_state> shared;
};

std::unique_ptr<CrashStates::shared_state> CrashStates::shared;

// Judges states of one image file: each is judged by crash_check and by
// fsck.fat, whose answer is kept by the bytes it reads (the boot sector, the
// FATs, the root and the directory clusters), so that states that differ
// only in file data run it once.
class state_judge {
  public:
    state_judge(const fs::path& file, const crashcheck::expectations& e) : file_(file), e_(e) {}

    // Empty when the state is harmless, else what is wrong.
    std::vector<std::string> harm(const std::vector<uint8_t>& image) {
        ++states;
        const crashcheck::verdict v = crashcheck::judge(image, e_);
        std::vector<std::string> out = v.harm;
        if (v.longer_chains.size() > 1)
            out.push_back(std::to_string(v.longer_chains.size()) + " files with longer chains");
        const std::string key = metadata_key(image);
        auto known = fsck_.find(key);
        if (known == fsck_.end()) {
            ++fsck_runs;
            save(image);
            const testsupport::run_result r =
                testsupport::run("fsck.fat -n " + sh_quote(file_.string()) + " 2>&1");
            std::vector<std::string> said = crashcheck::fsck_harm(r.output, 1);
            if (r.status != 0 && r.status != 1)
                said.push_back("fsck.fat exit " + std::to_string(r.status));
            known = fsck_.emplace(key, said).first;
        }
        for (const std::string& line : known->second) out.push_back("fsck.fat: " + line);
        return out;
    }

    int states = 0;
    int fsck_runs = 0;

  private:
    static std::string metadata_key(const std::vector<uint8_t>& img) {
        return crashcheck::metadata_bytes(img);
    }

    // Brings the file to image, writing only the pieces that differ from
    // what it holds.
    void save(const std::vector<uint8_t>& image) {
        if (saved_.size() != image.size()) {
            fvtest::save_image(file_, image);
            saved_ = image;
            return;
        }
        std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
        constexpr size_t piece = 16384;
        for (size_t at = 0; at < image.size(); at += piece) {
            const size_t n = std::min(piece, image.size() - at);
            if (std::memcmp(saved_.data() + at, image.data() + at, n) == 0) continue;
            f.seekp(static_cast<std::streamoff>(at));
            f.write(reinterpret_cast<const char*>(image.data() + at),
                    static_cast<std::streamsize>(n));
            std::memcpy(saved_.data() + at, image.data() + at, n);
        }
    }

    fs::path file_;
    const crashcheck::expectations& e_;
    std::unordered_map<std::string, std::vector<std::string>> fsck_;
    std::vector<uint8_t> saved_;  // what the file holds
};

std::string first_harm(const std::vector<std::string>& harm) {
    std::string out;
    for (size_t i = 0; i < harm.size() && i < 4; ++i) out += "\n  " + harm[i];
    return out;
}

TEST_F(CrashStates, EveryPrefixOfTheWrites) {
    shared_state& s = *shared;
    state_judge judge(s.tmp / "state.img", *s.expect);
    std::vector<uint8_t> image = s.before;
    int harmful = 0, writes = 0;
    std::string example;
    for (size_t k = 0; k < s.events.size(); ++k) {
        const auto& ev = s.events[k];
        if (ev.sync) continue;
        std::memcpy(image.data() + size_t{ev.sector} * 512, ev.bytes.data(), ev.bytes.size());
        ++writes;
        const std::vector<std::string> harm = judge.harm(image);
        if (!harm.empty() && harmful++ == 0)
            example = "after write " + std::to_string(writes) + first_harm(harm);
    }
    EXPECT_EQ(image, s.after);
    std::printf("[ crash    ] %d states after every write, %d fsck.fat runs, %d harmful\n",
                judge.states, judge.fsck_runs, harmful);
    EXPECT_EQ(harmful, 0) << example;
    EXPECT_GT(writes, 500);
}

TEST_F(CrashStates, PowerCutsWithinEachSyncInterval) {
    shared_state& s = *shared;
    // Writes of the metadata: the FATs and the root, and the clusters that
    // are directories before or after.
    const uint8_t* b = s.before.data();
    const uint32_t spc = b[0x0D];
    const uint32_t data_start = le::get_u16(b + 0x0E) + b[0x10] * le::get_u16(b + 0x16) +
                                (le::get_u16(b + 0x11) * 32u + 511) / 512;
    std::set<uint32_t> dir_sectors;
    for (const auto* image : {&s.before, &s.after}) {
        std::vector<std::string> problems;
        for (const auto& [path, n] : fvtest::read_tree(*image, problems))
            if (n.attributes & 0x10)
                for (uint16_t c : n.chain) dir_sectors.insert(data_start + (c - 2u) * spc);
    }
    auto is_metadata = [&](const recording_disk::event& ev) {
        return ev.sector < data_start || dir_sectors.count(ev.sector) != 0;
    };

    state_judge judge(s.tmp / "state.img", *s.expect);
    std::mt19937 random(20240607);
    std::vector<uint8_t> base = s.before;
    int harmful = 0, intervals = 0;
    std::string example;
    size_t start = 0;
    auto apply = [](std::vector<uint8_t>& img, const recording_disk::event& ev) {
        std::memcpy(img.data() + size_t{ev.sector} * 512, ev.bytes.data(), ev.bytes.size());
    };
    while (start < s.events.size()) {
        size_t end = start;
        while (end < s.events.size() && !s.events[end].sync) ++end;
        std::vector<const recording_disk::event*> writes;
        for (size_t k = start; k < end; ++k) writes.push_back(&s.events[k]);
        if (writes.size() > 1) {
            ++intervals;
            // Which writes land, one mask per state.
            std::vector<std::pair<std::string, std::vector<bool>>> masks;
            for (int r = 0; r < 6; ++r) {
                std::vector<bool> m(writes.size());
                for (size_t w = 0; w < writes.size(); ++w) m[w] = random() % 2 == 0;
                masks.emplace_back("a random subset", m);
            }
            std::vector<bool> meta(writes.size());
            for (size_t w = 0; w < writes.size(); ++w) meta[w] = is_metadata(*writes[w]);
            masks.emplace_back("the metadata without the data", meta);
            std::vector<size_t> left_out;
            for (size_t w = 0; w < writes.size(); ++w)
                if (is_metadata(*writes[w])) left_out.push_back(w);
            for (size_t w = 0; w < writes.size() && left_out.size() < 24; ++w)
                if (!is_metadata(*writes[w]) && random() % 4 == 0) left_out.push_back(w);
            for (size_t w : left_out) {
                std::vector<bool> m(writes.size(), true);
                m[w] = false;
                masks.emplace_back("all but write " + std::to_string(w), m);
            }
            for (const auto& [what, m] : masks) {
                // The writes land on base and are taken back after the judging.
                std::vector<std::pair<size_t, std::vector<uint8_t>>> undo;
                for (size_t w = 0; w < writes.size(); ++w) {
                    if (!m[w]) continue;
                    const size_t at = size_t{writes[w]->sector} * 512;
                    undo.emplace_back(
                        at, std::vector<uint8_t>(base.begin() + at,
                                                 base.begin() + at + writes[w]->bytes.size()));
                    apply(base, *writes[w]);
                }
                const std::vector<std::string> harm = judge.harm(base);
                for (auto u = undo.rbegin(); u != undo.rend(); ++u)
                    std::copy(u->second.begin(), u->second.end(), base.begin() + u->first);
                if (!harm.empty() && harmful++ == 0)
                    example =
                        "interval " + std::to_string(intervals) + ", " + what + first_harm(harm);
            }
        }
        for (const auto* w : writes) apply(base, *w);
        start = end + 1;
    }
    EXPECT_EQ(base, s.after);
    std::printf(
        "[ crash    ] %d sync intervals, %d power-cut states, %d fsck.fat runs, %d harmful\n",
        intervals, judge.states, judge.fsck_runs, harmful);
    EXPECT_EQ(harmful, 0) << example;
}

}  // namespace
