// Digests, manifests, bags and DFXML as verify, extract and list write them,
// judged by peers: sha256sum and md5sum check the manifests, a checker of
// RFC 8493's rules (bag_check.py) the bags, xmllint the DFXML and fiwalk the
// FAT16 image that restore makes of the same set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode_block.h"
#include "dvstool.h"
#include "dvstool_run.h"
#include "require_tools.h"
#include "set_damage.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using dvstool_test::contains;
using dvstool_test::outcome;
using testsupport::read_file;
using testsupport::sh_quote;
using testsupport::write_file;

using strings = std::vector<std::string>;

// An empty text gives no lines, and a newline at the end adds none: "a\nb\n" gives two. The tests
// count files by the size of this result, so a tool that prints one blank line too many fails the
// count.
strings lines_of(const std::string& text) {
    strings out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Puts the command line together as options, then the extents in cartridge order, then whatever
// must come last, such as the folder that extract writes to. The tests expect status 0 when all is
// well, 1 when a file was damaged or not restored, 2 when the request is refused and 255 when the
// walk through the set stops.
outcome run(strings args, const std::vector<fs::path>& extents, const strings& after = {}) {
    for (const fs::path& p : extents) args.push_back(p.string());
    args.insert(args.end(), after.begin(), after.end());
    return dvstool_test::run(args);
}

// Output of a shell command that must succeed.
std::string shell(const std::string& command) {
    const testsupport::run_result r = testsupport::run(command);
    // EXPECT and not ASSERT, since ASSERT returns without a value and works only in a void
    // function. After a failure the caller goes on with whatever output there was, and the test is
    // already marked as failed.
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.output;
}

// Digest of a file, or of its first bytes only when a count is given. A negative count means the
// whole file, so that 0 keeps its own meaning: head -c 0 passes nothing on and the digest is that
// of empty input.
std::string sha256sum_of(const fs::path& file, int64_t bytes = -1) {
    const std::string source = bytes < 0
                                   ? "cat " + sh_quote(file)
                                   : "head -c " + std::to_string(bytes) + " " + sh_quote(file);
    // sha256sum reads standard input here, so its line is 64 hex digits, two blanks and a dash,
    // and the first 64 characters are the digest. A file name given as an argument could change
    // the line, as sha256sum puts a backslash before it when the name has to be escaped.
    return shell(source + " | sha256sum").substr(0, 64);
}

// Gives each test a source tree of eight files, a way to write it as a backup set and a way to run
// Python on the results. SetUp writes the tree, write_set scans it as it is at that moment, and
// the sources stay in place so that digests and bytes can be compared with them later. A test that
// wants more files must add them before it calls write_set.
class Preservation : public ::testing::Test {
  protected:
    // The sizes around a block of 16384 bytes, a file that spans cartridges
    // of 48 KiB, names in code page 437, and a file whose third block cannot
    // be decoded.
    void SetUp() override {
        REQUIRE_TOOLS("python3", "sha256sum");
        const struct {
            std::string path;
            size_t bytes;
        } files[] = {
            {"empty", 0},
            {"one", 1},
            {"b16383", 16383},
            {"b16384", 16384},
            {"b16385", 16385},
            {"DOCS/span.bin", 150000},
            {"DOCS/damaged.bin", 40000},
            {"DOCS/Ünïcode £ß/Café.TXT", 5},
        };
        // Each file gets a seed of its own, from 2 upwards, so contents differ between files and
        // are the same in each run.
        unsigned seed = 1;
        for (const auto& f : files) {
            // The paths are UTF-8 in the source text and u8path reads them as such. The parent
            // folder is made for each file; create_directories accepts one that exists already.
            fs::create_directories((src() / fs::u8path(f.path)).parent_path());
            write_file(src() / fs::u8path(f.path), dvstool_test::pseudo_random(f.bytes, ++seed));
        }
    }

    fs::path src() const { return tmp / "src"; }

    // Scans the source tree and writes it as a set under the test's folder, then returns the
    // extents in cartridge order, which the tests rely on when they take extents[k] for cartridge
    // k + 1. With damaged set, the block of index 2, the third one of DOCS/damaged.bin, gets a bad
    // payload, and commands that read the set then end with status 1.
    std::vector<fs::path> write_set(const std::string& out, bool damaged = true,
                                    bool store_only = false) {
        setwriter::source_tree tree;
        setwriter::written_set written;
        std::string error;
        EXPECT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        setwriter::set_options options;
        // 48 KiB is 49152 bytes, while DOCS/span.bin alone has 150000, so its contents cannot fit
        // on one cartridge, nor on three if they are stored without compression.
        options.cartridge_bytes = 48 * 1024;
        options.store_only = store_only;
        setdamage::set_damage damage;
        if (damaged)
            damage.blocks.push_back(
                {"DOCS/damaged.bin", 2, setdamage::block_damage_kind::bad_payload});
        EXPECT_TRUE(setdamage::write_damaged_set(tree, tmp / out, options, damage, written, error))
            << error;
        return written.extents;
    }

    // python3 run on a script with the arguments.
    std::string python(const std::string& script, const strings& args) {
        // The same script file is written anew by each call, so calls must follow one another and
        // never overlap. The path and the arguments are quoted for the shell, as names in this
        // tree hold blanks and letters outside ASCII.
        const fs::path file = tmp / "script.py";
        write_file(file, script);
        std::string command = "python3 ";
        command += sh_quote(file);
        for (const std::string& a : args) command.append(" ").append(sh_quote(a));
        return shell(command);
    }

    // GoogleTest makes a new fixture object for each test, so each has a folder of its own and
    // names such as "set", "dest" or "doc.json" can be used again without meeting another test's
    // files.
    testsupport::temp_dir tmp;
};

// Every command that hashes gives each file the sha256 of its source; the
// damaged file that of the bytes that could be read, which are what extract
// wrote, with the rest named as lost.
TEST_F(Preservation, HashesEqualSha256sumOfTheSource) {
    const std::vector<fs::path> extents = write_set("set");
    ASSERT_GE(extents.size(), 3u);
    const fs::path dest = tmp / "dest";
    // Lines "path|status|bytes|sha256|lost" of any of the three documents.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "for f in d.get('files', d.get('entries', [])):\n"
        "  if f.get('type', 'file') != 'file': continue\n"
        "  lost=';'.join('%d+%d:%s'%(l['offset'],l['bytes'],l['reason']) for l in "
        "f.get('lost',[]))\n"
        "  print('|'.join([f.get('written_as') or f['path'],f['status'],str(f.get('bytes','-')),"
        "f['hashes']['sha256'],lost]))\n";
    const struct {
        strings command;
        bool host_paths;
    } commands[] = {
        {{"verify", "--json", "--hash", "sha256"}, false},
        {{"extract", "--json", "--hash=sha256"}, true},
        {{"list", "--json", "--hash", "SHA256"}, false},
    };
    const int64_t damaged_bytes = 40000;
    int64_t read = -1;  // of the damaged file; list tells only its digest
    // The order matters: verify and extract report the lost range, from which the number of bytes
    // read is taken, while list is checked against the number they left behind. With list first,
    // read would still be -1 and its checks would fail.
    for (const auto& c : commands) {
        const outcome r =
            run(c.command, extents, c.command[0] == "extract" ? strings{dest.string()} : strings{});
        EXPECT_EQ(r.status, 1) << c.command[0] << "\n" << r.err;
        // The whole error output is compared, so any further warning fails the test. The name is
        // the one stored in the set, with drive and backslashes, also for extract, whose documents
        // give host paths.
        EXPECT_EQ(r.err, "The following file is not properly restored.\nC:\\DOCS\\damaged.bin\n")
            << c.command[0];
        write_file(tmp / "doc.json", r.out);
        if (c.command[0] == "verify") {
            // The set's own checksums: one header checksum per extent.
            const std::string cartridges = python(
                "import json,sys\n"
                "for e in json.load(open(sys.argv[1]))['summary']['cartridges']:\n"
                "  print(e['cartridge'], e['bytes'], e['header_checksum'])\n",
                {(tmp / "doc.json").string()});
            std::string expected;
            for (size_t k = 0; k < extents.size(); ++k)
                expected += std::to_string(k + 1) + " " +
                            std::to_string(fs::file_size(extents[k])) + " valid\n";
            EXPECT_EQ(cartridges, expected);
        }
        const strings lines = lines_of(python(script, {(tmp / "doc.json").string()}));
        // One line per file, the eight that SetUp writes. The script passes over entries of
        // another type, so directories do not count.
        EXPECT_EQ(lines.size(), 8u) << r.out;
        for (const std::string& line : lines) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
            // getline gives no last field when a line ends in the separator, as it does for a
            // sound file with nothing lost: "one|sound|1|<digest>|" splits into four. The resize
            // adds the empty fifth, and makes every index up to f[4] valid even if a line came out
            // too short.
            f.resize(5);
            std::string relative = f[0];
            if (!c.host_paths) {
                // Turns a path of the set into one of the source tree: the three characters "C:\"
                // go, then backslashes become slashes, so "C:\DOCS\span.bin" ends as
                // "DOCS/span.bin". Extract gives the path it wrote under the destination, which
                // needs no change.
                relative = relative.substr(3);
                std::replace(relative.begin(), relative.end(), '\\', '/');
            }
            const fs::path source = src() / fs::u8path(relative);
            if (relative != "DOCS/damaged.bin") {
                EXPECT_EQ(f[1], "sound") << line;
                EXPECT_EQ(f[3], sha256sum_of(source)) << c.command[0] << ": " << line;
                continue;
            }
            // What was read of it ends where the undecodable block starts,
            // and is what extract keeps.
            EXPECT_EQ(f[1], "damaged") << line;
            if (c.command[0] != "list") {
                // The field reads "offset+bytes:reason", and the number before the plus sign is
                // where the loss begins, hence also how much was read. The comparison below then
                // requires a single range that reaches the end of the file: a loss from 32768 must
                // read "32768+7232:the block cannot be decoded".
                read = std::stoll(f[4].substr(0, f[4].find('+')));
                EXPECT_EQ(f[4], std::to_string(read) + "+" + std::to_string(damaged_bytes - read) +
                                    ":the block cannot be decoded")
                    << line;
            }
            // Strictly between 0 and 40000: the blocks before the bad one must have been kept, and
            // the bad one must not. These bounds also keep the digest below from being taken over
            // the whole source, which a negative count would mean.
            EXPECT_GT(read, 0) << line;
            EXPECT_LT(read, damaged_bytes) << line;
            EXPECT_EQ(f[3], sha256sum_of(source, read)) << c.command[0] << ": " << line;
            if (c.host_paths) {
                EXPECT_EQ(f[2], std::to_string(read));
                // Ties the report to the disk: the digest that extract printed must be that of the
                // file it left behind, besides being that of the first bytes of the source.
                EXPECT_EQ(sha256sum_of(dest / "DOCS" / "damaged.bin"), f[3]);
            }
        }
    }

    // The text lines, in the form sha256sum --tag prints.
    const outcome text = run({"verify", "--hash", "md5,sha256"}, extents);
    EXPECT_TRUE(contains(text.out, "SHA256 (C:\\one) = " + sha256sum_of(src() / "one") + "\n"))
        << text.out;
    EXPECT_TRUE(contains(
        text.out, "MD5 (C:\\one) = " + shell("md5sum < " + sh_quote(src() / "one")).substr(0, 32)))
        << text.out;
    // With -q nothing may reach standard output, not even the digest lines that were asked for.
    EXPECT_EQ(run({"verify", "-q", "--hash", "sha256"}, extents).out, "");
}

// The manifest, checked from DEST_DIR by sha256sum -c (and md5sum -c for
// one of md5), passes; a byte changed makes the check fail on that file.
TEST_F(Preservation, ManifestPassesTheCheckersAndFailsOnAChangedByte) {
    REQUIRE_TOOLS("md5sum");
    const std::vector<fs::path> extents = write_set("set", false);
    const struct {
        std::string hash;
        std::string checker;
    } cases[] = {{"", "sha256sum"}, {"md5,sha1", "md5sum"}};
    // An empty hash leaves the option out, and the manifest must then suit sha256sum, so that is
    // the default. With "md5,sha1" the manifest must suit md5sum and still have only eight lines,
    // one per file, so the digests of the second algorithm may not be mixed in.
    for (const auto& c : cases) {
        const fs::path dest = tmp / ("dest-" + c.checker);
        const fs::path manifest = tmp / (c.checker + ".txt");
        strings args = {"extract", "-q", "--manifest", manifest.string()};
        if (!c.hash.empty()) args.insert(args.end(), {"--hash", c.hash});
        const outcome r = run(args, extents, {dest.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string lines = read_file(manifest);
        EXPECT_EQ(lines_of(lines).size(), 8u) << lines;
        EXPECT_TRUE(contains(lines, "  DOCS/Ünïcode £ß/Café.TXT\n")) << lines;
        // The manifest names files relative to the destination, so the check has to run from
        // there. With --strict a badly formed line makes the checker fail, where otherwise it
        // would only warn.
        const std::string check =
            "cd " + sh_quote(dest) + " && " + c.checker + " -c --strict " + sh_quote(manifest);
        const testsupport::run_result sound = testsupport::run(check);
        EXPECT_EQ(sound.status, 0) << sound.output;
        EXPECT_EQ(lines_of(sound.output).size(), 8u) << sound.output;

        const fs::path changed = dest / "DOCS" / "span.bin";
        std::string bytes = read_file(changed);
        // Flips the lowest bit of one byte in the middle of the 150000, so the size stays the same
        // and only the digest can show the change. "one: OK" below proves that the other files are
        // still judged one by one.
        bytes[100000] = static_cast<char>(bytes[100000] ^ 1);
        write_file(changed, bytes);
        const testsupport::run_result bad = testsupport::run(check);
        EXPECT_NE(bad.status, 0) << bad.output;
        EXPECT_TRUE(contains(bad.output, "DOCS/span.bin: FAILED")) << bad.output;
        EXPECT_TRUE(contains(bad.output, "one: OK")) << bad.output;
    }
}

// The bag passes an independent check of RFC 8493's rules, with its
// Payload-Oxum, the extents' own digests and what was lost in bag-info.txt;
// a payload file changed or added, or a tag file changed, makes it fail.
TEST_F(Preservation, BagValidatesAndFailsWhenItChanges) {
    const std::vector<fs::path> extents = write_set("set");
    const fs::path bag = tmp / "bag";
    const outcome r =
        run({"extract", "--bag", bag.string(), "--source-organization", "Tape Vault"}, extents);
    // Status 1 comes from the damaged file alone. The bag must still be valid, because its
    // manifests describe the bytes that were kept and not those of the source.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "The following file is not properly restored.\nC:\\DOCS\\damaged.bin\n");
    const std::string checker =
        std::string(UNSTOW_SOURCE_DIR) + "/tools/dvstool/tests/bag_check.py";
    const std::string check = "python3 " + sh_quote(checker) + " " + sh_quote(bag);
    const testsupport::run_result valid = testsupport::run(check);
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "valid\n");

    std::set<std::string> tag_files;
    for (const auto& e : fs::directory_iterator(bag))
        tag_files.insert(e.path().filename().string());
    // Compares the top level only, as directory_iterator does not go into "data". An exact set
    // catches a stray file as well as a missing one, and shows that sha256 and sha512 are the
    // algorithms used when none is named.
    EXPECT_EQ(tag_files,
              (std::set<std::string>{"bagit.txt", "bag-info.txt", "data", "manifest-sha256.txt",
                                     "manifest-sha512.txt", "tagmanifest-sha256.txt",
                                     "tagmanifest-sha512.txt"}));
    const std::string info = read_file(bag / "bag-info.txt");
    EXPECT_TRUE(contains(info, "Source-Organization: Tape Vault\n")) << info;
    EXPECT_TRUE(contains(info, "Bag-Software-Agent: dvstool ")) << info;
    for (size_t k = 0; k < extents.size(); ++k)
        EXPECT_TRUE(contains(info, "Source-Extent: cartridge " + std::to_string(k + 1) +
                                       ": BACKUP.DVS, " +
                                       std::to_string(fs::file_size(extents[k])) +
                                       " bytes, sha256 " + sha256sum_of(extents[k]) + "\n"))
            << info;
    EXPECT_TRUE(contains(info,
                         "Damaged-Files: 1\nLost-Directories: 0\nDamaged-File: "
                         "C:\\DOCS\\damaged.bin: bytes "))
        << info;
    // The range names its last byte, so a file of 40000 bytes ends at 39999. The first byte is
    // left out of both checks here; they match the text before it and after it.
    EXPECT_TRUE(contains(info, " to 39999 are lost (the block cannot be decoded)\n")) << info;

    const struct {
        std::string change;
        std::string broken;
    } changes[] = {
        {"printf x >> data/one", "manifest-sha256.txt: data/one does not match"},
        {"printf x > data/DOCS/extra", "manifest-sha256.txt: data/DOCS/extra is not listed"},
        {"printf 'Contact-Name: x\\n' >> bag-info.txt",
         "tagmanifest-sha256.txt: bag-info.txt does not match"},
    };
    // Each change is made to a new copy, so that the fault found belongs to that change alone and
    // the bag itself stays as written for the last check. The chmod comes first because the copy
    // keeps the permissions of the bag, and a file or folder that is not writable would make the
    // change itself fail.
    for (const auto& c : changes) {
        const fs::path copy = tmp / "copy";
        fs::remove_all(copy);
        fs::copy(bag, copy, fs::copy_options::recursive);
        shell("cd " + sh_quote(copy) + " && chmod -R u+w . && " + c.change);
        const testsupport::run_result broken =
            testsupport::run("python3 " + sh_quote(checker) + " " + sh_quote(copy));
        EXPECT_EQ(broken.status, 1) << c.change;
        EXPECT_TRUE(contains(broken.output, c.broken)) << c.change << "\n" << broken.output;
    }

    // A bag goes only where nothing else is.
    const outcome again = run({"extract", "--bag", bag.string()}, extents);
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(contains(again.err, "the folder is not empty")) << again.err;
}

// The DFXML is well-formed; restored into a FAT16 image, the same set gives
// fiwalk the same md5 and sha1 for every file, but for the case-only twins,
// which FAT keeps as one. Each byte run cites the stored bytes of its part
// of the file in its extent.
TEST_F(Preservation, DfxmlAgreesWithFiwalkOnTheRestoredImage) {
    REQUIRE_TOOLS("xmllint", "fiwalk", "mkfs.fat");
    // The two names differ only by case, so the host's file system must tell case apart, or the
    // second write would replace the first and the counts of files below would not be met.
    write_file(src() / "DOCS" / "Twin.txt", "the first twin\n");
    write_file(src() / "DOCS" / "TWIN.TXT", "the second twin, which the first gives way to\n");
    std::string text;
    // Lines that repeat this much compress well, which gives the run checks below blocks to
    // decode. The text comes to 97890 bytes: 63000 for the word, blank and line end of 9000 lines,
    // and 34890 digits. That is more than five blocks, so later ones have an earlier block to copy
    // from.
    for (int i = 0; i < 9000; ++i) text += "line " + std::to_string(i) + "\r\n";
    write_file(src() / "DOCS" / "numbers.txt", text);
    const std::vector<fs::path> extents = write_set("set", false);
    const fs::path ours = tmp / "ours.xml";
    const outcome v =
        run({"verify", "--dfxml", ours.string(), "--hash", "md5,sha1,sha256"}, extents);
    ASSERT_EQ(v.status, 0) << v.err;
    const testsupport::run_result lint = testsupport::run("xmllint --noout " + sh_quote(ours));
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output, "");

    const fs::path image = tmp / "target.img";
    ASSERT_EQ(testsupport::make_fat16_image(image, 16, 2048), "");
    const outcome restored =
        run({"restore", "-q", "--log", (tmp / "UNSTOW.LOG").string(), "--target", image.string()},
            extents);
    // Status 1 is expected although the set is sound, since one of the twins cannot be kept on
    // FAT. The other files are restored and can still be compared.
    EXPECT_EQ(restored.status, 1);
    EXPECT_TRUE(contains(restored.err, "FAT names do not differ by case")) << restored.err;
    const fs::path theirs = tmp / "fiwalk.xml";
    shell("fiwalk -x " + sh_quote(image) + " > " + sh_quote(theirs));

    // "path|size|md5|sha1" of every regular file of a DFXML document; fiwalk
    // gives no digest for an empty file, so theirs is taken for it.
    const std::string script =
        "import sys, hashlib, xml.etree.ElementTree as ET\n"
        "ns='{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'\n"
        "for fo in ET.parse(sys.argv[1]).getroot().iter(ns+'fileobject'):\n"
        "  if fo.findtext(ns+'name_type') != 'r' or fo.findtext(ns+'alloc', '1') != '1': continue\n"
        "  h={d.get('type').lower(): d.text for d in fo.findall(ns+'hashdigest')}\n"
        "  size=fo.findtext(ns+'filesize')\n"
        "  if size == '0' and not h: h={'md5': hashlib.md5().hexdigest(),\n"
        "                               'sha1': hashlib.sha1().hexdigest()}\n"
        "  print('|'.join([fo.findtext(ns+'filename'), size, h.get('md5',''), "
        "h.get('sha1','')]))\n";
    std::map<std::string, std::string> mine, fiwalk;
    // Splits at the first bar: the path is the key and the rest, such as "|1|<md5>|<sha1>", the
    // value. Size and both digests are thus compared in one go, as text.
    for (const std::string& line : lines_of(python(script, {ours.string()})))
        mine[line.substr(0, line.find('|'))] = line.substr(line.find('|'));
    for (const std::string& line : lines_of(python(script, {theirs.string()})))
        fiwalk[line.substr(0, line.find('|'))] = line.substr(line.find('|'));
    // Eight files from SetUp and the three added here. Both twins count, since the set keeps them
    // apart.
    EXPECT_EQ(mine.size(), 11u);

    // The twins: names equal but for case.
    std::map<std::string, strings> by_folded;
    for (const auto& [path, hashes] : mine) {
        std::string folded = path;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which the bytes of UTF-8 letters are where char is signed.
        for (char& ch : folded)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        by_folded[folded].push_back(path);
    }
    std::set<std::string> twins;
    for (const auto& [folded, paths] : by_folded)
        if (paths.size() > 1) twins.insert(paths.begin(), paths.end());
    EXPECT_EQ(twins, (std::set<std::string>{"DOCS/TWIN.TXT", "DOCS/Twin.txt"}));
    size_t compared = 0;
    for (const auto& [path, hashes] : mine) {
        if (twins.count(path) != 0) continue;
        // The presence of the path is checked first, because fiwalk[path] would otherwise add an
        // empty entry and the failure would look like a wrong digest.
        ASSERT_EQ(fiwalk.count(path), 1u) << path << " is not in fiwalk's record";
        EXPECT_EQ(hashes, fiwalk[path]) << path;
        ++compared;
    }
    // Eleven files less the two twins. The count guards against a loop that skips files and passes
    // without comparing them.
    EXPECT_EQ(compared, 9u);

    // Each run: the block at img_offset in its extent takes len bytes there
    // (its length field and payload) and gives the file's bytes at
    // file_offset, stored as they are or decoded (a block may copy from the
    // one before it, which is put in front of it as the walk has it).
    const std::string runs =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns='{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'\n"
        "dvs='{urn:x-dvstool:backup-set}'\n"
        "for fo in ET.parse(sys.argv[1]).getroot().iter(ns+'fileobject'):\n"
        "  for r in fo.iter(ns+'byte_run'):\n"
        "    print(fo.findtext(ns+'filename'), r.get('file_offset'), r.get(dvs+'cartridge'),\n"
        "          r.get('img_offset'), r.get('len'), r.get('uncompressed_len'))\n";
    std::map<std::string, int64_t> covered;
    int stored = 0, compressed = 0;
    for (const std::string& line : lines_of(python(runs, {ours.string()}))) {
        std::istringstream in(line);
        std::string path;
        int64_t file_offset = 0, cartridge = 0, img_offset = 0, len = 0, decoded = 0;
        // Names with blanks come first: the five numbers are the last words.
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        ASSERT_GE(words.size(), 6u) << line;
        decoded = std::stoll(words[words.size() - 1]);
        len = std::stoll(words[words.size() - 2]);
        img_offset = std::stoll(words[words.size() - 3]);
        cartridge = std::stoll(words[words.size() - 4]);
        file_offset = std::stoll(words[words.size() - 5]);
        // Puts the name together again from the words before the five numbers. "DOCS/Ünïcode
        // £ß/Café.TXT" makes two words, seven with the numbers, so k takes 0 and 1 and one blank
        // is set between them.
        for (size_t k = 0; k + 5 < words.size(); ++k) path += (k == 0 ? "" : " ") + words[k];
        // Cartridges count from 1 and extents from 0. Both bounds are checked with ASSERT because
        // the number is used as an index on the next step.
        ASSERT_GE(cartridge, 1);
        ASSERT_LE(cartridge, static_cast<int64_t>(extents.size()));
        const std::string extent = read_file(extents[static_cast<size_t>(cartridge - 1)]);
        ASSERT_LE(img_offset + len, static_cast<int64_t>(extent.size())) << line;
        const auto at = static_cast<size_t>(img_offset);
        // The length field is a signed 16-bit number, low byte first, and its sign tells the kind
        // of block: negative for stored bytes, otherwise compressed. A stored block of 16384 bytes
        // has the field -16384, written 00 C0, and its run must have a len of 16386 with the two
        // bytes of the field.
        const auto field = static_cast<int16_t>(static_cast<uint8_t>(extent[at]) |
                                                (static_cast<uint8_t>(extent[at + 1]) << 8));
        EXPECT_EQ(len, std::abs(field) + 2) << line;
        const std::string source = read_file(src() / fs::u8path(path));
        const std::string expected =
            source.substr(static_cast<size_t>(file_offset), static_cast<size_t>(decoded));
        if (field < 0) {
            ++stored;
            EXPECT_EQ(-field, decoded) << line;
            EXPECT_EQ(extent.substr(at + 2, static_cast<size_t>(decoded)), expected) << line;
        } else {
            ++compressed;
            // A block may copy from up to 16384 bytes before it, so those are taken from the
            // source and put at the front of the buffer; the decoded bytes follow them. For
            // file_offset 32768, before is 16384, the source from 16384 to 32767 is copied and the
            // output starts at index 16384. For the first block before is 0 and nothing is copied.
            const size_t before = std::min<int64_t>(file_offset, 16384);
            std::vector<uint8_t> buffer(before + 16384);
            std::copy_n(source.begin() + (file_offset - static_cast<int64_t>(before)), before,
                        buffer.begin());
            const int n =
                backupset::decode_block(reinterpret_cast<const uint8_t*>(extent.data()) + at + 2,
                                        field, buffer.data(), before, buffer.size());
            // The result counts only the new bytes, without the ones put in front, and must equal
            // the uncompressed_len of the run.
            EXPECT_EQ(n, decoded) << line;
            EXPECT_EQ(std::string(buffer.begin() + static_cast<std::ptrdiff_t>(before),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(before) + decoded),
                      expected)
                << line;
        }
        covered[path] += decoded;
    }
    // The runs of a file must add up to its size, so one left out is noticed even though those
    // listed are right. A file without runs gets 0 from the map, which is correct for "empty" and
    // fails for others.
    for (const auto& [path, hashes] : mine)
        EXPECT_EQ(covered[path], static_cast<int64_t>(fs::file_size(src() / fs::u8path(path))))
            << path;
    // Both kinds of block must have come up, or one of the two branches above would have checked
    // nothing.
    EXPECT_GT(stored, 0);
    EXPECT_GT(compressed, 0);
}

// A damaged file is marked in the DFXML with its lost range, and a run that
// stops leaves a well-formed record that names the stop and the file it cut.
TEST_F(Preservation, DfxmlMarksWhatWasLost) {
    REQUIRE_TOOLS("xmllint");
    const std::vector<fs::path> extents = write_set("set");
    const fs::path damaged = tmp / "damaged.xml";
    const fs::path dest = tmp / "dest";
    // This extraction must come before the extent is changed below, as it needs a set whose only
    // fault is the bad block.
    EXPECT_EQ(run({"extract", "-q", "--dfxml", damaged.string()}, extents, {dest.string()}).status,
              1);
    // The continuation of the spanned file named as another: the walk stops.
    size_t continued = 0;
    std::string bytes;
    for (size_t k = 0, seen = 0; k < extents.size() && continued == 0; ++k) {
        bytes = read_file(extents[k]);
        // Finds the second extent that holds the name, the first one where the file is continued.
        // The loop ends as soon as it is found, so bytes still holds that extent. Index 0 can
        // stand for "not found", because a second match cannot be in the first extent.
        if (bytes.find("span.bin") != std::string::npos && ++seen == 2) continued = k;
    }
    ASSERT_NE(continued, 0u);
    // The new name has the same eight characters, so nothing in the extent moves and the name is
    // the only thing that differs.
    bytes.replace(bytes.find("span.bin"), 8, "spun.bin");
    write_file(extents[continued], bytes);
    const fs::path stopped = tmp / "stopped.xml";
    const outcome stop = run({"verify", "--dfxml", stopped.string()}, extents);
    EXPECT_EQ(stop.status, 255) << stop.err;
    EXPECT_TRUE(contains(stop.err, "Wrong spanned file")) << stop.err;

    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns='{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'\n"
        "dvs='{urn:x-dvstool:backup-set}'\n"
        "root=ET.parse(sys.argv[1]).getroot()\n"
        "for fo in root.iter(ns+'fileobject'):\n"
        "  if fo.find(ns+'error') is None: continue\n"
        "  lost=[r for r in fo.iter(ns+'byte_run') if r.get(dvs+'lost_bytes')]\n"
        "  print(fo.findtext(ns+'filename'), fo.findtext(dvs+'status'), fo.findtext(ns+'error'),\n"
        "        [(r.get('file_offset'), r.get(dvs+'lost_bytes'), r.get(dvs+'reason')) for r in "
        "lost])\n"
        "for n in root.iter(dvs+'note'): print('note:', n.text)\n";
    for (const fs::path& doc : {damaged, stopped}) {
        const testsupport::run_result lint = testsupport::run("xmllint --noout " + sh_quote(doc));
        EXPECT_EQ(lint.status, 0) << lint.output;
    }
    // The size of the extracted file tells where the loss begins, and the expected text is built
    // from it. If 32768 bytes were kept, the record must say "bytes 32768 to 39999 are lost" and
    // give the run 32768 as file_offset and 7232 as lost_bytes.
    const int64_t kept = static_cast<int64_t>(fs::file_size(dest / "DOCS" / "damaged.bin"));
    const std::string lost = std::to_string(kept) + " to 39999 are lost";
    EXPECT_EQ(python(script, {damaged.string()}),
              "DOCS/damaged.bin damaged bytes " + lost + " (the block cannot be decoded) [('" +
                  std::to_string(kept) + "', '" + std::to_string(40000 - kept) +
                  "', 'the block cannot be decoded')]\n");
    const std::string cut = python(script, {stopped.string()});
    // Where span.bin was cut depends on how the set was divided, so only the file, the reason and
    // the note are checked, not the numbers.
    EXPECT_TRUE(contains(cut, "DOCS/span.bin damaged bytes ")) << cut;
    EXPECT_TRUE(contains(cut, "'the run stopped')]\n")) << cut;
    EXPECT_TRUE(contains(cut, "note: the run stopped: Wrong spanned file\n")) << cut;
}

// Each kind of damage to the last block of a file of 40000 bytes loses the
// same range, for the reason the blocks tell.
TEST_F(Preservation, LostRangesTellWhatEndedTheFile) {
    using kind = setdamage::block_damage_kind;
    const struct {
        kind damage;
        std::string reason;
    } cases[] = {
        {kind::bad_length, "the block cannot be decoded"},
        {kind::bad_payload, "the block cannot be decoded"},
        {kind::short_block, "a block decodes to 3616 bytes before its end"},
        {kind::empty_block, "an empty block ends it early"},
        {kind::cut_extent, "the block cannot be decoded"},
    };
    const std::string script =
        "import json,sys\n"
        "for f in json.load(open(sys.argv[1]))['files']:\n"
        "  for l in f['lost']: print(f['path'], f['bytes'], l['offset'], l['bytes'], "
        "l['reason'])\n";
    int n = 0;
    for (const auto& c : cases) {
        setwriter::source_tree tree;
        setwriter::written_set written;
        std::string error;
        ASSERT_TRUE(setwriter::scan_tree(src(), tree, error)) << error;
        // Index 2 is the third block and the last: the first two cover bytes 0 to 32767, which
        // leaves 40000 - 32768 = 7232 bytes to lose.
        const setdamage::set_damage damage{{{"DOCS/damaged.bin", 2, c.damage}}, {}};
        const fs::path out = tmp / ("set" + std::to_string(n++));
        ASSERT_TRUE(setdamage::write_damaged_set(tree, out, {}, damage, written, error)) << error;
        const outcome r = run({"verify", "--json", "--hash", "sha1"}, written.extents);
        EXPECT_EQ(r.status, 1) << c.reason;
        write_file(tmp / "doc.json", r.out);
        // Path, bytes read, offset and length of the loss, then the reason. The numbers are the
        // same for each kind, even for short_block, whose block still decodes to 3616 bytes, half
        // of its 7232: a block that ends too soon counts as lost from its start.
        EXPECT_EQ(python(script, {(tmp / "doc.json").string()}),
                  "C:\\DOCS\\damaged.bin 32768 32768 7232 " + c.reason + "\n")
            << static_cast<int>(c.damage);
    }
}

// What is refused before anything is read or written.
TEST_F(Preservation, RefusedRequests) {
    const std::vector<fs::path> extents = write_set("set", false);
    const fs::path dest = tmp / "dest";
    // The parent folder does not exist, so the record cannot be created whatever rights the test
    // runs with.
    const fs::path nowhere = tmp / "no-such-folder" / "record";
    fs::create_directories(tmp / "full");
    write_file(tmp / "full" / "x", "");
    const struct {
        strings args;
        bool with_dest;
        std::string error;
    } cases[] = {
        {{"verify", "--hash", "crc32"}, false, "--hash: unknown algorithm crc32"},
        {{"verify", "--hash", "sha256,SHA256"}, false, "--hash: SHA256 given twice"},
        {{"verify", "--hash", "md5,"}, false, "--hash needs a list of algorithms"},
        {{"list", "--hash", "sha256"}, false, "--hash needs --json"},
        {{"extract", "--source-organization", "x"}, true, "--source-organization needs --bag"},
        {{"extract", "--manifest="}, true, "--manifest needs a path"},
        {{"verify", "--manifest", "m"}, false, "unknown option --manifest"},
        {{"extract", "--dfxml", nowhere.string()}, true, "record cannot be written"},
        {{"extract", "--manifest", nowhere.string()}, true, "record cannot be written"},
        {{"verify", "--dfxml", nowhere.string()}, false, "record cannot be written"},
        {{"extract", "--bag", (tmp / "full").string()}, false, "the folder is not empty"},
    };
    // Each case uses the same dest, and it must not exist after any of them: extract has to refuse
    // before it makes the folder. Standard output must stay empty too, so that a script reading it
    // never takes part of a document for a result.
    for (const auto& c : cases) {
        const outcome r = run(c.args, extents, c.with_dest ? strings{dest.string()} : strings{});
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_TRUE(contains(r.err, c.error)) << c.error << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.error;
        EXPECT_FALSE(fs::exists(dest)) << c.error;
    }

    // A refused run keeps a record file that was there and leaves none it made.
    const fs::path kept = tmp / "kept.sha256";
    write_file(kept, "an older manifest\n");
    const fs::path made = tmp / "made.xml";
    // Both record paths can be written here, and the refusal comes from the bag's folder, which
    // holds a file. The older manifest must keep its contents and the DFXML file must not be left
    // behind, so neither record may be touched for good until the whole request has been accepted.
    const outcome r = run({"extract", "--manifest", kept.string(), "--dfxml", made.string(),
                           "--bag", (tmp / "full").string()},
                          extents);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(read_file(kept), "an older manifest\n");
    EXPECT_FALSE(fs::exists(made));
}

}  // namespace
