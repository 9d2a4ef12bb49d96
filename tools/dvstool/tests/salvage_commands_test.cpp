// The salvage commands on damaged copies of one set, judged against the
// source tree and the damage done: list, verify, extract and restore with
// --salvage, carve, and a table of damage cases with their scores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dvstool_run.h"
#include "require_tools.h"
#include "salvage_set.h"
#include "set_reader.h"
#include "set_tree.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using dvstool_test::contains;
using dvstool_test::outcome;
using dvstool_test::pseudo_random;
using testsupport::read_file;
using testsupport::write_file;

constexpr int64_t block_bytes = setindex::file_block_bytes;

// A byte range of one extent (by place in the set) that damage destroyed.
struct destroyed {
    size_t extent;
    int64_t first;
    int64_t end;
};

// A file's record as the report gives it (flattened from --json).
struct reported {
    std::string status;
    std::string written_as;
    std::vector<std::pair<int64_t, int64_t>> lost;  // [first, end)
};

// The report's files by path (orphans by the file written), from --json.
std::map<std::string, reported> report_of(const std::string& json, const fs::path& scratch) {
    write_file(scratch, json);
    const testsupport::run_result r = testsupport::run(
        "python3 -c 'import json,sys\n"
        "for f in json.load(open(sys.argv[1]))[\"salvage\"][\"files\"]:\n"
        "    print(f[\"path\"], f[\"status\"], f[\"written_as\"] or \"\",\n"
        "          \" \".join(\"%d-%d\" % (l[\"first\"], l[\"last\"] + 1) for l in f[\"lost\"]),\n"
        "          sep=\"\\t\")' " +
        testsupport::sh_quote(scratch.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, reported> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        f.resize(4);
        reported rec{f[1], f[2], {}};
        std::istringstream ranges(f[3]);
        for (std::string x; ranges >> x;) {
            const size_t dash = x.find('-');
            const int64_t first = std::stoll(x.substr(0, dash));
            const int64_t end = std::stoll(x.substr(dash + 1));
            // Ranges lost for different reasons that meet are one run.
            if (!rec.lost.empty() && rec.lost.back().second == first)
                rec.lost.back().second = end;
            else
                rec.lost.emplace_back(first, end);
        }
        out[f[0]] = rec;
    }
    return out;
}

// Where one block of a file lies in the sound set.
struct block_place {
    size_t extent;
    int64_t offset;
    int64_t bytes;
};

// The source tree: several extents, a file spanning three, deep directories,
// code page 437 names, compressible text and incompressible data.
class Salvage : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("python3");
        dvstool_test::write_sample_tree(src());
        write_file(src() / "deep" / "L1" / "L2" / "L3" / "L4" / "deep.bin",
                   pseudo_random(40000, 7));
        std::string text;
        for (int i = 0; text.size() < 70000; ++i) text += "record " + std::to_string(i * 31) + "\n";
        write_file(src() / "deep" / "L1" / "log.txt", text);
        // Empty directories side by side: their catalogs are counts of 0 in a row.
        for (int i = 0; i < 8; ++i) fs::create_directories(src() / "E" / ("e" + std::to_string(i)));
        for (int i = 0; i < 10; ++i)
            write_file(src() / "data" / ("f" + std::to_string(i) + ".bin"),
                       pseudo_random(5000 + 6007 * static_cast<size_t>(i), 20 + i));
    }

    fs::path src() const { return tmp / "src"; }

    std::vector<std::string> write_set(int64_t cartridge_bytes, const std::string& name) {
        setwriter::source_tree tree;
        setwriter::written_set written;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        setwriter::set_options options;
        options.cartridge_bytes = cartridge_bytes;
        EXPECT_TRUE(setwriter::write_set(tree, tmp / name, options, written, error)) << error;
        std::vector<std::string> out;
        for (const fs::path& p : written.extents) out.push_back(p.string());
        return out;
    }

    // Every source file by its path below src, with its bytes.
    std::map<std::string, std::string> sources() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(src()))
            if (e.is_regular_file())
                out[fs::relative(e.path(), src()).string()] = read_file(e.path());
        return out;
    }

    // The blocks of every file of the sound set, by its path below src; and
    // where its catalogs lie in each extent.
    std::map<std::string, std::vector<block_place>> places(
        const std::vector<std::string>& set,
        std::vector<std::vector<setindex::byte_span>>* catalogs = nullptr) {
        dvstool::salvage_set s;
        setindex::set_tree tree;
        std::FILE* quiet = std::tmpfile();
        EXPECT_TRUE(dvstool::open_salvage("list", set, {}, s, tree, quiet));
        std::fclose(quiet);
        std::vector<dos::unique_fd> fds;
        for (const setindex::extent_source& x : s.sources)
            fds.emplace_back(::open(x.path.c_str(), O_RDONLY));
        if (catalogs != nullptr)
            for (const setindex::tree_extent& x : tree.extents) catalogs->push_back(x.catalogs);
        setindex::set_reader reader(tree, std::move(fds));
        // The tree's places are in set order; the set's files are in that order too.
        std::map<std::string, std::vector<block_place>> out;
        std::vector<uint8_t> block(block_bytes);
        for (uint32_t node = 1; node < tree.nodes.size(); ++node) {
            const setindex::tree_node& n = tree.nodes[node];
            if (n.directory) continue;
            std::string path = n.name;
            for (uint32_t p = n.parent; p != setindex::root_node; p = tree.nodes[p].parent)
                path = tree.nodes[p].name + "/" + path;
            std::vector<block_place>& blocks = out[path];
            for (int64_t b = 0; b < setindex::block_count(n.size); ++b) {
                int length = 0;
                reader.blocks().decode(node, b, block.data(), length, [&](uint8_t* into) {
                    int l = 0;
                    return reader.blocks().decode(node, b - 1, into, l, {});
                });
                setindex::file_blocks::block_place where;
                EXPECT_TRUE(reader.blocks().placed(node, b, where)) << path;
                blocks.push_back({where.extent, where.offset, static_cast<int64_t>(where.bytes)});
            }
        }
        return out;
    }

    testsupport::temp_dir tmp;
};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The true lost ranges of a file of size bytes: each block whose stored
// bytes meet a destroyed range.
std::vector<std::pair<int64_t, int64_t>> true_losses(const std::vector<block_place>& blocks,
                                                     int64_t size,
                                                     const std::vector<destroyed>& damage) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const block_place& p = blocks[b];
        const bool hit = std::any_of(damage.begin(), damage.end(), [&](const destroyed& d) {
            return d.extent == p.extent && d.first < p.offset + p.bytes && p.offset < d.end;
        });
        if (!hit) continue;
        const int64_t first = static_cast<int64_t>(b) * block_bytes;
        const int64_t end = std::min(size, first + block_bytes);
        if (!out.empty() && out.back().second == first)
            out.back().second = end;
        else
            out.emplace_back(first, end);
    }
    return out;
}

std::string ranges_text(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    std::string out;
    for (const auto& [first, end] : ranges)
        out += (out.empty() ? "" : " ") + std::to_string(first) + "-" + std::to_string(end);
    return out.empty() ? "nothing" : out;
}

// Salvage of a sound set is the normal read: the same files with the same
// bytes, status 0, for list, verify and extract.
TEST_F(Salvage, OfASoundSetIsTheNormalRead) {
    const std::vector<std::string> set = write_set(96 * 1024, "set");
    ASSERT_GE(set.size(), 4u);
    for (const char* command : {"list", "verify"}) {
        const outcome plain = dvstool_test::run(with({command}, set));
        const outcome salvaged = dvstool_test::run(with({command, "--salvage"}, set));
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(salvaged.status, 0) << salvaged.err;
        EXPECT_EQ(salvaged.out, plain.out) << command;
    }
    const outcome plain = dvstool_test::run(with({"extract"}, with(set, {(tmp / "a").string()})));
    const outcome salvaged =
        dvstool_test::run(with({"extract", "--salvage"}, with(set, {(tmp / "b").string()})));
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(salvaged.status, 0) << salvaged.err;
    EXPECT_EQ(testsupport::compare_trees(tmp / "a", tmp / "b"), std::vector<std::string>{});
    EXPECT_EQ(testsupport::compare_trees(src(), tmp / "b"), std::vector<std::string>{});
}

// restore --salvage: of a sound set, the image restore leaves, byte for
// byte; with the first extent missing and the middle one cut, what survives
// is on a clean volume, every partial file logged as not properly restored
// and holding zeros exactly where the report says its bytes were lost.
TEST_F(Salvage, RestoreWritesWhatSurvivesThroughTheSession) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
    const std::vector<std::string> set = write_set(96 * 1024, "set");
    ASSERT_GE(set.size(), 4u);
    const fs::path plain = tmp / "plain.img";
    const fs::path sound = tmp / "sound.img";
    ASSERT_EQ(testsupport::make_fat16_image(plain, 16, 2048), "");
    fs::copy_file(plain, sound);
    fs::copy_file(plain, tmp / "damaged.img");
    const std::string log = (tmp / "restore.log").string();
    outcome r = dvstool_test::run(with({"restore", "-l", log, "-t", plain.string()}, set));
    ASSERT_EQ(r.status, 0) << r.err;
    r = dvstool_test::run(with({"restore", "--salvage", "-l", log, "-t", sound.string()}, set));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(plain) == read_file(sound)) << "the images differ";

    std::vector<std::string> damaged(set.begin() + 1, set.end());
    fs::resize_file(damaged[1], fs::file_size(damaged[1]) / 2 + 777);
    r = dvstool_test::run(
        with({"restore", "--salvage", "--json", "-l", log, "-t", (tmp / "damaged.img").string()},
             damaged));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(testsupport::fsck_problems(tmp / "damaged.img"), "");
    EXPECT_TRUE(contains(r.err, "cartridge 1 (stored as extent 0) of " +
                                    std::to_string(set.size()) +
                                    " is missing: files and parts stored there are lost"))
        << r.err;
    const testsupport::run_result copied =
        testsupport::mcopy_out(tmp / "damaged.img", tmp / "back");
    ASSERT_EQ(copied.status, 0) << copied.output;
    const std::string text = read_file(log);
    const std::map<std::string, std::string> source = sources();
    size_t partial = 0;
    for (const auto& [path, rec] : report_of(r.out, tmp / "report.json")) {
        SCOPED_TRACE(path);
        if (rec.status == "whole") continue;
        ++partial;
        // "C:\DOCS\numbers.txt" is DOCS/numbers.txt below the image's root.
        std::string relative = path.substr(3);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; })) {
            EXPECT_TRUE(contains(text, "The following file is not properly restored.\r\n" + path))
                << text;
        }
        std::string want = source.at(relative);
        for (const auto& [first, end] : rec.lost)
            std::fill(want.begin() + first, want.begin() + end, '\0');
        EXPECT_TRUE(read_file(tmp / "back" / relative) == want);
    }
    EXPECT_GT(partial, 0u);
}

// carve on an extent whose first 64 KiB are zeroed: every file whose
// sub-catalog and blocks survive comes back under its path.
TEST_F(Salvage, CarveFindsTheFilesOfSurvivingSubCatalogs) {
    const std::vector<std::string> set = write_set(1 << 20, "one");
    ASSERT_EQ(set.size(), 1u);
    const auto blocks = places(set);
    {
        const int fd = ::open(set[0].c_str(), O_WRONLY);
        const std::string zeros(65536, '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), 65536);
        ::close(fd);
    }
    const outcome r =
        dvstool_test::run(with({"carve", "--json"}, {set[0], (tmp / "out").string()}));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::map<std::string, reported> report = report_of(r.out, tmp / "carve.json");
    size_t expected = 0;
    for (const auto& [path, source] : sources()) {
        const std::vector<block_place>& b = blocks.at(path);
        const bool intact =
            std::all_of(b.begin(), b.end(), [](const block_place& p) { return p.offset >= 65536; });
        // Files at the top are listed by the root catalog alone, which is gone.
        if (!intact || path.find('/') == std::string::npos) continue;
        ++expected;
        SCOPED_TRACE(path);
        // A directory at the top was named by the root catalog alone: its
        // catalog of files comes back as LOST.n.
        fs::path at = tmp / "out" / path;
        if (std::count(path.begin(), path.end(), '/') == 1) {
            for (int k = 1; k < 10 && !(fs::exists(at) && read_file(at) == source); ++k)
                at = tmp / "out" / ("LOST." + std::to_string(k)) / fs::path(path).filename();
        }
        EXPECT_TRUE(fs::exists(at) && read_file(at) == source);
    }
    EXPECT_GE(expected, 5u);
    EXPECT_FALSE(report.empty());
}

// One run of a salvage command over a damaged copy, scored against the
// source and the damage. A file is intact when its blocks lie wholly in
// intact bytes and no catalog of an extent that holds them was damaged (the
// set does not tell which catalog lists which part); for carve, whose
// orphans need no catalog, when its blocks do. Counted: intact files
// found byte-exact (under their paths, under LOST.n where the catalog naming
// their directory was lost, or with carve in an orphan at a block
// boundary); files reported whole that differ from the source; files whose
// reported lost ranges are the true ones: the blocks that meet the damage,
// and where a catalog of an extent was damaged, perhaps the blocks of that
// extent too.
struct score {
    size_t intact = 0;
    size_t recovered = 0;
    size_t whole_wrong = 0;
    size_t ranges_right = 0;
    size_t ranges_judged = 0;
    std::vector<std::string> misses;  // what went wrong, for the failure text
};

score judge(const std::map<std::string, reported>& report, const fs::path& out,
            const std::map<std::string, std::string>& source,
            const std::map<std::string, std::vector<block_place>>& blocks,
            const std::vector<std::vector<setindex::byte_span>>& catalogs,
            const std::vector<destroyed>& damage, bool orphans) {
    score s;
    // The damage with every extent whose catalogs were hit lost as a whole.
    std::vector<destroyed> with_catalogs = damage;
    for (size_t x = 0; x < catalogs.size(); ++x)
        for (const setindex::byte_span& c : catalogs[x])
            for (const destroyed& d : damage)
                if (d.extent == x && d.first < c.end && c.first < d.end)
                    with_catalogs.push_back({x, 0, INT64_MAX});
    std::vector<std::string> orphan_bytes;
    for (const auto& [path, rec] : report) {
        if (rec.status == "orphan") {
            orphan_bytes.push_back(read_file(out / rec.written_as));
            continue;
        }
        if (rec.written_as.empty() || source.count(rec.written_as) == 0) continue;
        const std::string& want = source.at(rec.written_as);
        if (rec.status == "whole" && read_file(out / rec.written_as) != want) {
            ++s.whole_wrong;
            s.misses.push_back(rec.written_as + ": whole, but not the source's bytes");
        }
        ++s.ranges_judged;
        const auto size = static_cast<int64_t>(want.size());
        const std::vector<block_place>& b = blocks.at(rec.written_as);
        if (rec.lost == true_losses(b, size, damage) ||
            rec.lost == true_losses(b, size, with_catalogs))
            ++s.ranges_right;
        else
            s.misses.push_back(rec.written_as + ": lost " + ranges_text(rec.lost) +
                               ", the damage " + ranges_text(true_losses(b, size, damage)));
    }
    for (const auto& [path, want] : source) {
        const std::vector<block_place>& b = blocks.at(path);
        // For carve, bytes are enough: orphans need no catalog.
        if (!true_losses(b, static_cast<int64_t>(want.size()), orphans ? damage : with_catalogs)
                 .empty())
            continue;
        ++s.intact;
        fs::path at = out / path;
        bool found = fs::exists(at) && read_file(at) == want;
        for (int k = 1; !found && k < 10; ++k) {
            at = out / ("LOST." + std::to_string(k)) / fs::path(path).filename();
            found = fs::exists(at) && read_file(at) == want;
        }
        for (size_t i = 0; !found && orphans && i < orphan_bytes.size(); ++i)
            for (size_t k = 0; !found && k < orphan_bytes[i].size(); k += block_bytes)
                found = !want.empty() && orphan_bytes[i].compare(k, want.size(), want) == 0;
        if (found)
            ++s.recovered;
        else
            s.misses.push_back(path + ": intact, not recovered");
    }
    return s;
}

// Damage cases on copies of one set of several extents, each scored for
// extract --salvage and for carve; the table is printed. Goals: every
// intact file recovered, no file reported whole that is not, every lost
// range reported as it is.
TEST_F(Salvage, DamageCasesScoreAgainstTheSource) {
    const std::vector<std::string> set = write_set(96 * 1024, "set");
    ASSERT_GE(set.size(), 4u);
    std::vector<std::vector<setindex::byte_span>> catalogs;
    const auto blocks = places(set, &catalogs);
    const auto source = sources();
    const size_t n = set.size();
    constexpr int64_t all = INT64_MAX;
    constexpr int64_t root = backupset::root_catalog_offset;
    // A block near the middle of extent i, and the first block's offset.
    auto middle_block = [&](size_t i) {
        const int64_t half = static_cast<int64_t>(fs::file_size(set[i])) / 2;
        block_place best{i, 0, 0};
        for (const auto& [path, bs] : blocks)
            for (const block_place& p : bs)
                if (p.extent == i && std::abs(p.offset - half) < std::abs(best.offset - half))
                    best = p;
        return best;
    };
    auto first_data = [&](size_t i) {
        int64_t first = all;
        for (const auto& [path, bs] : blocks)
            for (const block_place& p : bs)
                if (p.extent == i) first = std::min(first, p.offset);
        return first;
    };

    struct damage_case {
        std::string name;
        std::vector<size_t> missing;
        std::vector<destroyed> cut;     // [first, end of extent)
        std::vector<destroyed> zeroed;  // ranges of zeros written
        std::vector<destroyed> unread;  // ranges a mapfile marks unread
    };
    std::vector<damage_case> cases;
    for (size_t i = 0; i < n; ++i)
        cases.push_back({"cartridge " + std::to_string(i + 1) + " missing", {i}, {}, {}, {}});
    cases.push_back({"cartridges 1 and 3 missing", {0, 2}, {}, {}, {}});
    cases.push_back({"the last two missing", {n - 2, n - 1}, {}, {}, {}});
    for (size_t i = 0; i < n; ++i) {
        const block_place p = middle_block(i);
        cases.push_back({"cartridge " + std::to_string(i + 1) + " cut at a block",
                         {},
                         {{i, p.offset, all}},
                         {},
                         {}});
        cases.push_back({"cartridge " + std::to_string(i + 1) + " cut in a block",
                         {},
                         {{i, p.offset + 5000, all}},
                         {},
                         {}});
    }
    cases.push_back({"header of cartridge 2 zeroed", {}, {}, {{1, 0, root}}, {}});
    cases.push_back({"root catalog of cartridge 2 zeroed", {}, {}, {{1, root, first_data(1)}}, {}});
    for (const setindex::byte_span& c : catalogs[1]) {
        if (c.first <= root) continue;
        cases.push_back({"a sub-catalog of cartridge 2 zeroed", {}, {}, {{1, c.first, c.end}}, {}});
        break;
    }
    {
        const block_place p = middle_block(2);
        cases.push_back(
            {"20000 bytes of data zeroed", {}, {}, {{2, p.offset + 3000, p.offset + 23000}}, {}});
        cases.push_back(
            {"a mapfile: 8 KiB never read", {}, {}, {}, {{2, p.offset + 512, p.offset + 8704}}});
    }

    std::printf("%-38s %8s %8s %6s %7s\n", "case", "extract", "carve", "wrong", "ranges");
    size_t k = 0;
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = tmp / ("case" + std::to_string(k++));
        fs::create_directories(here);
        std::vector<std::string> given;
        std::vector<std::string> maps;
        std::vector<destroyed> damage;
        for (size_t i = 0; i < n; ++i) {
            if (std::find(c.missing.begin(), c.missing.end(), i) != c.missing.end()) {
                damage.push_back({i, 0, all});
                continue;
            }
            const std::string copy = (here / ("x" + std::to_string(i) + ".dvs")).string();
            fs::copy_file(set[i], copy);
            given.push_back(copy);
        }
        auto given_path = [&](size_t i) {
            return (here / ("x" + std::to_string(i) + ".dvs")).string();
        };
        for (const destroyed& d : c.cut) {
            fs::resize_file(given_path(d.extent), d.first);
            damage.push_back(d);
        }
        for (const destroyed& d : c.zeroed) {
            const int fd = ::open(given_path(d.extent).c_str(), O_WRONLY);
            const std::string zeros(static_cast<size_t>(d.end - d.first), '\0');
            ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), d.first),
                      static_cast<ssize_t>(zeros.size()));
            ::close(fd);
            damage.push_back(d);
        }
        for (const destroyed& d : c.unread) {
            // As ddrescue leaves it: finished, a bad area, finished.
            const int64_t size = static_cast<int64_t>(fs::file_size(given_path(d.extent)));
            const fs::path map = here / "map";
            write_file(map, "# Mapfile\n0x0 +\n0x0 " + std::to_string(d.first) + " +\n" +
                                std::to_string(d.first) + " " + std::to_string(d.end - d.first) +
                                " -\n" + std::to_string(d.end) + " " +
                                std::to_string(size - d.end) + " +\n");
            maps.push_back("--map");
            maps.push_back(given_path(d.extent) + "=" + map.string());
            damage.push_back(d);
        }
        score scores[2];
        const char* commands[2] = {"extract", "carve"};
        for (int m = 0; m < 2; ++m) {
            const fs::path out = here / commands[m];
            const outcome r = dvstool_test::run(
                with(with(m == 0 ? std::vector<std::string>{"extract", "--salvage", "--json"}
                                 : std::vector<std::string>{"carve", "--json"},
                          maps),
                     with(given, {out.string()})));
            EXPECT_NE(r.status, 2) << r.err;
            scores[m] = judge(report_of(r.out, here / "report.json"), out, source, blocks, catalogs,
                              damage, m == 1);
            EXPECT_EQ(scores[m].whole_wrong, 0u);
            EXPECT_EQ(scores[m].ranges_right, scores[m].ranges_judged);
            if (m == 0) {
                EXPECT_EQ(scores[m].recovered, scores[m].intact);
            }
            for (const std::string& miss : scores[m].misses)
                std::printf("    %s: %s\n", commands[m], miss.c_str());
        }
        std::printf("%-38s %3zu/%-3zu  %3zu/%-3zu  %4zu  %3zu/%-3zu\n", c.name.c_str(),
                    scores[0].recovered, scores[0].intact, scores[1].recovered, scores[1].intact,
                    scores[0].whole_wrong + scores[1].whole_wrong, scores[0].ranges_right,
                    scores[0].ranges_judged);
    }
}

// Three extents, the middle one cut to 62 %: extract --salvage names every
// file of the first and third; carve gives every file whose bytes lie in
// what is left of the second too, some as orphans (their catalogs lay
// behind the cut).
TEST_F(Salvage, TheMiddleOfThreeCutShort) {
    const std::vector<std::string> set = write_set(224 * 1024, "three");
    ASSERT_EQ(set.size(), 3u);
    std::vector<std::vector<setindex::byte_span>> catalogs;
    const auto blocks = places(set, &catalogs);
    const auto source = sources();
    const int64_t cut = static_cast<int64_t>(fs::file_size(set[1])) * 62 / 100;
    fs::resize_file(set[1], cut);
    const std::vector<destroyed> damage = {{1, cut, INT64_MAX}};
    size_t outer = 0;
    for (const char* command : {"extract", "carve"}) {
        SCOPED_TRACE(command);
        const fs::path out = tmp / command;
        const bool carve = std::string(command) == "carve";
        const outcome r = dvstool_test::run(
            with(carve ? std::vector<std::string>{"carve", "--json"}
                       : std::vector<std::string>{"extract", "--salvage", "--json"},
                 with(set, {out.string()})));
        EXPECT_EQ(r.status, 1) << r.err;
        const score sc = judge(report_of(r.out, tmp / "report.json"), out, source, blocks, catalogs,
                               damage, carve);
        for (const std::string& miss : sc.misses) ADD_FAILURE() << miss;
        EXPECT_EQ(sc.recovered, sc.intact);
        EXPECT_EQ(sc.whole_wrong, 0u);
        if (carve) continue;
        // Every file held by the first and third extents alone, by its path.
        for (const auto& [path, b] : blocks) {
            if (std::any_of(b.begin(), b.end(), [](const block_place& p) { return p.extent == 1; }))
                continue;
            ++outer;
            EXPECT_TRUE(read_file(out / path) == source.at(path)) << path;
        }
    }
    EXPECT_GE(outer, 5u);
}

// The records of a salvage name the cartridges read by their numbers and
// what was lost: DFXML's sources, the bag's damaged files.
TEST_F(Salvage, RecordsNameTheCartridgesReadAndTheLoss) {
    const std::vector<std::string> set = write_set(96 * 1024, "set");
    const std::vector<std::string> given(set.begin() + 1, set.end());
    const fs::path dfxml = tmp / "set.xml";
    outcome r = dvstool_test::run(with({"verify", "--salvage", "--dfxml", dfxml.string()}, given));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string xml = read_file(dfxml);
    EXPECT_TRUE(contains(xml, "<image_filename dvs:cartridge='2'>" + set[1] + "</image_filename>"))
        << xml;
    EXPECT_FALSE(contains(xml, "dvs:cartridge='1'>")) << xml;
    r = dvstool_test::run(with({"extract", "--salvage", "--bag", (tmp / "bag").string()}, given));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string info = read_file(tmp / "bag" / "bag-info.txt");
    EXPECT_TRUE(contains(info, "Damaged-File: C:\\big.bin: bytes 0 to ")) << info;
}

}  // namespace
