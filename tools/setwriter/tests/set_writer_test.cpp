/*
 * Writes small host trees as backup sets, reads them back and compares the two. The usual path is
 * write(), which scans a tree, records what the host says about its entries and then writes the
 * extents, followed by settest::read_set() and expect_same_tree(). The record has to be taken
 * between the scan and the writing, because reading a file's data can change the access time that
 * is compared later. Other tests go below that level: they compare raw header bytes, follow one
 * file's blocks with the block reader, or hold the reported layout against the bytes of the
 * extents. Each test builds its own tree in a temporary directory, so none depends on what another
 * leaves behind.
 */
#include "set_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decode_block.h"
#include "le.h"
#include "set_file.h"
#include "set_reader.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace backupset;
using namespace setwriter;

// The same n, seed and flag give the same bytes on every run, since the C++ standard fixes the
// output of mt19937. The engine's numbers are used directly because the results of the standard
// distributions may differ between libraries.
std::string random_text(size_t n, unsigned seed, bool compressible) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    static const char* const words[] = {"cartridge ", "drive ", "restore ", "extent\r\n", "set "};
    while (s.size() < n) {
        if (compressible) {
            s += words[rng() % 5];
        } else {
            s.push_back(static_cast<char>(rng()));
        }
    }
    // The last word can run past n: for n = 12, "cartridge " and "drive " make 16 characters, of
    // which 12 are kept.
    s.resize(n);
    return s;
}

// Sets whole seconds, the precision the tests compare. A failed ASSERT leaves this function but
// not its caller, so the test goes on with the wrong times and is reported as failed.
void set_times(const fs::path& p, int64_t access, int64_t write) {
    const struct timespec times[2] = {{static_cast<time_t>(access), 0},
                                      {static_cast<time_t>(write), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The tree most cases use: nested directories, an empty one, files of the
// block-boundary sizes, incompressible data, a read-only file, a name outside
// ASCII, and fixed times.
struct sample_tree {
    testsupport::temp_dir dir;
    // The tree sits one level below the temporary directory, so that sets written to dir / "out"
    // lie beside it and are not scanned as part of it.
    fs::path top() const { return dir / "tree"; }

    sample_tree() {
        const fs::path t = top();
        fs::create_directories(t / "DOS" / "UTIL");
        fs::create_directories(t / "My Documents" / "Letters 2026");
        fs::create_directories(t / "EMPTY");
        testsupport::write_file(t / "README.TXT", "Hello\r\n");
        testsupport::write_file(t / "zero.bin", "");
        testsupport::write_file(t / "DOS" / "one.txt", "x");
        // The three sizes are one byte below, exactly at and one byte above the block boundary at
        // 16384; the last leaves a single byte for a second block.
        testsupport::write_file(t / "DOS" / "UTIL" / "b16383.dat", random_text(16383, 1, true));
        testsupport::write_file(t / "DOS" / "UTIL" / "b16384.dat", random_text(16384, 2, true));
        testsupport::write_file(t / "DOS" / "UTIL" / "b16385.dat", random_text(16385, 3, true));
        testsupport::write_file(t / "My Documents" / "noise.bin", random_text(70000, 4, false));
        testsupport::write_file(t / "My Documents" / "Letters 2026" / "Letter to the editor.txt",
                                random_text(100000, 5, true));
        testsupport::write_file(t / "My Documents" / "caf\xC3\xA9.txt", "menu");
        testsupport::write_file(t / "RO.TXT", "read only");
        // The mode is changed after the content is written, since an ordinary user could not open
        // the file for writing afterwards.
        chmod((t / "RO.TXT").c_str(), 0444);
        set_times(t / "README.TXT", 1000000000, 1100000000);
        // Has to follow the creation of everything directly in DOS, because adding an entry to a
        // directory updates its write time.
        set_times(t / "DOS", 1200000000, 1300000000);
    }
};

// Every file and directory of the host tree, by its full path in the set.
struct expected_entry {
    bool is_directory;
    fs::path host;
    // Taken before the data is read, and the source of the expected size, attributes and times.
    struct statx st;
};
// Examines every entry before the set is written (reading a file changes its
// access time); the data is read afterwards.
void collect(const fs::path& host, const std::string& path,
             std::map<std::string, expected_entry>& out) {
    std::vector<fs::path> children;
    // The order of the listing does not matter, as the results go into a map sorted by path.
    for (const auto& e : fs::directory_iterator(host)) children.push_back(e.path());
    for (const fs::path& c : children) {
        std::string name = c.filename().string();
        // The set stores names in code page 437, where the two UTF-8 bytes C3 A9 become the single
        // byte 82. This is the one name translated here; another name outside ASCII in a test tree
        // needs its own mapping.
        if (name == "caf\xC3\xA9.txt") name = "caf\x82.txt";
        const std::string full = path + "\\" + name;
        expected_entry e{};
        e.host = c;
        // With flags 0 a symbolic link is followed, so the values are those of its target. The
        // birth time is asked for as well, but a file system need not supply it; stx_mask tells
        // whether it did.
        EXPECT_EQ(statx(AT_FDCWD, c.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &e.st), 0);
        e.is_directory = fs::is_directory(c);
        if (e.is_directory) collect(c, full, out);
        out[full] = std::move(e);
    }
}

using expected_tree = std::map<std::string, expected_entry>;

// Goes through the expected entries and looks each one up in the set, then compares the counts,
// which catches entries that are in the set but not on the host. A missing entry is reported and
// skipped so that the rest are still compared.
void expect_same_tree(const expected_tree& expected, const settest::read_set_result& r) {
    EXPECT_TRUE(r.breaches.empty()) << ::testing::PrintToString(r.breaches);
    size_t seen = 0;
    for (const auto& [path, e] : expected) {
        const catalog_entry* got = nullptr;
        if (e.is_directory) {
            const auto it = r.directories.find(path);
            if (it == r.directories.end()) {
                ADD_FAILURE() << "missing directory " << path;
                continue;
            }
            got = &it->second;
            EXPECT_EQ(got->attributes, 0x10) << path;
        } else {
            const auto it = r.files.find(path);
            if (it == r.files.end()) {
                ADD_FAILURE() << "missing file " << path;
                continue;
            }
            got = &it->second.entry;
            // Reading the host file here may move its access time, which does no harm because e.st
            // was filled in earlier.
            EXPECT_EQ(it->second.data, testsupport::read_file(e.host)) << path;
            // The entry is that of the file's last part, yet its size is that of the whole file,
            // also when the file is spanned.
            EXPECT_EQ(got->size, static_cast<int32_t>(e.st.stx_size)) << path;
            // The read-only bit follows the owner's write permission alone: RO.TXT with mode 0444
            // gives 0x21, a writable file 0x20.
            const uint8_t read_only = (e.st.stx_mode & S_IWUSR) == 0 ? 0x01 : 0x00;
            EXPECT_EQ(got->attributes, 0x20 | read_only) << path;
        }
        // Reached only for entries found in the set, since the missing ones have left through
        // continue.
        ++seen;
        // The host's fractions of a second are ignored; the set is compared in whole seconds.
        EXPECT_EQ(got->write_time, e.st.stx_mtime.tv_sec) << path;
        // Listing a directory for the scan changes its access time.
        if (!e.is_directory) {
            EXPECT_EQ(got->access_time, e.st.stx_atime.tv_sec) << path;
        }
        // Where the file system reports no birth time, the write time is expected in its place.
        const int64_t created =
            (e.st.stx_mask & STATX_BTIME) != 0 ? e.st.stx_btime.tv_sec : e.st.stx_mtime.tv_sec;
        EXPECT_EQ(got->create_time, created) << path;
    }
    // With every expected entry found, a larger count on the right means that the set holds
    // something the host tree does not.
    EXPECT_EQ(seen, r.files.size() + r.directories.size());
}

// Returns false with error set when the scan or the writing fails. Entries left out by the scan
// count as a test failure here, so a test that expects some has to call scan_tree and write_set
// itself. The checks are EXPECTs because gtest's ASSERTs work only in functions returning void.
bool write(const fs::path& top, const fs::path& out, const set_options& options,
           written_set& written, std::string& error, expected_tree* expected = nullptr) {
    source_tree tree;
    if (!scan_tree(top, tree, error)) return false;
    EXPECT_TRUE(tree.problems.empty()) << ::testing::PrintToString(tree.problems);
    if (expected != nullptr) {
        expected->clear();
        // Clearing bit 0x20 turns a lower-case ASCII letter into upper case and leaves an
        // upper-case one alone: 'd' (0x64) becomes 'D' (0x44). The expected paths need this
        // because the set's paths carry the upper-case letter.
        const char drive = options.drive_letter & ~0x20;
        collect(top, std::string(1, drive) + ":", *expected);
    }
    return write_set(tree, out, options, written, error);
}

TEST(SetWriter, OneExtentReadsBackToTheSameTree) {
    sample_tree t;
    set_options options;
    // Given in lower case on purpose: the header and the paths below must show 'D'.
    options.drive_letter = 'd';
    written_set written;
    std::string error;
    expected_tree expected;
    ASSERT_TRUE(write(t.top(), t.dir / "out", options, written, error, &expected)) << error;
    ASSERT_EQ(written.extents.size(), 1u);
    // An unsplit set is written directly into the output directory, without a cart1 directory.
    EXPECT_EQ(written.extents[0], t.dir / "out" / "BACKUP.DVS");
    EXPECT_FALSE(fs::exists(t.dir / "out" / "cart1"));

    const settest::read_set_result r = settest::read_set(written.extents);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].drive_letter, 'D');
    EXPECT_EQ(r.headers[0].extent_number, 0);
    EXPECT_EQ(r.statuses[0], 0);
    expect_same_tree(expected, r);
    // Fixed numbers, where expect_same_tree compares only with what the host reported.
    EXPECT_EQ(r.files.at("D:\\README.TXT").entry.write_time, 1100000000);
    // Listing a directory can move its access time, so this value survives only if the scan
    // examines DOS before listing it.
    EXPECT_EQ(r.directories.at("D:\\DOS").access_time, 1200000000);
    // Depth first in stored (byte) order, files and directories mixed.
    const std::vector<std::string> expected_walk = {
        "D D:\\DOS",
        "D D:\\DOS\\UTIL",
        "F D:\\DOS\\UTIL\\b16383.dat",
        "F D:\\DOS\\UTIL\\b16384.dat",
        "F D:\\DOS\\UTIL\\b16385.dat",
        "F D:\\DOS\\one.txt",
        "D D:\\EMPTY",
        "D D:\\My Documents",
        "D D:\\My Documents\\Letters 2026",
        "F D:\\My Documents\\Letters 2026\\Letter to the editor.txt",
        "F D:\\My Documents\\caf\x82.txt",
        "F D:\\My Documents\\noise.bin",
        "F D:\\README.TXT",
        "F D:\\RO.TXT",
        "F D:\\zero.bin",
    };
    // Byte order puts upper case before lower case, so UTIL ('U' is 0x55) comes before one.txt
    // ('o' is 0x6F), and zero.bin is last.
    EXPECT_EQ(r.walk[0], expected_walk);
    // Compressible data is stored compressed.
    EXPECT_LT(written.stored_bytes, written.file_bytes);
}

// The walk's pattern (a catalog read in small pieces, a jump to each file's
// blocks and back, sub-catalogs elsewhere) reads a set of many small files
// about once, in reads of many blocks each; each thread that decodes ahead
// reads the blocks once more, in reads of 256 KiB.
TEST(SetWriter, ASetOfSmallFilesIsReadAboutOnce) {
    testsupport::temp_dir dir;
    const fs::path top = dir / "tree";
    unsigned seed = 10;
    for (int d = 0; d < 12; ++d) {
        // Every third directory (0, 3, 6 and 9) holds its files one level further down, which
        // makes the walk pass through a catalog that lists just one directory.
        const fs::path sub = top / ("dir" + std::to_string(d)) / (d % 3 == 0 ? "inner" : "");
        fs::create_directories(sub);
        for (int f = 0; f < 40; ++f) {
            // The remainder is taken before the 1000 is added, so sizes lie between 1000 and 6999
            // bytes: seed 10 gives 1000 + 370 = 1370. Even seeds give compressible text, odd ones
            // noise.
            testsupport::write_file(sub / ("file" + std::to_string(f) + ".txt"),
                                    random_text(1000 + seed * 37 % 6000, seed, seed % 2 == 0));
            ++seed;
        }
    }
    written_set written;
    std::string error;
    ASSERT_TRUE(write(top, dir / "out", set_options{}, written, error)) << error;
    const auto stored = static_cast<uint64_t>(written.stored_bytes);
    for (const int workers : {0, 1, 2}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const settest::read_set_result r = settest::read_set(written.extents, workers);
        EXPECT_TRUE(r.breaches.empty()) << ::testing::PrintToString(r.breaches);
        // 12 directories of 40 files each.
        EXPECT_EQ(r.files.size(), 480u);
        const auto w = static_cast<uint64_t>(workers);
        // The walk may read a quarter more than the set's size, and each thread the set once more:
        // with two threads, at most 3.25 times the stored bytes.
        EXPECT_LE(r.bytes_read, stored + stored / 4 + w * stored) << stored;
        // For a set of 1 MiB and one thread this allows 64 + 10 reads for the walk and 4 + 10 for
        // the thread, 88 together.
        EXPECT_LE(r.reads, stored / 16384 + 10 + w * (stored / (256 * 1024) + 10)) << stored;
    }
}

TEST(SetWriter, SeveralExtentsReadBackToTheSameTree) {
    sample_tree t;
    struct extent_case {
        bool one_based;
        int64_t cartridge;
        bool store_only;
    };
    // The sizes range from loose to very tight: at 17500, a full block stored uncompressed takes
    // 16386 bytes with its length field, which leaves 1114 for everything else in the extent.
    for (const extent_case c : {extent_case{false, 20000, false}, extent_case{true, 40000, false},
                                extent_case{false, 60000, true}, extent_case{true, 17500, true}}) {
        SCOPED_TRACE(::testing::Message() << "one-based " << c.one_based << ", cartridge "
                                          << c.cartridge << ", stored " << c.store_only);
        set_options options;
        options.one_based = c.one_based;
        options.cartridge_bytes = c.cartridge;
        options.store_only = c.store_only;
        // The cartridge sizes differ from case to case, so no case writes into the directory of
        // another.
        const fs::path out = t.dir / ("out" + std::to_string(c.cartridge));
        written_set written;
        std::string error;
        expected_tree expected;
        // The expected tree is collected anew for each case, because reading the files in the
        // previous one may have changed their access times.
        ASSERT_TRUE(write(t.top(), out, options, written, error, &expected)) << error;
        ASSERT_GT(written.extents.size(), 2u);
        for (size_t i = 0; i < written.extents.size(); ++i) {
            // The directories count from 1 whether or not the extent numbers in the headers do.
            EXPECT_EQ(written.extents[i], out / ("cart" + std::to_string(i + 1)) / "BACKUP.DVS");
            EXPECT_LE(static_cast<int64_t>(fs::file_size(written.extents[i])), c.cartridge);
        }
        EXPECT_FALSE(fs::exists(out / "BACKUP.DVS"));

        const settest::read_set_result r = settest::read_set(written.extents);
        ASSERT_EQ(r.headers.size(), written.extents.size());
        EXPECT_EQ(r.headers[0].extent_number, c.one_based ? 1 : 0);
        EXPECT_EQ(r.headers[0].one_based_extents != 0, c.one_based);
        EXPECT_NE(r.statuses.back(), -1);
        expect_same_tree(expected, r);
        // 70000 bytes of noise fit no cartridge: the file is spanned.
        const settest::read_file& noise = r.files.at("C:\\My Documents\\noise.bin");
        EXPECT_GT(noise.parts, 1);
        EXPECT_NE(noise.entry.spanned, 0);
        // Every extent that holds a part lists the directories leading to it.
        for (int e : noise.extents) {
            // noise.extents holds indexes into the list given to read_set, and walk has one list
            // per extent in the same order.
            const auto& walk = r.walk[static_cast<size_t>(e)];
            EXPECT_NE(std::find(walk.begin(), walk.end(), "D C:\\My Documents"), walk.end());
        }
    }
}

// Every extent of a set carries the set's identity, each set its own; without
// one the reserved bytes stay zero, as in older sets. The checksum holds.
TEST(SetWriter, EveryExtentCarriesTheSetIdentity) {
    sample_tree t;
    // Writes the tree with the given options and returns the header bytes of each extent. A header
    // whose checksum holds sums to 0.
    auto headers = [&](const set_options& options, const std::string& out) {
        written_set written;
        std::string error;
        EXPECT_TRUE(write(t.top(), t.dir / out, options, written, error)) << error;
        std::vector<std::string> all;
        for (const fs::path& p : written.extents) {
            const std::string bytes = testsupport::read_file(p).substr(0, set_header_bytes);
            EXPECT_EQ(header_checksum(reinterpret_cast<const uint8_t*>(bytes.data())), 0) << p;
            all.push_back(bytes);
        }
        // At least three extents, so the comparisons below can use second[1].
        EXPECT_GT(all.size(), 2u);
        return all;
    };
    set_options options;
    options.cartridge_bytes = 20000;
    const set_identity given{0x0123456789ABCDEFull, 978352496};
    options.identity = given;
    const auto first = headers(options, "given");
    for (const std::string& h : first) {
        const auto id = header_identity(reinterpret_cast<const uint8_t*>(h.data()));
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, given);
    }
    options.identity = new_set_identity();
    const auto second = headers(options, "fresh");
    // An extent is compared with one at a different position in the other set, so the answer has
    // to come from the identity.
    EXPECT_TRUE(other_set(reinterpret_cast<const uint8_t*>(first[0].data()),
                          reinterpret_cast<const uint8_t*>(second[1].data())));
    // Two extents of one set have different headers but the same identity, and must not be taken
    // for different sets.
    EXPECT_FALSE(other_set(reinterpret_cast<const uint8_t*>(second[0].data()),
                           reinterpret_cast<const uint8_t*>(second[1].data())));
    options.identity.reset();
    for (const std::string& h : headers(options, "none")) {
        EXPECT_EQ(h.substr(0, 275), std::string(275, '\0'));
        // When one header has no identity there is nothing to compare, and the expected answer is
        // false even though the sets come from different runs.
        EXPECT_FALSE(other_set(reinterpret_cast<const uint8_t*>(first[0].data()),
                               reinterpret_cast<const uint8_t*>(h.data())));
    }
}

TEST(SetWriter, ExtentsOfALaterRunReplaceThoseOfAnEarlierOne) {
    sample_tree t;
    const fs::path out = t.dir / "out";
    set_options options;
    options.cartridge_bytes = 20000;
    written_set written;
    std::string error;
    ASSERT_TRUE(write(t.top(), out, options, written, error)) << error;
    // Makes sure that cart1 and cart2 existed, without which the checks at the end would prove
    // nothing.
    ASSERT_GT(written.extents.size(), 1u);
    // A cartridge size of 0 sets no limit, so the second run writes one BACKUP.DVS in the output
    // directory itself.
    options.cartridge_bytes = 0;
    ASSERT_TRUE(write(t.top(), out, options, written, error)) << error;
    EXPECT_TRUE(fs::exists(out / "BACKUP.DVS"));
    EXPECT_FALSE(fs::exists(out / "cart1"));
    EXPECT_FALSE(fs::exists(out / "cart2"));
}

TEST(SetWriter, EntriesTheSetCannotHoldAreLeftOutAndReported) {
    testsupport::temp_dir dir;
    const fs::path top = dir / "tree";
    fs::create_directories(top / "sub");
    testsupport::write_file(top / "kept.txt", "kept");
    testsupport::write_file(top / std::string(200, 'a'), "a");
    // C:\ + 200 + \ + 200 + \ + 106 = 511 characters: the longest full path.
    const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e');
    // The same path as deep with the set's separator: problems are reported with host paths, while
    // the set is looked up by its own.
    const std::string deep_set = std::string(200, 'd') + "\\" + std::string(200, 'e');
    fs::create_directories(top / deep);
    testsupport::write_file(top / deep / std::string(106, 'f'), "fits");
    testsupport::write_file(top / deep / std::string(107, 'g'), "too long");
    fs::create_symlink(top / "nowhere", top / "dangling");
    fs::create_symlink(top / "sub", top / "dirlink");
    // A link to a file is followed and stored with the target's data, unlike a link to a
    // directory, which is left out.
    fs::create_symlink(top / "kept.txt", top / "filelink");
    testsupport::write_file(top / "sub" / "what?.txt", "bad character");
    testsupport::write_file(top / "sub" / "bad\xFF.txt", "not UTF-8");
    testsupport::write_file(top / "sub" / "\xE2\x82\xAC.txt", "no code page 437 form");
    ASSERT_EQ(mkfifo((top / "fifo").c_str(), 0644), 0);

    source_tree tree;
    std::string error;
    // Entries that cannot be stored do not fail the scan; they are listed in tree.problems and the
    // rest can still be written.
    ASSERT_TRUE(scan_tree(top, tree, error)) << error;
    std::string problems;
    for (const std::string& p : tree.problems) problems += p + "\n";
    EXPECT_EQ(tree.problems.size(), 7u) << problems;
    for (const std::string& expected :
         {deep + "/" + std::string(107, 'g') + ": its full path in the set would be 512",
          std::string("dangling: cannot examine it"), std::string("dirlink: a symbolic link"),
          std::string("sub/what?.txt: the name holds the character '?'"),
          std::string("sub/bad\xFF.txt: the name is not valid UTF-8"),
          std::string("sub/\xE2\x82\xAC.txt: the name holds a character that code page 437"),
          std::string("fifo: neither a file nor a directory")}) {
        EXPECT_NE(problems.find(expected), std::string::npos) << expected << "\n" << problems;
    }
    written_set written;
    ASSERT_TRUE(write_set(tree, dir / "out", set_options{}, written, error)) << error;
    const settest::read_set_result r = settest::read_set(written.extents);
    EXPECT_TRUE(r.breaches.empty());
    // kept.txt, the name of 200 letters, the file with the longest path, and filelink.
    EXPECT_EQ(r.files.size(), 4u);
    EXPECT_EQ(r.files.at("C:\\filelink").data, "kept");
    EXPECT_EQ(r.files.count("C:\\" + deep_set + "\\" + std::string(106, 'f')), 1u);
}

TEST(SetWriter, RefusesWhatItCannotWrite) {
    sample_tree t;
    struct refusal {
        const char* name;
        set_options options;
        std::string error_part;
    };
    std::vector<refusal> cases(3);
    cases[0] = {"drive letter", {}, "drive letter"};
    cases[0].options.drive_letter = '1';
    cases[1] = {"cartridge too small", {}, "too small"};
    cases[1].options.cartridge_bytes = 5000;
    // Created beforehand because recursive_directory_iterator throws when the directory does not
    // exist, and a refused write need not have made it.
    fs::create_directories(t.dir / "out");
    cases[2] = {"set name with a slash", {}, "plain file name"};
    cases[2].options.set_name = "A/B.DVS";
    for (const auto& c : cases) {
        written_set written;
        std::string error;
        EXPECT_FALSE(write(t.top(), t.dir / "out", c.options, written, error)) << c.name;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        // Nothing of the failed set is left.
        EXPECT_TRUE(written.extents.empty()) << c.name;
        // Empty directories may remain; only regular files count as leftovers.
        for (const auto& f : fs::recursive_directory_iterator(t.dir / "out")) {
            EXPECT_FALSE(f.is_regular_file()) << c.name << ": " << f.path();
        }
    }
}

// Reads the blocks of one file entry with the block reader; returns how each
// ended: the decoded length, or -1 for a failed read.
std::vector<int> blocks_of(const fs::path& extent, const std::string& dir_path,
                           const std::string& name, int max_blocks) {
    std::vector<int> lengths;
    uint8_t header[set_header_bytes];
    set_file f;
    EXPECT_FALSE(is_open_failure(open_set(extent.c_str(), header, f)));
    // Follows the chain of directories named in dir_path ("A/B").
    std::vector<std::string> want;
    // Splits at each slash. For "A/B" it takes "A" and moves on to index 2, then finds no slash,
    // takes the rest and sets at to npos, which ends the loop. An empty dir_path gives no names
    // and means the root.
    for (size_t at = 0; !dir_path.empty() && at != std::string::npos;) {
        const size_t slash = dir_path.find('/', at);
        want.push_back(dir_path.substr(at, slash == std::string::npos ? slash : slash - at));
        at = slash == std::string::npos ? slash : slash + 1;
    }
    std::string path = std::string(1, decode_set_header(header).drive_letter) + ":";
    // One pass for each directory named and a last one for the catalog that holds the file: for
    // "DOS", level 0 finds C:\DOS and level 1 looks for the file.
    for (size_t level = 0; level <= want.size(); ++level) {
        int32_t count = 0;
        // No seek comes before the first pass, which relies on open_set leaving f at the root
        // catalog; later passes start where the seek to a directory's offset put it.
        EXPECT_TRUE(read_catalog_count(f, count));
        bool found = false;
        // Has to stop at the match, because the seek has moved f to another catalog and the
        // remaining items of this one can no longer be read in order.
        for (int32_t i = 0; i < count && !found; ++i) {
            catalog_item item{};
            EXPECT_TRUE(read_catalog_item(f, item));
            // Directory items carry their full path as name, file items the bare name, hence the
            // two different comparisons.
            if (level < want.size() && item.is_directory() &&
                std::string(item.name) == path + "\\" + want[level]) {
                path = item.name;
                EXPECT_TRUE(f.seek(item.entry.offset));
                found = true;
            } else if (level == want.size() && std::string(item.name) == name) {
                EXPECT_TRUE(f.seek(item.entry.offset));
                uint8_t input[block_data_bytes];
                uint8_t buffer[output_buffer_bytes];
                // Nothing here detects the end of the part, so max_blocks must not exceed the
                // blocks it has, counting an empty one at the end.
                for (int b = 0; b < max_blocks; ++b) {
                    int length = 0;
                    if (!read_data_block(f, input, buffer, 0, sizeof buffer, length)) {
                        lengths.push_back(-1);
                        break;
                    }
                    lengths.push_back(length);
                }
                return lengths;
            }
        }
        EXPECT_TRUE(found) << path << " " << name;
        if (!found) return lengths;
    }
    return lengths;
}

TEST(SetWriter, PartsCanEndWithAnEmptyBlock) {
    sample_tree t;
    set_options options;
    options.end_parts_with_empty_block = true;
    written_set written;
    std::string error;
    ASSERT_TRUE(write(t.top(), t.dir / "ended", options, written, error)) << error;
    // one.txt holds a single byte, so its one data block decodes to length 1 and the empty block
    // after it to 0.
    EXPECT_EQ(blocks_of(written.extents[0], "DOS", "one.txt", 2), (std::vector<int>{1, 0}));
    EXPECT_TRUE(settest::read_set(written.extents).breaches.empty());
}

// The layout the writer reports matches the extent files: every block where
// it says, of the lengths it says, the parts of each file adding up to the
// file, the catalogs with their counts and sizes, every file entry pointing at
// the first block of a part listed.
TEST(SetWriter, TheLayoutSaysWhereEveryBlockAndCatalogIs) {
    sample_tree t;
    struct layout_case {
        int64_t cartridge;
        bool ended;
    };
    for (const layout_case c :
         {layout_case{0, false}, layout_case{20000, false}, layout_case{40000, true}}) {
        SCOPED_TRACE(::testing::Message() << "cartridge " << c.cartridge << ", ended " << c.ended);
        set_options options;
        options.cartridge_bytes = c.cartridge;
        options.end_parts_with_empty_block = c.ended;
        written_set written;
        std::string error;
        const fs::path out = t.dir / ("layout" + std::to_string(c.cartridge));
        ASSERT_TRUE(write(t.top(), out, options, written, error)) << error;
        ASSERT_EQ(written.layouts.size(), written.extents.size());
        // Kept across the extents, so that the parts of a spanned file add up and each part can be
        // checked against the bytes that came before it.
        std::map<std::string, int64_t> file_data;
        int64_t stored = 0;
        for (size_t k = 0; k < written.extents.size(); ++k) {
            const std::string bytes = testsupport::read_file(written.extents[k]);
            const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
            const extent_layout& layout = written.layouts[k];
            EXPECT_EQ(layout.size, static_cast<int64_t>(bytes.size()));
            stored += layout.size;

            // Started afresh for each extent, as offsets count from the start of the extent's own
            // file.
            std::set<int64_t> part_starts;
            for (const placed_part& part : layout.parts) {
                ASSERT_FALSE(part.blocks.empty()) << part.path;
                // Holds because each block of a file but its last is full: a part that starts at
                // block 2 must follow exactly two full blocks of data.
                EXPECT_EQ(part.first_block * int64_t{block_data_bytes}, file_data[part.path])
                    << part.path;
                part_starts.insert(part.blocks.front().offset);
                // Blocks of a part must follow one another without a gap; the first one merely
                // sets the starting point.
                int64_t next = part.blocks.front().offset;
                for (const placed_block& b : part.blocks) {
                    EXPECT_EQ(b.offset, next) << part.path;
                    // The sign tells how the block is stored: a negative length counts
                    // uncompressed bytes, a positive one counts compressed bytes.
                    const int16_t length = le::get_i16(at + b.offset);
                    // The length field itself takes 2 bytes, so an uncompressed block of 16384
                    // bytes occupies 16386.
                    EXPECT_EQ(b.stored_bytes, 2 + std::abs(length)) << part.path;
                    uint8_t buffer[output_buffer_bytes];
                    const int decoded = length < 0 ? -length
                                                   : decode_block(at + b.offset + 2, length, buffer,
                                                                  0, sizeof buffer);
                    EXPECT_EQ(decoded, b.data_bytes) << part.path;
                    file_data[part.path] += b.data_bytes;
                    next = b.offset + b.stored_bytes;
                }
                // An empty block is a length field without data, so it moves the end of the part
                // by 2 bytes.
                EXPECT_EQ(part.end, next + (c.ended ? 2 : 0)) << part.path;
            }

            ASSERT_FALSE(layout.catalogs.empty());
            EXPECT_EQ(layout.catalogs[0].path, "");
            EXPECT_EQ(layout.catalogs[0].offset, root_catalog_offset);
            for (const placed_catalog& cat : layout.catalogs) {
                EXPECT_EQ(le::get_i32(at + cat.offset), cat.entries) << cat.path;
                // The entries start after the 4-byte count.
                int64_t entry_at = cat.offset + 4;
                for (int32_t i = 0; i < cat.entries; ++i) {
                    const catalog_entry e = decode_catalog_entry(at + entry_at);
                    // A directory's offset points at a catalog rather than at data, and an entry
                    // without data has no block to point at.
                    if ((e.attributes & attr_directory) == 0 && e.part_size > 0) {
                        EXPECT_EQ(part_starts.count(e.offset), 1u) << cat.path << " entry " << i;
                    }
                    // Entries vary in size: a fixed part followed by the name.
                    entry_at += static_cast<int64_t>(catalog_entry_bytes) + e.name_length;
                }
                // After the last entry, entry_at is at the catalog's end, so the difference covers
                // the count and all entries.
                EXPECT_EQ(entry_at - cat.offset, cat.bytes) << cat.path;
            }
        }
        // stored_bytes is the total size of the extent files, headers and catalogs included.
        EXPECT_EQ(stored, written.stored_bytes);
        // Layout paths are relative to the top of the tree and use the host's slash, without a
        // drive letter.
        EXPECT_EQ(file_data["My Documents/noise.bin"], 70000);
        EXPECT_EQ(file_data["My Documents/Letters 2026/Letter to the editor.txt"], 100000);
        EXPECT_EQ(file_data["DOS/UTIL/b16385.dat"], 16385);
        EXPECT_EQ(file_data.count("zero.bin"), 0u);  // no data, no part
    }
}

}  // namespace
