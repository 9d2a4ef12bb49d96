#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog_entry.h"
#include "cp437.h"
#include "le.h"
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

constexpr int64_t B = file_block_bytes;

std::string pseudo_random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() >> 24);
    return s;
}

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

// ---------------------------------------------------------------------------
// Extents built byte by byte, for what the set writer never writes: blocks
// whose copies reach into the block before, and damaged or odd catalogs.

struct spec_entry {
    std::string name;  // bare name for a file, full path for a directory
    bool directory = false;
    int32_t size = 0;
    int32_t part_size = 0;
    int16_t spanned = 0;
    int16_t part_extent = 0;
    uint8_t attributes = 0x20;
    int32_t create_time = 0;
    int32_t access_time = 1000000000;
    int32_t write_time = 1000000000;
    std::vector<bytes> blocks;        // files: this part's blocks as stored
    std::vector<spec_entry> entries;  // directories
};

bytes stored(const std::string& data) {
    bytes b(2 + data.size());
    le::put_i16(b.data(), static_cast<int16_t>(-static_cast<int>(data.size())));
    std::memcpy(b.data() + 2, data.data(), data.size());
    return b;
}

bytes compressed(const bytes& payload) {
    bytes b(2 + payload.size());
    le::put_i16(b.data(), static_cast<int16_t>(payload.size()));
    std::memcpy(b.data() + 2, payload.data(), payload.size());
    return b;
}

void put_catalog(bytes& out, size_t at, const std::vector<spec_entry>& entries) {
    le::put_i32(&out[at], static_cast<int32_t>(entries.size()));
    size_t record = at + 4;
    for (const spec_entry& e : entries) {
        backupset::catalog_entry c{};
        c.size = e.size;
        c.create_time = e.create_time;
        c.access_time = e.access_time;
        c.write_time = e.write_time;
        c.attributes = static_cast<uint8_t>(e.attributes | (e.directory ? 0x10 : 0));
        c.part_extent = e.part_extent;
        c.spanned = e.spanned;
        c.part_size = e.part_size;
        c.name_length = static_cast<int16_t>(e.name.size());
        c.offset = static_cast<int32_t>(out.size());
        if (e.directory) {
            const size_t sub = out.size();
            size_t n = 4;
            for (const spec_entry& s : e.entries) n += 40 + s.name.size();
            out.resize(out.size() + n);
            put_catalog(out, sub, e.entries);
        } else {
            for (const bytes& b : e.blocks) out.insert(out.end(), b.begin(), b.end());
        }
        backupset::encode_catalog_entry(c, &out[record]);
        std::memcpy(&out[record + 40], e.name.data(), e.name.size());
        record += 40 + e.name.size();
    }
}

bytes build_extent(int32_t number, int32_t status, const std::vector<spec_entry>& root) {
    bytes out(backupset::root_catalog_offset);
    backupset::set_header h{};
    h.drive_letter = 'C';
    h.extent_number = number;
    backupset::encode_set_header(h, out.data());
    backupset::balance_header_checksum(out.data());
    le::put_i32(&out[backupset::set_header_bytes], status);
    size_t n = 4;
    for (const spec_entry& e : root) n += 40 + e.name.size();
    out.resize(out.size() + n);
    put_catalog(out, backupset::root_catalog_offset, root);
    return out;
}

spec_entry file_entry(const std::string& name, const std::string& data) {
    spec_entry e;
    e.name = name;
    e.size = e.part_size = static_cast<int32_t>(data.size());
    for (size_t at = 0; at < data.size(); at += B) e.blocks.push_back(stored(data.substr(at, B)));
    return e;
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
    backupset::written_set set;

    void write(const backupset::set_options& options) {
        backupset::source_tree tree;
        std::string error;
        ASSERT_TRUE(backupset::scan_tree(dir / "src", tree, error)) << error;
        ASSERT_TRUE(backupset::write_set(tree, dir / "out", options, set, error)) << error;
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
    backupset::set_options options;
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
    const std::string b0 = pseudo_random(B, 10);
    // Block 1: long copies from 4098 bytes back, the first 15 of them reaching
    // into block 0: 60 of 271 bytes, then one of 124 (61 items, commands all).
    bytes p1;
    for (int item = 0; item < 61; ++item) {
        if (item % 16 == 0) {
            const uint16_t control = item < 48 ? 0xFFFF : 0xFFF8;
            p1.push_back(static_cast<uint8_t>(control));
            p1.push_back(static_cast<uint8_t>(control >> 8));
        }
        p1.insert(p1.end(), {0x2F, 0xFF, static_cast<uint8_t>(item < 60 ? 255 : 108)});
    }
    std::string pair = b0 + std::string(B, '\0');
    for (int64_t p = 0; p < B; ++p) pair[B + p] = pair[B + p - 4098];
    const std::string d1 = pair.substr(B);
    const std::string b2 = pseudo_random(B, 12);
    // Block 3 (the last, 100 bytes): a short copy of 3 bytes from 4098 back, then 97 literals.
    bytes p3 = {0x00, 0x80, 0x3F, 0xFF};
    std::string d3 = b2.substr(B - 4098, 3);
    const std::string lit3 = pseudo_random(97, 13);
    for (size_t i = 0; i < lit3.size(); ++i) {
        if (i == 15 || (i > 15 && (i - 15) % 16 == 0)) {
            p3.push_back(0x00);
            p3.push_back(0x00);
        }
        p3.push_back(static_cast<uint8_t>(lit3[i]));
    }
    d3 += lit3;
    const std::string whole = b0 + d1 + b2 + d3;
    const auto size = static_cast<int32_t>(whole.size());

    spec_entry first;
    first.name = "reach.bin";
    first.size = size;
    first.part_size = static_cast<int32_t>(B);
    first.spanned = 1;
    first.blocks = {stored(b0)};
    spec_entry second = first;
    second.part_extent = 1;
    second.part_size = size - static_cast<int32_t>(B);
    second.blocks = {compressed(p1), stored(b2), compressed(p3)};
    opened o;
    o.add_extent(build_extent(0, -1, {first}));
    o.add_extent(build_extent(1, 1, {second}));
    o.read_tree();
    ASSERT_TRUE(o.tree.problems.empty()) << o.tree.problems.front();
    const uint32_t f = o.node("reach.bin");
    set_reader r(o.tree, o.fds(), {});

    const struct {
        const char* name;
        int64_t offset;
        size_t n;
    } cases[] = {
        {"start", 0, 4096},
        {"across the extents", B - 10, 20},
        {"inside the copy into block 0", B + 100, 100},
        {"the whole file", 0, whole.size()},
        {"into the last block", 3 * B - 1, 2},
        {"inside the copy into block 2", 3 * B, 3},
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
    using backupset::block_damage_kind;
    const struct {
        const char* name;
        block_damage_kind kind;
        int64_t lost_first;
        int64_t lost_end;
    } cases[] = {
        {"bad payload", block_damage_kind::bad_payload, 2 * B, 3 * B},
        {"short block", block_damage_kind::short_block, 2 * B, 3 * B},
        {"bad length", block_damage_kind::bad_length, 2 * B, 100000},
        {"empty block", block_damage_kind::empty_block, 2 * B, 100000},
        {"cut extent", block_damage_kind::cut_extent, 2 * B, 100000},
    };
    const std::string data = pseudo_random(100000, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        written w;
        testsupport::write_file(w.dir / "src" / "f.bin", data);
        backupset::set_options options;
        options.damaged_blocks = {{"f.bin", 2, c.kind}};
        w.write(options);
        opened o;
        o.add_written(w.set.extents);
        o.read_tree();
        const uint32_t f = o.node("f.bin");
        set_reader r(o.tree, o.fds(), {});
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
    backupset::set_options options;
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
    const std::string data = pseudo_random(200 * B, 3);
    testsupport::write_file(w.dir / "src" / "f.bin", data);
    w.write({});
    opened o;
    o.add_written(w.set.extents);
    o.read_tree();
    const uint32_t f = o.node("f.bin");
    reader_options options;
    options.cache_bytes = 8 * B;
    options.workers = 0;
    set_reader r(o.tree, o.fds(), options);
    EXPECT_EQ(r.blocks().blocks_indexed(), 0u);
    block_status status;
    EXPECT_TRUE(read_all(r, f, 200 * B - 1, 1, status) == data.substr(200 * B - 1));
    EXPECT_EQ(r.cache().decodes(), 1u);
    EXPECT_EQ(r.blocks().blocks_indexed(), 200u);
    read_all(r, f, 200 * B - 2, 2, status);
    EXPECT_EQ(r.cache().decodes(), 1u);
    EXPECT_TRUE(read_all(r, f, 0, data.size(), status) == data);
    EXPECT_EQ(r.cache().slots_filled(), 8u);
    EXPECT_EQ(r.blocks().blocks_indexed(), 200u);
}

// Readers on several threads, with the read-ahead, get the file's bytes.
TEST(SetReader, ThreadsReadTheSameBytes) {
    written w;
    const std::string data = pseudo_random(300 * B + 77, 4);
    testsupport::write_file(w.dir / "src" / "f.bin", data);
    w.write({});
    opened o;
    o.add_written(w.set.extents);
    o.read_tree();
    const uint32_t f = o.node("f.bin");
    reader_options options;
    options.cache_bytes = 64 * B;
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
