// The walk into a real volume over the fake DOS, the target made by mkfs.fat
// and judged by fsck.fat: catalogs that several directory entries share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "drive_device.h"
#include "fake_dos.h"
#include "fatvol.h"
#include "require_tools.h"
#include "testsupport.h"
#include "walk_fixture.h"

namespace {

using namespace walktest;
using backupset::err_directory;

constexpr int drive_d = 3;

// Forwards to the volume's file writer and counts the directories created.
class counting_writer : public fatvol::file_writer {
  public:
    explicit counting_writer(fatvol::file_writer& v) : inner_(v) {}
    fatvol::name_result create_directory(const backupset::catalog_item& item) override {
        ++directories;
        return inner_.create_directory(item);
    }
    fatvol::open_result open_target_file(const backupset::catalog_item& item) override {
        return inner_.open_target_file(item);
    }
    void write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) override {
        inner_.write_data(file, length, data);
    }
    void close_target_file(fatvol::open_file& file) override { inner_.close_target_file(file); }

    int64_t directories = 0;

  private:
    fatvol::file_writer& inner_;
};

// Bytes of a catalog holding entries with these names.
int64_t catalog_bytes(const std::vector<node>& entries) {
    int64_t n = 4;
    for (const node& e : entries)
        n += static_cast<int64_t>(backupset::catalog_entry_bytes + e.name.size());
    return n;
}

node dir_at(const std::string& path, int64_t offset) {
    node n = dir_node(path, {});
    n.offset_override = offset;
    return n;
}

// C:\A and C:\B both lead to the catalog of C:\A, which holds a file and two
// directories that lead back to it: the paths through it double per level.
extent_spec shared_loop() {
    extent_spec spec;
    spec.root = {dir_node("C:\\A", {}), dir_at("C:\\B", 0)};
    const int64_t shared = backupset::root_catalog_offset + catalog_bytes(spec.root);
    spec.root[1].offset_override = shared;
    spec.root[0].children = {file_node("F.TXT", data(5000)), dir_at("C:\\A\\X", shared),
                             dir_at("C:\\A\\Y", shared)};
    return spec;
}

// A chain of catalogs without a loop, each holding two directories that lead
// to the next one: 2^levels paths to its end.
extent_spec doubling_chain(int levels) {
    std::vector<std::string> prefixes{"C:"};
    for (int i = 1; i < levels; ++i) prefixes.push_back(prefixes.back() + "\\A");
    std::vector<node> catalog;  // the last one is empty
    for (int level = levels - 1; level >= 0; --level) {
        const std::string& p = prefixes[static_cast<size_t>(level)];
        catalog = {dir_node(p + "\\A", std::move(catalog)), dir_at(p + "\\B", 0)};
    }
    extent_spec spec;
    spec.root = std::move(catalog);
    // Each catalog lies right behind the one above it.
    int64_t at = backupset::root_catalog_offset;
    std::vector<node>* level = &spec.root;
    while (!level->empty()) {
        at += catalog_bytes(*level);
        (*level)[1].offset_override = at;
        level = &(*level)[0].children;
    }
    return spec;
}

// A catalog that several directory entries share holds the paths of one of
// them only: below the others its entries are damaged, so the walk never
// multiplies (and one that holds itself is unreadable).
TEST(WalkIntoVolume, SharedCatalogsCannotMultiplyTheWalk) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat");
    constexpr int levels = 30;
    // The deepest catalog's path; below every B of the chain the catalog is
    // that of an A, so its two entries are damaged.
    std::string deepest = "C:";
    for (int i = 0; i < levels; ++i) deepest += "\\A";
    struct {
        const char* name;
        extent_spec spec;
        int result;
        std::string first_lost;
        size_t most_records;
    } cases[] = {
        {"a shared catalog that holds itself twice", shared_loop(), 1, "C:\\A\\X", 1},
        {"a chain of catalogs that doubles 30 times", doubling_chain(levels), 1, deepest,
         2 * levels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::temp_dir tmp;
        ASSERT_EQ(testsupport::make_fat16_image(tmp / "d.img", 4, 512), "");
        const std::string image = testsupport::read_file(tmp / "d.img");
        dos::fake_dos dos;
        dos.images[drive_d].assign(image.begin(), image.end());
        dos::drive_device device(dos, 'D');
        auto vol = fatvol::make_writer(device, throwing_hook());
        vol->volume_init();

        asked answers;
        path_sink sink;
        backupset::error_log log(sink, answers);
        counting_writer writer(*vol);
        backupset::set_file file;
        backupset::catalog_walk walk(file, writer, log, answers, answers);

        const bytes extent_bytes = build_extent(c.spec);
        testsupport::write_file(tmp / "x.dvs",
                                std::string(extent_bytes.begin(), extent_bytes.end()));
        uint8_t header[backupset::set_header_bytes];
        ASSERT_EQ(backupset::open_set((tmp / "x.dvs").c_str(), header, file), 0);
        EXPECT_EQ(walk.walk_catalog("C:", 0), c.result);
        walk.finish();

        EXPECT_LE(writer.directories, 2 * levels);
        const auto records = log.held();
        ASSERT_GE(records.size(), 1u);
        EXPECT_LE(records.size(), c.most_records);
        EXPECT_EQ(records[0].first, c.first_lost);
        for (const auto& r : records) EXPECT_EQ(r.second, err_directory) << r.first;
        EXPECT_TRUE(answers.questions.empty());

        vol->volume_flush();
        const auto& after = dos.images[drive_d];
        testsupport::write_file(tmp / "after.img", std::string(after.begin(), after.end()));
        EXPECT_EQ(testsupport::fsck_problems(tmp / "after.img"), "");
    }
}

// On FAT, names that differ only in case are one name: the later file takes
// the earlier one's entry, as the system has it, and the earlier one is
// logged as not properly restored; both the walk's ui and the log are told.
TEST(WalkIntoVolume, AFileThatTakesTheEntryOfOneOfTheRunIsLogged) {
    REQUIRE_TOOLS("mkfs.fat", "fsck.fat");
    testsupport::temp_dir tmp;
    ASSERT_EQ(testsupport::make_fat16_image(tmp / "d.img", 4, 512), "");
    const std::string image = testsupport::read_file(tmp / "d.img");
    dos::fake_dos dos;
    dos.images[drive_d].assign(image.begin(), image.end());
    dos::drive_device device(dos, 'D');
    auto vol = fatvol::make_writer(device, throwing_hook());
    vol->volume_init();

    struct replacements : asked {
        void file_replaced(const std::string& later, const std::string& earlier) override {
            seen.push_back(later + " <- " + earlier);
        }
        std::vector<std::string> seen;
    } answers;
    path_sink sink;
    backupset::error_log log(sink, answers);
    backupset::set_file file;
    backupset::catalog_walk walk(file, *vol, log, answers, answers);
    extent_spec spec;
    spec.root = {dir_node("C:\\X", {file_node("xt_CONNMARK.h", data(3000)),
                                    file_node("xt_connmark.h", data(100))}),
                 dir_node("C:\\x", {file_node("other.h", data(10))})};
    const bytes extent_bytes = build_extent(spec);
    testsupport::write_file(tmp / "x.dvs", std::string(extent_bytes.begin(), extent_bytes.end()));
    uint8_t header[backupset::set_header_bytes];
    ASSERT_EQ(backupset::open_set((tmp / "x.dvs").c_str(), header, file), 0);
    EXPECT_EQ(walk.walk_catalog("C:", 0), 0);
    walk.finish();

    EXPECT_EQ(answers.seen,
              std::vector<std::string>{"C:\\X\\xt_connmark.h <- C:\\X\\xt_CONNMARK.h"});
    ASSERT_EQ(log.held().size(), 1u);
    EXPECT_EQ(log.held()[0].first, "C:\\X\\xt_CONNMARK.h");
    EXPECT_EQ(log.held()[0].second, backupset::err_file);
    vol->volume_flush();
    const auto& after = dos.images[drive_d];
    testsupport::write_file(tmp / "after.img", std::string(after.begin(), after.end()));
    EXPECT_EQ(testsupport::fsck_problems(tmp / "after.img"), "");
}

}  // namespace
