// Sector access: the failure flag, what a failure leaves noted for the stop
// text, the sector cache under the transfers, and the barriers.
#include "sector_io.h"

#include <gtest/gtest.h>

#include <vector>

#include "fatvol_fixture.h"

namespace fatvol {
namespace {

TEST(SectorIo, TheFirstFailureIsNotedWithTheTextOfTheLast) {
    fvtest::memory_disk disk(std::vector<uint8_t>(64 * 512));
    disk.problem_of_last_transfer = true;
    sector_io io(disk);
    std::vector<uint8_t> bytes(512, 0x11);

    EXPECT_FALSE(io.abs_disk_io(io_direction::write, 3, 1, bytes.data()));
    EXPECT_FALSE(io.take_failure().has_value());

    // Copy 1 fails, copy 2 does not, copy 3 fails again: the result is a
    // failure, the note the first one, the text that of the failure even
    // though the device has forgotten it.
    disk.failing = {10, 30};
    EXPECT_EQ(io.write_copies(10, 1, bytes.data(), 3, 10), vol_result::write_failed);
    EXPECT_EQ(disk.write_log.size(), 4u) << "every copy is tried";
    const auto failure = io.take_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->direction, io_direction::write);
    EXPECT_EQ(failure->sector, 10u);
    EXPECT_FALSE(io.take_failure().has_value()) << "taken once";
    EXPECT_EQ(io.write(3, 1, bytes.data()), vol_result::ok);
    EXPECT_EQ(disk.problem(), "");
    EXPECT_EQ(io.problem(), "Drive D: cannot be reached.");

    EXPECT_TRUE(io.abs_disk_io(io_direction::read, 30, 2, bytes.data()));
    EXPECT_EQ(io.read(30, 2, bytes.data()), vol_result::read_failed);
    EXPECT_EQ(io.take_failure()->sector, 30u);
}

TEST(SectorIo, ReadsComeFromTheSectorCacheAndBarriersSyncOnlyAfterWrites) {
    fvtest::memory_disk disk(std::vector<uint8_t>(64 * 512));
    sector_io io(disk);
    io.use_sector_cache(16, 32);
    std::vector<uint8_t> out(512, 0x22), in(512);
    ASSERT_EQ(io.write(5, 1, out.data()), vol_result::ok);
    const int reads = disk.reads;
    ASSERT_EQ(io.read(5, 1, in.data()), vol_result::ok);
    EXPECT_EQ(disk.reads, reads) << "a sector written below the data area is kept";
    EXPECT_EQ(in, out);
    EXPECT_EQ(io.read_device(5, 1, in.data()), vol_result::ok);
    EXPECT_EQ(disk.reads, reads + 1) << "past every cache";

    EXPECT_EQ(io.barrier(), vol_result::ok);
    EXPECT_EQ(io.barrier(), vol_result::ok);
    EXPECT_EQ(disk.syncs, 1) << "nothing written since the last";
    EXPECT_EQ(io.barrier(true), vol_result::ok);
    EXPECT_EQ(disk.syncs, 2);
    EXPECT_EQ(io.barriers(), 2u);
    disk.sync_fails = true;
    EXPECT_EQ(io.barrier(true), vol_result::sync_failed);
    EXPECT_EQ(io.barriers(), 3u) << "a failed sync is a barrier passed too";
}

}  // namespace
}  // namespace fatvol
