/*
 * Runs the host side of the DOS services against real files in a temporary directory. A test
 * builds a drive table, which gives each letter a host path, a byte offset and an error text, and
 * makes services from it. It then searches, resolves paths, reads and writes sectors or takes
 * locks through them. Where a call is meant to fail, drive_problem is often asked for the cause.
 * The sector calls and lock_volume report in opposite senses: abs_read and abs_write return true
 * on failure, lock_volume returns true on success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dos.h"
#include "require_tools.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

// from_number counts from 1 instead, so D: is from_index(3) but from_number(4), and 0 is no drive
// there.
constexpr int drive_d = 3;  // abs_read / abs_write number drives from 0 = A:
constexpr int drive_e = 4;

// Keeps the names in the order the search gives them, without sorting, so a comparison with an
// expected list checks the order too.
std::vector<std::string> find_all(dos::services& dos, const std::string& pattern, unsigned mask) {
    std::vector<std::string> names;
    dos::find_data fd;
    for (bool more = dos.find_first(pattern, mask, fd); more; more = dos.find_next(fd))
        names.push_back(fd.name);
    return names;
}

// An image of n sectors where byte i holds (i * 7 + i / 512) & 0xFF.
std::string patterned(size_t sectors) {
    // The i / 512 term tells sectors apart: 512 * 7 is a multiple of 256, so i * 7 alone would
    // repeat in every sector. Sector 5 starts at i = 2560, where i * 7 is 0 modulo 256, so its
    // first byte is 5. Sectors 256 apart would be equal, which the small images here never reach.
    std::string bytes(sectors * 512, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
    return bytes;
}

class DirectoryDrive : public ::testing::Test {
  protected:
    // Mixes upper, lower and mixed case with entries that a search for sets has to leave out: a
    // dot file, another extension, and a file one level down.
    void SetUp() override {
        write_file(tmp / "cart/SET1.DVS", "one");
        write_file(tmp / "cart/set2.dvs", "second");
        write_file(tmp / "cart/Mixed.DvS", "3");
        write_file(tmp / "cart/.hidden.dvs", "hidden");
        write_file(tmp / "cart/notes.txt", "not a set");
        write_file(tmp / "cart/Sub Dir/INNER.DVS", "inner");
        // The directory here and the pipe after it match *.dvs by name, so only their file type
        // can keep them out of a plain listing.
        fs::create_directory(tmp / "cart/folder.dvs");
        ::mkfifo((tmp / "cart/pipe.dvs").c_str(), 0600);
        dos = dos::make_host_services({{'E', {(tmp / "cart").string(), 0, ""}}});
    }
    // Declared before dos, so it is destroyed after the services that use its files.
    temp_dir tmp;
    std::unique_ptr<dos::services> dos;
};

// The expected order is by byte value, capitals before small letters: M, S, s.
TEST_F(DirectoryDrive, ListsRegularSetFilesWithoutRegardToCaseAndHidesTheRest) {
    EXPECT_EQ(dos->ioctl_removable(dos::drive_letter::from_number(5)), 0);
    std::vector<std::string> expected{"Mixed.DvS", "SET1.DVS", "set2.dvs"};
    EXPECT_EQ(find_all(*dos, "E:\\*.dvs", dos::attr_readonly), expected);
    EXPECT_EQ(find_all(*dos, "e:\\*.DVS", dos::attr_readonly), expected);
    // The ? takes the E or e and the * takes the digit; Mixed.DvS already fails at its first
    // letter.
    EXPECT_EQ(find_all(*dos, "E:\\S?T*.DVS", dos::attr_readonly),
              (std::vector<std::string>{"SET1.DVS", "set2.dvs"}));
    EXPECT_TRUE(find_all(*dos, "E:\\*.zip", dos::attr_readonly).empty());
}

// The mask adds to the plain files and does not filter them: files without the read-only bit are
// listed for attr_readonly. Each bit admits its own kind alone, so attr_hidden brings in
// .hidden.dvs but not folder.dvs, and attr_directory the reverse.
TEST_F(DirectoryDrive, AttributeMaskAdmitsHiddenFilesAndDirectoriesOnRequest) {
    EXPECT_EQ(find_all(*dos, "E:\\*.dvs", dos::attr_hidden),
              (std::vector<std::string>{".hidden.dvs", "Mixed.DvS", "SET1.DVS", "set2.dvs"}));
    EXPECT_EQ(find_all(*dos, "E:\\*.dvs", dos::attr_directory),
              (std::vector<std::string>{"Mixed.DvS", "SET1.DVS", "folder.dvs", "set2.dvs"}));

    dos::find_data fd;
    // A pattern without wildcards finds its one file in any case. The size is that of the text
    // "second", 6 bytes, and with no other match find_next ends the search.
    ASSERT_TRUE(dos->find_first("E:\\set2.DVS", dos::attr_readonly, fd));
    EXPECT_EQ(fd.size, 6u);
    EXPECT_EQ(fd.attributes & (dos::attr_hidden | dos::attr_directory), 0);
    EXPECT_FALSE(dos->find_next(fd));
}

// In the third case the first .. leads from Sub Dir back to the drive's root and the second has
// nowhere to go, so the path stays inside cart. Slashes and backslashes both separate names.
TEST_F(DirectoryDrive, ResolvesDosPathsWithoutRegardToCase) {
    fs::path cart = tmp / "cart";
    struct {
        const char* dos_path;
        fs::path host;
    } cases[] = {
        {"E:\\SET2.DVS", cart / "set2.dvs"},
        {"e:\\sub dir\\inner.dvs", cart / "Sub Dir/INNER.DVS"},
        {"E:\\SUB DIR\\..\\..\\set1.dvs", cart / "SET1.DVS"},
        {"E:/Sub Dir/./Inner.dvs", cart / "Sub Dir/INNER.DVS"},
        {"E:\\NEW.LOG", cart / "NEW.LOG"},  // a file to be created keeps its name
        {"E:\\", cart},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::path(dos->host_path(c.dos_path)).lexically_normal(),
                  c.host.lexically_normal())
            << c.dos_path;
    // A path without a drive letter is a host path already and comes back unchanged.
    EXPECT_EQ(dos->host_path("/some/host/path.dvs"), "/some/host/path.dvs");
    EXPECT_EQ(dos->host_path("Q:\\SET.DVS"), "Q:\\SET.DVS");  // unmapped: as typed
}

// Covers an image that exists (C:), a path that does not (D:), a setting that carries an error
// text (E:) and a letter outside the table (Z:). ioctl_removable answers 1 for the image and -1
// for the rest, where the directory drive above gives 0.
TEST(HostDrives, UnmappedMissingAndBadLettersFailTheirCalls) {
    temp_dir tmp;
    write_file(tmp / "disk.img", patterned(4));
    auto dos = dos::make_host_services({
        {'C', {(tmp / "disk.img").string(), 0, ""}},
        {'D', {(tmp / "gone.img").string(), 0, ""}},
        {'E',
         {"/x.img@@zz", 0,
          "UNSTOW_DRIVE_E=\"/x.img@@zz\": the offset \"zz\" after @@ is not a number of bytes"}},
    });
    EXPECT_EQ(dos->ioctl_removable(dos::drive_letter::from_number(3)),
              1);  // an image is a fixed disk
    EXPECT_EQ(dos->ioctl_removable(dos::drive_letter::from_number(4)),
              -1);  // mapped to nothing that exists
    EXPECT_EQ(dos->ioctl_removable(dos::drive_letter::from_number(5)),
              -1);  // a value that does not parse
    EXPECT_EQ(dos->ioctl_removable(dos::drive_letter::from_number(26)), -1);  // Z: unmapped
    EXPECT_EQ(dos->ioctl_removable(dos::drive_letter::from_number(0)), -1);

    dos::find_data fd;
    EXPECT_FALSE(dos->find_first("Z:\\*.dvs", 1, fd));
    EXPECT_FALSE(dos->find_first("C:\\*.dvs", 1, fd));  // sectors, not files

    std::vector<uint8_t> buf(512);
    // Index 25 is Z:. The problem text names the variable that would map the drive, so the user
    // learns what to set.
    EXPECT_TRUE(dos->abs_read(dos::drive_letter::from_index(25), 0, 1, buf.data()));
    EXPECT_NE(dos->drive_problem(dos::drive_letter::from_index(25)).find("UNSTOW_DRIVE_Z"),
              std::string::npos);
    // For a missing target the text names the path; for E: below it has to name the variable with
    // the bad value.
    EXPECT_TRUE(dos->abs_read(dos::drive_letter::from_index(drive_d), 0, 1, buf.data()));
    EXPECT_NE(dos->drive_problem(dos::drive_letter::from_index(drive_d)).find("gone.img"),
              std::string::npos);
    EXPECT_TRUE(dos->abs_write(dos::drive_letter::from_index(drive_e), 0, 1, buf.data()));
    EXPECT_NE(dos->drive_problem(dos::drive_letter::from_index(drive_e)).find("UNSTOW_DRIVE_E"),
              std::string::npos);

    // Unmapped, missing and unusable targets pass the lock: the volume writer
    // reports them with their real cause.
    EXPECT_TRUE(dos->lock_volume(dos::drive_letter::from_number(26)));
    EXPECT_TRUE(dos->lock_volume(dos::drive_letter::from_number(4)));
    EXPECT_TRUE(dos->lock_volume(dos::drive_letter::from_number(5)));
}

// A directory answers file searches but has no sectors to read, so abs_read fails and the problem
// names both the drive and its variable.
TEST(HostDrives, ADirectoryIsNoSectorDrive) {
    temp_dir tmp;
    auto dos = dos::make_host_services({{'D', {tmp.path().string(), 0, ""}}});
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(dos->abs_read(dos::drive_letter::from_index(drive_d), 0, 1, buf.data()));
    std::string problem = dos->drive_problem(dos::drive_letter::from_index(drive_d));
    EXPECT_NE(problem.find("Drive D:"), std::string::npos) << problem;
    EXPECT_NE(problem.find("UNSTOW_DRIVE_D"), std::string::npos) << problem;
}

// The image has 64 sectors, 32768 bytes. At offset 8192 the volume starts 16 sectors in, so its
// sector 5 lies at byte 8192 + 2560 = 10752.
TEST(HostDrives, ImageSectorsAtTheirOffset) {
    temp_dir tmp;
    const fs::path image = tmp / "disk.img";
    const std::string original = patterned(64);
    for (uint64_t offset : {uint64_t{0}, uint64_t{8192}}) {
        SCOPED_TRACE(offset);
        // Written anew for each offset, because the pass before changed sectors 9 and 10 of its
        // volume.
        write_file(image, original);
        auto dos = dos::make_host_services({{'D', {image.string(), offset, ""}}});

        std::vector<uint8_t> got(3 * 512);
        ASSERT_FALSE(dos->abs_read(dos::drive_letter::from_index(drive_d), 5, 3, got.data()));
        EXPECT_EQ(std::string(got.begin(), got.end()), original.substr(offset + 5 * 512, 3 * 512));

        std::vector<uint8_t> sector(2 * 512);
        for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(0xA5 ^ i);
        ASSERT_FALSE(dos->abs_write(dos::drive_letter::from_index(drive_d), 9, 2, sector.data()));
        dos->disk_reset();

        // The whole file is compared, so a write that strays outside its two sectors, or ignores
        // the offset, shows up.
        std::string expected = original;
        expected.replace(offset + 9 * 512, sector.size(),
                         std::string(sector.begin(), sector.end()));
        EXPECT_EQ(read_file(image), expected);

        // The last sector of the volume can be reached; one past it cannot, and
        // a refused write leaves the image as it was.
        uint32_t sectors = static_cast<uint32_t>((original.size() - offset) / 512);
        EXPECT_FALSE(
            dos->abs_read(dos::drive_letter::from_index(drive_d), sectors - 1, 1, got.data()));
        // Starts on the last sector but runs one past it: a range that fits only in part fails as
        // a whole.
        EXPECT_TRUE(
            dos->abs_read(dos::drive_letter::from_index(drive_d), sectors - 1, 2, got.data()));
        EXPECT_TRUE(
            dos->abs_write(dos::drive_letter::from_index(drive_d), sectors, 1, sector.data()));
        // Sectors count from 0, so the number named, 48 in the second pass, is the first one out
        // of reach.
        EXPECT_NE(dos->drive_problem(dos::drive_letter::from_index(drive_d))
                      .find("sector " + std::to_string(sectors)),
                  std::string::npos);
        EXPECT_EQ(read_file(image), expected);
    }
}

// What record_critical last saw. Nothing resets these between tests: the one test that installs
// the handler counts on critical_calls starting at 0.
int critical_calls = 0;
int critical_code = -1;
int critical_drive = -1;
int record_critical(int code, int drive) {
    ++critical_calls;
    critical_code = code;
    critical_drive = drive;
    return 3;
}

TEST(HostDrives, DeviceErrorsGoToTheHandlerAndFailTheCall) {
    temp_dir tmp;
    write_file(tmp / "disk.img", patterned(2));
    auto dos = dos::make_host_services({{'D', {(tmp / "disk.img").string(), 0, ""}}});
    dos->set_critical_error_handler(record_critical);
    std::vector<uint8_t> buf(512);
    // The image holds sectors 0 and 1, so sector 2 is the first past its end. One failed read has
    // to reach the handler exactly once, with the drive numbered from 0.
    EXPECT_TRUE(dos->abs_read(dos::drive_letter::from_index(drive_d), 2, 1, buf.data()));
    EXPECT_EQ(critical_calls, 1);
    EXPECT_EQ(critical_code, 0x08);  // sector not found
    EXPECT_EQ(critical_drive, drive_d);
}

TEST(HostDrives, ASecondLockOnTheSameImageIsRefusedWhileTheFirstIsHeld) {
    // The flock command plays the other process further down.
    REQUIRE_TOOLS("flock");
    temp_dir tmp;
    write_file(tmp / "disk.img", patterned(8));
    dos::drive_table table{{'D', {(tmp / "disk.img").string(), 0, ""}}};
    // Two service objects in one process, so the lock has to tell holders apart by object and not
    // just by process.
    auto first = dos::make_host_services(table);
    auto second = dos::make_host_services(table);

    ASSERT_TRUE(first->lock_volume(dos::drive_letter::from_number(4)));
    EXPECT_TRUE(first->lock_volume(dos::drive_letter::from_number(4)));  // the holder may ask again
    EXPECT_FALSE(second->lock_volume(dos::drive_letter::from_number(4)));
    EXPECT_NE(second->drive_problem(dos::drive_letter::from_index(drive_d)).find("locked"),
              std::string::npos);

    // Another process is refused as well (flock -n exits 1 on a conflict).
    testsupport::run_result r = testsupport::run(
        "flock -n " + testsupport::sh_quote((tmp / "disk.img").string()) + " true");
    EXPECT_EQ(r.status, 1) << r.output;

    // Once released, the lock is free for the object that was refused before, and its drive works:
    // sector 7 is the last of the 8.
    first->unlock_volume(dos::drive_letter::from_number(4));
    EXPECT_TRUE(second->lock_volume(dos::drive_letter::from_number(4)));
    std::vector<uint8_t> buf(512);
    EXPECT_FALSE(second->abs_read(dos::drive_letter::from_index(drive_d), 7, 1, buf.data()));
}

// What each kind of mapping is told as in the hints.
TEST(HostDrives, DescribeTellsWhatEachDriveIsMappedTo) {
    temp_dir tmp;
    fs::create_directories(tmp / "cart");
    // The mixed-case extension checks that a set file is recognised without regard to case, which
    // brings the longer hint expected for F:.
    write_file(tmp / "cart" / "Backup.Dvs", "set");
    write_file(tmp / "disk.img", std::string(512, '\0'));
    const std::string t = tmp.path().string();
    auto dos = dos::make_host_services({
        {'C', {t + "/disk.img", 0, ""}},
        {'D', {t + "/gone", 0, ""}},
        {'E', {t + "/cart", 0, ""}},
        {'F', {t + "/cart/Backup.Dvs", 0, ""}},
    });
    // Numbers 7 (G:, not in the table) and 0 (no drive) get an empty text and not an error.
    struct {
        int drive_number;
        std::string text;
    } cases[] = {
        {3, "Drive C: is the file " + t + "/disk.img (UNSTOW_DRIVE_C), a fixed disk."},
        {4, "Drive D: is mapped to " + t + "/gone (UNSTOW_DRIVE_D), which does not exist."},
        {5, "Drive E: is the directory " + t + "/cart (UNSTOW_DRIVE_E)."},
        {6, "Drive F: is the file " + t +
                "/cart/Backup.Dvs (UNSTOW_DRIVE_F), a fixed disk. It is a backup set file; to "
                "offer it in the list, map the drive to the directory that holds it: "
                "UNSTOW_DRIVE_F=" +
                t + "/cart"},
        {7, ""},
        {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos->describe_drive(dos::drive_letter::from_number(c.drive_number)), c.text);
}

}  // namespace
