/*
 * Checks how a drive value such as "/tmp/target.img@@1K" becomes a path and a byte offset, first
 * through the parser alone, then through the table built from environment variables. A value that
 * does not parse must still reach the table, carrying an error sentence that the host services
 * later wrap in their drive texts. The environment belongs to the whole process, so the tests that
 * use it clear the drive variables before setting their own and again when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dos.h"

namespace {

// When ok is false, path and offset are placeholders that the loop does not compare.
struct value_case {
    const char* value;
    bool ok;
    const char* path;
    uint64_t offset;
};

TEST(DriveValue, ParsesPathAndOffset) {
    // The last @@ splits the value, so "/odd@@name/disk.img@@512" keeps its first @@ in the path.
    // Two rows overflow differently: 99999999999999999999 is itself too big for 64 bits, while
    // 18014398509481984 (2^54) fits and only the multiplication by M (2^20) exceeds them, giving
    // 2^74.
    const value_case cases[] = {
        {"/images/disk.img", true, "/images/disk.img", 0},
        {"/images/disk.img@@32256", true, "/images/disk.img", 32256},
        {"/images/disk.img@@63K", true, "/images/disk.img", 63 * 1024},
        {"/images/disk.img@@63k", true, "/images/disk.img", 63 * 1024},
        {"/images/disk.img@@1M", true, "/images/disk.img", 1024 * 1024},
        {"/images/disk.img@@0", true, "/images/disk.img", 0},
        {"/dev/sdb1", true, "/dev/sdb1", 0},
        {"/odd@@name/disk.img@@512", true, "/odd@@name/disk.img", 512},
        {"/images/disk.img@@", false, "", 0},
        {"/images/disk.img@@K", false, "", 0},
        {"/images/disk.img@@12Q", false, "", 0},
        {"/images/disk.img@@-512", false, "", 0},
        {"/images/disk.img@@1G", false, "", 0},
        {"/images/disk.img@@99999999999999999999", false, "", 0},
        {"/images/disk.img@@18014398509481984M", false, "", 0},
        {"@@512", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        dos::drive_mapping m;
        // A preset path shows that a failed parse leaves the caller's path alone.
        m.path = "untouched";
        EXPECT_EQ(dos::parse_drive_value(c.value, m), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(m.path, c.path) << c.value;
            EXPECT_EQ(m.offset, c.offset) << c.value;
            EXPECT_TRUE(m.error.empty()) << c.value;
        } else {
            EXPECT_EQ(m.path, "untouched") << c.value;
        }
    }
}

TEST(DriveTable, ReadsTheEnvironmentAndDefaultsAToTheCurrentDirectory) {
    for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv(dos::drive_variable(l).c_str());
    ::setenv("UNSTOW_DRIVE_D", "/tmp/target.img@@1K", 1);
    ::setenv("UNSTOW_DRIVE_E", "/tmp/cartridge", 1);
    ::setenv("UNSTOW_DRIVE_F", "/tmp/disk.img@@lots", 1);
    ::setenv("UNSTOW_DRIVE_G", "", 1);

    dos::drive_table t = dos::drive_table_from_environment();
    // A by default, D, E, and F with its error; the empty G adds no entry. This count must come
    // before the lookups below, since operator[] inserts a missing drive.
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t['A'].path, std::filesystem::current_path().string());
    EXPECT_EQ(t['D'].path, "/tmp/target.img");
    EXPECT_EQ(t['D'].offset, 1024u);
    EXPECT_EQ(t['E'].path, "/tmp/cartridge");
    EXPECT_TRUE(t['E'].error.empty());
    EXPECT_NE(t['F'].error.find("/tmp/disk.img@@lots"), std::string::npos);
    EXPECT_FALSE(t.count('G'));

    ::setenv("UNSTOW_DRIVE_A", "/tmp/floppy", 1);
    EXPECT_EQ(dos::drive_table_from_environment()['A'].path, "/tmp/floppy");
    for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv(dos::drive_variable(l).c_str());
}

}  // namespace

namespace {

// A value that cannot be used is told in a sentence that names the variable,
// its value and what is wrong with it.
TEST(DriveTable, ABadValueIsToldInPlainWords) {
    const std::string number_help =
        " after @@ is not a number of bytes; write it as a number with an optional K or M, "
        "such as 32256, 63K or 1M";
    struct {
        const char* value;
        std::string error;
    } cases[] = {
        {"/d.img@@abc", "UNSTOW_DRIVE_D=\"/d.img@@abc\": the offset \"abc\"" + number_help},
        {"/d.img@@12Q", "UNSTOW_DRIVE_D=\"/d.img@@12Q\": the offset \"12Q\"" + number_help},
        {"/d.img@@-512", "UNSTOW_DRIVE_D=\"/d.img@@-512\": the offset \"-512\"" + number_help},
        {"/d.img@@", "UNSTOW_DRIVE_D=\"/d.img@@\": no offset follows @@"},
        {"/d.img@@99999999999999999999",
         "UNSTOW_DRIVE_D=\"/d.img@@99999999999999999999\": the offset 99999999999999999999 after "
         "@@ is too large"},
        {"/d.img@@18014398509481984M",
         "UNSTOW_DRIVE_D=\"/d.img@@18014398509481984M\": the offset 18014398509481984M after @@ "
         "is too large"},
        {"@@512", "UNSTOW_DRIVE_D=\"@@512\" names no image before @@"},
    };
    for (const auto& c : cases) {
        for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv(dos::drive_variable(l).c_str());
        ::setenv("UNSTOW_DRIVE_D", c.value, 1);
        EXPECT_EQ(dos::drive_table_from_environment()['D'].error, c.error) << c.value;
        const auto host = dos::make_host_services(dos::drive_table_from_environment());
        // Index 3 and number 4 both mean D:. The error is stored without its full stop, so the
        // drive text adds one.
        EXPECT_EQ(host->drive_problem(dos::drive_letter::from_index(3)),
                  "Drive D: cannot be used: " + c.error + ".");
        EXPECT_EQ(host->describe_drive(dos::drive_letter::from_number(4)),
                  "Drive D: cannot be used: " + c.error + ".");
    }
    ::unsetenv("UNSTOW_DRIVE_D");
}

}  // namespace
