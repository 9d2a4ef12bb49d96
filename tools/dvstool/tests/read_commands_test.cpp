// dvstool list, verify and extract on sets made by the set writer, damaged on
// purpose or holding hostile names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dvstool.h"
#include "dvstool_run.h"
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

// Takes the left vector by value, so the temporary from with() is extended and returned while the
// right one stays as it was. Argument-dependent lookup would search only namespace std for two
// vectors of strings, so the callers find this operator because they sit in the same unnamed
// namespace.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Appends the paths after the arguments already there, so the command and its options come first
// and the extents follow in the order given. extract takes its destination as the last operand,
// which is why the tests add that one after this call, with operator+ or push_back.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<fs::path>& paths) {
    for (const fs::path& p : paths) args.push_back(p.string());
    return args;
}

// Builds the two-line record for a damaged file. Several tests compare the whole of stderr with
// one record or a run of them joined together, so the wording and the final newline must match the
// tool exactly.
std::string file_record(const std::string& path) {
    return "The following file is not properly restored.\n" + path + "\n";
}
// The counterpart for a lost catalog. The path has no trailing backslash, and the root is passed
// as "C:".
std::string directory_record(const std::string& path) {
    return "Contents in the following sub-directory are lost.\n" + path + "\n";
}

// Visits every entry of a scanned tree below its top.
template <class F>
void each_entry(setwriter::source_entry& dir, F&& f) {
    // f runs on an entry before its children and receives it by reference, so a test can change
    // attributes, times or names in the tree that is then written. is_directory is read after f
    // returns. The top entry itself is never passed. f is handed down as an lvalue, so one lambda
    // and its captures serve the whole walk.
    for (setwriter::source_entry& e : dir.children) {
        f(e);
        if (e.is_directory) each_entry(e, f);
    }
}

// GoogleTest builds a new fixture for each test, so no test sees another's tree or sets. The usual
// path is src() on disk, scanned() into a tree, write() into extents, then run() on these. A test
// can therefore change the files before the scan, or change the scanned tree to store things the
// host cannot hold.
class ReadCommands : public ::testing::Test {
  protected:
    // A tree with code page 437 names, a read-only file, nested directories
    // and a file large enough to span extents of 48 KiB.
    void SetUp() override {
        dvstool_test::write_sample_tree(src());
        write_file(src() / "README.TXT", "hello\r\n");
        // The mode is changed last, because an ordinary user could not write the content into a
        // file without write permission. The result is 0440, with no write bit for anyone.
        fs::permissions(src() / "README.TXT", fs::perms::owner_read | fs::perms::group_read);
    }

    fs::path src() const { return tmp / "src"; }

    // Scans the source as it is at the moment of the call, so a rename or removal in src() shows
    // up only in sets written afterwards. The check is an EXPECT because ASSERT macros need a
    // function that returns void; after a failure the test goes on with whatever was scanned.
    setwriter::source_tree scanned() const {
        setwriter::source_tree tree;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        return tree;
    }

    // Writes a set into the folder `out` below tmp and returns its extents; empty damage gives a
    // sound set. Sets that must exist side by side in one test need different names. A failure is
    // recorded but does not stop the test, so callers that index into the result assert its size
    // first.
    std::vector<fs::path> write(const setwriter::source_tree& tree, setwriter::set_options options,
                                const std::string& out = "set",
                                const setdamage::set_damage& damage = {}) {
        setwriter::written_set written;
        std::string error;
        EXPECT_TRUE(setdamage::write_damaged_set(tree, tmp / out, options, damage, written, error))
            << error;
        return written.extents;
    }

    // Makes a set that spans cartridges: 48 * 1024 is 49152 bytes for each, against the 150000
    // bytes of big.bin alone.
    std::vector<fs::path> several(const std::string& out = "set") {
        setwriter::set_options options;
        options.cartridge_bytes = 48 * 1024;
        return write(scanned(), options, out);
    }

    // Sources, sets and destinations lie side by side below this directory, which lets one test
    // walk it to find files written where none should be.
    testsupport::temp_dir tmp;
};

// The JSON document as lines "path|type|size|created|accessed|modified|byte|
// attributes|parts" and a last line with the summary, made by python3.
std::vector<std::string> json_lines(const std::string& json, const fs::path& scratch) {
    // The JSON goes through Python's own parser rather than a search for substrings, so output
    // that is not valid JSON, or lacks a key the script reads, ends the script with an error and a
    // nonzero status. The document and the script are both left in files beside each other, which
    // avoids quoting them for the shell.
    write_file(scratch, json);
    // calendar.timegm takes the parsed time as UTC, so the seconds do not depend on the time zone
    // of the machine. A JSON null is printed as "null", the same word the test puts in its
    // expected lines for a time of 0. A time in another format makes strptime raise.
    const std::string script =
        "import json,sys,calendar,time\n"
        "d=json.load(open(sys.argv[1]))\n"
        "t=lambda s: 'null' if s is None else "
        "str(calendar.timegm(time.strptime(s,'%Y-%m-%dT%H:%M:%SZ')))\n"
        "for e in d['entries']:\n"
        "  print('|'.join([e['path'],e['type'],str(e['size']),t(e['created']),t(e['accessed']),"
        "t(e['modified']),str(e['attribute_byte']),','.join(e['attributes']),"
        "';'.join('%d:%d'%(p['cartridge'],p['size']) for p in e['parts'])]))\n"
        "s=d['summary']\n"
        "print('%d files %d directories %d bytes %d extents %s'%(s['files'],s['directories'],"
        "s['bytes'],s['extents'],s['drive']))\n";
    write_file(scratch.string() + ".py", script);
    const testsupport::run_result r =
        testsupport::run("python3 " + testsupport::sh_quote(scratch.string() + ".py") + " " +
                         testsupport::sh_quote(scratch.string()));
    // Not fatal, since this function returns a value; the caller asserts that lines came back
    // before it uses the last one.
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The expected lines are computed from the source tree, not from the set, so an error made alike
// in writing and reading would still show. The set reader of the tests is used just for the
// cartridge numbers of big.bin, which the tree cannot tell.
TEST_F(ReadCommands, ListAndJsonShowTheSourceTree) {
    setwriter::source_tree tree = scanned();
    // Hidden and system come from no host file: they are set in the tree.
    each_entry(tree.root, [](setwriter::source_entry& e) {
        // These bits are read-only, hidden and system. They are added with |=, so the archive bit
        // from the scan stays and the JSON must name four attributes.
        if (e.relative_path == "DOCS/numbers.txt") e.attributes |= 0x02 | 0x04 | 0x01;
        if (e.relative_path == "EMPTY") e.attributes |= 0x02;
        // Times a set does not store.
        if (e.relative_path == "README.TXT") e.create_time = 0;
        // EMPTY loses two times and README.TXT another one, so each of the three time fields is
        // seen as null at least once.
        if (e.relative_path == "EMPTY") e.write_time = e.access_time = 0;
    });
    setwriter::set_options options;
    options.cartridge_bytes = 48 * 1024;
    std::vector<fs::path> extents = write(tree, options);
    ASSERT_GE(extents.size(), 3u);
    // Read while the extents are still in the order written; the commands below get them last
    // first.
    const settest::read_set_result set = settest::read_set(extents);
    std::reverse(extents.begin(), extents.end());  // any order

    // What every entry must show, by full path.
    std::map<std::string, std::string> expected;
    int64_t files = 0, directories = 0, bytes = 0;
    each_entry(tree.root, [&](setwriter::source_entry& e) {
        // The relative path "DOCS/numbers.txt" becomes "C:\DOCS\numbers.txt", the form both
        // outputs use.
        std::string path = "C:\\" + e.relative_path;
        std::replace(path.begin(), path.end(), '/', '\\');
        const auto time = [](int32_t t) { return t == 0 ? "null" : std::to_string(t); };
        // A directory must be listed with size 0, whatever size the host gives it. The fields
        // stand in the order type, size, created, accessed, modified and attribute byte, which
        // must stay the order of the script and of the fields joined below.
        expected[path] = std::string(e.is_directory ? "directory" : "file") + "|" +
                         std::to_string(e.is_directory ? 0 : e.size) + "|" + time(e.create_time) +
                         "|" + time(e.access_time) + "|" + time(e.write_time) + "|" +
                         std::to_string(e.attributes);
        (e.is_directory ? directories : files) += 1;
        if (!e.is_directory) bytes += e.size;
    });

    const outcome json = run(with({"list", "--json"}, extents));
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<std::string> lines = json_lines(json.out, tmp / "list.json");
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::to_string(files) + " files " + std::to_string(directories) +
                                " directories " + std::to_string(bytes) + " bytes " +
                                std::to_string(extents.size()) + " extents C");
    std::map<std::string, std::string> seen;
    std::string big_parts, all_bits;
    // Leaves out the last line, which is the summary. Writing i + 1 < size avoids the wrap that
    // size - 1 would give for an empty vector.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream fields(lines[i]);
        for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
        // getline yields no field after a final separator, so a line that ends in "|" because the
        // entry has no parts splits into 8 fields. The resize adds the empty ninth and keeps f[7]
        // and f[8] in range for a short line too.
        f.resize(9);
        // Checked before the assignment, since the map would silently merge two lines for one
        // path.
        EXPECT_EQ(seen.count(f[0]), 0u) << "listed twice: " << f[0];
        seen[f[0]] = f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4] + "|" + f[5] + "|" + f[6];
        if (f[0] == "C:\\big.bin") big_parts = f[8];
        if (f[0] == "C:\\DOCS\\numbers.txt") all_bits = f[7];
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(all_bits, "read-only,hidden,system,archive");
    // The spanned file: one part on each cartridge (numbered from 1, the
    // stored numbers from 0), its sizes adding up to the file.
    std::istringstream parts(big_parts);
    int64_t part_bytes = 0;
    std::vector<int> part_cartridges, stored_plus_one;
    // The parts come as "1:32768;2:32768;...", with the cartridge before the colon and the bytes
    // of the file held there after it.
    for (std::string p; std::getline(parts, p, ';');) {
        part_cartridges.push_back(std::stoi(p.substr(0, p.find(':'))));
        part_bytes += std::stoll(p.substr(p.find(':') + 1));
    }
    // at() throws if the file is not in the set, which fails the test instead of comparing with an
    // empty list.
    for (int stored : set.files.at("C:\\big.bin").extents) stored_plus_one.push_back(stored + 1);
    EXPECT_EQ(part_cartridges, stored_plus_one);
    EXPECT_GE(part_cartridges.size(), 2u);
    EXPECT_EQ(part_bytes, 150000);

    const outcome text = run(with({"list"}, extents));
    ASSERT_EQ(text.status, 0) << text.err;
    const size_t numbers = text.out.find("  C:\\DOCS\\numbers.txt\n");
    ASSERT_NE(numbers, std::string::npos) << text.out;
    // The search goes back from the path to the newline before it, so the six characters are the
    // start of that line. "-RHSA " is "-" for no directory, four attribute letters and a space. If
    // the path stood on the first line, npos + 1 would wrap to 0, which is still the start.
    EXPECT_EQ(text.out.substr(text.out.rfind('\n', numbers) + 1, 6), "-RHSA ") << text.out;
    EXPECT_TRUE(contains(text.out, "  C:\\DOCS\\Ünïcode £ß\\Café.TXT\n")) << text.out;
    EXPECT_TRUE(contains(text.out, "D-H--       <DIR>  ")) << text.out;
    EXPECT_TRUE(
        contains(text.out, "  C:\\big.bin  (parts: 32768 on cartridge 1, 32768 on cartridge 2, "))
        << text.out;
    // With its write and access times cleared, EMPTY shows "-" where a date would stand, padded so
    // that the path keeps its column.
    EXPECT_TRUE(contains(text.out, "D-H--       <DIR>  -                    C:\\EMPTY\n"))
        << text.out;
    EXPECT_TRUE(contains(text.out, std::to_string(files) + " files, " +
                                       std::to_string(directories) + " directories, " +
                                       std::to_string(bytes) + " bytes, " +
                                       std::to_string(extents.size()) + " extents\n"))
        << text.out;
}

// Each kind of damage goes into a set of its own, and stderr must equal the expected record in
// full. That proves both that the file is named and that the files around it are not.
TEST_F(ReadCommands, VerifyNamesEachDamagedFileAndLostDirectory) {
    const std::string numbers = "C:\\DOCS\\numbers.txt";
    // kind serves three ends: the folder of the set, the choice of damage below and the text shown
    // on failure.
    struct damage {
        std::string kind;
        std::string records;
    };
    const std::vector<damage> kinds = {
        {"bad-length", file_record(numbers)},  {"bad-payload", file_record(numbers)},
        {"short-block", file_record(numbers)}, {"empty-block", file_record(numbers)},
        {"cut-extent", file_record(numbers)},
    };
    for (const damage& d : kinds) {
        setdamage::set_damage damage;
        // The lambda is called on the spot to turn the string into the enum value, and the
        // optional it returns is dereferenced at once, so each path has to return a value. A
        // string without a line of its own falls through to cut_extent, so a new kind needs its
        // own line here. Blocks count from 0: the 1 is the second block of the file.
        damage.blocks.push_back(
            {"DOCS/numbers.txt", 1, *[&]() -> std::optional<setdamage::block_damage_kind> {
                 using k = setdamage::block_damage_kind;
                 if (d.kind == "bad-length") return k::bad_length;
                 if (d.kind == "bad-payload") return k::bad_payload;
                 if (d.kind == "short-block") return k::short_block;
                 if (d.kind == "empty-block") return k::empty_block;
                 return k::cut_extent;
             }()});
        const outcome r = run(with({"verify"}, write(scanned(), {}, d.kind, damage)));
        EXPECT_EQ(r.status, 1) << d.kind << "\n" << r.err;
        EXPECT_EQ(r.err, d.records) << d.kind;
        EXPECT_TRUE(contains(r.out, "damaged")) << r.out;
    }

    // The first list, for blocks, is empty; the second names a directory whose catalog is damaged.
    // list must report it as well as verify, because both read the catalogs even though list needs
    // no file data.
    const setdamage::set_damage cut{{}, {{"DOCS/Ünïcode £ß", 0}}};
    const std::vector<fs::path> cut_set = write(scanned(), {}, "cut", cut);
    for (const char* command : {"verify", "list"}) {
        const outcome lost = run(with({command}, cut_set));
        EXPECT_EQ(lost.status, 1) << command;
        EXPECT_EQ(lost.err, directory_record("C:\\DOCS\\Ünïcode £ß")) << command;
    }

    // The spanned file damaged in its second part: named once, and its later
    // parts skipped.
    setwriter::set_options spanned;
    spanned.cartridge_bytes = 48 * 1024;
    const setdamage::set_damage spanned_damage{
        {{"big.bin", 4, setdamage::block_damage_kind::bad_payload}}, {}};
    const outcome part =
        run(with({"verify"}, write(scanned(), spanned, "spanned", spanned_damage)));
    EXPECT_EQ(part.status, 1) << part.err;
    EXPECT_EQ(part.err, file_record("C:\\big.bin"));
}

// More records than the error log holds at once (61 bytes each against its
// limit of 32768): every one is still named,
// in order.
TEST_F(ReadCommands, VerifyNamesMoreRecordsThanTheLogHolds) {
    // With the sample tree gone, the damaged files are the only ones in the set, so stderr can be
    // compared as a whole.
    fs::remove_all(src());
    setdamage::set_damage damage;
    for (int i = 0; i < 700; ++i) {
        // Adding 1000 gives four digits from 1000 to 1699. The names thus have equal length, and
        // their alphabetical order is also their numeric order. At 61 bytes each, 700 records need
        // 42700 bytes, well past the 32768 the log holds.
        const std::string name =
            "DAMAGED_FILE_WITH_A_LONGER_NAME_NUMBER_" + std::to_string(1000 + i) + ".TXT";
        write_file(src() / name, "x");
        // A file of one byte has just block 0, so that is the one to damage.
        damage.blocks.push_back({name, 0, setdamage::block_damage_kind::bad_length});
    }
    const outcome r = run(with({"verify"}, write(scanned(), {}, "set", damage)));
    EXPECT_EQ(r.status, 1);
    std::string expected;
    for (int i = 0; i < 700; ++i)
        expected += file_record("C:\\DAMAGED_FILE_WITH_A_LONGER_NAME_NUMBER_" +
                                std::to_string(1000 + i) + ".TXT");
    EXPECT_EQ(r.err, expected);
}

// The statuses keep four outcomes apart: 0 for a sound set, 1 for damage that was recorded while
// reading went on, 2 for extents refused before reading, and 255 for a run that stopped on the
// wrong spanned file. The order of the steps matters, as src() is changed halfway.
TEST_F(ReadCommands, VerifyOfSoundTruncatedAndWrongExtents) {
    const std::vector<fs::path> one = write(scanned(), {}, "one");
    const std::vector<fs::path> set = several();
    ASSERT_GE(set.size(), 3u);
    for (const auto& extents : {one, set}) {
        const outcome r = run(with({"verify"}, extents));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(contains(r.out,
                             " bytes decoded: every catalog and block read and decoded; the "
                             "format stores no checksum of file data: use --hash to compare "
                             "with a manifest\n"))
            << r.out;
    }

    // A copy of the last extent cut short: the root catalog is lost with it.
    const fs::path cut = tmp / "cut.dvs";
    // The cut is made on a copy, because the intact set is used again in the mixed and missing
    // cases below.
    fs::copy_file(set.back(), cut);
    // 300 bytes leave the header readable, so the extent is accepted and the loss shows as damage
    // with status 1. The same file cut to 100 bytes further down is refused as shorter than its
    // header.
    fs::resize_file(cut, 300);
    std::vector<fs::path> with_cut = set;
    with_cut.back() = cut;
    const outcome truncated = run(with({"verify"}, with_cut));
    EXPECT_EQ(truncated.status, 1) << truncated.err;
    EXPECT_TRUE(contains(truncated.err, directory_record("C:"))) << truncated.err;

    // The second extent of another set whose headers agree but for the set
    // identity: refused before anything is read, both extents named. Sets
    // without an identity (older ones) are read as before: the file that goes
    // on there is not the one left open.
    setwriter::set_options older;
    older.cartridge_bytes = 48 * 1024;
    // Without an identity the mix cannot be recognised from the headers, so the error has to come
    // from the file that spans the extents.
    older.identity.reset();
    const std::vector<fs::path> old_set = write(scanned(), older, "old");
    // The rename comes after `set` and `old` are written and before `other` and `old-other`. The
    // file that continues in the second extent is therefore big.bin in one pair and big2.bin in
    // the other. Moving this line would make the spanned names agree, and the "Wrong spanned file"
    // case would no longer arise.
    fs::rename(src() / "big.bin", src() / "big2.bin");
    const std::vector<fs::path> other = several("other");
    const std::vector<fs::path> old_other = write(scanned(), older, "old-other");
    ASSERT_GE(other.size(), 2u);
    ASSERT_GE(old_other.size(), 2u);
    std::vector<fs::path> mixed = set;
    // Extent 1 takes the place of extent 1, so the numbering is complete and just the identity
    // gives the mix away.
    mixed[1] = other[1];
    const outcome refused = run(with({"verify"}, mixed));
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(
        contains(refused.err, other[1].string() + ": extent 1 of another backup set (made "))
        << refused.err;
    EXPECT_TRUE(contains(refused.err, ") than " + set[0].string() + ": extent 0 (made "))
        << refused.err;
    std::vector<fs::path> old_mixed = old_set;
    // The same swap without identities gets past the header checks and ends with status 255 once
    // the open file meets another name.
    old_mixed[1] = old_other[1];
    const outcome wrong = run(with({"verify"}, old_mixed));
    EXPECT_EQ(wrong.status, 255) << wrong.err;
    EXPECT_TRUE(contains(wrong.err, "Wrong spanned file")) << wrong.err;

    // Problems with the extents themselves are found before anything is read.
    setwriter::set_options drive_d;
    drive_d.drive_letter = 'D';
    drive_d.cartridge_bytes = 48 * 1024;
    const std::vector<fs::path> d = write(scanned(), drive_d, "d");
    fs::resize_file(cut, 100);
    struct bad {
        std::vector<fs::path> extents;
        std::string message;
    };
    // Cartridges are numbered as unstow shows them; the stored number is
    // named where it differs.
    setwriter::set_options one_based;
    one_based.one_based = true;
    one_based.cartridge_bytes = 48 * 1024;
    const std::vector<fs::path> ob = write(scanned(), one_based, "one-based");
    // For the set stored from 0 the messages give both numbers, for instance cartridge 2 stored as
    // extent 1. For the set stored from 1 the two are equal, and the "verify: " in front and the
    // newline at the end of some patterns make sure that no "stored as" is added. The last path
    // holds an escape byte, which must be printed as \x1B.
    const std::vector<bad> cases = {
        {{set[0], set[2]}, "cartridge 2 (stored as extent 1) is missing"},
        {{set[1], set[2]}, "cartridge 1 (stored as extent 0) is missing"},
        {{set[0], set[1]},
         "cartridge 3 (stored as extent 2) is missing (cartridge 2 says that "
         "more follow)"},
        {{set[0], set[1], set[1], set[2]}, "cartridge 2 (stored as extent 1) given twice"},
        {{ob[0], ob[2]}, "verify: cartridge 2 is missing\n"},
        {{ob[1], ob[2]}, "verify: cartridge 1 is missing\n"},
        {{ob[0], ob[1]}, "verify: cartridge 3 is missing (cartridge 2 says that more follow)\n"},
        {{ob[0], ob[1], ob[1], ob[2]}, "verify: cartridge 2 given twice"},
        {{set[0], d[1], set[2]}, "extent of another set (drive D:"},
        {{set[0], one[0]}, "a set of one extent, given with others"},
        {{cut}, "not a backup set (shorter than its header)"},
        {{tmp / "none.dvs"}, "none.dvs: cannot be opened"},
        {{tmp / "\x1b[2J.dvs"}, "\\x1B[2J.dvs: cannot be opened"},
    };
    // The folders are named with the same numbers, whatever is stored.
    for (const auto* extents : {&set, &ob}) {
        const settest::read_set_result r = settest::read_set(*extents);
        for (size_t k = 0; k < extents->size(); ++k) {
            EXPECT_EQ((*extents)[k].parent_path().filename(), "cart" + std::to_string(k + 1));
            // The comparison adds 1 for the set numbered from 1 and 0 for the other, so the first
            // extent must hold 1 in `ob` and 0 in `set`.
            EXPECT_EQ(r.headers[k].extent_number, static_cast<int32_t>(k) + (extents == &ob));
        }
    }
    for (const bad& c : cases) {
        const outcome r = run(with({"verify"}, c.extents));
        // Status 2 together with an empty stdout shows that the command gave up before it reported
        // any reading.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The word struct is needed in the return type because the function stat hides the type of the
// same name. lstat describes a link itself and not its target. The structure is zeroed first, so
// after a failed call the comparisons see zeros and not leftover memory.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST_F(ReadCommands, ExtractEqualsTheSourceWithItsTimes) {
    // Scanned before the set is written, so the times kept here are those from before the writer
    // reads the files.
    setwriter::source_tree tree = scanned();
    const std::vector<fs::path> extents = several();
    ASSERT_GE(extents.size(), 3u);
    const fs::path dest = tmp / "dest";
    const outcome r = run(with({"extract"}, extents) + std::vector<std::string>{dest.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The times first: reading a file moves its access time on a relatime
    // file system.
    each_entry(tree.root, [&](setwriter::source_entry& e) {
        const struct stat st = stat_of(dest / fs::u8path(e.relative_path));
        EXPECT_EQ(st.st_mtim.tv_sec, e.write_time) << e.relative_path;
        if (!e.is_directory) {
            EXPECT_EQ(st.st_atim.tv_sec, e.access_time) << e.relative_path;
        }
        const bool read_only = (e.attributes & 0x01) != 0;
        // 0222 is the write bit for owner, group and others; a read-only file must have none of
        // them, and any other entry at least one.
        EXPECT_EQ((st.st_mode & 0222) == 0, read_only) << e.relative_path;
    });
    EXPECT_EQ(testsupport::compare_trees(src(), dest), std::vector<std::string>{});

    // Again into the same place: every file is kept, unless --force.
    const outcome again = run(with({"extract"}, extents) + std::vector<std::string>{dest.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "C:\\README.TXT: kept: README.TXT exists")) << again.err;
    const outcome forced =
        run(with({"extract", "--force"}, extents) + std::vector<std::string>{dest.string()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(testsupport::compare_trees(src(), dest), std::vector<std::string>{});
}

// The DOS attributes go out as user.dos.attributes, as the mount shows them,
// and come back in through create: a tree extracted and made into a set
// again keeps every attribute, hidden and system included.
TEST_F(ReadCommands, DosAttributesRoundTripThroughTheHost) {
    setwriter::source_tree tree = scanned();
    // Each entry pairs the attribute byte with the letters the host must hold. README.TXT has
    // 0x27, which gives "RHSA". The directory bit 0x10 has no letter, so 0x14 on DOCS gives "S"
    // and 0x10 on EMPTY gives an empty value. Entries not named here keep what the scan found.
    const std::map<std::string, std::pair<uint8_t, const char*>> given = {
        {"README.TXT", {0x01 | 0x02 | 0x04 | 0x20, "RHSA"}},
        {"big.bin", {0x02, "H"}},
        {"DOCS", {0x10 | 0x04, "S"}},
        {"DOCS/numbers.txt", {0x00, ""}},
        {"EMPTY", {0x10, ""}},
    };
    each_entry(tree.root, [&](setwriter::source_entry& e) {
        if (const auto it = given.find(e.relative_path); it != given.end())
            e.attributes = it->second.first;
    });
    const std::vector<fs::path> first = write(tree, {}, "first");
    const fs::path dest = tmp / "dest";
    const outcome r = run(with({"extract"}, first) + std::vector<std::string>{dest.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [path, kept] : given) {
        SCOPED_TRACE(path);
        char value[16];
        const ssize_t n =
            getxattr((dest / path).c_str(), "user.dos.attributes", value, sizeof value);
        // getxattr returns -1 when the attribute is absent and 0 when it is present but empty, and
        // the empty value is what numbers.txt and EMPTY must have. The check is fatal because -1
        // cast to size_t would be an enormous length. The value has no terminating NUL, so the
        // string is built from n.
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(value, static_cast<size_t>(n)), kept.second);
    }
    const outcome again = run({"create", dest.string(), (tmp / "second").string()});
    ASSERT_EQ(again.status, 0) << again.err;
    const settest::read_set_result a = settest::read_set(first);
    const settest::read_set_result b = settest::read_set({tmp / "second" / "BACKUP.DVS"});
    // Equal counts plus a lookup of every path of the first set in the second prove that both hold
    // the same paths; at() throws on one that is missing. The count is asserted first, as the loop
    // alone would not notice extra entries in the second set.
    ASSERT_EQ(a.files.size(), b.files.size());
    for (const auto& [path, file] : a.files)
        EXPECT_EQ(b.files.at(path).entry.attributes, file.entry.attributes) << path;
    ASSERT_EQ(a.directories.size(), b.directories.size());
    for (const auto& [path, entry] : a.directories)
        EXPECT_EQ(b.directories.at(path).attributes, entry.attributes) << path;
}

// A destination that keeps no user extended attributes (ramfs) is named
// once; every file is written whole and the status is that of a sound run.
TEST_F(ReadCommands, ADestinationWithoutExtendedAttributesIsNamedOnce) {
    const fs::path ram = tmp / "ram";
    fs::create_directories(ram);
    // Mounting needs privileges that a test run may lack, so a failure skips the test and does not
    // fail it. GTEST_SKIP returns from the test before the guard below exists, so nothing is
    // unmounted that was never mounted.
    if (testsupport::run("mount -t ramfs dvstool-test " + testsupport::sh_quote(ram.string()) +
                         " 2>&1")
            .status != 0)
        GTEST_SKIP() << "ramfs cannot be mounted here";
    // Unmounts on every way out of the test body. The fixture and its tmp outlive the body, so the
    // mount is gone before the temporary directory is destroyed.
    struct unmount {
        fs::path at;
        ~unmount() { testsupport::run("umount " + testsupport::sh_quote(at.string())); }
    } unmount_at_end{ram};
    const std::vector<fs::path> extents = several();
    const outcome r =
        run(with({"extract"}, extents) + std::vector<std::string>{(ram / "dest").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Equality with the whole of stderr is what proves that the message comes once and not once
    // per file.
    EXPECT_EQ(r.err,
              "dvstool extract: the destination keeps no extended attribute user.dos.attributes "
              "(Operation not supported): the hidden, system and archive attributes are not "
              "written\n");
    EXPECT_EQ(testsupport::compare_trees(src(), ram / "dest"), std::vector<std::string>{});
}

// --only as tar users expect: the paths as list prints them, with or without
// the drive, either separator, any case; a * or ? within one name; a
// directory that matches takes what is below it; a pattern that matches
// nothing is named, status 1.
TEST_F(ReadCommands, OnlyPatterns) {
    const std::vector<fs::path> extents = several();
    const std::string unicode = "DOCS/\u00dcn\u00efcode \u00a3\u00df";
    const struct {
        std::vector<std::string> patterns;
        std::vector<std::string> written;
        std::vector<std::string> unmatched;
    } cases[] = {
        {{"C:\\DOCS\\*"}, {"DOCS", "DOCS/numbers.txt", unicode, unicode + "/Caf\u00e9.TXT"}, {}},
        {{"docs/numbers.*", "EMPTY"}, {"DOCS", "DOCS/numbers.txt", "EMPTY"}, {}},
        {{"/docs/\u00fcn\u00efcode \u00a3\u00df/"},
         {"DOCS", unicode, unicode + "/Caf\u00e9.TXT"},
         {}},
        {{"c:/*.txt"}, {"README.TXT"}, {}},
        {{"D?CS\\*\\CAF\u00c9.txt"}, {"DOCS", unicode, unicode + "/Caf\u00e9.TXT"}, {}},
        {{"big.bin", "x/*", "DOCS/numbers.txt/more", "\u4e2d"},
         {"big.bin"},
         {"x/*", "DOCS/numbers.txt/more", "\u4e2d"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder for each case, so files from an earlier pattern cannot be counted for a later
        // one.
        const fs::path dest = tmp / ("only" + std::to_string(n++));
        std::vector<std::string> args = with({"extract"}, extents);
        args.push_back(dest.string());
        for (const std::string& p : c.patterns) args.insert(args.end(), {"--only", p});
        const outcome r = run(args);
        SCOPED_TRACE(c.patterns.front());
        // One pattern without a match is enough for status 1, yet what the other patterns select
        // is still written, as big.bin shows in the last case.
        EXPECT_EQ(r.status, c.unmatched.empty() ? 0 : 1) << r.err;
        std::string told;
        for (const std::string& p : c.unmatched)
            told += "dvstool extract: --only '" + p + "' matched nothing\n";
        EXPECT_EQ(r.err, told);
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dest))
            found.push_back(fs::relative(e.path(), dest).string());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.written);
    }
}

// Only the blocks of the files selected are read: damage in every other file
// goes unseen.
TEST_F(ReadCommands, OnlyTheSelectedFilesAreRead) {
    setwriter::set_options options;
    options.cartridge_bytes = 48 * 1024;
    using k = setdamage::block_damage_kind;
    const setdamage::set_damage damage{
        {{"DOCS/numbers.txt", 0, k::bad_length}, {"big.bin", 1, k::bad_payload}}, {}};
    const std::vector<fs::path> extents = write(scanned(), options, "set", damage);
    const fs::path dest = tmp / "dest";
    // The whole extract comes first as a control: its status 1 proves that the damage is really in
    // the set, so the clean run after it means the damaged blocks were not reached.
    const outcome all = run(with({"extract"}, extents) + std::vector<std::string>{dest.string()});
    EXPECT_EQ(all.status, 1);
    // Each * stands for one name, so this pattern reaches Café.TXT one directory down and leaves
    // out the damaged DOCS/numbers.txt.
    const outcome one = run(with({"extract", "--only", "DOCS/*/*.txt"}, extents) +
                            std::vector<std::string>{(tmp / "one").string()});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(read_file(tmp / "one" / "DOCS" / "\u00dcn\u00efcode \u00a3\u00df" / "Caf\u00e9.TXT"),
              "caf\xc3\xa9\n");
}

// What this process has read so far (threads that ended included).
int64_t bytes_read_here() {
    std::istringstream io(read_file("/proc/self/io"));
    for (std::string key; io >> key;) {
        int64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return -1;
}

// --only reads the catalogs and the selected file's blocks and nothing else:
// what it reads beyond what list reads (the same headers and catalogs) is the
// file's one stored block, while the whole extract reads the whole set.
TEST_F(ReadCommands, OnlyReadsTheCatalogsAndTheSelectedBlocks) {
    // 8 << 20 is 8388608 bytes, and pseudo-random data hardly compresses, so the file data far
    // outweighs the catalogs. Without it, reading too much could hide within the slack allowed
    // below.
    write_file(src() / "noise.bin", dvstool_test::pseudo_random(8 << 20, 11));
    const std::vector<fs::path> extents = write(scanned(), {});
    ASSERT_EQ(extents.size(), 1u);
    const int64_t set_bytes = static_cast<int64_t>(fs::file_size(extents[0]));
    // Reading the counter adds a few bytes to it as well, but about equally for each command, so
    // this drops out when two results are compared.
    auto bytes_read_by = [&](const std::vector<std::string>& args) {
        const int64_t before = bytes_read_here();
        const outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return bytes_read_here() - before;
    };
    const int64_t listed = bytes_read_by(with({"list", "-q"}, extents));
    const int64_t one = bytes_read_by(with({"extract", "-q", "--only", "DOCS/*/*.txt"}, extents) +
                                      std::vector<std::string>{(tmp / "one").string()});
    const int64_t all = bytes_read_by(with({"extract", "-q"}, extents) +
                                      std::vector<std::string>{(tmp / "all").string()});
    EXPECT_EQ(read_file(tmp / "one" / "DOCS" / "\u00dcn\u00efcode \u00a3\u00df" / "Caf\u00e9.TXT"),
              "caf\xc3\xa9\n");
    // Café.TXT is 6 bytes: one block of at most 8 stored bytes; the rest of
    // the slack is the headers read once more to open the index.
    EXPECT_LE(one, listed + 4096) << "list " << listed << ", set " << set_bytes;
    // With more than 8 MiB in the set, a sixteenth is about half a MiB: far above the catalogs,
    // far below a run that reads through noise.bin.
    EXPECT_LT(one, set_bytes / 16);
    EXPECT_GE(all, set_bytes);
}

// A selected file with a lost block keeps the pairs of blocks before the
// loss, as the whole extract keeps them, and is recorded the same way; the
// other file selected reads whole. An empty block inside a part of a spanned
// file makes the walk go on with the next part's bytes where the lost ones
// belong; the index keeps every byte at its own offset.
TEST_F(ReadCommands, OnlyKeepsWhatIsBeforeALostBlock) {
    setwriter::set_options options;
    options.cartridge_bytes = 48 * 1024;
    using k = setdamage::block_damage_kind;
    // `block` is the damaged block, counted from 0. `as_the_walk` tells whether the whole extract
    // must leave the same bytes in big.bin as --only does; it is false just for the empty block.
    const struct {
        const char* name;
        k kind;
        int block;
        bool as_the_walk;
    } cases[] = {
        {"payload", k::bad_payload, 3, true},
        {"length", k::bad_length, 2, true},
        {"short", k::short_block, 0, true},
        {"empty", k::empty_block, 5, false},
    };
    const std::string source = read_file(src() / "big.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const setdamage::set_damage damage{{{"big.bin", c.block, c.kind}}, {}};
        const std::vector<fs::path> extents = write(scanned(), options, c.name, damage);
        const fs::path all = tmp / (std::string(c.name) + "-all");
        const fs::path one = tmp / (std::string(c.name) + "-one");
        const outcome whole =
            run(with({"extract"}, extents) + std::vector<std::string>{all.string()});
        const outcome only =
            run(with({"extract", "--only", "big.bin", "--only", "README.TXT"}, extents) +
                std::vector<std::string>{one.string()});
        EXPECT_EQ(whole.status, 1);
        EXPECT_EQ(only.status, 1);
        EXPECT_EQ(only.err, file_record("C:\\big.bin"));
        const std::string kept = read_file(one / "big.bin");
        // Two blocks make 32768 bytes of the file, and a pair with a lost block is dropped whole.
        // The integer division counts the complete pairs before the loss: block 3 gives 1 pair or
        // 32768 bytes, block 2 the same, block 0 nothing, and block 5 gives 2 pairs or 65536
        // bytes. EXPECT_TRUE keeps a failure from printing the file contents.
        EXPECT_TRUE(kept == source.substr(0, static_cast<size_t>(c.block / 2) * 32768))
            << kept.size();
        // Compares two booleans, so the "empty" case fails if the two results are equal, just as
        // the others fail if they differ.
        EXPECT_EQ(kept == read_file(all / "big.bin"), c.as_the_walk);
        EXPECT_EQ(read_file(one / "README.TXT"), "hello\r\n");
    }
}

// Two entries of one name in a directory (a damaged set can hold them): the
// later replaces the earlier, which is logged, and both are named.
TEST_F(ReadCommands, AFileThatReplacesOneOfTheRunIsNamed) {
    setwriter::source_tree tree = scanned();
    each_entry(tree.root, [](setwriter::source_entry& e) {
        // Changes only the name stored in the set. relative_path stays README.TXT, so the content
        // still comes from that file and the two entries differ in their bytes.
        if (e.relative_path == "README.TXT") e.name = "big.bin";
    });
    const std::vector<fs::path> extents = write(tree, {});
    const fs::path dest = tmp / "dest";
    const outcome r = run(with({"extract"}, extents) + std::vector<std::string>{dest.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "dvstool extract: C:\\big.bin replaced C:\\big.bin: " +
                                    dest.string() + " does not tell the names apart\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, file_record("C:\\big.bin"))) << r.err;
    // README.TXT, stored first under the name, was replaced.
    EXPECT_TRUE(read_file(dest / "big.bin") == read_file(src() / "big.bin"));
}

// Names that no host scan could yield are put into the tree after the scan, and the destination is
// prepared with symbolic links that lead out of it. The same checks run without and then with
// --force.
TEST_F(ReadCommands, HostileNamesWriteNothingOutsideTheDestination) {
    fs::remove_all(src());
    for (const char* d : {"D1", "D2", "D3"}) {
        fs::create_directories(src() / d);
        write_file(src() / d / "f", d);
    }
    for (const char* f : {"a", "b", "c", "d", "e", "z"}) write_file(src() / f, f);
    setwriter::source_tree tree = scanned();
    // Keys are the paths on disk, values the names stored. The length 3 is given for "z\0z"
    // because a plain literal would end at the NUL. D3 gets an empty name, and "planted" and
    // "link" match the symbolic links made below, one for a file and one for a directory.
    const std::map<std::string, std::string> renamed = {
        {"a", ".."},      {"b", "x/y"},     {"c", "..\\..\\outside.txt"},
        {"d", "planted"}, {"e", "\x1b[2J"}, {"z", std::string("z\0z", 3)},
        {"D1", ".."},     {"D2", "link"},   {"D3", ""},
    };
    each_entry(tree.root, [&](setwriter::source_entry& e) {
        const auto it = renamed.find(e.relative_path);
        if (it != renamed.end()) e.name = it->second;
    });
    setwriter::set_options options;
    options.cartridge_bytes = 4096;  // one extent for a few entries
    const std::vector<fs::path> extents = write(tree, options);

    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    write_file(outside / "target.txt", "keep me");
    const fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    fs::create_symlink(outside / "target.txt", dest / "planted");
    fs::create_directory_symlink(outside, dest / "link");
    // Lists what lies below tmp apart from the set, the source and the destination; rfind with
    // position 0 tests for a prefix. The directory iterator does not follow directory links, so
    // dest/link adds no second view of outside. The content of the target is read too, since
    // writing through the link would leave the list of names unchanged.
    auto outside_is_untouched = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            const std::string rel = e.path().lexically_relative(tmp.path()).string();
            if (rel.rfind("set", 0) != 0 && rel.rfind("src", 0) != 0 && rel.rfind("dest", 0) != 0)
                names.push_back(rel);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"outside", "outside/target.txt"}));
        EXPECT_EQ(read_file(outside / "target.txt"), "keep me");
    };

    // Both rounds use one destination, and the one without --force must come first: --force
    // replaces the link "planted" by a file, after which there would be no link left to keep.
    for (const bool force : {false, true}) {
        std::vector<std::string> args = with({"extract"}, extents);
        if (force) args.push_back("--force");
        args.push_back(dest.string());
        const outcome r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        // Names with "/" or NUL are kept under escaped names; every other
        // name that is no DOS path is a damaged entry, as for every reader.
        for (const char* line : {
                 "C:\\x/y: written as x%2Fy",
                 "C:\\z%00z: written as z%00z",
                 "C:\\link\\f: not written: link is a symbolic link or not a directory",
             }) {
            EXPECT_TRUE(contains(r.err, std::string("dvstool extract: ") + line + "\n"))
                << line << "\n"
                << r.err;
        }
        for (const char* record : {
                 "The following file is not properly restored.\nC:\\..\n",
                 "The following file is not properly restored.\nC:\\..\\..\\outside.txt\n",
                 "Contents in the following sub-directory are lost.\nC:\\..\n",
                 "Contents in the following sub-directory are lost.\nC:\\\n",
             }) {
            EXPECT_TRUE(contains(r.err, record)) << record << "\n" << r.err;
        }
        // Each refusal is named once.
        const std::string link_refused =
            "dvstool extract: C:\\link: not written: link is a symbolic link or not a directory\n";
        // The second search starts one character after the first hit, so it finds a repeat. The
        // file inside the refused directory has its own line, checked above, and must not bring
        // this one out again.
        const size_t first = r.err.find(link_refused);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(link_refused, first + 1), std::string::npos) << r.err;
        EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
        EXPECT_EQ(contains(r.err, "C:\\planted: kept: planted exists"), !force) << r.err;
        outside_is_untouched();
        EXPECT_EQ(read_file(dest / "x%2Fy"), "b");
        EXPECT_EQ(read_file(dest / "z%00z"), "z");
        // In code page 437 the byte 0x1B is displayed as a left arrow, U+2190, so the file gets
        // that character in its name and not the control byte.
        EXPECT_EQ(read_file(dest / "\u2190[2J"), "e");
        EXPECT_TRUE(fs::is_symlink(dest / "link"));
        // --force replaces the link itself by a regular file holding "d" and does not write
        // through it, while the link to a directory stays in place in both rounds.
        EXPECT_EQ(fs::is_symlink(dest / "planted"), !force);
        if (force) {
            EXPECT_EQ(read_file(dest / "planted"), "d");
        }
    }
}

TEST_F(ReadCommands, HelpAndBadUsage) {
    for (const char* command : {"list", "verify", "extract"}) {
        const outcome help = run({"help", command});
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 looks only at the start, so the result is 0 when the help begins
        // with this line and npos otherwise.
        EXPECT_EQ(
            help.out.rfind(std::string("usage: dvstool ") + command + " [OPTION]... EXTENT...", 0),
            0u)
            << help.out;
        EXPECT_EQ(run({command, "--help"}).out, help.out);
    }
    // A real extent, so that the errors below can come only from the arguments and not from a file
    // that cannot be opened.
    const std::string extent = several().front().string();
    struct bad {
        std::vector<std::string> args;
        std::string message;
    };
    // A single operand to extract cannot be both extent and destination, so it is refused. --only
    // stands last to leave it without a value, and the option with an escape byte must be echoed
    // in escaped form.
    const std::vector<bad> cases = {
        {{"list"}, "dvstool list: needs at least one EXTENT"},
        {{"list", extent, "--xml"}, "dvstool list: unknown option --xml"},
        {{"verify"}, "dvstool verify: needs at least one EXTENT"},
        {{"extract", extent}, "dvstool extract: needs EXTENT... and DEST_DIR"},
        {{"extract", extent, "dest", "--only"}, "--only needs a value"},
        {{"extract", extent, "dest", "--\x1b[2J"}, "unknown option --\\x1B[2J"},
    };
    for (const bad& c : cases) {
        const outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
    }
}

}  // namespace
