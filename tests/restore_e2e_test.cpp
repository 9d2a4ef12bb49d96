// The real unstow restoring sets made by dvstool create onto images made by
// mkfs.fat, driven in tmux; every volume is then judged by fsck.fat -n and read
// back with mcopy (bytes under the long names, times) and mattrib.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;
using strings = std::vector<std::string>;

const std::string intro = "Would you like to continue?";
const std::string list_header = "Select Backup Set";
const std::string cartridge_prompt = "Please insert next cartridge, and wait for drive to spin up.";
const std::string done = "Done";
const std::string end_request = "There are files that this program had failed to restore due to";
const std::string logged = "Errors are logged in A:\\UNSTOW.LOG.";
const std::string log_failed = "Failed to write error log.  Please try another floppy.";
const std::string multiple_extents =
    "This backup set consists of multiple extents.  You must start with";

constexpr int64_t t2001 = 978307200;  // 2001-01-01 00:00:00 UTC

// Deterministic file bytes: text-like or random-looking.
std::string content(size_t n, uint32_t seed, bool random = false) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        out[i] = random ? static_cast<char>(x >> 24) : "abcdefghij klmnop\r\n"[(x >> 16) % 19];
    }
    return out;
}

// Writes a file with an even write time, as FAT keeps it.
void put(const fs::path& path, const std::string& bytes, int64_t write_time) {
    testsupport::write_file(path, bytes);
    struct timespec times[2] = {{write_time, 0}, {write_time, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int64_t write_time_of(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// A tree of a few hundred files: nested directories, long names with blanks
// and lower case, an empty file, a read-only one and some of several blocks.
void make_big_tree(const fs::path& root) {
    int n = 0;
    const strings dirs = {"DOS",
                          "My Documents",
                          "My Documents/Letters 2026",
                          "Program Files",
                          "Program Files/Korvath Tools/bin",
                          "data"};
    for (const std::string& d : dirs) fs::create_directories(root / d);
    for (int i = 0; i < 300; ++i, ++n) {
        const std::string& dir = dirs[static_cast<size_t>(i) % dirs.size()];
        const std::string number = std::to_string(i);
        const std::string name =
            i % 3 == 0   ? std::string("FILE").append(number).append(".TXT")
            : i % 3 == 1 ? std::string("a long file name ").append(number).append(".text")
                         : std::string("x").append(number);
        const size_t size =
            i % 50 == 0 ? 40000 + static_cast<size_t>(i) : static_cast<size_t>(i * 7);
        put(root / dir / name, content(size, static_cast<uint32_t>(i), i % 4 == 0), t2001 + 2 * n);
    }
    put(root / "empty.txt", "", t2001);
    put(root / "READ ONLY.DOC", content(100, 99), t2001 + 10);
    fs::permissions(root / "READ ONLY.DOC", fs::perms::owner_read | fs::perms::group_read);
}

// The extents dvstool wrote, in order.
std::vector<fs::path> extents_in(const fs::path& out, const std::string& name) {
    std::vector<fs::path> found;
    if (fs::exists(out / name)) return {out / name};
    for (int i = 1; fs::exists(out / ("cart" + std::to_string(i)) / name); ++i)
        found.push_back(out / ("cart" + std::to_string(i)) / name);
    return found;
}

// The program's own lines of a standard error file; a sanitizer build adds
// its statistics behind them.
std::string program_lines(const fs::path& err) {
    std::string out;
    const std::string text = testsupport::read_file(err);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (text.compare(start, 8, "unstow: ") == 0) out += text.substr(start, end + 1 - start);
    return out;
}

class RestoreEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy", "mattrib");
        ASSERT_TRUE(fs::exists(UNSTOW_EXE)) << UNSTOW_EXE;
        ASSERT_TRUE(fs::exists(DVSTOOL_EXE)) << DVSTOOL_EXE;
    }

    // dvstool create TREE OUT OPTIONS...; the extents written. With damage,
    // the test-only dvsdamage, which takes the same and its damage options.
    std::vector<fs::path> make_set(const fs::path& tree, const fs::path& out,
                                   const strings& options, const std::string& name = "BACKUP.DVS",
                                   bool damage = false) {
        std::string cmd = (damage ? sh_quote(DVSDAMAGE_EXE) : sh_quote(DVSTOOL_EXE) + " create") +
                          " " + sh_quote(tree.string()) + " " + sh_quote(out.string()) +
                          " --quiet --name " + name;
        for (const auto& o : options) cmd.append(" ").append(sh_quote(o));
        testsupport::run_result r = testsupport::run(cmd);
        EXPECT_EQ(r.status, 0) << r.output;
        return extents_in(out, name);
    }

    fs::path image(const std::string& name, int mib = 16, int cluster = 2048) {
        fs::path p = tmp / name;
        EXPECT_EQ(testsupport::make_fat16_image(p, mib, cluster), "");
        return p;
    }

    // unstow with the arguments, the drives mapped as given, run in dir; its
    // standard error goes to the terminal, or to the file err when one is named.
    std::unique_ptr<tmux_session> start(const strings& args, const std::map<char, fs::path>& drives,
                                        const fs::path& dir = {}, const fs::path& err = {}) {
        std::string cmd = sh_quote(UNSTOW_EXE);
        for (const auto& a : args) cmd.append(" ").append(sh_quote(a));
        if (!err.empty()) cmd += " 2>" + sh_quote(err.string());
        tmux_session::options o;
        o.directory = dir.empty() ? tmp.path() : dir;
        o.env.emplace_back("TZ", "UTC");
        for (const auto& [letter, path] : drives)
            o.env.emplace_back("UNSTOW_DRIVE_" + std::string(1, letter), path.string());
        auto t = std::make_unique<tmux_session>(cmd, o);
        EXPECT_TRUE(t->started()) << t->start_error();
        return t;
    }

    // The introduction, then the first item of the set list.
    static bool choose_first_set(tmux_session& t) {
        return t.answer(intro, {"y"}) && t.answer(list_header, {"Enter"});
    }

    // The volume is clean, and holds the tree: every file byte for byte
    // under its long name with its write time, and the attributes.
    void expect_volume_holds(const fs::path& img, const fs::path& tree) {
        EXPECT_EQ(testsupport::fsck_problems(img), "");
        const fs::path out = tmp / ("out-" + std::to_string(++copies));
        testsupport::run_result r = testsupport::mcopy_out(img, out);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(testsupport::compare_trees(tree, out), strings{});
        const auto attributes = testsupport::volume_attributes(img);
        for (const auto& e : fs::recursive_directory_iterator(tree)) {
            const std::string rel = fs::relative(e.path(), tree).string();
            std::string want;
            if (e.is_regular_file()) {
                EXPECT_EQ(write_time_of(out / rel), write_time_of(e.path())) << rel;
                want = "A";
                if ((fs::status(e.path()).permissions() & fs::perms::owner_write) ==
                    fs::perms::none)
                    want += "R";
            }
            auto it = attributes.find(rel);
            ASSERT_NE(it, attributes.end()) << rel;
            std::string got = it->second;
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << rel;
        }
    }

    testsupport::temp_dir tmp;
    int copies = 0;
};

TEST_F(RestoreEndToEnd, ASingleExtentToTheDriveItWasMadeFromAndToAnotherGivenAsArgument) {
    const fs::path tree = tmp / "tree";
    make_big_tree(tree);
    const auto set = make_set(tree, tmp / "set", {"--drive", "C"});
    ASSERT_EQ(set.size(), 1u);
    fs::create_directories(tmp / "cart");
    fs::copy_file(set[0], tmp / "cart" / "BACKUP.DVS");

    struct {
        strings args;
        char target;
    } runs[] = {{{}, 'C'}, {{"d:"}, 'D'}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string("target ") + run.target);
        const fs::path img = image(std::string("target-") + run.target + ".img");
        auto t = start(run.args, {{'E', tmp / "cart"}, {run.target, img}});
        ASSERT_TRUE(choose_first_set(*t)) << t->dump();
        ASSERT_TRUE(t->answer(std::string("Restore to ") + run.target + ":", {"y"})) << t->dump();
        ASSERT_TRUE(t->answer(done, {"x"})) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
        expect_volume_holds(img, tree);
    }
}

// Names beyond ASCII: other readers show them under the same UTF-8 names, and
// a second restore onto the same image replaces every file in place.
TEST_F(RestoreEndToEnd, CodePageNamesReadBackAndASecondRestoreReplacesThem) {
    const fs::path tree = tmp / "tree";
    const std::string box = "\u250c\u2500\u2510 box \u2514\u2500\u2518";  // ┌─┐ box └─┘
    for (const std::string& f :
         std::vector<std::string>{"Espa\u00f1a \u00f1.txt", "caf\u00e9.txt", "\u00a3 sterling.txt",
                                  "\u00dcber Stra\u00dfe.doc",
                                  box + "/M\u00fcnchen \u2502 \u2588.txt", box + "/\u00df.txt"})
        put(tree / f, f + " data", t2001);
    const auto set = make_set(tree, tmp / "set", {});
    ASSERT_EQ(set.size(), 1u);
    const fs::path img = image("target.img");
    std::string first_listing;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto t = start({}, {{'E', set[0].parent_path()}, {'C', img}});
        ASSERT_TRUE(choose_first_set(*t)) << t->dump();
        ASSERT_TRUE(t->answer("Restore to C:", {"y"})) << t->dump();
        ASSERT_TRUE(t->answer(done, {"x"})) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
        expect_volume_holds(img, tree);
        // Short names upper case, and the same entries after the second restore.
        const auto listing = testsupport::run("mdir -/ -a -i " + sh_quote(img.string()) + " ::");
        ASSERT_EQ(listing.status, 0) << listing.output;
        for (const char* short_name :
             {"ESPA\u00d1A~1 TXT", "CAF\u00c9~1   TXT", "\u00dcBERST~1 DOC", "M\u00dcNCHE~1 TXT",
              "\u00df~1      TXT"})
            EXPECT_NE(listing.output.find(short_name), std::string::npos) << short_name << "\n"
                                                                          << listing.output;
        if (round == 0) first_listing = listing.output;
        EXPECT_EQ(listing.output, first_listing);
    }
}

// Three extents made from C: restored with D:. A wrong cartridge is refused
// with the numbers counted from 1, whatever the set counts from, and asked for
// again; a file is spanned over all three.
TEST_F(RestoreEndToEnd, ThreeExtentsWithTheCartridgeChangedAtThePrompt) {
    const fs::path tree = tmp / "tree";
    fs::create_directories(tree / "dir");
    put(tree / "a.txt", "small\n", t2001);
    put(tree / "dir" / "Big Spanned.bin", content(100000, 5, true), t2001 + 4);
    put(tree / "z.txt", "after\n", t2001 + 8);

    struct {
        const char* name;
        strings options;
        int wrong;  // index of the extent put in first in place of the second
        std::string refusal;
    } runs[] = {
        {"counted from 0", {}, 2, "Extent 2 is expected.  This cartridge is extent 3."},
        {"counted from 1",
         {"--one-based"},
         0,
         "Extent 2 is expected.  This cartridge is extent 1."},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        strings options = {"--drive", "C", "--cartridge-size", "40000"};
        options.insert(options.end(), run.options.begin(), run.options.end());
        const auto set = make_set(tree, tmp / ("set " + std::string(run.name)), options);
        ASSERT_EQ(set.size(), 3u);
        const fs::path cart = tmp / ("cart " + std::string(run.name));
        fs::create_directories(cart);
        // A new file renamed into place, as a swapped cartridge: what unstow
        // still has open stays as it was.
        auto insert = [&](size_t i) {
            fs::copy_file(set[i], cart / "next.tmp", fs::copy_options::overwrite_existing);
            fs::rename(cart / "next.tmp", cart / "BACKUP.DVS");
        };
        insert(0);
        const fs::path img = image("three " + std::string(run.name) + ".img");
        auto t = start({"D:"}, {{'E', cart}, {'D', img}});
        ASSERT_TRUE(choose_first_set(*t)) << t->dump();
        ASSERT_TRUE(t->answer("Restore to D:", {"y"})) << t->dump();
        ASSERT_TRUE(t->wait_for_text(cartridge_prompt)) << t->dump();
        EXPECT_TRUE(t->wait_for_text("Press 'Y' when drive becomes ready"));
        insert(static_cast<size_t>(run.wrong));
        ASSERT_TRUE(t->answer(cartridge_prompt, {"y"})) << t->dump();
        ASSERT_TRUE(t->answer(run.refusal, {"x"})) << t->dump();
        insert(1);
        ASSERT_TRUE(t->answer(cartridge_prompt, {"y"})) << t->dump();
        insert(2);
        ASSERT_TRUE(t->answer(cartridge_prompt, {"Y"})) << t->dump();
        ASSERT_TRUE(t->answer(done, {"x"})) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
        expect_volume_holds(img, tree);
    }
}

TEST_F(RestoreEndToEnd, StartingWithTheSecondExtentAsksForTheFirstAndScansAgain) {
    const fs::path tree = tmp / "tree";
    put(tree / "big.bin", content(60000, 3, true), t2001);
    const auto set = make_set(tree, tmp / "set", {"--cartridge-size", "40000"});
    ASSERT_EQ(set.size(), 2u);
    fs::create_directories(tmp / "cart");
    fs::copy_file(set[1], tmp / "cart" / "BACKUP.DVS");
    const fs::path img = image("d.img");
    const std::string blank = testsupport::read_file(img);
    auto t = start({}, {{'E', tmp / "cart"}, {'C', img}});
    ASSERT_TRUE(choose_first_set(*t)) << t->dump();
    ASSERT_TRUE(t->wait_for_text(multiple_extents)) << t->dump();
    EXPECT_TRUE(
        t->wait_for_text("the first extent.  Please put in the first cartridge and wait for"));
    EXPECT_TRUE(t->wait_for_text("Press 'Y' when drive becomes ready"));
    // The first cartridge goes in, and a second set beside it shows that the
    // drives are scanned again.
    fs::copy_file(set[0], tmp / "cart" / "BACKUP.DVS", fs::copy_options::overwrite_existing);
    fs::copy_file(set[0], tmp / "cart" / "OTHER.DVS");
    ASSERT_TRUE(t->answer(multiple_extents, {"y"})) << t->dump();
    ASSERT_TRUE(t->wait_for_text("2  E:\\OTHER.DVS")) << t->dump();
    ASSERT_TRUE(t->answer(list_header, {"Escape"})) << t->dump();
    EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
    EXPECT_TRUE(testsupport::read_file(img) == blank) << "the image was written";
}

// Damaged blocks and a cut sub-catalog: the rest is restored, the damaged
// files keep what was written before the damage, and the log on A: lists both
// kinds with CR LF line ends. With A: unwritable the failure is told and the
// request repeats until it is declined, which is a fatal stop.
TEST_F(RestoreEndToEnd, ADamagedSetIsRestoredAsFarAsItGoesAndLogged) {
    const fs::path tree = tmp / "tree";
    const std::string first = content(5 * 16384 + 50, 1);
    const std::string second = content(3 * 16384, 2, true);
    put(tree / "a damaged.txt", first, t2001);
    put(tree / "b.bin", second, t2001 + 2);
    put(tree / "c fine.txt", content(3000, 3), t2001 + 4);
    put(tree / "sub" / "kept.txt", content(500, 4), t2001 + 6);
    put(tree / "sub" / "lost.txt", content(600, 5), t2001 + 8);
    put(tree / "zz after.txt", content(700, 6), t2001 + 10);
    const auto set = make_set(tree, tmp / "set",
                              {"--damage-block", "a damaged.txt:2:bad-payload", "--damage-block",
                               "b.bin:1:short-block", "--cut-catalog", "sub:1"},
                              "BACKUP.DVS", true);
    ASSERT_EQ(set.size(), 1u);
    fs::create_directories(tmp / "cart");
    fs::copy_file(set[0], tmp / "cart" / "BACKUP.DVS");

    // What the volume must hold: the damaged files cut to the pairs written
    // before their damage, the sub-directory up to the cut.
    const fs::path expected = tmp / "expected";
    ASSERT_EQ(
        testsupport::run("cp -a " + sh_quote(tree.string()) + " " + sh_quote(expected.string()))
            .status,
        0);
    put(expected / "a damaged.txt", first.substr(0, 2 * 16384), t2001);
    put(expected / "b.bin", "", t2001 + 2);
    fs::remove(expected / "sub" / "lost.txt");
    fs::remove(expected / "zz after.txt");  // behind the cut in the walk

    struct {
        const char* name;
        bool floppy_writable;
    } runs[] = {{"a floppy in A:", true}, {"A: unwritable", false}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const fs::path img = image(std::string(run.name) + ".img");
        const fs::path floppy = tmp / (std::string("floppy ") + run.name);
        fs::create_directories(floppy);
        if (!run.floppy_writable) fs::create_directory(floppy / "UNSTOW.LOG");  // no file there
        const fs::path err = tmp / (std::string("stderr ") + run.name);
        auto t = start({}, {{'A', floppy}, {'C', img}, {'E', tmp / "cart"}}, {}, err);
        ASSERT_TRUE(choose_first_set(*t)) << t->dump();
        ASSERT_TRUE(t->answer("Restore to C:", {"y"})) << t->dump();
        ASSERT_TRUE(t->answer(done, {"x"})) << t->dump();
        const std::string host_log = (floppy / "UNSTOW.LOG").string();
        if (run.floppy_writable) {
            ASSERT_TRUE(t->answer(end_request, {"y"})) << t->dump();
            ASSERT_TRUE(t->answer(logged, {"x"})) << t->dump();
            EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
            const std::string log = testsupport::read_file(floppy / "UNSTOW.LOG");
            EXPECT_EQ(log.rfind("Too type of errors are logged.  Both are the result of either\r\n"
                                "a defect on the cartridge or data corruption.\r\n\r\n",
                                0),
                      0u)
                << log;
            for (const char* record :
                 {"The following file is not properly restored.\r\nC:\\a damaged.txt\r\n",
                  "The following file is not properly restored.\r\nC:\\b.bin\r\n",
                  "Contents in the following sub-directory are lost.\r\nC:\\sub\r\n"})
                EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
            std::string bare = log;
            for (size_t at = bare.find("\r\n"); at != std::string::npos; at = bare.find("\r\n", at))
                bare.erase(at, 2);
            EXPECT_EQ(bare.find('\n'), std::string::npos) << "a line end without CR";
            EXPECT_EQ(program_lines(err), "unstow: error log written to " + host_log + "\n");
        } else {
            for (int attempt = 0; attempt < 2; ++attempt) {
                ASSERT_TRUE(t->answer(end_request, {"y"})) << t->dump();
                ASSERT_TRUE(t->answer(log_failed, {"x"})) << t->dump();
            }
            ASSERT_TRUE(t->answer(end_request, {"n"})) << t->dump();
            EXPECT_EQ(t->wait_for_exit(), 255) << t->dump();
            EXPECT_TRUE(t->wait_for_text("Restore failed."));
            EXPECT_TRUE(t->wait_for_text("User decline to dump errors"));
            // Two failed writings for the same reason: told once.
            EXPECT_EQ(program_lines(err),
                      "unstow: error log not written to " + host_log + ": Is a directory\n");
        }
        expect_volume_holds(img, expected);
    }
}

TEST_F(RestoreEndToEnd, ATargetTooSmallIsRefusedBeforeAnythingIsWritten) {
    const fs::path tree = tmp / "tree";
    for (int i = 0; i < 3; ++i)
        put(tree / ("part " + std::to_string(i) + ".bin"),
            content(1500000, static_cast<uint32_t>(i), true), t2001);
    const auto set = make_set(tree, tmp / "set", {});
    fs::create_directories(tmp / "cart");
    fs::copy_file(set[0], tmp / "cart" / "BACKUP.DVS");
    const fs::path img = image("small.img", 4, 512);
    const std::string before = testsupport::read_file(img);
    auto t = start({}, {{'C', img}, {'E', tmp / "cart"}});
    ASSERT_TRUE(choose_first_set(*t)) << t->dump();
    ASSERT_TRUE(t->answer("Restore to C:", {"y"})) << t->dump();
    EXPECT_EQ(t->wait_for_exit(), 255) << t->dump();
    EXPECT_TRUE(t->wait_for_text("Restore failed."));
    // Found before the first write, with what the set needs and what is free.
    EXPECT_TRUE(t->wait_for_text("The backup set needs 4.3 MiB in 8,790 clusters of 512 bytes;"))
        << t->dump();
    EXPECT_TRUE(t->wait_for_text("Nothing was written."));
    EXPECT_TRUE(testsupport::read_file(img) == before);
}

// While one unstow holds the target, a second is refused the lock, ends with
// status 0 and writes nothing.
TEST_F(RestoreEndToEnd, ASecondUnstowOnTheSameImageIsRefusedTheLock) {
    const fs::path tree = tmp / "tree";
    put(tree / "one.txt", content(2000, 1), t2001);
    const auto set = make_set(tree, tmp / "set", {});
    fs::create_directories(tmp / "cart");
    fs::copy_file(set[0], tmp / "cart" / "BACKUP.DVS");
    const fs::path img = image("d.img");
    const std::map<char, fs::path> drives = {{'C', img}, {'E', tmp / "cart"}};

    auto first = start({}, drives);
    ASSERT_TRUE(choose_first_set(*first)) << first->dump();
    ASSERT_TRUE(first->answer("Restore to C:", {"y"})) << first->dump();
    ASSERT_TRUE(first->wait_for_text(done)) << first->dump();  // still holding the volume

    const std::string before = testsupport::read_file(img);
    auto second = start({}, drives);
    ASSERT_TRUE(choose_first_set(*second)) << second->dump();
    ASSERT_TRUE(second->answer("Restore to C:", {"y"})) << second->dump();
    ASSERT_TRUE(
        second->wait_for_text("Can not get rights to access volume directly.  Please close all"))
        << second->dump();
    EXPECT_TRUE(second->wait_for_text("files and try again."));
    ASSERT_TRUE(second->send_keys({"x"}));
    EXPECT_EQ(second->wait_for_exit(), 0) << second->dump();
    EXPECT_TRUE(testsupport::read_file(img) == before) << "the second unstow wrote to the image";

    ASSERT_TRUE(first->answer(done, {"x"})) << first->dump();
    EXPECT_EQ(first->wait_for_exit(), 0) << first->dump();
    expect_volume_holds(img, tree);
}

// The list: removable drives D: (two set files, a hidden one and one in a
// sub-directory) and E: (one), C: fixed; numbers from 1, the typed-path item
// last. A digit chooses at once, Esc chooses nothing, a typed path may be a
// DOS path or a host path.
class SetSelection : public RestoreEndToEnd {
  protected:
    void SetUp() override {
        RestoreEndToEnd::SetUp();
        if (IsSkipped()) return;
        tree = tmp / "tree";
        put(tree / "hello.txt", "hello\r\n", t2001);
        const auto set = make_set(tree, tmp / "set", {"--drive", "C"});
        for (const char* f : {"d/FIRST.DVS", "d/second.dvs", "d/.hidden.dvs", "d/SUB/INNER.DVS",
                              "host/typed.dvs"}) {
            fs::create_directories((tmp / f).parent_path());
            fs::copy_file(set[0], tmp / f);
        }
        // The set on E: was made from F:, so that choosing it shows.
        const auto from_f = make_set(tree, tmp / "set f", {"--drive", "F"});
        fs::create_directories(tmp / "e");
        fs::copy_file(from_f[0], tmp / "e" / "THIRD.DVS");
        img = image("c.img");
        drives = {{'C', img}, {'D', tmp / "d"}, {'E', tmp / "e"}};
    }
    fs::path tree;
    fs::path img;
    std::map<char, fs::path> drives;
};

TEST_F(SetSelection, TheListNumbersTheSetsOfTheRemovableDrives) {
    auto t = start({}, drives);
    ASSERT_TRUE(t->answer(intro, {"y"})) << t->dump();
    ASSERT_TRUE(t->wait_for_text("Enter a file name")) << t->dump();
    strings items;
    for (const auto& row : t->capture()) {
        const size_t at = row.find("  D:\\");
        const size_t et = row.find("  E:\\");
        const size_t typed = row.find("Enter a file name");
        if (at != std::string::npos || et != std::string::npos || typed != std::string::npos)
            items.push_back(row);
    }
    ASSERT_EQ(items.size(), 4u) << t->dump();
    EXPECT_NE(items[0].find("    1  D:\\FIRST.DVS"), std::string::npos) << t->dump();
    EXPECT_NE(items[1].find("    2  D:\\second.dvs"), std::string::npos);
    EXPECT_NE(items[2].find("    3  E:\\THIRD.DVS"), std::string::npos);
    EXPECT_NE(items[3].find("    4  Enter a file name"), std::string::npos);
    // The digit of item 3 chooses it at once: the target question follows.
    ASSERT_TRUE(t->send_keys({"3"}));
    ASSERT_TRUE(t->answer("Restore to F:", {"n"})) << t->dump();
    EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
}

TEST_F(SetSelection, EscChoosesNothing) {
    auto t = start({}, drives);
    ASSERT_TRUE(t->answer(intro, {"y"})) << t->dump();
    ASSERT_TRUE(t->answer(list_header, {"Escape"})) << t->dump();
    EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
}

TEST_F(SetSelection, ATypedPathIsTriedAgainUntilItOpens) {
    for (const std::string path : {"D:\\SUB\\INNER.DVS", "host/typed.dvs"}) {
        SCOPED_TRACE(path);
        const fs::path target = image("typed.img");
        drives['C'] = target;
        auto t = start({}, drives);
        ASSERT_TRUE(t->answer(intro, {"y"})) << t->dump();
        ASSERT_TRUE(t->wait_for_text("Enter a file name")) << t->dump();
        ASSERT_TRUE(t->send_keys({"4"}));
        ASSERT_TRUE(t->wait_for_text("Enter path of backup set:")) << t->dump();
        ASSERT_TRUE(t->send_text("D:\\NO\\SUCH.DVS"));
        ASSERT_TRUE(t->send_keys({"Enter"}));
        ASSERT_TRUE(t->answer("File does not exist.  Would you like to try again?", {"y"}))
            << t->dump();
        ASSERT_TRUE(t->wait_for_text("Enter path of backup set:")) << t->dump();
        ASSERT_TRUE(t->send_text(path));
        ASSERT_TRUE(t->send_keys({"Enter"}));
        ASSERT_TRUE(t->answer("Restore to C:", {"y"})) << t->dump();
        ASSERT_TRUE(t->answer(done, {"x"})) << t->dump();
        EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
        expect_volume_holds(target, tree);
    }
}

// The screen's text with every blank and line end removed, so that a text
// wrapped at the terminal's edge is found whole.
std::string squeezed(const strings& rows) {
    std::string out;
    for (const auto& row : rows)
        for (char c : row)
            if (c != ' ') out += c;
    return out;
}

std::string squeezed(const std::string& text) {
    return squeezed(strings{text});
}

// Mappings that leave the list of sets empty: the list shows only the
// typed-path item, as it always has, and once the screen is closed standard
// error names the drives, what each is mapped to and what is wrong.
TEST_F(RestoreEndToEnd, AnEmptySetListIsExplainedOnStandardError) {
    const fs::path tree = tmp / "tree";
    put(tree / "a.txt", "a\r\n", t2001);
    const auto set = make_set(tree, tmp / "set", {});
    ASSERT_EQ(set.size(), 1u);
    fs::create_directories(tmp / "empty");
    fs::create_directories(tmp / "parent" / "cart1");
    fs::copy_file(set[0], tmp / "parent" / "cart1" / "BACKUP.DVS");
    const std::string t = tmp.path().string();
    const std::string first =
        "unstow: the list of backup sets offered only \"Enter a file name\": no set file (*.dvs) "
        "lies in the root of a drive C: to Z: that is mapped to a directory.";
    const std::string last =
        "unstow: map the cartridge's drive to the directory that holds the set file, for example "
        "UNSTOW_DRIVE_E=~/cartridge (see unstow --help).";
    struct {
        const char* name;
        std::map<char, fs::path> drives;
        strings lines;  // between the first line and the last
    } cases[] = {
        {"the set file itself",
         {{'E', set[0]}},
         {"unstow: not searched, as only drives mapped to a directory are:",
          "unstow:   Drive E: is the file " + set[0].string() +
              " (UNSTOW_DRIVE_E), a fixed disk. It is a backup set file; to offer it in the list, "
              "map the drive to the directory that holds it: UNSTOW_DRIVE_E=" +
              set[0].parent_path().string()}},
        {"a missing directory",
         {{'E', tmp / "nothere"}},
         {"unstow: not searched, as only drives mapped to a directory are:",
          "unstow:   Drive E: is mapped to " + t +
              "/nothere (UNSTOW_DRIVE_E), which does not exist."}},
        {"an empty directory and an image",
         {{'C', tmp / "c.img"}, {'E', tmp / "empty"}},
         {"unstow: searched:",
          "unstow:   Drive E: is the directory " + t +
              "/empty (UNSTOW_DRIVE_E). Its root holds no *.dvs file.",
          "unstow: not searched, as only drives mapped to a directory are:",
          "unstow:   Drive C: is the file " + t + "/c.img (UNSTOW_DRIVE_C), a fixed disk."}},
        {"the set one level down",
         {{'E', tmp / "parent"}},
         {"unstow: searched:",
          "unstow:   Drive E: is the directory " + t +
              "/parent (UNSTOW_DRIVE_E). Its root holds no *.dvs file, but "
              "E:\\cart1\\BACKUP.DVS is there; map the drive to that sub-directory."}},
        {"an offset that is not a number",
         {{'E', tmp / "c.img@@abc"}},
         {"unstow: not searched, as only drives mapped to a directory are:",
          "unstow:   Drive E: cannot be used: UNSTOW_DRIVE_E=\"" + t +
              "/c.img@@abc\": the offset \"abc\" after @@ is not a number of bytes; write it as "
              "a number with an optional K or M, such as 32256, 63K or 1M."}},
        {"nothing mapped", {}, {"unstow: no drive from C: to Z: is mapped."}},
    };
    image("c.img");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path err = tmp / "stderr";
        auto session = start({}, c.drives, {}, err);
        ASSERT_TRUE(session->answer(intro, {"y"})) << session->dump();
        ASSERT_TRUE(session->wait_for_text("    1  Enter a file name")) << session->dump();
        EXPECT_FALSE(session->wait_for_text("    2  ", 200)) << session->dump();
        ASSERT_TRUE(session->answer(list_header, {"Escape"})) << session->dump();
        EXPECT_EQ(session->wait_for_exit(), 0) << session->dump();
        std::string expected = first + "\n";
        for (const auto& line : c.lines) expected += line + "\n";
        expected += last + "\n";
        EXPECT_EQ(program_lines(err), expected);
    }
}

// A target mapped wrongly stops the restore before anything is written, with
// the fatal stop's own words and the cause in a plain sentence.
TEST_F(RestoreEndToEnd, AWrongTargetMappingStopsWithAPlainSentence) {
    const fs::path tree = tmp / "tree";
    put(tree / "a.txt", "a\r\n", t2001);
    const auto set = make_set(tree, tmp / "set", {});
    fs::create_directories(tmp / "cart");
    fs::copy_file(set[0], tmp / "cart" / "BACKUP.DVS");
    const fs::path img = image("d.img");
    const std::string t = tmp.path().string();
    struct {
        const char* name;
        fs::path target;
        std::string cause;
    } cases[] = {
        {"an offset that is not a number", tmp / "d.img@@abc",
         "Drive D: cannot be used: UNSTOW_DRIVE_D=\"" + t +
             "/d.img@@abc\": the offset \"abc\" after @@ is not a number of bytes; write it as a "
             "number with an optional K or M, such as 32256, 63K or 1M."},
        {"a directory", tmp / "cart",
         "Drive D: is the directory " + t +
             "/cart; set UNSTOW_DRIVE_D to a FAT16 image or block device."},
        {"a missing image", tmp / "gone.img",
         "Drive D: cannot be opened: " + t +
             "/gone.img: No such file or directory; check UNSTOW_DRIVE_D."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = start({"d:"}, {{'D', c.target}, {'E', tmp / "cart"}});
        ASSERT_TRUE(choose_first_set(*session)) << session->dump();
        ASSERT_TRUE(session->answer("Restore to D:", {"y"})) << session->dump();
        EXPECT_EQ(session->wait_for_exit(), 255) << session->dump();
        const std::string screen = squeezed(session->capture());
        EXPECT_NE(
            screen.find(squeezed("Restore failed.Can not read sector 0 of drive D:." + c.cause)),
            std::string::npos)
            << session->dump();
    }
    EXPECT_EQ(testsupport::fsck_problems(img), "");
}

}  // namespace
