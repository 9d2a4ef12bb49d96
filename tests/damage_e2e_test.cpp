// Damaged sets through every reader, the real binaries: dvstool list,
// verify, extract and restore, and unstow driven in tmux. Each kind of damage that
// once stopped a restore with an internal error, joined what it should not or
// went unseen is a case of one table: no reader stops, each names every
// damaged entry, the rest is restored, the status tells of the damage and
// every volume is clean by fsck.fat -n.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "le.h"
#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::sh_quote;
using testsupport::tmux_session;
using testsupport::write_file;
using strings = std::vector<std::string>;
using extent_bytes = std::vector<std::string>;

const std::string file_heading = "The following file is not properly restored.\n";
const std::string directory_heading = "Contents in the following sub-directory are lost.\n";

// One catalog entry of an extent: where its 40-byte record starts, its name.
struct found_entry {
    size_t at;
    std::string name;
    bool directory;
};

// Every entry below the root catalog of an extent, depth first.
std::vector<found_entry> entries_of(const std::string& e) {
    std::vector<found_entry> out;
    std::function<void(size_t, int)> walk = [&](size_t at, int depth) {
        if (depth > 8 || at + 4 > e.size()) return;
        const auto* b = reinterpret_cast<const uint8_t*>(e.data());
        const int32_t count = le::get_i32(b + at);
        at += 4;
        for (int32_t i = 0; i < count && at + 40 <= e.size(); ++i) {
            const auto n = static_cast<size_t>(le::get_i16(b + at + 0x24));
            const bool directory = (b[at + 0x10] & 0x10) != 0;
            out.push_back({at, e.substr(at + 40, n), directory});
            if (directory) walk(static_cast<size_t>(le::get_i32(b + at + 0x1C)), depth + 1);
            at += 40 + n;
        }
    };
    walk(292, 0);
    return out;
}

// The records of every extent that lists the entry named name.
std::vector<std::pair<std::string*, size_t>> records_named(extent_bytes& set,
                                                           const std::string& name) {
    std::vector<std::pair<std::string*, size_t>> out;
    for (std::string& e : set)
        for (const found_entry& f : entries_of(e))
            if (f.name == name) out.emplace_back(&e, f.at);
    EXPECT_FALSE(out.empty()) << "no entry " << name;
    return out;
}

// Renames an entry in place (a name of the same length) wherever it is listed.
void rename_entry(extent_bytes& set, const std::string& name, const std::string& new_name) {
    ASSERT_EQ(name.size(), new_name.size());
    for (auto [e, at] : records_named(set, name)) e->replace(at + 40, name.size(), new_name);
}

void put_i32(std::string& e, size_t at, int32_t v) {
    uint8_t b[4];
    le::put_i32(b, v);
    e.replace(at, 4, reinterpret_cast<const char*>(b), 4);
}

// Removes the set identity from a header, keeping its checksum: an older set.
void without_identity(std::string& e) {
    for (size_t i = 0; i < 20; ++i) e[i] = '\0';
    e[287] = '\0';
    unsigned sum = 0;
    for (size_t i = 0; i < 288; ++i) sum += static_cast<uint8_t>(e[i]);
    e[287] = static_cast<char>(0x100 - (sum & 0xFF));
}

struct record {
    bool directory;
    std::string path;  // UTF-8 as dvstool names it, code page 437 in UNSTOW.LOG (ASCII here)
    std::string text() const { return (directory ? directory_heading : file_heading) + path; }
};

class DamageEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy");
        ASSERT_TRUE(fs::exists(UNSTOW_EXE)) << UNSTOW_EXE;
        ASSERT_TRUE(fs::exists(DVSTOOL_EXE)) << DVSTOOL_EXE;
    }

    // dvstool create TREE OUT, two extents (big.bin spans them); the extents' bytes.
    extent_bytes make_set(const fs::path& tree, const std::string& out) {
        const testsupport::run_result r =
            testsupport::run(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
                             sh_quote((tmp / out).string()) + " --quiet --cartridge-size 24K");
        EXPECT_EQ(r.status, 0) << r.output;
        extent_bytes set;
        for (int k = 1; fs::exists(tmp / out / ("cart" + std::to_string(k))); ++k)
            set.push_back(read_file(tmp / out / ("cart" + std::to_string(k)) / "BACKUP.DVS"));
        return set;
    }

    // The extents written as files of their own; their paths.
    std::vector<fs::path> write_set(const extent_bytes& set, const std::string& name) {
        std::vector<fs::path> paths;
        for (size_t k = 0; k < set.size(); ++k) {
            const fs::path p = tmp / name / ("cart" + std::to_string(k + 1)) / "BACKUP.DVS";
            fs::create_directories(p.parent_path());
            write_file(p, set[k]);
            paths.push_back(p);
        }
        return paths;
    }

    testsupport::run_result dvstool(const std::string& args) {
        return testsupport::run(sh_quote(DVSTOOL_EXE) + " " + args + " 2>&1");
    }

    fs::path image(const std::string& name) {
        const fs::path p = tmp / name;
        EXPECT_EQ(testsupport::make_fat16_image(p, 16, 2048), "");
        return p;
    }

    // unstow restoring the set onto C:, every question answered so that the
    // restore goes on and the log is written; the exit status, or -1 when a
    // question did not come.
    int unstow(const std::vector<fs::path>& set, const fs::path& img, const fs::path& floppy) {
        const fs::path cart = img.string() + ".cart";
        fs::create_directories(cart);
        fs::create_directories(floppy);
        // A link renamed into place, as a swapped cartridge (a copy of the
        // sparse extent would write 4 GiB).
        auto insert = [&](size_t k) {
            fs::remove(cart / "next.tmp");
            fs::create_hard_link(set[k], cart / "next.tmp");
            fs::rename(cart / "next.tmp", cart / "BACKUP.DVS");
        };
        insert(0);
        tmux_session::options o;
        o.directory = tmp.path();
        o.env = {{"TZ", "UTC"},
                 {"UNSTOW_DRIVE_A", floppy.string()},
                 {"UNSTOW_DRIVE_C", img.string()},
                 {"UNSTOW_DRIVE_E", cart.string()}};
        tmux_session t(sh_quote(UNSTOW_EXE), o);
        if (!t.started() || !t.answer("Would you like to continue?", {"y"}) ||
            !t.answer("Select Backup Set", {"Enter"}) || !t.answer("Restore to C:", {"y"}))
            return -1;
        size_t next = 1;
        const strings questions = {
            "not completely restored due to errors", "Please insert next cartridge", "Done",
            "There are files that this program had failed", "Errors are logged in A:\\UNSTOW.LOG."};
        for (int step = 0; step < 12; ++step) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int which = -1;
            while (which < 0 && std::chrono::steady_clock::now() < until) {
                if (auto status = t.wait_for_exit(0)) return *status;
                for (const std::string& row : t.capture())
                    for (size_t q = 0; q < questions.size() && which < 0; ++q)
                        if (row.find(questions[q]) != std::string::npos)
                            which = static_cast<int>(q);
                if (which < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (which < 0) {
                ADD_FAILURE() << "no question came:\n" << t.dump();
                return -1;
            }
            if (which == 1) {
                if (next >= set.size()) return -1;
                insert(next++);
            }
            const char* key = which == 0 || which == 1 || which == 3 ? "y" : "x";
            if (!t.answer(questions[static_cast<size_t>(which)], {key})) return -1;
        }
        return t.wait_for_exit().value_or(-1);
    }

    // Every reader on the set: the damaged entries named by each, the files
    // that must come through whole, the status dvstool gives (list's and
    // verify's, then the others'), and what only a FAT target or only extract
    // tells.
    struct expectations {
        std::vector<record> damaged;
        strings restored;  // host paths below the root, the same bytes as in the tree
        int verify_status = 1;
        int status = 1;
        std::string fat_record;    // in the error log of restore and unstow
        std::string extract_line;  // on extract's standard error
    };
    static expectations expect(std::vector<record> damaged, strings restored, int verify_status = 1,
                               int status = 1, std::string fat_record = {},
                               std::string extract_line = {}) {
        return {std::move(damaged),    std::move(restored),    verify_status, status,
                std::move(fat_record), std::move(extract_line)};
    }
    void every_reader(const std::string& name, const std::vector<fs::path>& set,
                      const fs::path& tree, const expectations& x) {
        std::string extents;
        for (const fs::path& p : set) extents += " " + sh_quote(p.string());
        auto no_internal_error = [](const std::string& text) {
            EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
        };
        auto names_every_record = [&](const std::string& text, bool fat) {
            for (const record& r : x.damaged)
                EXPECT_NE(text.find(r.text() + "\n"), std::string::npos) << r.text() << "\n"
                                                                         << text;
            if (fat && !x.fat_record.empty()) {
                EXPECT_NE(text.find(file_heading + x.fat_record + "\n"), std::string::npos)
                    << x.fat_record << "\n"
                    << text;
            }
        };
        auto holds = [&](const fs::path& out) {
            for (const std::string& rel : x.restored)
                EXPECT_EQ(read_file(out / rel), read_file(tree / rel)) << rel;
        };
        auto holds_on = [&](const fs::path& img, const fs::path& out) {
            if (x.restored.empty()) return;
            const testsupport::run_result r = testsupport::mcopy_out(img, out);
            EXPECT_EQ(r.status, 0) << r.output;
            holds(out);
        };
        {
            SCOPED_TRACE("list");
            const testsupport::run_result r = dvstool("list" + extents);
            EXPECT_EQ(r.status, x.verify_status) << r.output;
            no_internal_error(r.output);
            names_every_record(r.output, false);
        }
        {
            SCOPED_TRACE("verify");
            const testsupport::run_result r = dvstool("verify" + extents);
            EXPECT_EQ(r.status, x.verify_status) << r.output;
            no_internal_error(r.output);
            names_every_record(r.output, false);
        }
        {
            SCOPED_TRACE("extract");
            const fs::path dest = tmp / (name + ".extract");
            const testsupport::run_result r =
                dvstool("extract" + extents + " " + sh_quote(dest.string()));
            EXPECT_EQ(r.status, x.status) << r.output;
            no_internal_error(r.output);
            names_every_record(r.output, false);
            if (!x.extract_line.empty()) {
                EXPECT_NE(r.output.find("dvstool extract: " + x.extract_line + "\n"),
                          std::string::npos)
                    << r.output;
            }
            holds(dest);
        }
        {
            SCOPED_TRACE("restore");
            const fs::path img = image(name + ".restore.img");
            const testsupport::run_result r =
                dvstool("restore --target " + sh_quote(img.string()) + " --log " +
                        sh_quote((tmp / (name + ".log")).string()) + extents);
            EXPECT_EQ(r.status, x.status) << r.output;
            no_internal_error(r.output);
            names_every_record(r.output, true);
            EXPECT_EQ(testsupport::fsck_problems(img), "");
            holds_on(img, tmp / (name + ".restore.out"));
        }
        {
            SCOPED_TRACE("unstow");
            const fs::path img = image(name + ".unstow.img");
            const fs::path floppy = tmp / (name + ".floppy");
            EXPECT_EQ(unstow(set, img, floppy), 0);
            std::string log = read_file(floppy / "UNSTOW.LOG");
            for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at))
                log.replace(at, 2, "\n");
            if (x.damaged.empty() && x.fat_record.empty()) {
                EXPECT_EQ(log, "");
            } else {
                names_every_record(log, true);
            }
            EXPECT_EQ(testsupport::fsck_problems(img), "");
            holds_on(img, tmp / (name + ".unstow.out"));
        }
    }

    testsupport::temp_dir tmp;
};

// A tree of two extents: big.bin spans them. Names are chosen so that damage
// of the same length turns them into the names of the table.
fs::path make_tree(const fs::path& tree) {
    write_file(tree / "AAA.TXT", "first in the walk\r\n");
    write_file(tree / "BIN" / "TOOL.COM", std::string("\x01\x02\x03", 3));
    write_file(tree / "DOCS" / "notes.txt", "notes\r\n");
    write_file(tree / "DOCZ", "a file\r\n");
    write_file(tree / "README.TXT", "Read me first.\r\n");
    write_file(tree / "OTHER" / "in.txt", "other\r\n");
    write_file(tree / "XY" / "in.txt", "xy\r\n");
    write_file(tree / "XYZ" / "in.txt", "xyz\r\n");
    write_file(tree / "aXb" / "in.txt", "axb\r\n");
    write_file(tree / "a-b", "dash\r\n");
    write_file(tree / "a_b", "underscore\r\n");
    std::string big;
    for (uint32_t i = 0, x = 7; i < 40000; ++i)
        big += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    write_file(tree / "big.bin", big);
    write_file(tree / "zzz.txt", "last in the walk\r\n");
    return tree;
}

TEST_F(DamageEndToEnd, EachDamagedEntryIsNamedByEveryReaderAndTheRestIsRestored) {
    const fs::path tree = make_tree(tmp / "tree");
    const extent_bytes plain = make_set(tree, "plain");
    ASSERT_EQ(plain.size(), 2u);
    const strings always = {"AAA.TXT", "BIN/TOOL.COM", "zzz.txt"};
    struct damage_case {
        const char* name;
        std::function<void(extent_bytes&)> damage;
        expectations x;
    };
    auto with = [&](strings more) {
        strings all = always;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const damage_case cases[] = {
        {"sound", [](extent_bytes&) {}, expect({}, with({"big.bin", "README.TXT"}), 0, 0)},
        {"a directory bit cleared",
         [](extent_bytes& s) {
             for (auto [e, at] : records_named(s, "C:\\DOCS")) (*e)[at + 0x10] &= ~0x10;
         },
         expect({{true, "C:\\DOCS"}}, with({"big.bin", "README.TXT"}))},
        {"a directory bit set on a file",
         [](extent_bytes& s) {
             for (auto [e, at] : records_named(s, "README.TXT")) (*e)[at + 0x10] |= 0x10;
         },
         expect({{false, "C:\\README.TXT"}}, with({"big.bin", "DOCS/notes.txt"}))},
        {"a name holding a backslash",
         [](extent_bytes& s) { rename_entry(s, "README.TXT", "READ\\E.TXT"); },
         expect({{false, "C:\\READ\\E.TXT"}}, with({"big.bin"}))},
        {"a directory named ..", [](extent_bytes& s) { rename_entry(s, "C:\\XY", "C:\\.."); },
         expect({{true, "C:\\.."}}, with({"big.bin"}))},
        {"a directory named x/y", [](extent_bytes& s) { rename_entry(s, "C:\\XYZ", "C:\\x/y"); },
         expect({{true, "C:\\x/y"}}, with({"big.bin"}))},
        {"a directory of another drive",
         [](extent_bytes& s) { rename_entry(s, "C:\\OTHER", "D:\\OTHER"); },
         expect({{true, "D:\\OTHER"}}, with({"big.bin"}))},
        {"a directory name holding NUL",
         [](extent_bytes& s) { rename_entry(s, "C:\\aXb", std::string("C:\\a\0b", 6)); },
         expect({{true, "C:\\a%00b"}}, with({"big.bin"}))},
        {"a directory and a file of one name",
         [](extent_bytes& s) { rename_entry(s, "DOCZ", "DOCS"); },
         expect({{false, "C:\\DOCS"}}, with({"big.bin", "DOCS/notes.txt"}))},
        {"a spanned part of another size",
         [](extent_bytes& s) {
             for (auto [e, at] : records_named(s, "big.bin"))
                 if (e == &s[1]) put_i32(*e, at, 50000);
         },
         expect({{false, "C:\\big.bin"}}, with({"README.TXT"}))},
        {"a sub-catalog in the header",
         [](extent_bytes& s) {
             for (auto [e, at] : records_named(s, "C:\\DOCS")) put_i32(*e, at + 0x1C, 0);
         },
         expect({{true, "C:\\DOCS"}}, with({}))},
        {"a sub-catalog in the extent status",
         [](extent_bytes& s) {
             for (auto [e, at] : records_named(s, "C:\\DOCS")) put_i32(*e, at + 0x1C, 288);
         },
         expect({{true, "C:\\DOCS"}}, with({}))},
        {"names that FAT maps to one", [](extent_bytes& s) { rename_entry(s, "a-b", "a:b"); },
         expect({}, with({"big.bin"}), 0, 1,
                "C:\\a_b (restored as C:\\A_B~1: on FAT its name is that of C:\\a:b)",
                "C:\\a_b: written as A_B~1: its name, a_b, is that of C:\\a:b")},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        extent_bytes set = plain;
        c.damage(set);
        const std::string name = std::string(c.name).replace(0, 0, "case ");
        every_reader(name, write_set(set, name), tree, c.x);
    }
}

// Monday's cartridges with Tuesday's second, big.bin changed in between: with
// set identities every reader refuses the mix, naming both cartridges (unstow
// asks for Monday's second again and restores the set whole); sets without an
// identity are read as before, but Tuesday's part of big.bin does not agree
// with Monday's first and is not joined.
TEST_F(DamageEndToEnd, CartridgesOfTwoBackupsAreNotJoined) {
    const fs::path tree = make_tree(tmp / "tree");
    const extent_bytes monday = make_set(tree, "monday");
    const std::string monday_big = read_file(tree / "big.bin");
    std::string big = monday_big;
    big[30000] ^= 1;
    write_file(tree / "big.bin", big);
    const struct timespec later[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree / "big.bin").c_str(), later, 0), 0);
    const extent_bytes tuesday = make_set(tree, "tuesday");
    ASSERT_EQ(monday.size(), 2u);
    ASSERT_EQ(tuesday.size(), 2u);

    const std::vector<fs::path> mixed = write_set({monday[0], tuesday[1]}, "mixed");
    const testsupport::run_result verify =
        dvstool("verify " + sh_quote(mixed[0].string()) + " " + sh_quote(mixed[1].string()));
    EXPECT_EQ(verify.status, 2) << verify.output;
    EXPECT_NE(verify.output.find(mixed[1].string() + ": extent 1 of another backup set (made "),
              std::string::npos)
        << verify.output;
    EXPECT_NE(verify.output.find(") than " + mixed[0].string() + ": extent 0 (made "),
              std::string::npos)
        << verify.output;

    // unstow: Tuesday's second is not taken; Monday's is.
    const std::vector<fs::path> monday_paths = write_set(monday, "monday-set");
    const fs::path img = image("mixed.img");
    const fs::path cart = tmp / "mixed-cart";
    fs::create_directories(cart);
    fs::copy_file(monday_paths[0], cart / "BACKUP.DVS");
    tmux_session::options o;
    o.directory = tmp.path();
    o.env = {{"TZ", "UTC"},
             {"UNSTOW_DRIVE_A", (tmp / "floppy").string()},
             {"UNSTOW_DRIVE_C", img.string()},
             {"UNSTOW_DRIVE_E", cart.string()}};
    fs::create_directories(tmp / "floppy");
    {
        tmux_session t(sh_quote(UNSTOW_EXE), o);
        ASSERT_TRUE(t.started()) << t.start_error();
        ASSERT_TRUE(t.answer("Would you like to continue?", {"y"})) << t.dump();
        ASSERT_TRUE(t.answer("Select Backup Set", {"Enter"})) << t.dump();
        ASSERT_TRUE(t.answer("Restore to C:", {"y"})) << t.dump();
        ASSERT_TRUE(t.wait_for_text("Please insert next cartridge")) << t.dump();
        fs::copy_file(mixed[1], cart / "BACKUP.DVS", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(t.answer("Please insert next cartridge", {"y"})) << t.dump();
        ASSERT_TRUE(t.wait_for_text("This cartridge belongs to another backup set:")) << t.dump();
        ASSERT_TRUE(t.answer("Extent 2 is expected.", {"x"})) << t.dump();
        fs::copy_file(monday_paths[1], cart / "BACKUP.DVS", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(t.answer("Please insert next cartridge", {"y"})) << t.dump();
        ASSERT_TRUE(t.answer("Done", {"x"})) << t.dump();
        EXPECT_EQ(t.wait_for_exit(), 0) << t.dump();
    }
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    ASSERT_EQ(testsupport::mcopy_out(img, tmp / "mixed-out").status, 0);
    EXPECT_EQ(read_file(tmp / "mixed-out" / "big.bin"), monday_big);

    // Older sets: no identity to tell them apart, but the parts disagree.
    extent_bytes older = {monday[0], tuesday[1]};
    for (std::string& e : older) without_identity(e);
    expectations x;
    x.damaged = {{false, "C:\\big.bin"}};
    x.restored = {"AAA.TXT", "README.TXT", "zzz.txt"};
    every_reader("older", write_set(older, "older"), tree, x);
}

// A sparse extent of 4 GiB whose root count claims INT32_MAX entries of
// zeros: one entry is read and the root is named lost, at once.
TEST_F(DamageEndToEnd, ACatalogOfZerosCostsOneEntry) {
    const fs::path tree = tmp / "tree";
    write_file(tree / "ONE.TXT", "one\r\n");
    const testsupport::run_result made =
        testsupport::run(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
                         sh_quote((tmp / "set").string()) + " --quiet");
    ASSERT_EQ(made.status, 0) << made.output;
    std::string head = read_file(tmp / "set" / "BACKUP.DVS").substr(0, 292);
    head += std::string("\xff\xff\xff\x7f", 4);
    const fs::path sparse = tmp / "sparse" / "BACKUP.DVS";
    fs::create_directories(sparse.parent_path());
    write_file(sparse, head);
    fs::resize_file(sparse, uint64_t{4} << 30);
    expectations x;
    x.damaged = {{true, "C:"}};
    every_reader("sparse", {sparse}, tree, x);
}

}  // namespace
