// The small parts of the writer: the texts of its stops, the names of the
// run, and the bookkeeping of the name indexes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "name_index.h"
#include "run_names.h"
#include "stop_texts.h"

namespace fatvol {
namespace {

TEST(StopTexts, EachResultHasItsText) {
    const stop_details transfer{.drive = 'D',
                                .direction = io_direction::write,
                                .sector = 1234,
                                .problem = "Set UNSTOW_DRIVE_D to an image."};
    const struct {
        vol_result result;
        stop_details details;
        const char* text;
    } cases[] = {
        {vol_result::write_failed, transfer,
         "Can not write sector 1234 of drive D:.\nSet UNSTOW_DRIVE_D to an image."},
        {vol_result::read_failed,
         {.drive = 'E', .sector = 7},
         "Can not read sector 7 of drive E:."},
        {vol_result::sync_failed,
         {.drive = 'D', .problem = "No space left on device"},
         "Can not make the sectors written to drive D: durable.\nNo space left on device"},
        {vol_result::root_full,
         {.drive = 'C', .name = "My Documents", .root_entries = 512},
         "The root directory of drive C: has no room for the entries of \"My Documents\".\n"
         "The root directory of this volume holds 512 entries."},
        {vol_result::drive_full, {}, "Target drive is full."},
        {vol_result::kind_clash,
         {},
         "Either a sub-directory can not be created because a file with the same\n"
         "name exists or vise versa.\n\nPlease delete everything before you try again."},
        {vol_result::name_missing, {}, "Internal Error: Sub-mgr could not FIND_L"},
        {vol_result::block_unreachable, {}, "Internal Error: Sub_mgr search"},
        {vol_result::entry_unreachable, {}, "Internal Error: Sub_mgr OP_UPDATE"},
        {vol_result::no_buffer_memory,
         {.drive = 'D'},
         "Not enough memory for the directory buffers of drive D:."},
        {vol_result::no_root_memory,
         {.drive = 'D'},
         "Not enough memory for the root directory of drive D:."},
    };
    for (const auto& c : cases) EXPECT_EQ(stop_text(c.result, c.details), c.text);
}

entry_position at(uint16_t cluster, uint32_t offset) {
    return {cluster, nullptr, offset};
}

// What a name found where another is to go means, by what the run made there.
TEST(RunNames, AnEntryFoundIsJudgedByTheNameTheRunGaveIt) {
    run_names names;
    names.made(at(0, 64), "Report.txt", false);
    names.made(at(0, 96), "Docs", true);
    const struct {
        const char* what;
        entry_position found;
        const char* name;
        bool directory;
        run_names::found_as verdict;
        name_outcome outcome;
        const char* earlier;
    } cases[] = {
        {"not made by the run", at(0, 128), "Old.txt", false, run_names::found_as::take_over,
         name_outcome::created, ""},
        {"the same file again", at(0, 64), "Report.txt", false, run_names::found_as::take_over,
         name_outcome::replaced_earlier, "Report.txt"},
        {"another case of it", at(0, 64), "REPORT.TXT", false, run_names::found_as::take_over,
         name_outcome::replaced_earlier, "Report.txt"},
        {"the same directory again", at(0, 96), "Docs", true, run_names::found_as::take_over,
         name_outcome::created, ""},
        {"a file where the directory is", at(0, 96), "docs", false, run_names::found_as::clash,
         name_outcome::kind_clash, "Docs"},
        {"a name FAT maps to it", at(0, 64), "Report?txt", false, run_names::found_as::tail,
         name_outcome::created, "Report.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        name_result r;
        EXPECT_EQ(names.judge(c.found, c.name, c.directory, r), c.verdict);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.earlier_name, c.earlier);
    }

    // A tailed name is found again by its short name, in its own directory only.
    names.tailed(5, "a:b", "A_B~1");
    EXPECT_EQ(names.lookup_name(5, "a:b", "a_b"), "A_B~1");
    EXPECT_EQ(names.lookup_name(0, "a:b", "a_b"), "a_b");
    // The file put in an entry names the one it replaced.
    EXPECT_EQ(names.file_put(at(0, 64), "C:\\Report.txt"), "");
    EXPECT_EQ(names.file_put(at(0, 64), "C:\\REPORT.TXT"), "C:\\Report.txt");
}

std::unique_ptr<dir_index> index_of(std::vector<uint16_t> chain) {
    auto index = std::make_unique<dir_index>(std::move(chain), 16);
    EXPECT_TRUE(index->build([](size_t) -> const uint8_t* {
        static const std::array<uint8_t, 512> empty{};
        return empty.data();
    }));
    return index;
}

TEST(NameIndexes, TheLeastRecentlyUsedGoFirstAndAFreedClusterDropsThemAll) {
    name_indexes indexes;
    for (uint16_t d = 0; d < max_sub_indexes; ++d)
        indexes.add_sub(static_cast<uint16_t>(100 + d), index_of({static_cast<uint16_t>(100 + d)}));
    ASSERT_NE(indexes.sub(100), nullptr);  // used again: 101 is now the oldest
    indexes.add_sub(500, index_of({500, 501}));
    EXPECT_NE(indexes.sub(100), nullptr);
    EXPECT_EQ(indexes.sub(101), nullptr);
    EXPECT_NE(indexes.sub(500), nullptr);

    indexes.leave_to_walk(7);
    EXPECT_TRUE(indexes.left_to_walk(7));
    indexes.cluster_freed(9);  // in no index's chain
    EXPECT_NE(indexes.sub(500), nullptr);
    EXPECT_TRUE(indexes.left_to_walk(7));
    indexes.cluster_freed(501);
    EXPECT_EQ(indexes.sub(500), nullptr);
    EXPECT_EQ(indexes.sub(100), nullptr);
    EXPECT_FALSE(indexes.left_to_walk(7)) << "a changed chain may be indexed now";
}

}  // namespace
}  // namespace fatvol
