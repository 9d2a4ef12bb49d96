#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cp437.h"
#include "hand_set.h"
#include "le.h"
#include "set_damage.h"
#include "set_format.h"
#include "set_reader.h"
#include "set_tree.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using namespace setindex;
using handset::build_extent;
using handset::file_entry;
using handset::spec_entry;

constexpr int64_t block_bytes = file_block_bytes;

using handset::pseudo_random;

// Names as the tests expect them: UTF-8, "/" and NUL escaped.
std::string test_naming(std::string_view set_name) {
    std::string out;
    for (const char c : set_name) {
        if (c == '/') {
            out += "%2F";
        } else if (c == '\0') {
            out += "%00";
        } else {
            cp437::append_utf8(out, cp437::to_unicode(static_cast<uint8_t>(c)));
        }
    }
    return out;
}

// An opened set: its tree and the descriptors of its extents.
struct opened {
    testsupport::temp_dir dir;
    std::vector<std::string> paths;
    set_tree tree;

    void add_extent(const bytes& b) {
        const std::string p = (dir / ("x" + std::to_string(paths.size()) + ".dvs")).string();
        testsupport::write_file(p, std::string(b.begin(), b.end()));
        paths.push_back(p);
    }
    void add_written(const std::vector<fs::path>& extents) {
        for (const fs::path& p : extents) paths.push_back(p.string());
    }
    void read_tree(std::vector<size_t> which = {}) {
        if (which.empty())
            for (size_t i = 0; i < paths.size(); ++i) which.push_back(i);
        std::vector<extent_source> sources;
        for (size_t i : which) sources.push_back({paths[i], static_cast<int32_t>(i)});
        used = which;
        std::string error;
        ASSERT_TRUE(read_set_tree(sources, 'C', test_naming, 7, tree, error)) << error;
    }
    std::vector<dos::unique_fd> fds() const {
        std::vector<dos::unique_fd> out;
        for (size_t i : used) out.emplace_back(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC));
        return out;
    }
    uint32_t node(const std::string& path) const {
        uint32_t n = root_node;
        size_t start = 0;
        while (start < path.size()) {
            const size_t end = std::min(path.find('/', start), path.size());
            n = tree.find_child(n, path.substr(start, end - start));
            if (n == no_node) return n;
            start = end + 1;
        }
        return n;
    }
    std::vector<size_t> used;
};

// A set written by the set writer from a host tree.
struct written {
    testsupport::temp_dir dir;
    setwriter::written_set set;

    void write(const setwriter::set_options& options, const setdamage::set_damage& damage = {}) {
        setwriter::source_tree tree;
        std::string error;
        ASSERT_TRUE(setwriter::scan_tree(dir / "src", tree, error)) << error;
        ASSERT_TRUE(setdamage::write_damaged_set(tree, dir / "out", options, damage, set, error))
            << error;
    }
};

std::string read_all(set_reader& r, uint32_t node, int64_t offset, size_t n, block_status& status) {
    std::string out(n, '\0');
    size_t got = 0;
    status = r.read(node, offset, n, reinterpret_cast<uint8_t*>(out.data()), got, nullptr).status;
    out.resize(got);
    return out;
}

// ---------------------------------------------------------------------------

// Spanned parts are one file, directories listed by several extents one
// directory; the fields come from the catalogs.
TEST(SetTree, JoinsExtents) {
    written w;
    fs::create_directories(w.dir / "src" / "DOCS" / "Ünï £");
    testsupport::write_file(w.dir / "src" / "DOCS" / "a.txt", std::string(40000, 'a'));
    testsupport::write_file(w.dir / "src" / "DOCS" / "Ünï £" / "Café.TXT", "cafe");
    testsupport::write_file(w.dir / "src" / "big.bin", pseudo_random(150000, 1));
    setwriter::set_options options;
    options.cartridge_bytes = 48 * 1024;
    options.store_only = true;
    w.write(options);
    ASSERT_GE(w.set.extents.size(), 3u);

    opened o;
    o.add_written(w.set.extents);
    o.read_tree();
    EXPECT_TRUE(o.tree.problems.empty()) << o.tree.problems.front();
    const uint32_t big = o.node("big.bin");
    ASSERT_NE(big, no_node);
    EXPECT_EQ(o.tree.nodes[big].size, 150000);
    EXPECT_GE(o.tree.nodes[big].parts.size(), 2u);
    int64_t sum = 0;
    for (const file_part& p : o.tree.nodes[big].parts) {
        EXPECT_EQ(p.file_start, sum);
        sum += p.bytes;
    }
    EXPECT_EQ(sum, 150000);
    EXPECT_NE(o.node("DOCS/Ünï £/Café.TXT"), no_node);
    EXPECT_EQ(o.tree.nodes[o.node("DOCS/Ünï £/Café.TXT")].size, 4);
    EXPECT_EQ(o.tree.nodes[root_node].children.size(), 2u);
    EXPECT_EQ(o.tree.nodes[root_node].subdirectories, 1u);
    EXPECT_EQ(o.tree.set_path(o.node("DOCS/a.txt")), "C:\\DOCS\\a.txt");

    // Every byte reads back, parts joined.
    set_reader r(o.tree, o.fds(), {});
    block_status status;
    EXPECT_EQ(read_all(r, big, 0, 200000, status), pseudo_random(150000, 1));
    EXPECT_EQ(status, block_status::ok);
}

// Names a host cannot hold are refused; of two entries of one name the first
// stays; a directory entry is placed by its full path.
TEST(SetTree, RefusesAndKeepsFirst) {
    spec_entry dir;
    dir.name = "C:\\A\\B";
    dir.directory = true;
    dir.entries = {file_entry("in-b", "b")};
    spec_entry dot = dir;
    dot.name = "C:\\..";
    spec_entry slash;
    slash.name = "C:\\x/y";
    slash.directory = true;
    opened o;
    o.add_extent(build_extent(
        0, 0,
        {file_entry("same", "first"), file_entry("same", "second"), file_entry("a\\b", "x"),
         file_entry(std::string("n\0l", 3), "x"), file_entry("", "x"), dir, dot, slash,
         file_entry("A", "file where a directory is")}));
    o.read_tree();
    const set_tree& t = o.tree;
    ASSERT_NE(o.node("same"), no_node);
    EXPECT_EQ(t.nodes[o.node("same")].size, 5);
    EXPECT_NE(o.node("A/B/in-b"), no_node);
    EXPECT_NE(o.node("x%2Fy"), no_node);
    EXPECT_TRUE(t.nodes[o.node("A")].directory);
    std::vector<std::string> expected = {
        "C:\\same: dropped: a file of that name comes first",
        "C:\\a\\b: refused: the stored name holds a NUL or a backslash",
        std::string("C:\\n") + '\0' + "l: refused: the stored name holds a NUL or a backslash",
        "C:\\: refused: the path holds the name \"\"",
        "C:\\..: refused: the path holds the name \"..\"",
        "C:\\A: dropped: a directory of that name comes first",
    };
    EXPECT_EQ(t.problems, expected);
}

// The copies of an odd block may reach into the block before it, in another
// extent too. Offsets around the blocks' edges, inside those copies, the
// last byte and past the end read the bytes the catalog walk would write.
TEST(SetReader, CopiesReachIntoTheBlockBefore) {
    const handset::reaching_set set = handset::reaching_back();
    const std::string& whole = set.data;
    const auto size = static_cast<int32_t>(whole.size());
    opened o;
    o.add_extent(set.extents[0]);
    o.add_extent(set.extents[1]);
    o.read_tree();
    ASSERT_TRUE(o.tree.problems.empty()) << o.tree.problems.front();
    const uint32_t f = o.node(set.name);
    set_reader r(o.tree, o.fds(), {});

    const struct {
        const char* name;
        int64_t offset;
        size_t n;
    } cases[] = {
        // First, so that each decodes the block before it too.
        {"inside the copy into block 0", block_bytes + 100, 100},
        {"inside the copy into block 2", 3 * block_bytes, 3},
        {"start", 0, 4096},
        {"across the extents", block_bytes - 10, 20},
        {"the whole file", 0, whole.size()},
        {"into the last block", 3 * block_bytes - 1, 2},
        {"the last byte", size - 1, 1},
        {"past the end", size, 10},
        {"ending past the end", size - 5, 10},
    };
    for (const auto& c : cases) {
        block_status status;
        const std::string got = read_all(r, f, c.offset, c.n, status);
        EXPECT_EQ(status, block_status::ok) << c.name;
        const std::string want =
            c.offset >= size ? "" : whole.substr(static_cast<size_t>(c.offset), c.n);
        EXPECT_TRUE(got == want) << c.name;
    }
    EXPECT_TRUE(r.lost_ranges().empty());
}

// A damaged block loses exactly the bytes it holds when the blocks after it
// can still be found; a block whose length field is lost, an empty block and
// the end of the extent lose the rest of the part. Every other byte reads.
TEST(SetReader, DamageLosesExactlyItsBytes) {
    using setdamage::block_damage_kind;
    const struct {
        const char* name;
        block_damage_kind kind;
        int64_t lost_first;
        int64_t lost_end;
    } cases[] = {
        {"bad payload", block_damage_kind::bad_payload, 2 * block_bytes, 3 * block_bytes},
        {"short block", block_damage_kind::short_block, 2 * block_bytes, 3 * block_bytes},
        {"bad length", block_damage_kind::bad_length, 2 * block_bytes, 100000},
        {"empty block", block_damage_kind::empty_block, 2 * block_bytes, 100000},
        {"cut extent", block_damage_kind::cut_extent, 2 * block_bytes, 100000},
    };
    const std::string data = pseudo_random(100000, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        written w;
        testsupport::write_file(w.dir / "src" / "f.bin", data);
        w.write({}, {{{"f.bin", 2, c.kind}}, {}});
        opened o;
        o.add_written(w.set.extents);
        o.read_tree();
        const uint32_t f = o.node("f.bin");
        set_reader r(o.tree, o.fds(), {});
        // A sequential read of the two blocks before sends the read-ahead
        // over the damage, which is named only once a read meets it.
        set_reader::stream s;
        std::string two(2 * block_bytes, '\0');
        size_t got_two = 0;
        for (int64_t at = 0; at < 2 * block_bytes; at += block_bytes)
            EXPECT_EQ(
                r.read(f, at, block_bytes, reinterpret_cast<uint8_t*>(two.data()) + at, got_two, &s)
                    .status,
                block_status::ok);
        EXPECT_TRUE(two == data.substr(0, 2 * block_bytes));
        for (int i = 0; i < 10000 && !r.cache().holds({f, 2}); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(r.cache().holds({f, 2}));
        EXPECT_TRUE(r.lost_ranges().empty());
        for (int64_t at = 0; at < 100000; at += 4096) {
            block_status status;
            const std::string got = read_all(r, f, at, 4096, status);
            const bool lost = at + 4096 > c.lost_first && at < c.lost_end;
            EXPECT_EQ(status, lost ? block_status::damaged : block_status::ok) << at;
            if (!lost) {
                EXPECT_TRUE(got == data.substr(static_cast<size_t>(at), 4096)) << at;
            }
        }
        const std::vector<lost_range> ranges = r.lost_ranges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().first, c.lost_first);
        EXPECT_EQ(ranges.back().end, c.lost_end);
        for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].end);
    }
}

// A set read without its last extent: the spanned file keeps its size, the
// part that is there reads, the rest is lost.
TEST(SetReader, MissingExtentLosesItsPart) {
    written w;
    testsupport::write_file(w.dir / "src" / "big.bin", pseudo_random(150000, 2));
    setwriter::set_options options;
    options.cartridge_bytes = 64 * 1024;
    options.store_only = true;
    w.write(options);
    ASSERT_GE(w.set.extents.size(), 2u);
    opened o;
    o.add_written(w.set.extents);
    o.read_tree({0});
    const uint32_t f = o.node("big.bin");
    ASSERT_NE(f, no_node);
    EXPECT_EQ(o.tree.nodes[f].size, 150000);
    const int64_t held = o.tree.nodes[f].parts.front().bytes;
    ASSERT_EQ(uncovered_ranges(o.tree.nodes[f]),
              (std::vector<std::pair<int64_t, int64_t>>{{held, 150000}}));
    set_reader r(o.tree, o.fds(), {});
    block_status status;
    EXPECT_TRUE(read_all(r, f, 0, static_cast<size_t>(held), status) ==
                pseudo_random(150000, 2).substr(0, static_cast<size_t>(held)));
    EXPECT_EQ(status, block_status::ok);
    read_all(r, f, held, 1, status);
    EXPECT_EQ(status, block_status::damaged);
}

// The index holds positions found from length fields; the cache decodes a
// block once and never holds more than its bound.
TEST(SetReader, IndexAndCacheBounds) {
    written w;
    const std::string data = pseudo_random(200 * block_bytes, 3);
    testsupport::write_file(w.dir / "src" / "f.bin", data);
    w.write({});
    opened o;
    o.add_written(w.set.extents);
    o.read_tree();
    const uint32_t f = o.node("f.bin");
    reader_options options;
    options.cache_bytes = 8 * block_bytes;
    options.workers = 0;
    set_reader r(o.tree, o.fds(), options);
    EXPECT_EQ(r.blocks().blocks_indexed(), 0u);
    block_status status;
    EXPECT_TRUE(read_all(r, f, 200 * block_bytes - 1, 1, status) ==
                data.substr(200 * block_bytes - 1));
    EXPECT_EQ(r.cache().decodes(), 1u);
    EXPECT_EQ(r.blocks().blocks_indexed(), 200u);
    read_all(r, f, 200 * block_bytes - 2, 2, status);
    EXPECT_EQ(r.cache().decodes(), 1u);
    EXPECT_TRUE(read_all(r, f, 0, data.size(), status) == data);
    EXPECT_EQ(r.cache().slots_filled(), 8u);
    EXPECT_EQ(r.blocks().blocks_indexed(), 200u);
}

// A reader that reads a file to its end has the first blocks of the files
// after it in name order decoded (across directories), and nothing of the
// files before it; a reader that wants only some files can turn that off.
TEST(SetReader, AtTheEndOfAFileTheNextFilesAreDecoded) {
    written w;
    for (const char* f : {"a/1.bin", "a/2.bin", "b/3.bin", "0.bin"})
        testsupport::write_file(w.dir / "src" / f, pseudo_random(3 * block_bytes, 5));
    w.write({});
    opened o;
    o.add_written(w.set.extents);
    o.read_tree();
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead);
        reader_options options;
        options.workers = 2;
        options.ahead_into_next_files = ahead;
        set_reader r(o.tree, o.fds(), options);
        set_reader::stream s;
        std::string out(3 * block_bytes, '\0');
        size_t got = 0;
        const uint32_t first = o.node("a/1.bin");
        for (int64_t at = 0; at < 3 * block_bytes; at += block_bytes)
            ASSERT_EQ(
                r.read(first, at, block_bytes, reinterpret_cast<uint8_t*>(out.data()) + at, got, &s)
                    .status,
                block_status::ok);
        const block_key next{o.node("a/2.bin"), 0};
        const block_key across{o.node("b/3.bin"), 0};
        if (ahead) {
            // The workers decode them in their own time.
            for (int i = 0; i < 10000 && !(r.cache().holds(next) && r.cache().holds(across)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(r.cache().holds(next), ahead);
        EXPECT_EQ(r.cache().holds(across), ahead);
        EXPECT_FALSE(r.cache().holds({o.node("0.bin"), 0}));
    }
}

// Readers on several threads, with the read-ahead, get the file's bytes.
TEST(SetReader, ThreadsReadTheSameBytes) {
    written w;
    const std::string data = pseudo_random(300 * block_bytes + 77, 4);
    testsupport::write_file(w.dir / "src" / "f.bin", data);
    w.write({});
    opened o;
    o.add_written(w.set.extents);
    o.read_tree();
    const uint32_t f = o.node("f.bin");
    reader_options options;
    options.cache_bytes = 64 * block_bytes;
    options.workers = 3;
    set_reader r(o.tree, o.fds(), options);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            set_reader::stream s;
            std::mt19937 rng(t);
            std::string buf(131072, '\0');
            for (int64_t at = 0; at < static_cast<int64_t>(data.size());) {
                // Half the threads read on sequentially, the others jump.
                const int64_t offset = t % 2 == 0 ? at : static_cast<int64_t>(rng() % data.size());
                const size_t n = 1 + rng() % buf.size();
                size_t got = 0;
                const block_result res =
                    r.read(f, offset, n, reinterpret_cast<uint8_t*>(buf.data()), got,
                           t % 2 == 0 ? &s : nullptr);
                if (res.status != block_status::ok ||
                    std::memcmp(buf.data(), data.data() + offset, got) != 0 ||
                    got != std::min<size_t>(n, data.size() - static_cast<size_t>(offset)))
                    ++wrong;
                at += static_cast<int64_t>(n);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
