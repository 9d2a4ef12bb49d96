// The salvage reading: mapfiles, parts placed where extents are missing,
// the catalog walk's checks, block chains found again past damage, and the
// scans that carve extents whose catalogs are lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "carve_scan.h"
#include "hand_set.h"
#include "le.h"
#include "salvage_read.h"
#include "set_format.h"
#include "set_reader.h"
#include "set_tree.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"
#include "unread_map.h"

namespace {

namespace fs = std::filesystem;
using namespace setindex;
using handset::pseudo_random;

constexpr int64_t block_bytes = file_block_bytes;

std::string naming(std::string_view name) {
    return std::string(name);
}

struct span_case {
    int64_t first;
    int64_t end;
};

// A set written by the set writer; its extents can be damaged as files.
struct written_set {
    testsupport::temp_dir dir;
    std::vector<std::string> extents;

    void write(const setwriter::set_options& options) {
        setwriter::source_tree tree;
        std::string error;
        ASSERT_TRUE(setwriter::scan_tree(dir / "src", tree, error)) << error;
        setwriter::written_set set;
        ASSERT_TRUE(setwriter::write_set(tree, dir / "out", options, set, error)) << error;
        for (const fs::path& p : set.extents) extents.push_back(p.string());
    }
    void zero(size_t extent, int64_t at, int64_t n) const {
        const int fd = ::open(extents[extent].c_str(), O_WRONLY);
        const std::string zeros(static_cast<size_t>(n), '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), at), n);
        ::close(fd);
    }
    void put(size_t extent, int64_t at, const std::string& bytes) const {
        const int fd = ::open(extents[extent].c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    void cut(size_t extent, int64_t size) const { fs::resize_file(extents[extent], size); }
};

// A salvage reading of some extents (by place in the set, with their numbers
// known unless named in unknown).
struct salvaged {
    set_tree tree;
    std::vector<std::string> paths;

    void read(const written_set& w, const std::vector<size_t>& which,
              const std::map<size_t, unread_map>& maps = {}, tree_options options = {},
              const std::vector<size_t>& unknown = {}) {
        std::vector<extent_source> sources;
        for (const size_t i : which) {
            extent_source s(w.extents[i], static_cast<int32_t>(i));
            s.number_known = std::find(unknown.begin(), unknown.end(), i) == unknown.end();
            if (maps.count(i) != 0) s.unread = maps.at(i);
            sources.push_back(std::move(s));
            paths.push_back(w.extents[i]);
        }
        options.salvage = true;
        std::string error;
        ASSERT_TRUE(read_set_tree(sources, 'C', naming, 0, tree, error, options)) << error;
    }
    uint32_t node(const std::string& path) const {
        uint32_t n = root_node;
        for (size_t start = 0; start < path.size();) {
            const size_t end = std::min(path.find('/', start), path.size());
            n = tree.find_child(n, path.substr(start, end - start));
            if (n == no_node) return n;
            start = end + 1;
        }
        return n;
    }
    std::vector<dos::unique_fd> fds() const {
        std::vector<dos::unique_fd> out;
        for (const std::string& p : paths) out.emplace_back(::open(p.c_str(), O_RDONLY));
        return out;
    }
    // The file read whole: its bytes (zeros where lost) and its account.
    salvaged_file read_file(const std::string& path, std::string& bytes) const {
        set_reader reader(tree, fds(), {});
        bytes.clear();
        return read_salvaged(
            reader, tree, node(path),
            [&](const uint8_t* b, size_t n) { bytes.append(reinterpret_cast<const char*>(b), n); },
            [&](size_t n) { bytes.append(n, '\0'); });
    }
};

std::vector<span_case> spans_of(const salvaged_file& f) {
    std::vector<span_case> out;
    for (const byte_loss& l : f.lost) {
        if (!out.empty() && out.back().end == l.first)
            out.back().end = l.end;
        else
            out.push_back({l.first, l.end});
    }
    return out;
}

bool operator==(const span_case& a, const span_case& b) {
    return a.first == b.first && a.end == b.end;
}

// Every byte outside the lost ranges is the source's, and the lost ones are zeros.
void expect_bytes(const std::string& got, const std::string& source, const salvaged_file& f) {
    ASSERT_EQ(got.size(), source.size());
    std::string want = source;
    for (const byte_loss& l : f.lost) std::fill(want.begin() + l.first, want.begin() + l.end, '\0');
    EXPECT_TRUE(got == want);
}

// Where each block of a file lies in a sound set: extent place and offset.
std::vector<std::pair<uint32_t, int64_t>> block_places(const written_set& w,
                                                       const std::string& path) {
    salvaged s;
    std::vector<size_t> all;
    for (size_t i = 0; i < w.extents.size(); ++i) all.push_back(i);
    s.read(w, all);
    set_reader reader(s.tree, s.fds(), {});
    const uint32_t node = s.node(path);
    std::vector<std::pair<uint32_t, int64_t>> out;
    read_salvaged(reader, s.tree, node, {}, {});
    for (int64_t b = 0; b < block_count(s.tree.nodes[node].size); ++b) {
        file_blocks::block_place where;
        EXPECT_TRUE(reader.blocks().placed(node, b, where));
        out.emplace_back(where.extent, where.offset);
    }
    return out;
}

// ---------------------------------------------------------------------------

TEST(UnreadMap, TakesWhatDdrescueWrites) {
    const struct {
        const char* name;
        const char* text;
        std::vector<byte_span> unread;
    } cases[] = {
        {"all finished, bytes past the map unread",
         "# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  "
         "current_pass\n0x00001000     +               1\n#      pos        size  status\n"
         "0x00000000  0x00001000  +\n",
         {{0x1000, unread_map::no_end}}},
        {"every status but + unread; decimal numbers; a gap",
         "0 ?\n0 512 +\n512 512 -\n1024 512 *\n1536 0x200 /\n2048 512 ?\n3072 512 +\n",
         {{512, 3072}, {3584, unread_map::no_end}}},
        {"lines with CR LF and tabs", "0x0\t+\r\n0x0\t0x800\t+\r\n", {{0x800, unread_map::no_end}}},
    };
    for (const auto& c : cases) {
        unread_map m;
        std::string error;
        ASSERT_TRUE(unread_map::parse(c.text, m, error)) << c.name << ": " << error;
        ASSERT_EQ(m.spans().size(), c.unread.size()) << c.name;
        for (size_t i = 0; i < c.unread.size(); ++i) {
            EXPECT_EQ(m.spans()[i].first, c.unread[i].first) << c.name;
            EXPECT_EQ(m.spans()[i].end, c.unread[i].end) << c.name;
        }
    }
    const char* bad[] = {"",
                         "# only comments\n",
                         "0 +\n0 512 x\n",
                         "0 +\n0 512\n",
                         "0 +\n-5 512 +\n",
                         "0 +\n0 zz +\n"};
    for (const char* text : bad) {
        unread_map m;
        std::string error;
        EXPECT_FALSE(unread_map::parse(text, m, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    unread_map m;
    m.add(100, 200);
    m.add(300, 400);
    m.add(150, 320);
    ASSERT_EQ(m.spans().size(), 1u);
    EXPECT_TRUE(m.any_unread(399, 500));
    EXPECT_FALSE(m.any_unread(400, 500));
    EXPECT_EQ(m.unread_end(120), 400);
    EXPECT_EQ(m.unread_end(50), 50);
}

// A file split over four extents, read with extents missing: each part read
// lands at its offset (the size of a missing part is what the parts read
// leave of the file, where one place alone can hold it), exactly the bytes
// of the missing parts are lost, and with two places open the parts behind
// the first cannot be placed.
TEST(SalvageTree, PlacesThePartsOfASpannedFile) {
    written_set w;
    const std::string big = pseudo_random(10 * block_bytes + 777, 1);
    testsupport::write_file(w.dir / "src" / "big.bin", big);
    testsupport::write_file(w.dir / "src" / "A" / "a.txt", "first file");
    setwriter::set_options options;
    options.cartridge_bytes = 3 * block_bytes + 4096;
    options.store_only = true;
    w.write(options);
    ASSERT_EQ(w.extents.size(), 4u);
    // The part each extent holds, from the whole set.
    salvaged whole;
    whole.read(w, {0, 1, 2, 3});
    const tree_node& f = whole.tree.nodes[whole.node("big.bin")];
    ASSERT_EQ(f.parts.size(), 4u);
    std::map<uint32_t, span_case> part;
    for (const file_part& p : f.parts) part[p.extent] = {p.file_start, p.file_start + p.bytes};

    const struct {
        const char* name;
        std::vector<size_t> given;
        bool placed;  // every part read is placed
    } cases[] = {
        {"all", {0, 1, 2, 3}, true},
        {"the first missing", {1, 2, 3}, true},
        {"the second missing", {0, 2, 3}, true},
        {"the third missing", {0, 1, 3}, true},
        {"the last missing", {0, 1, 2}, true},
        {"two in the middle missing", {0, 3}, true},
        {"the first and last missing", {1, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        salvaged s;
        tree_options known_last;
        if (std::find(c.given.begin(), c.given.end(), 3) != c.given.end())
            known_last.last_number = 3;
        s.read(w, c.given, {}, known_last);
        std::string got;
        const salvaged_file r = s.read_file("big.bin", got);
        expect_bytes(got, big, r);
        std::vector<span_case> want;
        for (size_t e = 0; e < 4; ++e) {
            const bool here = std::find(c.given.begin(), c.given.end(), e) != c.given.end();
            if (here && c.placed) continue;
            if (!c.placed && here && want.empty()) continue;
            const span_case p = part[static_cast<uint32_t>(e)];
            if (!want.empty() && want.back().end == p.first)
                want.back().end = p.end;
            else
                want.push_back(p);
        }
        if (!c.placed) {
            // Before the first part read and after: the parts read cannot be placed.
            want = {{0, static_cast<int64_t>(big.size())}};
            EXPECT_FALSE(s.tree.nodes[s.node("big.bin")].unplaced.empty());
        }
        EXPECT_EQ(spans_of(r), want);
        EXPECT_EQ(r.status, want.empty() ? salvage_status::whole
                            : c.placed   ? salvage_status::partial
                                         : salvage_status::lost);
    }
}

// An extent whose header cannot be trusted takes its number from the parts
// its spanned entries name, or from the one gap in the numbers.
TEST(SalvageTree, TellsTheNumberOfAnExtent) {
    written_set w;
    const std::string big = pseudo_random(7 * block_bytes, 2);
    testsupport::write_file(w.dir / "src" / "big.bin", big);
    setwriter::set_options options;
    options.cartridge_bytes = 3 * block_bytes + 4096;
    options.store_only = true;
    w.write(options);
    ASSERT_EQ(w.extents.size(), 3u);
    for (const size_t unknown : {size_t{0}, size_t{1}, size_t{2}}) {
        salvaged s;
        s.read(w, {0, 1, 2}, {}, {}, {unknown});
        EXPECT_TRUE(s.tree.extents[unknown].number_known);
        EXPECT_EQ(s.tree.extents[unknown].number, static_cast<int32_t>(unknown));
        std::string got;
        EXPECT_EQ(s.read_file("big.bin", got).status, salvage_status::whole) << unknown;
        EXPECT_TRUE(got == big);
    }
}

// Entries are checked as the catalog walk checks them: an entry whose path
// cannot be a DOS path is passed over, an entry without a name ends its
// catalog, a sub-catalog in the header is one that cannot be read, and so
// is a root catalog that lists nothing in front of bytes; only that
// catalog's entries are lost.
TEST(SalvageTree, ChecksEntriesAsTheWalk) {
    using handset::file_entry;
    using handset::spec_entry;
    spec_entry elsewhere;
    elsewhere.name = "C:\\X\\Y";
    elsewhere.directory = true;
    spec_entry sub;
    sub.name = "C:\\SUB";
    sub.directory = true;
    sub.entries = {file_entry("one", "1"), file_entry("", "x"), file_entry("never", "n")};
    spec_entry kept;
    kept.name = "C:\\KEPT";
    kept.directory = true;
    kept.entries = {file_entry("in-kept", "k")};
    spec_entry clash;
    clash.name = "C:\\both";
    clash.directory = true;
    testsupport::temp_dir dir;
    const std::string path = (dir / "x.dvs").string();
    testsupport::write_file(path, [&] {
        const handset::bytes b =
            handset::build_extent(0, 0,
                                  {file_entry("a\\b", "x"), elsewhere, sub, file_entry("both", "f"),
                                   clash, kept, file_entry("last", "l")});
        return std::string(b.begin(), b.end());
    }());
    set_tree tree;
    std::vector<extent_source> sources = {extent_source(path, 0)};
    tree_options options;
    options.salvage = true;
    std::string error;
    ASSERT_TRUE(read_set_tree(sources, 'C', naming, 0, tree, error, options)) << error;
    std::vector<std::string> passed;
    for (const damaged_entry& d : tree.damaged_entries) passed.push_back(d.record_path);
    EXPECT_EQ(passed, (std::vector<std::string>{"C:\\a\\b", "C:\\X\\Y", "C:\\both"}));
    ASSERT_EQ(tree.lost_catalogs.size(), 1u);
    EXPECT_EQ(tree.lost_catalogs[0].set_path, "C:\\SUB");
    EXPECT_NE(tree.find_child(tree.find_child(root_node, "SUB"), "one"), no_node);
    EXPECT_EQ(tree.find_child(tree.find_child(root_node, "SUB"), "never"), no_node);
    EXPECT_NE(tree.find_child(tree.find_child(root_node, "KEPT"), "in-kept"), no_node);
    EXPECT_NE(tree.find_child(root_node, "last"), no_node);

    // A wiped root catalog, and one whose sub-catalog lies in the header.
    handset::bytes wiped = handset::build_extent(0, 0, {file_entry("f", "data")});
    std::fill(wiped.begin() + 292, wiped.begin() + 296, 0);
    handset::bytes in_header = handset::build_extent(0, 0, {kept});
    le::put_i32(&in_header[292 + 4 + 0x1C], 100);
    for (const auto& [name, bytes, lost] : {std::tuple{"wiped root", wiped, "C:"},
                                            std::tuple{"in the header", in_header, "C:\\KEPT"}}) {
        testsupport::write_file(path, std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(read_set_tree(sources, 'C', naming, 0, tree, error, options)) << error;
        ASSERT_EQ(tree.lost_catalogs.size(), 1u) << name;
        EXPECT_EQ(tree.lost_catalogs[0].set_path, lost) << name;
    }
}

// Damage inside a part costs exactly the blocks it touches when the chain of
// the blocks behind it can be found again: a length field wiped out, one
// outside the format, bytes the mapfile says were never read (a payload or a
// length field), zeros running from one block's payload into the next
// field; a cut loses the rest of the part.
TEST(FileBlocks, SalvageFindsTheChainAgain) {
    written_set w;
    const std::string data = pseudo_random(10 * block_bytes + 300, 3);
    const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 6 * block_bytes + 99; ++i)
            t += "line " + std::to_string(i * 7919) + "\r\n";
        return t.substr(0, 6 * block_bytes + 99);
    }();
    testsupport::write_file(w.dir / "src" / "a.bin", data);
    testsupport::write_file(w.dir / "src" / "b.txt", text);
    testsupport::write_file(w.dir / "src" / "c.txt", "behind them");
    w.write({});
    ASSERT_EQ(w.extents.size(), 1u);
    const auto a = block_places(w, "a.bin");
    const auto b = block_places(w, "b.txt");
    // The bytes of an extent file, to put back between the cases.
    const std::string sound = testsupport::read_file(w.extents[0]);
    auto map_of = [](int64_t first, int64_t end) {
        unread_map m;
        m.add(first, end);
        return m;
    };
    const struct {
        const char* name;
        const char* file;
        std::function<void()> damage;
        unread_map unread;
        std::vector<span_case> lost;
    } cases[] = {
        {"a length field zeroed",
         "a.bin",
         [&] { w.zero(0, a[3].second, 2); },
         {},
         {{3 * block_bytes, 4 * block_bytes}}},
        {"a length outside the format",
         "a.bin",
         [&] { w.put(0, a[5].second, "\x20\x4E"); },
         {},
         {{5 * block_bytes, 6 * block_bytes}}},
        {"zeros from a payload into the next field",
         "a.bin",
         [&] { w.zero(0, a[2].second + 9000, 16386 - 9000 + 2); },
         {},
         {{2 * block_bytes, 4 * block_bytes}}},
        {"40 KiB zeroed",
         "a.bin",
         [&] { w.zero(0, a[2].second + 100, 40960); },
         {},
         {{2 * block_bytes, 5 * block_bytes}}},
        {"a payload never read",
         "a.bin",
         [] {},
         map_of(a[6].second + 600, a[6].second + 1112),
         {{6 * block_bytes, 7 * block_bytes}}},
        {"a length field never read",
         "a.bin",
         [] {},
         map_of(a[4].second, a[4].second + 512),
         {{4 * block_bytes, 5 * block_bytes}}},
        {"a compressed chain, a field zeroed",
         "b.txt",
         [&] { w.zero(0, b[2].second, 2); },
         {},
         {{2 * block_bytes, 3 * block_bytes}}},
        {"cut inside a block",
         "a.bin",
         [&] { w.cut(0, a[7].second + 5000); },
         {},
         {{7 * block_bytes, 10 * block_bytes + 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(w.extents[0], sound);
        c.damage();
        salvaged s;
        s.read(w, {0}, {{0, c.unread}});
        std::string got;
        const salvaged_file r = s.read_file(c.file, got);
        EXPECT_EQ(spans_of(r), c.lost);
        expect_bytes(got, std::string(c.file) == "a.bin" ? data : text, r);
        EXPECT_EQ(r.status, salvage_status::partial);
    }
}

// An extent whose catalogs are lost still holds catalogs and chains of
// blocks: the scans find the sub-catalogs behind the data when the root is
// wiped, and the files' blocks as chains, split at their last blocks, when
// every catalog is.
TEST(CarveScan, FindsCatalogsAndChains) {
    written_set w;
    const std::string one = pseudo_random(3 * block_bytes + 5, 4);
    const std::string two = pseudo_random(block_bytes - 1, 5);
    const std::string three = pseudo_random(2 * block_bytes, 6);
    fs::create_directories(w.dir / "src" / "D" / "E");
    testsupport::write_file(w.dir / "src" / "D" / "one.bin", one);
    testsupport::write_file(w.dir / "src" / "D" / "E" / "two.bin", two);
    testsupport::write_file(w.dir / "src" / "three.bin", three);
    w.write({});
    ASSERT_EQ(w.extents.size(), 1u);
    w.zero(0, 0, 300);  // the header and the root catalog's head

    salvaged s;
    tree_options carve;
    carve.carve = true;
    s.read(w, {0}, {}, carve, {0});
    EXPECT_EQ(s.tree.extents[0].catalogs_found, 1u);  // C:\D, which leads to C:\D\E
    std::string got;
    EXPECT_EQ(s.read_file("D/one.bin", got).status, salvage_status::whole);
    EXPECT_TRUE(got == one);
    EXPECT_EQ(s.read_file("D/E/two.bin", got).status, salvage_status::whole);
    EXPECT_TRUE(got == two);
    EXPECT_EQ(s.node("three.bin"), no_node);  // its entry was in the root catalog

    // Every catalog gone: the blocks alone, one chain per file but where a
    // file of whole blocks runs on into the next.
    mapped_extent x;
    std::string error;
    ASSERT_TRUE(x.open(w.extents[0], error)) << error;
    const std::vector<orphan> found = find_orphans(x, {}, {});
    std::vector<std::string> files;
    for (const orphan& o : found) {
        std::string bytes;
        ASSERT_TRUE(orphan_bytes(x, o, [&](const uint8_t* p, size_t n) {
            bytes.append(reinterpret_cast<const char*>(p), n);
        }));
        EXPECT_EQ(o.bytes, static_cast<int64_t>(bytes.size()));
        files.push_back(std::move(bytes));
    }
    std::vector<std::string> want = {one, two, three};
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(files == want);
}

}  // namespace
