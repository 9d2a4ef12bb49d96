// The writer against the real tools: volumes made by mkfs.fat, judged by
// fsck.fat and read back with mtools.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include "cp437.h"
#include "drive_device.h"
#include "fatvol_fixture.h"
#include "host_dos.h"
#include "require_tools.h"
#include "testsupport.h"

namespace fatvol {
namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::sh_quote;

// One entry to restore. The lists put a directory before the entries it holds, because
// restore_tree takes them in order. A directory leaves data empty, and restore_tree never looks at
// it there.
struct tree_item {
    std::string path;  // below the root, "/" between components
    bool dir = false;
    std::string data;
    uint8_t attributes = 0x20;
    // The three times are Unix seconds; fat_time and fat_date turn them into the packed fields
    // that the raw entries are checked against.
    int32_t write_time = fvtest::t2001;
    int32_t create_time = fvtest::t2001;
    int32_t access_time = fvtest::t2001;
};

// Only the write time follows t; the create and access times stay at the default. 0x10 is the
// directory attribute bit, so an attribute given here must include it, as 0x11 and 0x12 do.
tree_item tdir(const std::string& path, uint8_t attributes = 0x10, int32_t t = fvtest::t2001) {
    tree_item i;
    i.path = path;
    i.dir = true;
    i.attributes = attributes;
    i.write_time = t;
    return i;
}

tree_item tfile(const std::string& path, std::string data, uint8_t attributes = 0x20,
                int32_t t = fvtest::t2001) {
    tree_item i;
    i.path = path;
    i.data = std::move(data);
    i.attributes = attributes;
    i.write_time = t;
    return i;
}

// Drive D stands for the image file, and restore_tree must open its drive_device with this same
// letter.
dos::drive_table image_table(const fs::path& image) {
    dos::drive_table table;
    table['D'].path = image.string();
    return table;
}

// Items carry the path of the drive they were backed up from, so it is C: even though the volume
// is reached as drive D. "Docs/b.txt" becomes "C:\Docs\b.txt".
std::string dos_path(const std::string& path) {
    std::string p = "C:\\" + path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// Repeatable data that differs between sectors. The i * 131 term repeats every 256 bytes, so alone
// it would make all sectors alike; i / 509 shifts each one. With seed 1 the first sector starts
// with 17 and the second with 18, so clusters swapped in a chain show up as a difference.
std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 509) & 0xFF);
    return s;
}

// Long and short names, deep paths, empty and 1-byte files, exact cluster
// multiples, attributes, a directory of 600 names that grows past a cluster
// and holds names whose entries straddle two clusters.
std::vector<tree_item> sample_tree(uint32_t cluster_bytes) {
    std::vector<tree_item> t;
    auto dir = [&](const std::string& p, uint8_t attr = 0x10) { t.push_back(tdir(p, attr)); };
    auto file = [&](const std::string& p, std::string data, uint8_t attr = 0x20) {
        t.push_back(tfile(p, std::move(data), attr));
    };
    dir("Program Files");
    dir("Program Files/Common Files");
    dir("Program Files/Common Files/deep");
    dir("Program Files/Common Files/deep/deeper");
    file("Program Files/Common Files/deep/deeper/deepest.dat", bytes(1000, 1));
    // A name that is already upper case and fits 8.3 needs no long-name pieces; the tree test
    // checks that its long name is empty. 0x21 is archive plus read-only.
    file("README.TXT", "R", 0x21);
    file("readme2.txt", bytes(77, 2));
    file("empty.dat", "");
    file("one byte", "1");
    // These sizes follow the cluster size of the volume under test, so the chain ends exactly at a
    // cluster boundary whatever the geometry.
    file("exact cluster.bin", bytes(cluster_bytes, 3));
    file("two clusters.bin", bytes(2 * cluster_bytes, 4));
    file("32 KiB.bin", bytes(32768, 5));
    // 100123 bytes reach write_data as three writes of 32768 and a last one of 1819, so a file of
    // several writes also ends in a partial cluster.
    file("larger file.bin", bytes(100000 + 123, 6));
    file("My Letter.Doc.bak", bytes(5000, 7), 0x22);
    file("System file.sys", bytes(10, 8), 0x24);
    // A long-name piece holds 13 characters. This name fills one piece to the end, with no room
    // for a terminator, and the 14 characters of the next one need a second piece.
    file("thirteen13.ab", "13");
    file("fourteen14.abc", "14");
    dir("Hidden dir", 0x12);
    file("Hidden dir/inside.txt", "inside");
    dir("Many");
    // Each name has 19 characters, so it takes two pieces and a short entry: 96 bytes. 600 of them
    // need 57600 bytes, more than the largest cluster of 32 KiB. Sets of three entries do not
    // divide a cluster evenly, so some set crosses a boundary.
    for (int i = 0; i < 600; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Many/file number %03d.txt", i);
        file(name, bytes(static_cast<size_t>(i % 5) * 7, static_cast<unsigned>(i)));
    }
    // Every item gets stamps of its own, so one written to the wrong entry or the wrong field is
    // noticed. The write time moves by an odd number of seconds to exercise FAT's two-second
    // rounding, and the access time by whole days because FAT keeps only its date. The times given
    // by tdir and tfile are overwritten.
    for (size_t i = 0; i < t.size(); ++i) {
        t[i].write_time = fvtest::t2001 + static_cast<int32_t>(i) * 3601;
        t[i].create_time = fvtest::t2001 - static_cast<int32_t>(i) * 77;
        t[i].access_time = fvtest::t2001 + static_cast<int32_t>(i) * 86400;
    }
    return t;
}

// Names go to the host unchanged, which suits ASCII trees only; the code page test builds its
// expected tree through cp437::to_utf8 instead.
void write_host_tree(const fs::path& root, const std::vector<tree_item>& tree) {
    for (const auto& i : tree) {
        if (i.dir)
            fs::create_directories(root / i.path);
        else
            testsupport::write_file(root / i.path, i.data);
    }
}

// Restores a tree through create_directory, open_target_file, write_data and
// close_target_file, over the host's sector access to an image file.
void restore_tree(const fs::path& image, const std::vector<tree_item>& tree,
                  const std::function<void(volume&)>& before = {}) {
    dos::host_services host(image_table(image));
    dos::drive_device device(host, 'D');
    volume vol(device, fvtest::throwing_hook());
    vol.volume_init();
    // The callback runs after volume_init and before the first item, so a switch it sets holds for
    // the whole tree.
    if (before) before(vol);
    // List order matters beyond parents: when two items name the same entry, the later one
    // replaces the earlier one's data.
    for (const auto& i : tree) {
        auto item = fvtest::make_item(dos_path(i.path), i.attributes, i.write_time, i.create_time,
                                      i.access_time);
        if (i.dir) {
            vol.create_directory(item);
            continue;
        }
        open_file rec = vol.open_target_file(item).file;
        // Every write but the last must be whole clusters, since a write after a partial one
        // starts in a new cluster and leaves a gap of zeros. 32768 is a multiple of every cluster
        // size used here. An empty file never enters the loop; it is opened and closed without a
        // write, and owns no cluster.
        for (size_t at = 0; at < i.data.size(); at += 32768) {
            size_t n = std::min<size_t>(32768, i.data.size() - at);
            vol.write_data(rec, static_cast<uint32_t>(n),
                           reinterpret_cast<const uint8_t*>(i.data.data()) + at);
        }
        // The volume allows one open file at a time, so this must come before the next item is
        // opened.
        vol.close_target_file(rec);
    }
    // Changed FAT sectors, directory blocks and the root stay in memory until the flush. Without
    // it the tools would see data clusters that no entry points to.
    vol.volume_flush();
}

// Hours take bits 11 to 15, minutes bits 5 to 10, and halved seconds the low five. 13:45:31 gives
// 13 * 2048 + 45 * 32 + 15 = 28079, so the odd second is lost. gmtime_r matches the writer's local
// time because the fixture sets the zone to UTC.
uint16_t fat_time(int32_t t) {
    std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}
// struct tm counts years from 1900 and months from 0, while FAT counts from 1980 and 1. 31 January
// 2001 gives 21 * 512 + 1 * 32 + 31 = 10815.
uint16_t fat_date(int32_t t) {
    std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The letters must come in the order that volume_attributes reports them, as the two strings are
// compared whole. 0x21 gives "AR"; the directory bit has no letter.
std::string flags_of(uint8_t attr) {
    std::string f;
    if (attr & 0x20) f += 'A';
    if (attr & 0x04) f += 'S';
    if (attr & 0x02) f += 'H';
    if (attr & 0x01) f += 'R';
    return f;
}

// Takes the layout from the boot sector: reserved sectors at 0x0E, the number of FATs at 0x10,
// sectors per FAT at 0x16. With 1 reserved sector and 17 per FAT, bytes 512 to 9215 are compared
// with those from 9216 on. A volume with a single FAT has nothing to compare and passes.
bool fat_copies_identical(const std::vector<uint8_t>& img) {
    const uint8_t* b = img.data();
    uint32_t reserved = b[0x0E] | (b[0x0F] << 8), spf = b[0x16] | (b[0x17] << 8);
    if (b[0x10] < 2) return true;
    return std::equal(img.begin() + reserved * 512, img.begin() + (reserved + spf) * 512,
                      img.begin() + (reserved + spf) * 512);
}

// Sets up what the tests share with the tools. The zone goes into the environment, so that mcopy
// and the other child processes inherit it, and tzset makes this process take it up too. Were they
// to differ, the host stamps of files copied out would not match the times restored.
class FatvolInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        REQUIRE_TOOLS("mkfs.fat", "mcopy");
    }
};

// The parameters are bytes per cluster, copies of the FAT, and the image size in MiB.
class FatvolInteropTree : public FatvolInterop,
                          public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

// Judges one restored tree three ways: fsck.fat for structure, mcopy for names and contents, and
// the fixture's own reader for fields the tools hide, such as short names, create times and
// cluster chains.
TEST_P(FatvolInteropTree, FsckCleanAndMcopyReadsEveryFileBack) {
    const auto [cluster_bytes, fats, size_mib] = GetParam();
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, size_mib, cluster_bytes, fats), "");
    const auto tree = sample_tree(static_cast<uint32_t>(cluster_bytes));
    write_host_tree(tmp / "expected", tree);
    restore_tree(image, tree);

    EXPECT_EQ(testsupport::fsck_problems(image), "");
    auto out = testsupport::mcopy_out(image, tmp / "out");
    ASSERT_EQ(out.status, 0) << out.output;
    for (const auto& d : testsupport::compare_trees(tmp / "expected", tmp / "out"))
        ADD_FAILURE() << d;

    const auto img = fvtest::load_image(image);
    EXPECT_TRUE(fat_copies_identical(img));
    std::vector<std::string> problems;
    auto nodes = fvtest::read_tree(img, problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    const auto flags = testsupport::volume_attributes(image);
    bool straddles = false;
    for (const auto& i : tree) {
        // A path the reader did not find gets a blank node here, so it shows up as failed
        // comparisons for that path rather than as an exception.
        const auto& n = nodes[i.path];
        straddles = straddles || n.pieces_straddle;
        EXPECT_EQ(n.attributes, i.attributes) << i.path;
        EXPECT_EQ(n.write_time, fat_time(i.write_time)) << i.path;
        EXPECT_EQ(n.write_date, fat_date(i.write_time)) << i.path;
        EXPECT_EQ(n.create_time, fat_time(i.create_time)) << i.path;
        EXPECT_EQ(n.create_date, fat_date(i.create_time)) << i.path;
        EXPECT_EQ(n.access_date, fat_date(i.access_time)) << i.path;
        // The flag listing and the host stamps are compared for files only; a directory is judged
        // by its raw entry above.
        if (i.dir) continue;
        auto f = flags.find(i.path);
        EXPECT_EQ(f == flags.end() ? "(not listed)" : f->second, flags_of(i.attributes)) << i.path;
        // The file clock may have another epoch than Unix time, so it is converted first. The
        // lowest bit of the expected time is cleared because FAT stores seconds in twos: an odd
        // second comes back as the even one before it.
        auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(tmp / "out" / i.path));
        EXPECT_EQ(std::chrono::system_clock::to_time_t(
                      std::chrono::time_point_cast<std::chrono::seconds>(mtime)),
                  i.write_time & ~1)
            << i.path;
    }
    // Guards the test itself: if the names or sizes in sample_tree change so that no set of
    // entries crosses a cluster boundary, this fails instead of the case silently going untested.
    EXPECT_TRUE(straddles) << "some name's pieces lie in two clusters";
    EXPECT_GT(nodes["Many"].chain.size(), 1u);
    // Spaces and inner dots are dropped, the base is cut to make room for the tail, and the
    // extension comes from the last dot. A name that differs from its 8.3 form only in case, like
    // readme2.txt, gets no tail.
    EXPECT_EQ(nodes["Program Files"].short_name, "PROGRA~1");
    EXPECT_EQ(nodes["My Letter.Doc.bak"].short_name, "MYLETT~1.BAK");
    EXPECT_EQ(nodes["readme2.txt"].short_name, "README2.TXT");
    EXPECT_EQ(nodes["README.TXT"].long_name, "");
    // All 600 names share one base. 000 to 008 take FILENU~1 to FILENU~9; from 009 on the
    // two-digit tail costs a letter, so 009 is FILEN~10 and 010 is FILEN~11.
    EXPECT_EQ(nodes["Many/file number 010.txt"].short_name, "FILEN~11.TXT");
}

// A volume is FAT16 only from 4085 clusters up, so the image has to grow with the cluster size: 9
// MiB of 2 KiB clusters is 4608 before the FAT and root are taken off, and 129 MiB of 32 KiB
// clusters is 4128.
INSTANTIATE_TEST_SUITE_P(Geometries, FatvolInteropTree,
                         ::testing::Values(std::make_tuple(512, 2, 3), std::make_tuple(2048, 1, 9),
                                           std::make_tuple(16384, 2, 65),
                                           std::make_tuple(32768, 1, 129)),
                         [](const auto& info) {
                             // Gives names such as 2048B_1fat. They must be unique and hold only
                             // letters, digits and underscores, or the suite is rejected.
                             return std::to_string(std::get<0>(info.param)) + "B_" +
                                    std::to_string(std::get<1>(info.param)) + "fat";
                         });

// ---- Restoring over what is there -------------------------------------------------

// Used clusters as fsck.fat -v counts them.
uint32_t fsck_used_clusters(const fs::path& image) {
    auto r = run("fsck.fat -n -v " + sh_quote(image.string()));
    std::smatch m;
    static const std::regex summary(R"((\d+) files?, (\d+)/(\d+) clusters)");
    // From "12 files, 30/4598 clusters" the second group, 30, is the count wanted. Output without
    // that line gives 0, which cannot equal the clusters owned by a tree that has files, so the
    // caller's comparison fails.
    if (!std::regex_search(r.output, m, summary)) return 0;
    return static_cast<uint32_t>(std::stoul(m[2]));
}

// mcopy fills the volume first, then a smaller tree is restored over it. This shows that replaced
// files keep their entries, that entries the backup lacks survive, and that no cluster is lost on
// the way.
TEST_F(FatvolInterop, FilesReplacedInPlaceDirectoriesKeptAndClashesStop) {
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, 9, 2048, 2), "");
    const std::string img = sh_quote(image.string());
    testsupport::write_file(tmp / "old" / "Program Files" / "old.txt", bytes(9000, 1));
    testsupport::write_file(tmp / "old" / "Program Files" / "keep.txt", "keep");
    testsupport::write_file(tmp / "old" / "README.TXT", bytes(10000, 2));
    testsupport::write_file(tmp / "old" / "My Letter.Doc.bak", bytes(5000, 3));
    testsupport::write_file(tmp / "old" / "Docs" / "a.txt", "a");
    testsupport::write_file(tmp / "old" / "Clash", "a file");
    auto made = run("cd " + sh_quote((tmp / "old").string()) + " && mcopy -s -D o -i " + img +
                    " 'Program Files' README.TXT 'My Letter.Doc.bak' Docs Clash ::");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(testsupport::fsck_problems(image), "");

    std::vector<std::string> problems;
    auto before = fvtest::read_tree(fvtest::load_image(image), problems);
    // Thirty days later, so the stamps of replaced files can be told from those given by t2001.
    const int32_t later = fvtest::t2001 + 86400 * 30;
    // keep.txt and a.txt are left out on purpose: restoring into a directory must not remove what
    // it already holds.
    std::vector<tree_item> tree = {
        tdir("Program Files", 0x11, later),
        tfile("Program Files/old.txt", bytes(3000, 9), 0x21, later),
        tfile("README.TXT", bytes(100, 10), 0x20, later),
        tfile("My Letter.Doc.bak", "", 0x20, later),
        tdir("Docs", 0x12, later),
        tfile("Docs/b.txt", "b", 0x20, later),
    };
    restore_tree(image, tree);

    EXPECT_EQ(testsupport::fsck_problems(image), "");
    const auto img_after = fvtest::load_image(image);
    auto after = fvtest::read_tree(img_after, problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(after.size(), before.size() + 1) << "only Docs/b.txt is new";
    // An unchanged short name shows that the old entry was reused; one deleted and made again
    // could have taken another tail.
    for (const char* p : {"Program Files/old.txt", "README.TXT", "My Letter.Doc.bak"}) {
        EXPECT_EQ(after[p].short_name, before[p].short_name) << p;
        EXPECT_EQ(after[p].write_date, fat_date(later)) << p;
    }
    EXPECT_EQ(after["README.TXT"].size, 100u);
    // A file replaced by an empty one gives back its whole chain, and its entry points at no
    // cluster.
    EXPECT_EQ(after["My Letter.Doc.bak"].first_cluster, 0);
    // An existing directory takes the attributes of the backup, here read-only and hidden, though
    // its stamps and its cluster stay as they were.
    EXPECT_EQ(after["Program Files"].attributes, 0x11);
    EXPECT_EQ(after["Docs"].attributes, 0x12);
    EXPECT_EQ(after["Docs"].write_date, before["Docs"].write_date)
        << "a directory keeps its stamps";
    EXPECT_EQ(after["Docs"].first_cluster, before["Docs"].first_cluster);

    // The freed clusters add up: every used cluster belongs to an entry.
    uint32_t owned = 0;
    for (const auto& [path, n] : after) owned += static_cast<uint32_t>(n.chain.size());
    // fsck.fat counts clusters marked used in the FAT, while owned counts those reached through
    // entries. A chain that was cut loose but never freed would make the first number larger.
    EXPECT_EQ(fsck_used_clusters(image), owned);
    uint32_t owned_before = 0;
    for (const auto& [path, n] : before) owned_before += static_cast<uint32_t>(n.chain.size());
    // In 2 KiB clusters the old files of 9000, 10000 and 5000 bytes held 5, 5 and 3. Their
    // replacements of 3000, 100 and 0 bytes take 2, 1 and 0, and Docs/b.txt adds 1. The
    // directories need no further cluster.
    EXPECT_EQ(owned, owned_before - 5 - 5 - 3 + 2 + 1 + 0 + 1);

    auto out = testsupport::mcopy_out(image, tmp / "out");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "Program Files" / "keep.txt"), "keep");
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "Program Files" / "old.txt"), bytes(3000, 9));
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "Docs" / "a.txt"), "a");
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "README.TXT"), bytes(100, 10));

    // A directory of the backup where the target has a file stops with the message.
    std::string text = fvtest::fatal_text([&] {
        // The first directory is new and goes through; the stop comes at the second, whose name
        // belongs to a file that mcopy put there.
        restore_tree(image, {tdir("New dir"), tdir("Clash")});
    });
    EXPECT_EQ(text,
              "Either a sub-directory can not be created because a file with the same\n"
              "name exists or vise versa.\n\nPlease delete everything before you try again.");
}

// ---- Names beyond ASCII and names that differ only in case ------------------------

// Code page 437 names as the catalog holds them, and the UTF-8 host names that
// other readers must show for them.
struct cp437_name {
    std::string bytes;
    std::string utf8() const { return cp437::to_utf8(bytes); }
};

// Whether a dotted short name holds a lower-case letter of the code page.
bool has_lower_case(const std::string& short_name) {
    // A character counts as lower case when folding changes it. The sharp s is left alone by the
    // fold, so it may stand in a short name. The loop variable is unsigned because bytes from 0x80
    // up would be negative as plain char.
    for (unsigned char b : short_name) {
        const char16_t c = static_cast<char16_t>(cp437::to_unicode(b));
        if (cp437::fold_case(c) != c) return true;
    }
    return false;
}

// The same names must come back from independent readers, in the right spelling and with the right
// data. String literals are split after some hex escapes because an escape swallows every hex
// digit that follows it: in "\xA4a" the letter would become part of the number.
TEST_F(FatvolInterop, CodePageNamesReadBackByOtherReadersAndCaseMergesOneEntry) {
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, 9, 2048, 2), "");
    const std::string box = "\xDA\xC4\xBF box \xC0\xC4\xD9";  // ┌─┐ box └─┘
    // Names whose short forms need a numeric tail by every writer's rules.
    const std::vector<std::string> tailed = {
        "Espa\xA4"
        "a \xA4.txt",  // España ñ.txt
        "\x9A"
        "ber Stra\xE1"
        "e.doc",              // Über Straße.doc
        "\x9C sterling.txt",  // £ sterling.txt
        "na\x8Bve fa\x87"
        "ade.text",                // naïve façade.text
        "r\x82sum\x82 final.doc",  // résumé final.doc
        "\xA4"
        "and\xA3 grande.jpeg",  // ñandú grande.jpeg
        "Long Name Case.txt",
    };
    std::vector<tree_item> tree;
    // Sizes run from 0 to 4200 bytes, so the names cover an empty file and chains of one to three
    // clusters.
    for (size_t i = 0; i < tailed.size(); ++i) tree.push_back(tfile(tailed[i], bytes(700 * i, 1)));
    // Kept out of the tailed list, whose short names are compared with mcopy's: this name would
    // fit 8.3 without a tail.
    tree.push_back(tfile("caf\x82.txt", "caf\x82"));  // café.txt
    tree.push_back(tdir(box));
    tree.push_back(tfile(box + "/M\x81nchen \xB3 \xDB.txt", bytes(5000, 2)));  // München │ █.txt
    tree.push_back(tfile(box + "/\xE1.txt", "sharp s"));                       // ß.txt
    // Pairs that differ only in case: the later one's data, the earlier one's names.
    tree.push_back(tfile("long name case.txt", bytes(3000, 3)));
    tree.push_back(tfile(box + "/Se\xA4or Ni\xA4o.txt", "first"));
    tree.push_back(tfile(box + "/SE\xA5OR NI\xA5O.TXT", "second"));
    tree.push_back(tfile("README.TXT", "first"));
    tree.push_back(tfile("readme.txt", "second"));

    // What every reader must show: the first spelling, the last data.
    std::map<std::string, std::string> expected;  // UTF-8 path -> data
    // Merges the list the way the volume should. The fold goes character by character through the
    // code page, so the pair with 0xA4 and 0xA5 meets just as README.TXT and readme.txt do.
    std::map<std::string, std::string> spelling;  // folded path -> first spelling
    for (const auto& i : tree) {
        if (i.dir) continue;
        std::u16string key;
        for (unsigned char b : i.path)
            key += cp437::fold_case(static_cast<char16_t>(cp437::to_unicode(b)));
        const std::string k(reinterpret_cast<const char*>(key.data()), key.size() * 2);
        // emplace leaves an existing key alone, so at always holds the first spelling, while the
        // assignment below replaces the data. README.TXT with "first" and then readme.txt with
        // "second" leave README.TXT holding "second".
        auto [at, fresh] = spelling.emplace(k, cp437::to_utf8(i.path));
        expected[at->second] = i.data;
    }
    const fs::path want = tmp / "expected";
    fs::create_directories(want / cp437::to_utf8(box));
    for (const auto& [path, data] : expected) testsupport::write_file(want / path, data);

    // The second round finds every name already there. The counts and short names must come out
    // the same, which they would not if a search missed an entry and made another.
    for (int round = 0; round < 2; ++round) {
        restore_tree(image, tree);
        ASSERT_EQ(testsupport::fsck_problems(image), "") << "round " << round;

        std::vector<std::string> problems;
        const auto nodes = fvtest::read_tree(fvtest::load_image(image), problems);
        for (const auto& p : problems) ADD_FAILURE() << p;
        // The one more is the box directory, which the loop above leaves out of the expected
        // files.
        EXPECT_EQ(nodes.size(), expected.size() + 1) << "one entry for each pair; round " << round;
        for (const auto& [path, n] : nodes)
            EXPECT_FALSE(has_lower_case(n.short_name)) << cp437::to_utf8(n.short_name);
        EXPECT_EQ(nodes
                      .at("Espa\xA4"
                          "a \xA4.txt")
                      .short_name,
                  "ESPA\xA5"
                  "A~1.TXT");
        // The base has only four characters, yet the name gets a tail, unlike readme2.txt in the
        // tree test. Here the accented letter makes the difference, and it is stored in upper
        // case.
        EXPECT_EQ(nodes.at("caf\x82.txt").short_name, "CAF\x90~1.TXT");
        EXPECT_EQ(nodes.at(box + "/\xE1.txt").short_name, "\xE1~1.TXT");
        // Six bytes is "second"; the earlier file of the pair held the five of "first".
        EXPECT_EQ(nodes.at(box + "/Se\xA4or Ni\xA4o.txt").size, 6u);

        // Each reader and round unpacks into a directory of its own, so files left from an earlier
        // pass cannot hide a missing one. The UTF-8 locale makes the tools write host names in the
        // encoding of the expected tree.
        for (const char* how : {"mcopy", "7zz"}) {
            const fs::path out = tmp / (std::string(how) + std::to_string(round));
            fs::create_directories(out);
            const std::string cmd = std::string(how) == "mcopy"
                                        ? "cd " + sh_quote(out.string()) +
                                              " && LC_ALL=C.UTF-8 mcopy -s -n -m -D o -i " +
                                              sh_quote(image.string()) + " '::*' ."
                                        : "LC_ALL=C.UTF-8 7zz x -y -bd -o" +
                                              sh_quote(out.string()) + " " +
                                              sh_quote(image.string());
            // Without 7zz the check by mcopy still counts, so it is passed over unless the run
            // insists on all tools.
            if (std::string(how) == "7zz" && !testsupport::have_program("7zz")) {
                if (testsupport::tools_required()) ADD_FAILURE() << "7zz is missing";
                continue;
            }
            const auto r = run(cmd);
            ASSERT_EQ(r.status, 0) << r.output;
            for (const auto& d : testsupport::compare_trees(want, out))
                ADD_FAILURE() << how << ": " << d;
        }
    }

    // mcopy's short names for the same long names, one name to a fresh volume.
    for (const auto& name : tailed) {
        // On a fresh volume nothing else can hold the first tail, so mcopy's choice depends on the
        // name alone.
        const fs::path theirs = tmp / "theirs.img";
        ASSERT_EQ(testsupport::make_fat16_image(theirs, 3, 512, 1), "");
        const fs::path host = tmp / "host" / cp437::to_utf8(name);
        testsupport::write_file(host, "x");
        const auto r = run("LC_ALL=C.UTF-8 mcopy -D o -i " + sh_quote(theirs.string()) + " " +
                           sh_quote(host.string()) + " ::");
        ASSERT_EQ(r.status, 0) << r.output;
        std::vector<std::string> problems;
        const auto mine = fvtest::read_tree(fvtest::load_image(image), problems);
        const auto made = fvtest::read_tree(fvtest::load_image(theirs), problems);
        ASSERT_EQ(made.count(name), 1u) << cp437::to_utf8(name);
        EXPECT_EQ(mine.at(name).short_name, made.at(name).short_name) << cp437::to_utf8(name);
    }
}

// Names that mcopy wrote, with pieces or as a short entry alone, are found by
// their names in the other case and replaced in place.
TEST_F(FatvolInterop, NamesMcopyWroteAreFoundInTheOtherCase) {
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, 9, 2048, 2), "");
    for (const char* n : {"\xC3\x89"
                          "COLE.TXT",
                          "\xC3\x9C"
                          "ber.doc",
                          "Se\xC3\xB1or Ni\xC3\xB1o.txt"})
        testsupport::write_file(tmp / "old" / n, bytes(9000, 1));
    const auto made = run("cd " + sh_quote((tmp / "old").string()) + " && mcopy -D o -i " +
                          sh_quote(image.string()) + " * ::");
    ASSERT_EQ(made.status, 0) << made.output;
    std::vector<std::string> problems;
    const auto before = fvtest::read_tree(fvtest::load_image(image), problems);
    // Makes sure of the starting point: mcopy stored this upper-case name without pieces, so the
    // search has only the short entry's bytes to match.
    ASSERT_EQ(before
                  .at("\x90"
                      "COLE.TXT")
                  .long_name,
              "")
        << "a short entry alone";

    // Each name is the opposite case of one on the volume, with bytes from 0x80 up on both sides,
    // so matching by ASCII case alone would add new entries.
    restore_tree(image, {tfile("\x82"
                               "cole.txt",
                               "new 1"),
                         tfile("\x81"
                               "BER.DOC",
                               "new 2"),
                         tfile("SE\xA5OR NI\xA5O.TXT", "new 3")});
    EXPECT_EQ(testsupport::fsck_problems(image), "");
    const auto after = fvtest::read_tree(fvtest::load_image(image), problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [path, n] : before) {
        ASSERT_EQ(after.count(path), 1u) << cp437::to_utf8(path);
        EXPECT_EQ(after.at(path).short_name, n.short_name);
        // Each new text is five bytes long where the old files had 9000, so the size shows that
        // the data was replaced, not just the entry found.
        EXPECT_EQ(after.at(path).size, 5u);
    }
}

// ---- Searching by index ----------------------------------------------------------

// The name indexes and the sector cache only make searches cheaper: over a
// volume mcopy filled first, a tree restored twice (the second time every
// name is found and replaced) leaves the same image byte for byte with them
// and without them. The tree has names that need tails next to mcopy's, case
// pairs, 13- and 26-character names that the search matches against the
// first pieces of longer ones, names found by a short entry alone, a
// directory grown over a hundred clusters, and more directories written in
// turn than indexes are kept.
TEST_F(FatvolInterop, TheSameImageWithAndWithoutTheSearchAids) {
    testsupport::temp_dir tmp;
    const fs::path old_tree = tmp / "old";
    // Every third number from 000 to 117, so the 700 names restored later include 40 that exist
    // already, spread among new ones.
    for (int i = 0; i < 40; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Program Files %03d.txt", i * 3);
        testsupport::write_file(old_tree / "Big" / name, bytes(static_cast<size_t>(i) * 100, 1));
    }
    for (const char* n : {"README.TXT", "Readme Later.txt", "abcdefghijklmnop.txt",
                          "abcdefghijklmnopqrstuvwxyz and more.txt", "MixedCase.Txt"})
        testsupport::write_file(old_tree / "Big" / n, bytes(700, 2));
    testsupport::write_file(old_tree / "Program Files 1.txt", "root");
    testsupport::write_file(old_tree / "UPPER.DAT", "root");

    std::vector<tree_item> tree = {tdir("Big"), tfile("Program Files 2.txt", "r2"),
                                   tfile("upper.dat", "r3"), tfile("Program Files 1.TXT", "r4")};
    // Tails of one and two digits in the root, beside mcopy's.
    for (int i = 0; i < 30; ++i)
        tree.push_back(tfile("Program Files root " + std::to_string(i) + ".txt", "r"));
    // Each of these 21-character names takes three entries, or 96 bytes. 700 of them need 67200
    // bytes, which is over 130 clusters of 512 bytes.
    for (int i = 0; i < 700; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Big/Program Files %03d.txt", i);
        tree.push_back(tfile(name, bytes(static_cast<size_t>(i % 7) * 300, 3)));
    }
    // 13 and 26 characters fill exactly one and two pieces, so these names end where a piece of a
    // longer name ends.
    for (const char* n :
         {"Big/readme.txt", "Big/README LATER.TXT", "Big/abcdefghijklm",
          "Big/abcdefghijklmnopqrstuvwxyz", "Big/MIXEDCASE.TXT", "Big/mixedcase.txt"})
        tree.push_back(tfile(n, bytes(50, 4)));
    for (int d = 0; d < 12; ++d) tree.push_back(tdir("Dir " + std::to_string(d) + " of many"));
    // Consecutive files go to different directories, and each of the 12 comes round again after 11
    // others. An index dropped in the meantime has to be rebuilt with the same result.
    for (int i = 0; i < 240; ++i)
        tree.push_back(tfile(
            "Dir " + std::to_string(i % 12) + " of many/file " + std::to_string(i) + " in turn.txt",
            bytes(static_cast<size_t>(i % 3) * 600, 5)));
    for (size_t i = 0; i < tree.size(); ++i)
        tree[i].write_time = fvtest::t2001 + static_cast<int32_t>(i) * 61;

    struct aids {
        const char* name;
        bool index, cache;
    };
    // The run without aids is the reference for the rest. Having each aid on alone tells which one
    // is at fault when an image differs.
    const aids runs[] = {{"none", false, false},
                         {"both", true, true},
                         {"index", true, false},
                         {"cache", false, true}};
    // One starting image for all (mcopy stamps new directories with the time).
    const fs::path start = tmp / "start.img";
    ASSERT_EQ(testsupport::make_fat16_image(start, 4, 512, 2), "");
    const auto made = run("cd " + sh_quote(old_tree.string()) + " && mcopy -s -D o -i " +
                          sh_quote(start.string()) + " * ::");
    ASSERT_EQ(made.status, 0) << made.output;
    for (const aids& a : runs) {
        const fs::path image = tmp / (std::string(a.name) + ".img");
        fs::copy_file(start, image);
        // Each pass builds a new volume, so the second starts with empty indexes and caches and
        // has to find every name on the disk.
        for (int pass = 0; pass < 2; ++pass)
            restore_tree(image, tree, [&](volume& v) {
                v.use_dir_index(a.index);
                v.use_sector_cache(a.cache);
            });
        EXPECT_EQ(testsupport::fsck_problems(image), "") << a.name;
    }
    std::vector<std::string> problems;
    const auto nodes = fvtest::read_tree(fvtest::load_image(tmp / "none.img"), problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_GT(nodes.at("Big").chain.size(), 100u);
    // The shorter names matched the first pieces of the first longer name.
    EXPECT_EQ(nodes.at("Big/abcdefghijklmnopqrstuvwxyz and more.txt").size, 50u);
    EXPECT_EQ(nodes.count("Big/abcdefghijklm"), 0u);
    for (const char* other : {"both", "index", "cache"}) {
        const auto r = run("cmp " + sh_quote((tmp / "none.img").string()) + " " +
                           sh_quote((tmp / (std::string(other) + ".img")).string()));
        EXPECT_EQ(r.status, 0) << other << ": " << r.output;
    }
}

// ---- Filling the drive ----------------------------------------------------------

TEST_F(FatvolInterop, FillingTheDriveEndsFullWithACleanVolume) {
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, 3, 512, 2), "");
    // 4 MiB cannot fit on the 3 MiB volume, and it is a whole number of 32768-byte writes, so the
    // loop below never reads past the end.
    const std::string big = bytes(4 * 1024 * 1024, 11);
    dos::host_services host(image_table(image));
    dos::drive_device device(host, 'D');
    // Declared before the hook because the hook uses it, and assigned after because the volume
    // takes the hook. The hook is called from within one of the volume's own methods.
    std::unique_ptr<volume> vol;
    // As the program's fatal stop does it: record the open file, flush, stop.
    auto hook = [&](const std::string& text) {
        // The order matters: closing puts the size and first cluster into the cached directory
        // entry, and the flush then carries that entry to the disk. The throw comes last and
        // unwinds out of write_data.
        vol->close_open_file_for_stop();
        vol->volume_flush();
        throw fvtest::fatal_stop{text};
    };
    vol = std::make_unique<volume>(device, fatal::handler(hook));
    vol->volume_init();
    vol->create_directory(fvtest::make_item("C:\\Full", 0x10));
    fvtest::restore_file(*vol, "C:\\Full\\small.txt", "small");
    open_file rec = vol->open_target_file(fvtest::make_item("C:\\Full\\big file.bin", 0x20)).file;
    std::string text = fvtest::fatal_text([&] {
        for (size_t at = 0; at < big.size(); at += 32768)
            vol->write_data(rec, 32768, reinterpret_cast<const uint8_t*>(big.data()) + at);
    });
    EXPECT_EQ(text, "Target drive is full.");
    EXPECT_EQ(testsupport::fsck_problems(image), "");
    std::vector<std::string> problems;
    auto img = fvtest::load_image(image);
    auto nodes = fvtest::read_tree(img, problems);
    // The stop comes only when the last cluster is gone, and the clusters the cut-off write did
    // get stay with the file.
    EXPECT_EQ(fvtest::free_clusters(img), 0u);
    const uint32_t size = nodes["Full/big file.bin"].size;
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % 512, 0u) << "whole clusters only";
    auto out = testsupport::mcopy_out(image, tmp / "out");
    ASSERT_EQ(out.status, 0) << out.output;
    // What was recorded is an exact beginning of the data, so the size never promises clusters
    // that were not written.
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "Full" / "big file.bin"), big.substr(0, size));
}

TEST_F(FatvolInterop, TheVolumeLabelIsNoEntryOfTheTree) {
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    const std::string img = sh_quote(image.string());
    // -n puts an entry named GAMES into the root with the label attribute. The directory of the
    // same name must neither be taken for it nor clash with it. 9216 counts KiB, which makes 9
    // MiB.
    ASSERT_EQ(run("mkfs.fat -F 16 -a --invariant -C -s 4 -n GAMES " + img + " 9216").status, 0);
    restore_tree(image, {tdir("GAMES"), tfile("GAMES/save.dat", "saved")});
    EXPECT_EQ(testsupport::fsck_problems(image), "");
    EXPECT_NE(run("mlabel -s -i " + img + " ::").output.find("GAMES"), std::string::npos);
    auto out = testsupport::mcopy_out(image, tmp / "out");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(testsupport::read_file(tmp / "out" / "GAMES" / "save.dat"), "saved");
}

TEST_F(FatvolInterop, HostileNamesLeaveAFsckCleanVolume) {
    testsupport::temp_dir tmp;
    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, 3, 512, 2), "");
    // "D/" becomes "C:\D\", a path whose last component is empty. 300 characters are more than the
    // 255 a long name may have. Both dot names are also tried in the root, which has no such
    // entries of its own.
    restore_tree(image, {tdir("."), tdir(".."), tdir("D"), tfile("D/..", "dots"),
                         tfile("D/a:b*c\x01", "odd"), tfile("D/", "empty name"),
                         tfile("D/flags", "", 0xFF), tfile("D/" + std::string(300, 'L'), "long"),
                         tfile("D/\xE5start", "e5"), tfile("D/...", "three dots")});
    EXPECT_EQ(testsupport::fsck_problems(image), "");
    std::vector<std::string> problems;
    auto nodes = fvtest::read_tree(fvtest::load_image(image), problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    // "..", "" and "..." all become "_": the later two get tails. A control
    // byte stays in the long name, as the character code page 437 shows.
    EXPECT_EQ(nodes["D/_"].size, 4u);
    EXPECT_EQ(nodes["D/_~1"].size, 10u);
    EXPECT_EQ(nodes["D/_~2"].size, 10u);
    EXPECT_EQ(nodes["D/a_b_c\x01"].size, 3u);
    // Of 0xFF only archive, system, hidden and read-only remain. The directory and label bits
    // would turn the file into something else.
    EXPECT_EQ(nodes["D/flags"].attributes, 0x27);
    // A first byte of 0xE5 marks a deleted entry, so a short name that starts with this character
    // needs another byte in its place. Finding the file shows it was not taken for deleted.
    EXPECT_EQ(nodes["D/\xE5start"].size, 2u);
}

}  // namespace
}  // namespace fatvol

namespace fatvol {
namespace {

// Volumes that mkfs.fat makes in the other FAT kinds, and a blank image, are
// named for what they are; nothing is written to them.
TEST(Interop, OtherVolumesAreNamedForWhatTheyAre) {
    REQUIRE_TOOLS("mkfs.fat");
    testsupport::temp_dir tmp;
    const struct {
        const char* mkfs;  // "" for an image of zeros
        const char* text;
    } cases[] = {
        {"-F 32", "it holds a FAT32 volume."},
        {"-F 12", "it holds a FAT12 volume (it has "},
        {"", "it holds no FAT volume at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path image = tmp / "other.img";
        // mkfs.fat -C creates the image itself and refuses a file that exists, so the one from the
        // case before has to go.
        fs::remove(image);
        if (*c.mkfs != '\0') {
            const auto r = testsupport::run("mkfs.fat -C " + std::string(c.mkfs) + " " +
                                            testsupport::sh_quote(image.string()) + " 40000 2>&1");
            ASSERT_EQ(r.status, 0) << r.output;
        } else {
            // The same size as the 40000 KiB volumes above, so only the contents set this case
            // apart.
            testsupport::write_file(image, std::string(40000 * 1024, '\0'));
        }
        // The image is loaded into memory, where the disk counts its writes; that count shows that
        // a refused volume was left as it was.
        fvtest::mem_volume v(fvtest::load_image(image));
        const std::string text = fvtest::fatal_text([&] { v->volume_init(); });
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(v.disk.writes, 0);
    }
}

}  // namespace
}  // namespace fatvol
