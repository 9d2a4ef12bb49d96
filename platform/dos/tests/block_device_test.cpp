// A block device as a fixed disk: a loop device over an image file, when this
// machine lets the test make one (root and a free loop device); skipped otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos.h"
#include "require_tools.h"
#include "testsupport.h"

namespace {

using testsupport::run;
using testsupport::sh_quote;

class loop_device {
  public:
    explicit loop_device(const std::string& image) {
        testsupport::run_result r = run("losetup -f --show " + sh_quote(image) + " 2>/dev/null");
        if (r.status == 0 && r.output.rfind("/dev/loop", 0) == 0) {
            path_ = r.output.substr(0, r.output.find('\n'));
        }
    }
    ~loop_device() {
        if (!path_.empty()) run("losetup -d " + sh_quote(path_));
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(BlockDevice, SectorsAndTheExclusiveLock) {
    testsupport::temp_dir tmp;
    std::string bytes(64 * 512, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 512);
    testsupport::write_file(tmp / "disk.img", bytes);
    REQUIRE_TOOLS("losetup");
    loop_device loop((tmp / "disk.img").string());
    if (loop.path().empty()) GTEST_SKIP() << "no loop device can be made here";

    dos::drive_table table{{'D', {loop.path(), 4096, ""}}};
    auto first = dos::make_host_services(table);
    auto second = dos::make_host_services(table);
    EXPECT_EQ(first->ioctl_removable(dos::drive_letter::from_number(4)), 1);

    ASSERT_TRUE(first->lock_volume(dos::drive_letter::from_number(4)));
    // The device is held open exclusively: a second holder is refused.
    EXPECT_FALSE(second->lock_volume(dos::drive_letter::from_number(4)));
    std::vector<uint8_t> got(512);
    EXPECT_TRUE(second->abs_read(dos::drive_letter::from_index(3), 0, 1, got.data()));
    EXPECT_NE(second->drive_problem(dos::drive_letter::from_index(3)).find("in use"),
              std::string::npos)
        << second->drive_problem(dos::drive_letter::from_index(3));

    ASSERT_FALSE(first->abs_read(dos::drive_letter::from_index(3), 2, 1, got.data()));
    EXPECT_EQ(got[0], 8 + 2);  // offset 4096 is sector 8 of the device
    EXPECT_TRUE(first->abs_read(dos::drive_letter::from_index(3), 56, 1,
                                got.data()));  // past the end of the device

    std::vector<uint8_t> sector(512, 0xEE);
    ASSERT_FALSE(first->abs_write(dos::drive_letter::from_index(3), 1, 1, sector.data()));
    EXPECT_FALSE(first->disk_reset()) << "a sync that succeeds reports no failure";

    // The image behind the loop device is the same volume: a run on it is
    // refused while the device is held, and the other way round.
    dos::drive_table on_file{{'D', {(tmp / "disk.img").string(), 4096, ""}}};
    auto direct = dos::make_host_services(on_file);
    EXPECT_FALSE(direct->lock_volume(dos::drive_letter::from_number(4)));
    first->unlock_volume(dos::drive_letter::from_number(4));
    ASSERT_TRUE(direct->lock_volume(dos::drive_letter::from_number(4)));
    EXPECT_FALSE(first->lock_volume(dos::drive_letter::from_number(4)));
    EXPECT_NE(
        first->drive_problem(dos::drive_letter::from_index(3)).find("locked by another process"),
        std::string::npos)
        << first->drive_problem(dos::drive_letter::from_index(3));
    direct->unlock_volume(dos::drive_letter::from_number(4));
    ASSERT_TRUE(first->lock_volume(dos::drive_letter::from_number(4)));
    first->unlock_volume(dos::drive_letter::from_number(4));
    EXPECT_TRUE(second->lock_volume(dos::drive_letter::from_number(4)));
    second->unlock_volume(dos::drive_letter::from_number(4));

    std::string after = testsupport::read_file(tmp / "disk.img");
    EXPECT_EQ(after.substr(9 * 512, 512), std::string(512, '\xEE'));
}

}  // namespace
