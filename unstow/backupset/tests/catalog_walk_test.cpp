#include "catalog_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"
#include "walk_fixture.h"

namespace {

using namespace walktest;
using backupset::err_directory;
using backupset::err_file;
using records = std::vector<std::pair<std::string, int16_t>>;
using strings = std::vector<std::string>;
using lengths = std::vector<uint32_t>;

constexpr int block_bytes = 16384;

std::string as_string(const bytes& b) {
    return std::string(b.begin(), b.end());
}
bytes part_of(const bytes& b, size_t from, size_t n) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The walk over extents written to a temporary folder, into a recording
// writer and a recording screen.
class Walk : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }

    // A new walk state, writer, screen and error log.
    void fresh() {
        walk.reset();
        writer = recording_writer{};
        answers = asked{};
        log = std::make_unique<backupset::error_log>(sink, answers);
        walk = std::make_unique<backupset::catalog_walk>(file, writer, *log, answers, answers);
    }
    records logged() const { return log->held(); }

    // Opens the extent as the set file and walks its root catalog.
    int walk_extent(const extent_spec& spec) {
        const auto path = tmp / ("extent" + std::to_string(++extents) + ".dvs");
        testsupport::write_file(path, as_string(build_extent(spec)));
        uint8_t header[backupset::set_header_bytes];
        EXPECT_EQ(backupset::open_set(path.c_str(), header, file), spec.status);
        return walk->walk_catalog(std::string(1, spec.drive_letter) + ":",
                                  static_cast<int16_t>(spec.extent_number));
    }
    int walk_root(std::vector<node> root) {
        extent_spec spec;
        spec.root = std::move(root);
        return walk_extent(spec);
    }

    testsupport::temp_dir tmp;
    int extents = 0;
    path_sink sink;
    asked answers;
    std::unique_ptr<backupset::error_log> log;
    backupset::set_file file;
    recording_writer writer;
    std::unique_ptr<backupset::catalog_walk> walk;
};

// A spanned part: the blocks of data [from, from + n) of the whole file.
node part(const std::string& name, const bytes& whole, size_t from, size_t n, int16_t extent) {
    node p = file_node(name, part_of(whole, from, n));
    p.size = static_cast<int32_t>(whole.size());
    p.spanned = 1;
    p.part_extent = extent;
    return p;
}

// Whole pairs of blocks are held and go to the writer 1 MiB at a time; the
// file's last bytes go with the pairs before them.
TEST_F(Walk, BlocksGoToTheWriterInWholePairsUpToAMebibyteAtATime) {
    constexpr size_t mib = backupset::write_run_bytes;
    struct {
        size_t size;
        lengths writes;
    } cases[] = {
        {0, {}},
        {100, {100}},
        {block_bytes, {block_bytes}},
        {2 * block_bytes, {2 * block_bytes}},
        {3 * block_bytes, {3 * block_bytes}},
        {4 * block_bytes + 100, {4 * block_bytes + 100}},
        {mib, {mib}},
        {mib + 2 * block_bytes + 5, {mib, 2 * block_bytes + 5}},
        {2 * mib + block_bytes, {mib, mib, block_bytes}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fresh();
        const bytes content = data(c.size, static_cast<uint32_t>(c.size));
        EXPECT_EQ(walk_root({file_node("F.BIN", content)}), 0);
        EXPECT_EQ(writer.writes, c.writes);
        EXPECT_EQ(writer.files["C:\\F.BIN"], as_string(content));
        EXPECT_EQ(writer.calls.front(), "open C:\\F.BIN");
        EXPECT_EQ(writer.calls.back(), "close C:\\F.BIN");
    }
    EXPECT_TRUE(logged().empty());
}

// An entry that its full directory cannot take is logged as not restored
// (a directory with everything below it) and the walk goes on.
TEST_F(Walk, AnEntryThatItsDirectoryCannotTakeIsLoggedAndTheWalkGoesOn) {
    writer.refuse = {"C:\\FULL.TXT", "C:\\SUB"};
    EXPECT_EQ(walk_root({file_node("FULL.TXT", data(100)),
                         dir_node("C:\\SUB", {file_node("IN.TXT", data(10))}),
                         file_node("NEXT.TXT", data(50))}),
              0);
    EXPECT_EQ(writer.calls, (strings{"open C:\\NEXT.TXT", "write 50", "close C:\\NEXT.TXT"}));
    EXPECT_EQ(logged(), (records{{"C:\\FULL.TXT", err_file}, {"C:\\SUB", err_directory}}));
}

TEST_F(Walk, AnEmptyFileIsCreatedWithoutReadingABlock) {
    node empty = file_node("EMPTY.TXT", {});
    empty.offset_override = 0x7FFFFF00;  // reading there would fail
    EXPECT_EQ(walk_root({empty}), 0);
    EXPECT_EQ(writer.calls, (strings{"open C:\\EMPTY.TXT", "close C:\\EMPTY.TXT"}));
    EXPECT_TRUE(logged().empty());
}

// Every kind of damage inside a file of five blocks (four of 16384 bytes and
// one of 100): the file keeps the pairs written before the damage, is logged
// as not properly restored, and the walk goes on with the next file.
TEST_F(Walk, ADamagedFileKeepsWhatWasWrittenBeforeAndIsLogged) {
    const bytes content = data(4 * block_bytes + 100, 7);
    struct {
        const char* name;
        int block;
        bytes replacement;
        int32_t part_size;
        lengths writes;
    } cases[] = {
        {"second block unreadable", 1, raw_block(20000, {}), 0, {}},
        {"fourth block unreadable", 3, raw_block(-block_bytes, bytes(10)), 0, {2 * block_bytes}},
        {"malformed payload", 2, raw_block(3, {0x00, 0x80, 0x05}), 0, {2 * block_bytes}},
        {"short block before the end", 1, stored_block(bytes(100, 1)), 0, {}},
        {"empty block short of the size", 2, empty_block(), 0, {2 * block_bytes}},
        {"a block that passes part_size", -1, {}, 40000, {2 * block_bytes}},
        {"part_size short of the size", -1, {}, 3 * block_bytes, {2 * block_bytes}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        node damaged = file_node("BAD.BIN", content);
        if (c.block >= 0) damaged.blocks[static_cast<size_t>(c.block)] = c.replacement;
        if (c.part_size != 0) damaged.part_size = c.part_size;
        const bytes next = data(300, 9);
        EXPECT_EQ(walk_root({damaged, file_node("NEXT.TXT", next)}), 0);
        EXPECT_EQ(writer.writes.size(), c.writes.size() + 1);
        writer.writes.pop_back();
        EXPECT_EQ(writer.writes, c.writes);
        EXPECT_EQ(writer.files["C:\\BAD.BIN"],
                  as_string(part_of(content, 0, 2 * block_bytes * c.writes.size())));
        EXPECT_EQ(writer.files["C:\\NEXT.TXT"], as_string(next));
        EXPECT_EQ(writer.calls[writer.calls.size() - 4], "close C:\\BAD.BIN");
        EXPECT_EQ(logged(), (records{{"C:\\BAD.BIN", err_file}}));
    }
}

TEST_F(Walk, ASpannedFileKeepsItsPendingHalfAcrossTheCartridgeChange) {
    const bytes whole = data(3 * block_bytes + 100, 3);
    extent_spec first;
    first.status = -1;
    first.root = {dir_node("C:\\DIR", {part("BIG.BIN", whole, 0, 3 * block_bytes, 0)})};
    EXPECT_EQ(walk_extent(first), 0);
    EXPECT_EQ(writer.writes, (lengths{2 * block_bytes}));
    EXPECT_EQ(walk->pending(), static_cast<uint32_t>(block_bytes));
    EXPECT_TRUE(walk->spanned_in_progress());
    EXPECT_EQ(writer.open_path, "C:\\DIR\\BIG.BIN");

    extent_spec second;
    second.extent_number = 1;
    second.status = 1;
    second.root = {dir_node("C:\\DIR", {part("BIG.BIN", whole, 3 * block_bytes, 100, 1)})};
    EXPECT_EQ(walk_extent(second), 0);
    // The continuation's first block is decoded behind the pending half and
    // both are written at once.
    EXPECT_EQ(writer.writes, (lengths{2 * block_bytes, block_bytes + 100}));
    EXPECT_EQ(writer.files["C:\\DIR\\BIG.BIN"], as_string(whole));
    EXPECT_EQ(writer.calls, (strings{"dir C:\\DIR", "open C:\\DIR\\BIG.BIN", "write 32768",
                                     "dir C:\\DIR", "write 16484", "close C:\\DIR\\BIG.BIN"}));
    EXPECT_FALSE(walk->spanned_in_progress());
    EXPECT_TRUE(logged().empty());
}

// A spanned file that is complete is no longer in progress, so the first part
// of the next spanned file is not taken for its continuation; the same holds
// after a spanned file whose last part failed.
TEST_F(Walk, AClosedSpannedFileLetsTheNextSpannedFileBegin) {
    for (bool last_part_fails : {false, true}) {
        SCOPED_TRACE(last_part_fails ? "last part fails" : "complete");
        fresh();
        const bytes a = data(2 * block_bytes + 10, 1);
        const bytes b = data(3 * block_bytes, 2);
        extent_spec e0;
        e0.status = -1;
        e0.root = {part("A.BIN", a, 0, 2 * block_bytes, 0)};
        extent_spec e1;
        e1.extent_number = 1;
        e1.status = -1;
        node a_rest = part("A.BIN", a, 2 * block_bytes, 10, 1);
        if (last_part_fails) a_rest.blocks[0] = raw_block(20000, {});
        e1.root = {a_rest, part("B.BIN", b, 0, 2 * block_bytes, 1)};
        extent_spec e2;
        e2.extent_number = 2;
        e2.status = 1;
        e2.root = {part("B.BIN", b, 2 * block_bytes, block_bytes, 2)};
        EXPECT_EQ(walk_extent(e0), 0);
        EXPECT_EQ(walk_extent(e1), 0);
        EXPECT_EQ(walk_extent(e2), 0);
        EXPECT_EQ(writer.files["C:\\B.BIN"], as_string(b));
        EXPECT_EQ(writer.files["C:\\A.BIN"],
                  as_string(last_part_fails ? part_of(a, 0, 2 * block_bytes) : a));
        EXPECT_EQ(logged().size(), last_part_fails ? 1u : 0u);
    }
}

// After a part fails, the file's later parts are skipped, recognised by its
// name: no progress line, no read, and the walk goes on with the next entry.
TEST_F(Walk, TheLaterPartsOfAFailedSpannedFileAreSkipped) {
    const bytes whole = data(5 * block_bytes, 5);
    extent_spec e0;
    e0.status = -1;
    node first = part("BIG.BIN", whole, 0, 2 * block_bytes, 0);
    first.blocks[1] = raw_block(20000, {});
    e0.root = {first};
    extent_spec e1;
    e1.extent_number = 1;
    e1.status = -1;
    node middle = part("BIG.BIN", whole, 2 * block_bytes, 2 * block_bytes, 1);
    middle.offset_override = 0x7FFFFF00;  // a read there would fail and be logged
    e1.root = {middle};
    extent_spec e2;
    e2.extent_number = 2;
    e2.status = 1;
    node last = part("BIG.BIN", whole, 4 * block_bytes, block_bytes, 2);
    last.offset_override = 0x7FFFFF00;
    const bytes after = data(50, 6);
    e2.root = {last, file_node("AFTER.TXT", after)};

    EXPECT_EQ(walk_extent(e0), 0);
    const strings lines_after_first = answers.lines;
    EXPECT_EQ(walk_extent(e1), 0);
    EXPECT_EQ(answers.lines, lines_after_first);  // no progress line
    EXPECT_EQ(walk_extent(e2), 0);
    EXPECT_EQ(writer.calls, (strings{"open C:\\BIG.BIN", "close C:\\BIG.BIN", "open C:\\AFTER.TXT",
                                     "write 50", "close C:\\AFTER.TXT"}));
    EXPECT_EQ(logged(), (records{{"C:\\BIG.BIN", err_file}}));
}

TEST_F(Walk, PartsOutOfOrderStopTheRestore) {
    const bytes whole = data(2 * block_bytes + 5, 4);
    struct {
        const char* name;
        std::vector<node> first_extent;
        std::vector<node> second_extent;
        const char* text;
        std::vector<std::string> dropped_open;  // files the walk held open when it was left
    } cases[] = {
        {"part of another extent",
         {part("A.BIN", whole, 0, 2 * block_bytes, 1)},
         {},
         "Out of sequence",
         {}},
        {"continuation of another name",
         {part("A.BIN", whole, 0, 2 * block_bytes, 0)},
         {part("B.BIN", whole, 2 * block_bytes, 5, 1)},
         "Wrong spanned file",
         {"C:\\A.BIN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        extent_spec e0;
        e0.status = -1;
        e0.root = c.first_extent;
        extent_spec e1;
        e1.extent_number = 1;
        e1.status = 1;
        e1.root = c.second_extent;
        std::string text;
        try {
            walk_extent(e0);
            walk_extent(e1);
        } catch (const fatal_stop& stop) {
            text = stop.text();
        }
        EXPECT_EQ(text, c.text);
        // The stop unwinds past the walk: the file it held open is released
        // as it stands, not left open in the writer.
        walk.reset();
        EXPECT_EQ(writer.dropped_open, c.dropped_open);
    }
}

// The parts of a spanned file agree on its size, times and attributes, and
// lie in extents that follow one another; a part that does not, or that has
// become a directory, is not joined: the file keeps what it had and is logged
// once, its later parts are skipped, and the walk goes on.
TEST_F(Walk, APartThatDisagreesIsNotJoined) {
    const bytes whole = data(4 * block_bytes + 7, 11);
    struct {
        const char* name;
        void (*change)(node&);
        bool extent_left_out;
    } cases[] = {
        {"another size", [](node& n) { n.size += 1; }, false},
        {"another write time", [](node& n) { n.write_time += 86400; }, false},
        {"other attributes", [](node& n) { n.attributes = 0x21; }, false},
        {"a directory now", [](node& n) { n.attributes = 0x30; }, false},
        {"an extent left out", [](node&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        int16_t number = 0;
        auto extent = [&](std::vector<node> root, int32_t status) {
            extent_spec e;
            e.extent_number = number++;
            e.status = status;
            e.root = std::move(root);
            return e;
        };
        EXPECT_EQ(walk_extent(extent({part("BIG.BIN", whole, 0, 2 * block_bytes, 0)}, -1)), 0);
        if (c.extent_left_out) {
            EXPECT_EQ(walk_extent(extent({}, -1)), 0);
        }
        node second = part("BIG.BIN", whole, 2 * block_bytes, 2 * block_bytes, number);
        c.change(second);
        EXPECT_EQ(walk_extent(extent({second}, -1)), 0);
        EXPECT_EQ(walk_extent(extent({part("BIG.BIN", whole, 4 * block_bytes, 7, number),
                                      file_node("AFTER.TXT", data(9))},
                                     1)),
                  0);
        EXPECT_EQ(writer.calls, (strings{"open C:\\BIG.BIN", "write 32768", "close C:\\BIG.BIN",
                                         "open C:\\AFTER.TXT", "write 9", "close C:\\AFTER.TXT"}));
        EXPECT_EQ(writer.files["C:\\BIG.BIN"], as_string(part_of(whole, 0, 2 * block_bytes)));
        EXPECT_EQ(logged(), (records{{"C:\\BIG.BIN", err_file}}));
    }
}

// A spanned file whose continuation never came is closed with what was
// written (the pending half is not) and logged, at Finish or when a file that
// is not spanned comes first.
TEST_F(Walk, ASpannedFileLeftOpenIsClosedAndLogged) {
    const bytes whole = data(4 * block_bytes, 8);
    for (bool unspanned_next : {false, true}) {
        SCOPED_TRACE(unspanned_next ? "an unspanned file comes next" : "finish");
        fresh();
        extent_spec e0;
        e0.status = -1;
        e0.root = {part("OPEN.BIN", whole, 0, 3 * block_bytes, 0)};
        EXPECT_EQ(walk_extent(e0), 0);
        if (unspanned_next) {
            extent_spec e1;
            e1.extent_number = 1;
            e1.status = 1;
            e1.root = {file_node("OTHER.TXT", data(5))};
            EXPECT_EQ(walk_extent(e1), 0);
        }
        walk->finish();
        EXPECT_EQ(writer.calls[0], "open C:\\OPEN.BIN");
        EXPECT_EQ(writer.calls[1], "write 32768");
        EXPECT_EQ(writer.calls[2], "close C:\\OPEN.BIN");
        EXPECT_EQ(writer.calls.size(), unspanned_next ? 6u : 3u);
        EXPECT_EQ(logged(), (records{{"C:\\OPEN.BIN", err_file}}));
        EXPECT_FALSE(walk->spanned_in_progress());
        walk->finish();  // nothing more to close
        EXPECT_EQ(writer.calls.size(), unspanned_next ? 6u : 3u);
    }
}

// A catalog that cannot be read in full abandons it and every catalog above
// it in the extent; the directory is logged as lost.
TEST_F(Walk, AnUnreadableCatalogAbandonsTheExtent) {
    node cut = dir_node("C:\\DIR", {file_node("A.TXT", data(10))});
    cut.extra_count = 1;  // claims an entry that is not there
    node nowhere = dir_node("C:\\NOWHERE", {});
    nowhere.offset_override = -5;
    node long_name = file_node(std::string(509, 'n'), data(3));
    struct {
        const char* name;
        std::vector<node> root;
        int32_t root_extra;
        strings calls;
        records logged;
    } cases[] = {
        {"a root that ends after its count", {}, 1, {}, {{"C:", err_directory}}},
        {"a cut sub-catalog",
         {cut, file_node("B.TXT", data(4))},
         0,
         {"dir C:\\DIR", "open C:\\DIR\\A.TXT", "write 10", "close C:\\DIR\\A.TXT"},
         {{"C:\\DIR", err_directory}}},
        {"a sub-catalog at a negative offset",
         {nowhere},
         0,
         {"dir C:\\NOWHERE"},
         {{"C:\\NOWHERE", err_directory}}},
        {"a full path past 511 characters", {long_name}, 0, {}, {{"C:", err_directory}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        extent_spec spec;
        spec.root = c.root;
        spec.root_extra_count = c.root_extra;
        EXPECT_EQ(walk_extent(spec), 1);
        EXPECT_EQ(writer.calls, c.calls);
        EXPECT_EQ(logged(), c.logged);
    }
}

// A sub-catalog cannot lie in the header or the extent status, nor inside the
// entries of a catalog being read (which is how a catalog would hold itself):
// such an offset is an unreadable catalog.
TEST_F(Walk, ASubCatalogWhereNoCatalogCanBeIsUnreadable) {
    const int64_t root = backupset::root_catalog_offset;
    auto at = [](const std::string& path, int64_t offset, std::vector<node> children = {}) {
        node n = dir_node(path, std::move(children));
        if (offset >= 0) n.offset_override = offset;
        return n;
    };
    struct {
        const char* name;
        std::vector<node> root;
        strings calls;
        std::string lost;
    } cases[] = {
        {"the start of the header", {at("C:\\X", 0)}, {"dir C:\\X"}, "C:\\X"},
        {"the extent status", {at("C:\\X", 288)}, {"dir C:\\X"}, "C:\\X"},
        {"the catalog that holds it", {at("C:\\X", root)}, {"dir C:\\X"}, "C:\\X"},
        {"its own entry", {at("C:\\X", root + 4)}, {"dir C:\\X"}, "C:\\X"},
        {"the entry after it",
         {at("C:\\X", root + 4 + 40 + 4), file_node("F", data(1))},
         {"dir C:\\X"},
         "C:\\X"},
        {"the entries of the catalog above",
         {at("C:\\A", -1, {at("C:\\A\\B", root + 10)})},
         {"dir C:\\A", "dir C:\\A\\B"},
         "C:\\A\\B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        EXPECT_EQ(walk_root(c.root), 1);
        EXPECT_EQ(writer.calls, c.calls);
        EXPECT_EQ(logged(), (records{{c.lost, err_directory}}));
    }
}

// An entry without a name ends its catalog as unreadable, once: a catalog of
// zeros costs one entry, whatever its count claims.
TEST_F(Walk, AnEntryWithoutANameEndsItsCatalog) {
    node nameless = file_node("", data(3));
    struct {
        const char* name;
        std::vector<node> root;
        int32_t root_extra;
        strings calls;
        records logged;
    } cases[] = {
        {"in the root",
         {file_node("A", data(1)), nameless, file_node("B", data(2))},
         0,
         {"open C:\\A", "write 1", "close C:\\A"},
         {{"C:", err_directory}}},
        {"in a sub-catalog",
         {dir_node("C:\\D", {nameless, file_node("B", data(2))}), file_node("T", data(1))},
         0,
         {"dir C:\\D"},
         {{"C:\\D", err_directory}}},
        {"a count of INT32_MAX over zeros", {}, INT32_MAX, {}, {{"C:", err_directory}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        extent_spec spec;
        spec.root = c.root;
        spec.root_extra_count = c.root_extra;
        bytes extent = build_extent(spec);
        extent.resize(extent.size() + 1000 * backupset::catalog_entry_bytes, 0);
        const auto path = tmp / "zeros.dvs";
        testsupport::write_file(path, as_string(extent));
        uint8_t header[backupset::set_header_bytes];
        ASSERT_EQ(backupset::open_set(path.c_str(), header, file), 0);
        EXPECT_EQ(walk->walk_catalog("C:", 0), 1);
        EXPECT_EQ(writer.calls, c.calls);
        EXPECT_EQ(logged(), c.logged);
    }
}

// An entry whose path is no DOS path below its catalog is a damaged entry: it
// is logged (a directory as one whose contents are lost), the writer never
// sees it and the walk goes on. A file whose name is a directory path lost
// its directory bit and a directory with a plain name gained it: each is
// logged as what it was. Of a directory and a file of one path, the second
// is the damaged one.
TEST_F(Walk, AnEntryThatIsNoDosPathIsDamagedAndTheWalkGoesOn) {
    auto file = [](const std::string& name) { return file_node(name, data(4)); };
    auto dir = [](const std::string& path) { return dir_node(path, {file_node("IN", data(2))}); };
    node flipped_to_file = dir("C:\\DOCS");
    flipped_to_file.directory = false;
    flipped_to_file.attributes = 0x20;
    node flipped_to_dir = file("notes.txt");
    flipped_to_dir.attributes = 0x30;
    struct {
        const char* name;
        std::vector<node> entries;
        strings calls;  // before NEXT.TXT's
        records logged;
    } cases[] = {
        {"a backslash in a file name", {file("a\\b")}, {}, {{"C:\\a\\b", err_file}}},
        {"a slash in a file name", {file("x/y")}, {}, {{"C:\\x/y", err_file}}},
        {"a NUL in a file name", {file(std::string("a\0b", 3))}, {}, {{"C:\\a%00b", err_file}}},
        {"a file named .", {file(".")}, {}, {{"C:\\.", err_file}}},
        {"a file named ..", {file("..")}, {}, {{"C:\\..", err_file}}},
        {"a directory named ..", {dir("C:\\..")}, {}, {{"C:\\..", err_directory}}},
        {"a slash in a directory name", {dir("C:\\x/y")}, {}, {{"C:\\x/y", err_directory}}},
        {"a NUL in a directory name",
         {dir(std::string("C:\\a\0b", 6))},
         {},
         {{"C:\\a%00b", err_directory}}},
        {"a directory of another drive", {dir("D:\\OTHER")}, {}, {{"D:\\OTHER", err_directory}}},
        {"a directory two levels down", {dir("C:\\A\\B")}, {}, {{"C:\\A\\B", err_directory}}},
        {"the root itself", {dir("C:")}, {}, {{"C:", err_directory}}},
        {"a directory whose bit was lost", {flipped_to_file}, {}, {{"C:\\DOCS", err_directory}}},
        {"a file whose directory bit was set", {flipped_to_dir}, {}, {{"C:\\notes.txt", err_file}}},
        {"a directory after a file of its name",
         {file("X"), dir("C:\\X")},
         {"open C:\\X", "write 4", "close C:\\X"},
         {{"C:\\X", err_directory}}},
        {"a file after a directory of its name",
         {dir("C:\\X"), file("X")},
         {"dir C:\\X", "open C:\\X\\IN", "write 2", "close C:\\X\\IN"},
         {{"C:\\X", err_file}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::vector<node> root = c.entries;
        root.push_back(file_node("NEXT.TXT", data(5)));
        EXPECT_EQ(walk_root(root), 0);
        strings calls = c.calls;
        for (const char* call : {"open C:\\NEXT.TXT", "write 5", "close C:\\NEXT.TXT"})
            calls.push_back(call);
        EXPECT_EQ(writer.calls, calls);
        EXPECT_EQ(logged(), c.logged);
    }

    // A host writer that keeps such files under escaped names gets them.
    fresh();
    walk->pass_escapable_names(true);
    EXPECT_EQ(walk_root({file("x/y"), file("..")}), 0);
    EXPECT_EQ(writer.calls, (strings{"open C:\\x/y", "write 4", "close C:\\x/y"}));
    EXPECT_EQ(logged(), (records{{"C:\\..", err_file}}));
}

// Data cannot start in the header: such a part is damaged.
TEST_F(Walk, DataInTheHeaderIsDamage) {
    node in_header = file_node("F", data(10));
    in_header.offset_override = 100;
    EXPECT_EQ(walk_root({in_header}), 0);
    EXPECT_EQ(writer.calls, (strings{"open C:\\F", "close C:\\F"}));
    EXPECT_EQ(logged(), (records{{"C:\\F", err_file}}));
}

// What the writer says of a name is logged: a name that FAT gives another
// entry's name with both named, a name taken by an entry of the other kind as
// a damaged entry.
TEST_F(Walk, TheWritersNameResultsAreLogged) {
    writer.results["C:\\a:b"] = {fatvol::name_outcome::tailed, "a*b", "A_B~1"};
    writer.results["C:\\D\\x:y"] = {fatvol::name_outcome::tailed, "x*y", "X_Y~1"};
    writer.results["C:\\clash"] = {fatvol::name_outcome::kind_clash, "CLASH", ""};
    writer.results["C:\\E"] = {fatvol::name_outcome::kind_clash, "e", ""};
    writer.results["C:\\Same"] = {fatvol::name_outcome::replaced_earlier, "SAME", ""};
    EXPECT_EQ(walk_root({file_node("a:b", data(3)),
                         dir_node("C:\\D", {dir_node("C:\\D\\x:y", {file_node("in", data(1))})}),
                         file_node("clash", data(2)), dir_node("C:\\E", {file_node("F", data(1))}),
                         file_node("Same", data(1))}),
              0);
    EXPECT_EQ(writer.calls,
              (strings{"open C:\\a:b", "write 3", "close C:\\a:b", "dir C:\\D", "dir C:\\D\\x:y",
                       "open C:\\D\\x:y\\in", "write 1", "close C:\\D\\x:y\\in", "open C:\\Same",
                       "write 1", "close C:\\Same"}));
    EXPECT_EQ(
        logged(),
        (records{{"C:\\a:b (restored as C:\\A_B~1: on FAT its name is that of C:\\a*b)", err_file},
                 {"C:\\D\\x:y (restored as C:\\D\\X_Y~1: on FAT its name is that of C:\\D\\x*y)",
                  err_file},
                 {"C:\\clash", err_file},
                 {"C:\\E", err_directory}}));
}

// A path is one path however it is given (a directory's full name, or a
// catalog's path and a file's name), and its kind holds as the table grows.
TEST(EntryKinds, APathKeepsItsKindAcrossGrowth) {
    backupset::entry_kinds kinds;
    constexpr int n = 100000;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(kinds.note("C:\\DIR", "f" + std::to_string(i), i % 3 == 0)) << i;
    for (int i = 0; i < n; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_TRUE(kinds.note("C:\\DIR", name, i % 3 == 0)) << i;
        EXPECT_FALSE(kinds.note({}, "C:\\DIR\\" + name, i % 3 != 0)) << i;
    }
    EXPECT_TRUE(kinds.note("C:\\DIR", "new", true));
    EXPECT_TRUE(kinds.note("C:\\DIR\\f1", "x", false));
}

TEST(ProgressLines, FilesArePaddedOrCutFromTheLeftDirectoriesCutFromTheRight) {
    const std::string path90 = "C:\\" + std::string(80, 'a') + "\\" + "1234567";
    ASSERT_EQ(path90.size(), 91u);
    const std::string p90 = path90.substr(1);
    EXPECT_EQ(backupset::file_progress_line(p90), "..." + p90.substr(16) + "\n");
    EXPECT_EQ(backupset::file_progress_line(p90).size(), 78u);
    EXPECT_EQ(backupset::directory_progress_line(p90), p90.substr(0, 77) + "\n");
    const std::string p20 = "C:\\DIR\\ABCDEFGH.TXT.";
    ASSERT_EQ(p20.size(), 20u);
    EXPECT_EQ(backupset::file_progress_line(p20), p20 + std::string(57, ' ') + "\n");
    EXPECT_EQ(backupset::directory_progress_line(p20), p20 + "\n");
    const std::string p77(77, 'x');
    EXPECT_EQ(backupset::file_progress_line(p77), p77 + "\n");
    EXPECT_EQ(backupset::file_progress_line(p77 + "y"), "..." + p77.substr(4) + "y\n");
}

// The walk reports a line for every directory and every file, in the order
// it meets them.
TEST_F(Walk, EveryDirectoryAndFileFinishesOneProgressLine) {
    EXPECT_EQ(walk_root({dir_node("C:\\SUB", {file_node("F.TXT", data(1))}),
                         file_node("TOP.TXT", data(2))}),
              0);
    EXPECT_EQ(answers.lines, (strings{backupset::directory_progress_line("C:\\SUB"),
                                      backupset::file_progress_line("C:\\SUB\\F.TXT"),
                                      backupset::file_progress_line("C:\\TOP.TXT")}));
}

}  // namespace

namespace {

// A question of the error log in the middle of the walk comes after the line
// of the file it is about, and before the next one.
TEST_F(Walk, TheLogAsksBetweenTheLinesOfTheFiles) {
    sink.host = (tmp / "UNSTOW.LOG").string();
    answers.answers = "Yx";
    // Full paths of 101 characters make records of 112 bytes: after 293 the
    // count has passed 32768, so the 294th (F1293) asks first.
    std::vector<node> files;
    for (int i = 0; i < 300; ++i) {
        node damaged = file_node(std::string(93, '_') + "F" + std::to_string(1000 + i), data(10));
        damaged.blocks[0] = raw_block(20000, {});
        files.push_back(damaged);
    }
    EXPECT_EQ(walk_root(files), 0);
    ASSERT_EQ(answers.questions.size(), 2u);  // the request, then "Errors are logged"
    const size_t at_request = answers.lines_at_question[0];
    ASSERT_GE(at_request, 1u);
    EXPECT_NE(answers.lines[at_request - 1].find("_F1293"), std::string::npos);
    EXPECT_NE(answers.lines[at_request].find("_F1294"), std::string::npos);
    EXPECT_EQ(logged().size(), 300u - 293u);
}

}  // namespace
