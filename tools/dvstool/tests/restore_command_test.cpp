// dvstool restore in process, onto images made by mkfs.fat: the volume judged
// by fsck.fat and read back with mcopy, the error log, and what is refused
// before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dvstool.h"
#include "dvstool_run.h"
#include "progress_bar.h"
#include "require_tools.h"
#include "set_damage.h"
#include "set_reader.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

using dvstool_test::contains;
using dvstool_test::outcome;
using dvstool_test::run;

// Takes args by value and adds the extents after them, so the extent paths always come last on the
// command line. A case where an option lacks its value must therefore pass no extents, or the
// first path would become that value.
outcome run(std::vector<std::string> args, const std::vector<fs::path>& extents) {
    for (const fs::path& p : extents) args.push_back(p.string());
    return dvstool_test::run(args);
}

class RestoreCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
        dvstool_test::write_sample_tree(src());
        // The spaces and the four-letter extension do not fit an 8.3 name, so each restore of this
        // tree also has to write a long file name.
        write_file(src() / "a long name.text", "hello\r\n");
    }

    fs::path src() const { return tmp / "src"; }

    // The tree as a set of 48 KiB extents (the sample's big.bin spans three),
    // in reverse order.
    std::vector<fs::path> set(setwriter::set_options options = {}, const std::string& out = "set",
                              const setdamage::set_damage& damage = {}) {
        setwriter::source_tree tree;
        setwriter::written_set written;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        options.cartridge_bytes = 48 * 1024;
        EXPECT_TRUE(setdamage::write_damaged_set(tree, tmp / out, options, damage, written, error))
            << error;
        std::vector<fs::path> extents = written.extents;
        std::reverse(extents.begin(), extents.end());
        return extents;
    }

    fs::path image(const std::string& name) {
        const fs::path p = tmp / name;
        EXPECT_EQ(testsupport::make_fat16_image(p, 16, 2048), "");
        return p;
    }

    testsupport::temp_dir tmp;
};

TEST_F(RestoreCommand, AMultiExtentSetReadsBackFromTheImage) {
    const fs::path img = image("target.img");
    const fs::path log = tmp / "restore.log";
    const outcome r = run({"restore", "--log", log.string(), "--target", img.string()}, set());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(src()))
        if (e.is_regular_file()) bytes += e.file_size();
    EXPECT_EQ(r.out,
              "4 files, " + std::to_string(bytes) + " bytes restored to " + img.string() + "\n");
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    const testsupport::run_result copied = testsupport::mcopy_out(img, tmp / "back");
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(testsupport::compare_trees(src(), tmp / "back"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(log)) << "a sound set writes no log";
}

// A damaged file: named on standard error, the log written to --log with
// unstow's explanation and CR LF line ends, status 1; the volume stays clean.
// A log that cannot be written stops with unstow's text once the volume is
// written.
TEST_F(RestoreCommand, DamagedFilesAreNamedAndLogged) {
    setdamage::set_damage damage;
    damage.blocks.push_back({"DOCS/numbers.txt", 1, setdamage::block_damage_kind::bad_payload});
    const std::vector<fs::path> damaged = set({}, "damaged", damage);
    const std::string record =
        "The following file is not properly restored.\nC:\\DOCS\\numbers.txt\n";

    const fs::path img = image("logged.img");
    const fs::path log = tmp / "restore.log";
    const outcome r = run({"restore", "--target", img.string(), "--log", log.string()}, damaged);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, record + "dvstool: error log written to " + log.string() + "\n");
    const std::string text = read_file(log);
    EXPECT_EQ(text.rfind("Too type of errors are logged.  Both are the result of either\r\n", 0),
              0u)
        << text;
    EXPECT_TRUE(
        contains(text, "The following file is not properly restored.\r\nC:\\DOCS\\numbers.txt\r\n"))
        << text;
    EXPECT_EQ(testsupport::fsck_problems(img), "");

    // A log that cannot be written says why; the records are on standard
    // error, and the restore is whole.
    const struct {
        fs::path log;
        std::string why;
    } unwritable_logs[] = {
        {tmp / "missing" / "restore.log", "No such file or directory"},
        {"/dev/full", "it is not a regular file"},
    };
    for (const auto& c : unwritable_logs) {
        SCOPED_TRACE(c.log.string());
        const fs::path unwritable = image("unlogged.img");
        const outcome r2 =
            run({"restore", "--target", unwritable.string(), "--log", c.log.string()}, damaged);
        EXPECT_EQ(r2.status, 1);
        EXPECT_EQ(r2.err, record + "dvstool: error log not written to " + c.log.string() + ": " +
                              c.why + "\n");
        EXPECT_EQ(testsupport::fsck_problems(unwritable), "");
        fs::remove_all(tmp / "back");
        const testsupport::run_result copied = testsupport::mcopy_out(unwritable, tmp / "back");
        ASSERT_EQ(copied.status, 0) << copied.output;
        EXPECT_EQ(read_file(tmp / "back" / "big.bin"), read_file(src() / "big.bin"));
    }
}

// Damaged files past the memory limit of the log are written in several
// writings: the log ends with every record, in order, the explanation once.
TEST_F(RestoreCommand, TheLogOfManyWritingsHoldsEveryRecord) {
    const fs::path tree = tmp / "many";
    setdamage::set_damage damage;
    constexpr int damaged = 3000;
    for (int i = 0; i < damaged; ++i) {
        const std::string name = "damaged file number " + std::to_string(i) + ".dat";
        write_file(tree / "D" / name, "some bytes");
        damage.blocks.push_back({"D/" + name, 0, setdamage::block_damage_kind::bad_length});
    }
    setwriter::source_tree scanned;
    setwriter::written_set written;
    std::string error;
    ASSERT_TRUE(setwriter::scan_tree(tree, scanned, error)) << error;
    ASSERT_TRUE(setdamage::write_damaged_set(scanned, tmp / "manyset", {}, damage, written, error))
        << error;
    const fs::path img = image("many.img");
    const fs::path log = tmp / "many.log";
    const outcome r =
        run({"restore", "--target", img.string(), "--log", log.string()}, written.extents);
    EXPECT_EQ(r.status, 1);
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("Too type", 1), std::string::npos) << "the explanation once";
    size_t records = 0;
    for (size_t at = 0;
         (at = text.find("The following file is not properly restored.", at)) != std::string::npos;
         ++at)
        ++records;
    EXPECT_EQ(records, static_cast<size_t>(damaged));
    EXPECT_TRUE(contains(text, "C:\\D\\damaged file number 2999.dat\r\n"));
    size_t writings = 0;
    for (size_t at = 0; (at = r.err.find("dvstool: error log written to", at)) != std::string::npos;
         ++at)
        ++writings;
    EXPECT_GT(writings, 1u);
    EXPECT_EQ(testsupport::fsck_problems(img), "");
}

// Refused before the first write: the image keeps every byte.
TEST_F(RestoreCommand, BadUsageAndUnusableTargetsLeaveTheImageAlone) {
    const std::vector<fs::path> extents = set();
    const fs::path img = image("target.img");
    const std::string before = read_file(img);
    fs::create_directories(tmp / "a directory");
    // Another process holds the image.
    const int holder = ::open(img.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    struct bad {
        std::vector<std::string> args;
        std::vector<fs::path> extents;
        std::string message;
    };
    const std::vector<bad> cases = {
        {{"restore"}, extents, "dvstool restore: needs --target IMAGE"},
        {{"restore", "--target", img.string()}, {}, "dvstool restore: needs at least one EXTENT"},
        {{"restore", "--target", img.string(), "--log"}, {}, "--log needs a value"},
        {{"restore", "--target", img.string(), "--fast"}, extents, "unknown option --fast"},
        {{"restore", "--target", img.string() + "@@12Q"}, extents, "is not IMAGE or IMAGE@@OFFSET"},
        {{"restore", "--target", (tmp / "none.img").string()},
         extents,
         "none.img: No such file or directory"},
        {{"restore", "--target", (tmp / "a directory").string()},
         extents,
         "not an image file or block device"},
        {{"restore", "--target", img.string()}, {extents[0], extents[0]}, "dvstool restore: "},
        {{"restore", "--target", img.string()},
         {extents.begin() + 1, extents.end()},
         "dvstool restore: "},
        {{"restore", "--target", img.string()},
         extents,
         "Can not get rights to access volume directly.  Please close all\nfiles and try again.\n"
         "dvstool restore: Drive C: failed: " +
             img.string() + " is locked by another process (--target).\n"},
    };
    for (const bad& c : cases) {
        const outcome r = run(c.args, c.extents);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "UNSTOW_DRIVE")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    ::close(holder);
    EXPECT_TRUE(read_file(img) == before);
}

// The free clusters of an image as fsck.fat counts them.
uint64_t free_clusters(const fs::path& img) {
    const testsupport::run_result r = testsupport::run("fsck.fat -n " + testsupport::sh_quote(img));
    const size_t slash = r.output.rfind('/');
    const size_t used = r.output.rfind(' ', slash) + 1;
    return std::stoull(r.output.substr(slash + 1)) - std::stoull(r.output.substr(used));
}

// Puts a file of that many clusters (2 KiB) into the image with mcopy.
void put_with_mcopy(const fs::path& img, const fs::path& scratch, const std::string& name,
                    const std::string& bytes) {
    write_file(scratch, bytes);
    const testsupport::run_result r =
        testsupport::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + testsupport::sh_quote(img) + " " +
                         testsupport::sh_quote(scratch) + " ::" + name);
    ASSERT_EQ(r.status, 0) << r.output;
}

// Before the first write the catalogs of every extent are held against the
// target: the clusters of every file and directory (names already there
// reused, a replaced file's clusters free) and the root entries of the top
// directory. Refused, the image keeps every byte and both figures are named.
TEST_F(RestoreCommand, ChecksBeforeTheFirstWrite) {
    // 2 KiB clusters: SUB 1, SUB\three.txt 1, one.bin 5, two.bin 20.
    fs::remove_all(src());
    write_file(src() / "SUB" / "three.txt", std::string(100, 't'));
    write_file(src() / "one.bin", dvstool_test::pseudo_random(10000, 1));
    write_file(src() / "two.bin", dvstool_test::pseudo_random(40000, 2));
    const auto write = [&](const std::string& out) {
        setwriter::source_tree tree;
        setwriter::written_set written;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        setwriter::set_options options;
        options.cartridge_bytes = 48 * 1024;
        EXPECT_TRUE(setwriter::write_set(tree, tmp / out, options, written, error)) << error;
        return written.extents;
    };
    const std::vector<fs::path> small_set = write("small");
    // The top directory's long names come on the third cartridge only: 150
    // names of four entries and big.bin's two.
    fs::remove_all(src());
    write_file(src() / "0big.bin", dvstool_test::pseudo_random(100000, 3));
    for (int i = 100; i < 250; ++i)
        write_file(src() / ("A long file name number " + std::to_string(i) + ".txt"), "x");
    const std::vector<fs::path> wide_set = write("wide");
    const settest::read_set_result wide = settest::read_set(wide_set);
    for (const auto& [path, f] : wide.files)
        if (path != "C:\\0big.bin") {
            EXPECT_GE(f.extents.front(), 2) << path;
        }

    const struct {
        const char* what;
        const std::vector<fs::path>& extents;
        bool two_bin_there;     // the image holds two.bin already
        int64_t free_clusters;  // left free for the restore; -1: all
        bool fits;
        std::vector<std::string> told;
    } cases[] = {
        {"too small by one cluster",
         small_set,
         false,
         26,
         false,
         {"dvstool restore: The set needs 54 KiB in 27 clusters of 2 KiB; drive C: has 52 KiB "
          "free (26 clusters).\nIts top directory needs 5 entries in the root directory of drive "
          "C:, which has 511 of its 512 free.\nNothing was written.\n"}},
        {"enough to the cluster", small_set, false, 27, true, {}},
        {"names already there are reused: one cluster short",
         small_set,
         true,
         6,
         false,
         {"in 7 clusters of 2 KiB",
          "(6 clusters). The clusters of the files it replaces (20) "
          "are counted as free.",
          "needs 3 entries in the root directory"}},
        {"names already there are reused: enough", small_set, true, 7, true, {}},
        {"the root too small for the top directory of the third cartridge",
         wide_set,
         false,
         -1,
         false,
         {"The set needs ",
          "Its top directory needs 602 entries in the root directory of drive "
          "C:, which has 512 of its 512 free.\nNothing was written."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path img = image("check.img");
        if (c.two_bin_there)
            put_with_mcopy(img, tmp / "scratch", "two.bin", dvstool_test::pseudo_random(40000, 9));
        if (c.free_clusters >= 0) {
            const uint64_t filler = free_clusters(img) - static_cast<uint64_t>(c.free_clusters);
            put_with_mcopy(img, tmp / "scratch", "FILLER.BIN", std::string(filler * 2048, 'f'));
            ASSERT_EQ(free_clusters(img), static_cast<uint64_t>(c.free_clusters));
        }
        const std::string before = read_file(img);
        const outcome r = run({"restore", "--target", img.string()}, c.extents);
        if (c.fits) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(testsupport::fsck_problems(img), "");
            EXPECT_EQ(free_clusters(img), 0u);
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        for (const std::string& t : c.told) EXPECT_TRUE(contains(r.err, t)) << t << "\n" << r.err;
        EXPECT_TRUE(read_file(img) == before) << "the image was written";
    }
}

// FAT names do not differ by case: a file that replaces one restored earlier
// in the run is named, the earlier one logged, and the status tells; files
// of two directories that differ only in case join in one.
TEST_F(RestoreCommand, CaseTwinsAreNamed) {
    fs::remove_all(src());
    write_file(src() / "x" / "xt_CONNMARK.h", "upper");
    write_file(src() / "x" / "xt_connmark.h", "lower");
    write_file(src() / "Read.me", "first");
    write_file(src() / "READ.ME", "second");
    write_file(src() / "Dir" / "a", "a");
    write_file(src() / "DIR" / "b", "b");
    const fs::path img = image("twins.img");
    const fs::path log = tmp / "twins.log";
    const outcome r =
        run({"restore", "--target", img.string(), "--log", log.string()}, set({}, "twins"));
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* line : {
             "dvstool restore: C:\\Read.me replaced C:\\READ.ME: FAT names do not differ by "
             "case\n",
             "dvstool restore: C:\\x\\xt_connmark.h replaced C:\\x\\xt_CONNMARK.h: FAT names do "
             "not differ by case\n",
             "The following file is not properly restored.\nC:\\READ.ME\n",
             "The following file is not properly restored.\nC:\\x\\xt_CONNMARK.h\n",
         })
        EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Dir")) << r.err;
    EXPECT_TRUE(contains(r.out, "6 files, ")) << r.out;
    EXPECT_TRUE(contains(read_file(log), "C:\\x\\xt_CONNMARK.h\r\n"));
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    const testsupport::run_result copied = testsupport::mcopy_out(img, tmp / "back");
    ASSERT_EQ(copied.status, 0) << copied.output;
    // The entry keeps the name it was made with and holds the later file.
    EXPECT_EQ(read_file(tmp / "back" / "x" / "xt_CONNMARK.h"), "lower");
    EXPECT_EQ(read_file(tmp / "back" / "READ.ME"), "first");
    EXPECT_EQ(read_file(tmp / "back" / "DIR" / "a"), "a");
    EXPECT_EQ(read_file(tmp / "back" / "DIR" / "b"), "b");
}

// The rate comes from the bytes and the seconds, the percentage and the time left from read and
// total. With 25 of 100 read in 10 s, the other 75 need 30 s, and 4 of 16 cells are filled. With 1
// of 1000 read in 40 s, 999 * 40 = 39960 s remain, shown as 11:06:00. Cells and percentages round
// down: 10% of 16 cells is 1.6 and shows one. After 0.5 s no estimate is given yet, but a finished
// restore shows 0:00 even at 0.2 s.
TEST(RestoreProgress, TheLineShowsFilesBytesRateAndTimeLeft) {
    constexpr int64_t mib = 1024 * 1024;
    struct {
        int64_t files, bytes, read, total;
        double seconds;
        std::string line;
    } cases[] = {
        {0, 0, 0, 100, 0, "[................]   0%  0 files  0.0 MiB  0.0 MiB/s  -:-- left"},
        {1, mib / 2, 10, 100, 0.5,
         "[#...............]  10%  1 file  0.5 MiB  1.0 MiB/s  -:-- left"},
        {10, 10 * mib, 25, 100, 10,
         "[####............]  25%  10 files  10.0 MiB  1.0 MiB/s  0:30 left"},
        {7, 3 * mib, 1, 1000, 40,
         "[................]   0%  7 files  3.0 MiB  0.1 MiB/s  11:06:00 left"},
        {9, 9 * mib, 100, 100, 0.2,
         "[################] 100%  9 files  9.0 MiB  45.0 MiB/s  0:00 left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dvstool::restore_progress::line(c.files, c.bytes, c.read, c.total, c.seconds),
                  c.line);
}

TEST_F(RestoreCommand, Help) {
    const outcome help = run({"help", "restore"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(
                  "usage: dvstool restore [OPTION]... --target IMAGE[@@OFFSET] EXTENT...\n", 0),
              0u)
        << help.out;
    EXPECT_EQ(run({"restore", "--help"}, {}).out, help.out);
}

}  // namespace
