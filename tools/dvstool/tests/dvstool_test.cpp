/*
 * Drives the dvstool command line inside the test process and checks exit status, printed text and
 * the set left on disk. Tests hand argument lists to run(), which returns the status and both
 * output streams as strings; where a set was made, settest::read_set parses its extents and the
 * entries are compared with the source tree. The Dvstool fixture holds that tree and a temporary
 * directory, built anew for each test. Within a test, later runs may write into the same out() as
 * earlier ones, so their order matters. The last test works without the fixture because it needs
 * top directories with an exact number of names.
 */
#include "dvstool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dvstool_run.h"
#include "set_reader.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

using dvstool_test::outcome;
using dvstool_test::run;

class Dvstool : public ::testing::Test {
  protected:
    // Gives every test a small text file, a compressible one and one that hardly compresses.
    // numbers.txt comes to 53,890 bytes (35,000 for "line " and the line ends, 18,890 digits), so
    // it fills several blocks and has a block 1 to damage. Nothing makes out() here: create has to
    // make it. Tests add their own entries to top() before they run create.
    void SetUp() override {
        fs::create_directories(top() / "DOCS");
        std::string text;
        for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\r\n";
        testsupport::write_file(top() / "DOCS" / "numbers.txt", text);
        std::string noise(40000, '\0');
        unsigned x = 7;
        // Unsigned arithmetic wraps, so the fixed seed gives the same bytes on every run; bits 16
        // to 23 of each step become the character.
        for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        testsupport::write_file(top() / "noise.bin", noise);
        testsupport::write_file(top() / "README.TXT", "hello\r\n");
    }
    fs::path top() const { return tmp / "tree"; }
    fs::path out() const { return tmp / "out"; }
    testsupport::temp_dir tmp;
};

// Makes the same tree twice into one out(): first as a single extent directly in out(), then split
// over cartN directories. The second run must also do away with the first run's SAMPLE.DVS.
TEST_F(Dvstool, CreateWritesOneExtentOrSeveral) {
    const outcome one =
        run({"create", top().string(), out().string(), "--name", "SAMPLE.DVS", "--drive", "e"});
    ASSERT_EQ(one.status, dvstool::exit_ok) << one.err;
    EXPECT_NE(one.out.find("1 extent,"), std::string::npos) << one.out;
    const settest::read_set_result r1 = settest::read_set({out() / "SAMPLE.DVS"});
    EXPECT_TRUE(r1.breaches.empty());
    ASSERT_EQ(r1.headers.size(), 1u);
    // The drive was given as a lower-case e; the header and the paths in the set carry it in upper
    // case.
    EXPECT_EQ(r1.headers[0].drive_letter, 'E');
    EXPECT_EQ(r1.files.at("E:\\DOCS\\numbers.txt").data,
              testsupport::read_file(top() / "DOCS" / "numbers.txt"));

    const outcome several = run({"create", top().string(), out().string(), "--name", "SAMPLE.DVS",
                                 "--cartridge-size", "20K", "--one-based"});
    ASSERT_EQ(several.status, dvstool::exit_ok) << several.err;
    std::vector<fs::path> extents;
    // Collects cart1, cart2 and so on and stops at the first number that does not exist. The
    // extents must reach read_set in this order.
    for (int k = 1; fs::exists(out() / ("cart" + std::to_string(k))); ++k) {
        extents.push_back(out() / ("cart" + std::to_string(k)) / "SAMPLE.DVS");
        // 20K counts in units of 1024, so an extent may take up to 20,480 bytes.
        EXPECT_LE(fs::file_size(extents.back()), 20u * 1024);
    }
    // An assertion, not an expectation, since everything below is about a set of several extents.
    ASSERT_GE(extents.size(), 2u);
    EXPECT_FALSE(fs::exists(out() / "SAMPLE.DVS"));
    const settest::read_set_result r = settest::read_set(extents);
    EXPECT_TRUE(r.breaches.empty()) << ::testing::PrintToString(r.breaches);
    EXPECT_EQ(r.headers[0].extent_number, 1);
    EXPECT_EQ(r.files.at("C:\\noise.bin").data, testsupport::read_file(top() / "noise.bin"));
    // noise.bin holds 40,000 bytes that hardly compress, nearly twice what one extent may take, so
    // its data has to continue in a further one.
    EXPECT_GT(r.files.at("C:\\noise.bin").parts, 1);
}

// Each row must fail with exit_failed and a message that holds the given text. The rows reach
// different checks: the command name, the number of operands, option values, option names, the
// source directory, and last a cartridge size that parses well but leaves too little room.
TEST_F(Dvstool, BadCommandLines) {
    // message is a part of the expected error text, not all of it, and also labels the row when it
    // fails.
    struct bad {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string t = top().string();
    const std::string o = out().string();
    // The --damage-block row is well formed for dvsdamage; here it shows that dvstool itself does
    // not know the option. The row with a missing source relies on its path ending in "missing",
    // which is how the message can be matched without the temporary directory's name.
    const std::vector<bad> cases = {
        {{}, "usage: dvstool COMMAND"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"create", t}, "needs SRC_DIR and OUT_DIR"},
        {{"create", t, o, "--drive", "7"}, "--drive needs a letter"},
        {{"create", t, o, "--drive"}, "--drive needs a value"},
        {{"create", t, o, "--cartridge-size", "12Q"}, "--cartridge-size needs"},
        {{"create", t, o, "--cartridge-size", "-5"}, "--cartridge-size needs"},
        {{"create", t, o, "--damage-block", "README.TXT:0:bad-length"},
         "unknown option --damage-block"},
        {{"create", t, o, "--bogus"}, "unknown option --bogus"},
        {{"create", (tmp / "missing").string(), o}, "missing: not a directory"},
        {{"create", t, o, "--cartridge-size", "2000"}, "is too small"},
    };
    for (const auto& c : cases) {
        const outcome r = run(c.args);
        EXPECT_EQ(r.status, dvstool::exit_failed) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
}

// The help and the version go to standard output with status 0; a help for
// a command that does not exist is a bad command line.
TEST_F(Dvstool, HelpAndVersion) {
    // out_begins counts only for rows that end with exit_ok and err_holds only for the others; the
    // stream a row does not use must be empty, so its text is left as "".
    struct {
        std::vector<std::string> args;
        int status;
        std::string out_begins;
        std::string err_holds;
    } cases[] = {
        {{"--help"}, dvstool::exit_ok, "usage: dvstool COMMAND", ""},
        {{"-h"}, dvstool::exit_ok, "usage: dvstool COMMAND", ""},
        {{"help"}, dvstool::exit_ok, "usage: dvstool COMMAND", ""},
        {{"help", "help"}, dvstool::exit_ok, "usage: dvstool COMMAND", ""},
        {{"help", "create"},
         dvstool::exit_ok,
         "usage: dvstool create [OPTION]... SRC_DIR OUT_DIR",
         ""},
        {{"create", "x", "--help"}, dvstool::exit_ok, "usage: dvstool create [OPTION]...", ""},
        {{"--version"}, dvstool::exit_ok, "dvstool " UNSTOW_SUITE_VERSION "\n", ""},
        {{"help", "frobnicate"}, dvstool::exit_failed, "", "unknown command frobnicate"},
        {{"help", "create", "extra"}, dvstool::exit_failed, "", "at most one COMMAND"},
        {{"--verbose"}, dvstool::exit_failed, "", "unknown command --verbose"},
    };
    for (const auto& c : cases) {
        // Labels a failing row with its first two arguments. args[0] is read without a check, so
        // each row needs at least one argument.
        const std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        const outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        if (c.status == dvstool::exit_ok) {
            // rfind with position 0 can match only at the very start, so this is a test for a
            // prefix and not for text somewhere in the output.
            EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << shown << "\n" << r.out;
            EXPECT_EQ(r.err, "") << shown;
        } else {
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_NE(r.err.find(c.err_holds), std::string::npos) << shown << "\n" << r.err;
        }
    }
    // The table compares only how the output begins; here the version line must be all of it.
    EXPECT_EQ(run({"--version"}).out, "dvstool " UNSTOW_SUITE_VERSION "\n");
}

// Two entries cannot be stored, for different reasons, and the rest of the tree must still reach
// the set.
TEST_F(Dvstool, EntriesLeftOutAreNamedAndTheRestIsWritten) {
    // One name of 250 characters is fine for the host, but two nested ones and file.txt make a
    // path of 250 + 1 + 250 + 1 + 8 = 510 characters, which is too long for the set.
    const std::string long_name(250, 'x');
    fs::create_directories(top() / long_name / long_name);
    testsupport::write_file(top() / long_name / long_name / "file.txt", "too deep");
    // The target is never created, so the link exists but following it fails.
    fs::create_symlink(top() / "gone", top() / "dangling.txt");
    const outcome r = run({"create", top().string(), out().string()});
    EXPECT_EQ(r.status, dvstool::exit_left_out);
    EXPECT_NE(r.err.find(long_name + "/" + long_name + "/file.txt: its full path in the set"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("dangling.txt: cannot examine it"), std::string::npos) << r.err;
    // The two are the deep file and the link; the long directories above the file do not add to
    // the count.
    EXPECT_NE(r.err.find("2 entries left out"), std::string::npos) << r.err;
    // Without --name and --drive the set is BACKUP.DVS and its paths begin with C:.
    const settest::read_set_result set = settest::read_set({out() / "BACKUP.DVS"});
    EXPECT_EQ(set.files.count("C:\\README.TXT"), 1u);
}

// A time the set cannot hold is stored as the nearer end of what it can,
// and each is named with what was stored; the status stays that of a set
// made in full.
TEST_F(Dvstool, TimesTheSetCannotHoldAreNamed) {
    // Two rows lie outside the range and two exactly on its ends: 2147483648 is one second past
    // the largest signed 32-bit value, while 2147483647 and 0 still fit and must pass without a
    // message.
    const struct {
        const char* name;
        int64_t seconds;
        int32_t stored;
        const char* told;  // nullptr: nothing named
    } cases[] = {
        {"old.txt", -315619200, 0,
         "old.txt: its modification time 1960-01-01 00:00:00 UTC is outside what a set holds "
         "(1970-01-01 00:00:00 UTC to 2038-01-19 03:14:07 UTC); stored as 1970-01-01 00:00:00 "
         "UTC"},
        {"late.txt", 2147483648, 2147483647,
         "late.txt: its modification time 2038-01-19 03:14:08 UTC is outside what a set holds "
         "(1970-01-01 00:00:00 UTC to 2038-01-19 03:14:07 UTC); stored as 2038-01-19 03:14:07 "
         "UTC"},
        {"last.txt", 2147483647, 2147483647, nullptr},
        {"epoch.txt", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path p = top() / c.name;
        testsupport::write_file(p, c.name);
        // The first element is the access time, set to 2000-01-01 so that it lies inside the range
        // and only the modification time can cause a message.
        const timespec ts[2] = {{946684800, 0}, {static_cast<time_t>(c.seconds), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    const outcome r = run({"create", top().string(), out().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const settest::read_set_result set = settest::read_set({out() / "BACKUP.DVS"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set.files.at(std::string("C:\\") + c.name).entry.write_time, c.stored);
        // Compares presence with expectation in both directions: a missing message fails for the
        // first two rows, an unwanted one for the last two.
        EXPECT_EQ(dvstool_test::contains(r.err, std::string(c.name) + ": its"), c.told != nullptr)
            << r.err;
        if (c.told != nullptr) {
            EXPECT_TRUE(dvstool_test::contains(r.err, std::string("dvstool create: ") + c.told))
                << r.err;
        }
    }
}

// A host name with control characters is named with them escaped, so that
// the message cannot act on the terminal.
TEST_F(Dvstool, ControlCharactersInNamesAreShownEscaped) {
    // The name holds an escape sequence that clears a terminal, and a tab. The host accepts both
    // in a file name.
    testsupport::write_file(top() / "clear\x1b[2J\tscreen.txt", "x");
    const outcome r = run({"create", top().string(), out().string()});
    EXPECT_EQ(r.status, dvstool::exit_left_out);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\t'), std::string::npos) << r.err;
    // Each control character appears as \x and two upper-case hex digits, while the printable rest
    // of the sequence, "[2J", stays as it is.
    EXPECT_NE(r.err.find("clear\\x1B[2J\\x09screen.txt"), std::string::npos) << r.err;
}

// FAT compares names without regard to case: such pairs merge on a restore.
// They are named, both are written, and the status tells.
TEST_F(Dvstool, NamesThatDifferOnlyInCaseAreNamedAndWritten) {
    // Needs a host file system that tells case apart, or each of the first three pairs would be
    // one file or directory. The last two pairs look alike but are different names, and must not
    // be reported.
    const std::vector<std::string> files = {
        "DOCS/Read Me first.txt", "DOCS/read me FIRST.txt",  // long names
        "DOCS/NOTES.TXT",         "DOCS/notes.txt",          // 8.3 names
        "Caf\u00e9 cr\u00e8me/a", "CAF\u00c9 cr\u00e8me/b",  // é and É, directories
        "DOCS/se\u00f1or",        "DOCS/senor",              // ñ is no n
        "DOCS/Stra\u00dfe",       "DOCS/STRASSE",            // nor ß ss
    };
    for (const auto& f : files) testsupport::write_file(top() / f, f);
    const outcome r = run({"create", top().string(), out().string()});
    EXPECT_EQ(r.status, dvstool::exit_left_out) << r.err;
    // The order inside a message does not follow the order of creation: the Café directory is
    // written first, yet its upper-case twin is named first, as in a sort by bytes.
    for (const char* pair : {
             "DOCS/Read Me first.txt and DOCS/read me FIRST.txt differ only in case",
             "DOCS/NOTES.TXT and DOCS/notes.txt differ only in case",
             "CAF\u00c9 cr\u00e8me and Caf\u00e9 cr\u00e8me differ only in case",
             "3 pairs of names differ only in case",
         })
        EXPECT_NE(r.err.find(pair), std::string::npos) << pair << "\n" << r.err;
    EXPECT_EQ(r.err.find("senor"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("STRASSE"), std::string::npos) << r.err;
    // The status is exit_left_out although no entry is missing, so the status alone does not tell
    // the two situations apart.
    EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;
    const settest::read_set_result set = settest::read_set({out() / "BACKUP.DVS"});
    EXPECT_EQ(set.files.count("C:\\DOCS\\NOTES.TXT"), 1u);
    EXPECT_EQ(set.files.count("C:\\DOCS\\notes.txt"), 1u);
    EXPECT_EQ(set.files.count("C:\\DOCS\\read me FIRST.txt"), 1u);
}

// dvsdamage, the test-only tool: dvstool create with the damage options.
TEST_F(Dvstool, TheDamageToolRefusesBadDamageAndReachesTheWriter) {
    const std::string t = top().string();
    const std::string o = out().string();
    // The first three rows are malformed: a block number that is no number, an unknown kind, and a
    // catalog cut without its count. The last one parses, but README.TXT has only 7 bytes and so
    // no block 3; that shows only against the file itself.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{t, o, "--damage-block", "README.TXT:x:empty-block"}, "PATH:N:KIND"},
        {{t, o, "--damage-block", "README.TXT:0:melted"}, "PATH:N:KIND"},
        {{t, o, "--cut-catalog", "DOCS"}, "DIR:KEPT"},
        {{t, o, "--damage-block", "README.TXT:3:empty-block"}, "no block 3 of README.TXT"},
    };
    for (const auto& c : bad) {
        const outcome r = dvstool_test::run_damage(c.args);
        EXPECT_EQ(r.status, dvstool::exit_failed) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }

    // Without --cartridge-size there is a single extent, so the two cuts cannot fall into
    // different ones.
    const outcome r =
        dvstool_test::run_damage({t, o, "--store-only", "--damage-block",
                                  "DOCS/numbers.txt:1:cut-extent", "--cut-catalog", "DOCS:0"});
    // Both would end the one extent: refused.
    EXPECT_EQ(r.status, dvstool::exit_failed);
    EXPECT_NE(r.err.find("would have to end at two places"), std::string::npos) << r.err;

    const outcome ok = dvstool_test::run_damage(
        {t, o, "--store-only", "--damage-block", "DOCS/numbers.txt:1:bad-payload"});
    // A set with requested damage counts as a success for the tool; the damage shows only when the
    // set is read.
    ASSERT_EQ(ok.status, dvstool::exit_ok) << ok.err;
    const settest::read_set_result set = settest::read_set({out() / "BACKUP.DVS"});
    // Comparing the whole list proves that this block is damaged and that nothing else is. Blocks
    // count from 0, so block 1 is the second of the file.
    EXPECT_EQ(set.breaches, std::vector<std::string>{"block 1 of C:\\DOCS\\numbers.txt"});
    // Stored blocks: the extent is larger than the files.
    EXPECT_GT(fs::file_size(out() / "BACKUP.DVS"), 40000u);
}

TEST_F(Dvstool, HelpAndProgress) {
    const outcome help = run({"help"});
    EXPECT_EQ(help.status, dvstool::exit_ok);
    EXPECT_NE(help.out.find("create SRC_DIR OUT_DIR"), std::string::npos);
    EXPECT_NE(help.out.find("--cartridge-size BYTES"), std::string::npos);
    EXPECT_EQ(run({"create", "--help"}).status, dvstool::exit_ok);

    const outcome quiet = run({"create", top().string(), out().string()});
    // A successful create without --progress leaves standard error empty, which lets other tests
    // take any text there as a message.
    EXPECT_EQ(quiet.err, "");
    const outcome shown = run({"create", top().string(), out().string(), "--progress"});
    EXPECT_EQ(shown.status, dvstool::exit_ok);
    // The carriage return comes before the text, so each redraw starts over on the same line; the
    // closing newline checked below keeps later output off the finished bar.
    EXPECT_EQ(shown.err.rfind("\rWriting [", 0), 0u) << shown.err;
    EXPECT_NE(shown.err.find("100%"), std::string::npos);
    EXPECT_EQ(shown.err.back(), '\n');
}

}  // namespace

namespace {

// A top directory that needs more root entries than most FAT16 volumes have
// (long-name pieces counted) is named when the set is made.
TEST(CreateWarnings, ATopDirectoryTooWideForMostRoots) {
    // The limit is 512 entries. A name such as F000.TXT takes one, so 512 of them just fit. A name
    // such as "long 000.txt" takes its short entry and one long-name piece, which holds up to 13
    // characters, so 257 names need 514.
    const struct {
        const char* what;
        int files;
        const char* pattern;
        bool warned;
    } cases[] = {
        {"512 short names", 512, "F%03d.TXT", false},
        {"257 names of two entries", 257, "long %03d.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::temp_dir dir;
        for (int i = 0; i < c.files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, c.pattern, i);
            // Nothing else creates the directory top, so write_file has to make missing parent
            // directories.
            testsupport::write_file(dir.path() / "top" / name, "x");
        }
        const std::string top = (dir.path() / "top").string();
        const outcome r = run({"create", top, (dir.path() / "out").string()});
        // The warning does not change the status: the set is complete in both rows.
        EXPECT_EQ(r.status, dvstool::exit_ok) << r.err;
        EXPECT_EQ(r.err.find("dvstool create: the top directory takes 514 root directory "
                             "entries (long-name pieces counted); a FAT16 root directory holds "
                             "512 on most volumes") != std::string::npos,
                  c.warned)
            << r.err;
        EXPECT_EQ(r.err.find("the FAT16 limit is 65,535") != std::string::npos, c.warned);
        // With -q the same tree, wide or not, must print nothing on either stream, so the warning
        // is silenced as well.
        const outcome quiet = run({"create", "-q", top, (dir.path() / "out").string()});
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.out, "");
    }
}

}  // namespace
