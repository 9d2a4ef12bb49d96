// The fatal stop with the volume writer attached: the open target file keeps
// what was written and the volume stays consistent for fsck.fat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_entry.h"
#include "console.h"
#include "fake_dos.h"
#include "fatvol.h"
#include "le.h"
#include "require_tools.h"
#include "restore.h"
#include "testsupport.h"
#include "textwin.h"

namespace {

namespace fs = std::filesystem;

// Thrown by the end hook in place of leaving the process, so a test can catch the stop and go on
// to look at the output and the drive image.
struct ended {
    int status;
};

// Index into the fake's per-drive tables, counted from A: as 0, so D: is 3.
constexpr int drive_D = 3;

class FatalStopWithVolume : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
        ASSERT_EQ(testsupport::make_fat16_image(tmp / "d.img", 16, 2048), "");
        std::string bytes = testsupport::read_file(tmp / "d.img");
        dos.images[drive_D].assign(bytes.begin(), bytes.end());

        // The stream allocates the buffer itself, and out_data and out_size are current only after
        // a flush or a close.
        out = open_memstream(&out_data, &out_size);
        io.out = out;
        io.end = [](int status) { throw ended{status}; };
        prog = std::make_unique<restore::program>(dos, *kit, io);
        prog->state().target_drive = 'D';
        vol = &prog->open_volume();
    }
    void TearDown() override {
        // out is still null when SetUp returned before opening the stream. The close comes before
        // the free because it may still write to the buffer.
        if (out) std::fclose(out);
        std::free(out_data);
    }

    std::string output() {
        std::fflush(out);
        return std::string(out_data, out_size);
    }
    fs::path image_on_disk() {
        // fsck.fat and mcopy work on files, so the fake drive's bytes in memory are copied out
        // first.
        const auto& img = dos.images[drive_D];
        testsupport::write_file(tmp / "after.img", std::string(img.begin(), img.end()));
        return tmp / "after.img";
    }
    // Opens D:\BIG.BIN and writes 40000 bytes of it.
    void start_a_file(std::vector<uint8_t>& data) {
        std::memset(&item, 0, sizeof item);
        // More than the 40000 bytes written below, so the file is still open and incomplete when
        // the stop comes.
        item.entry.size = 100000;
        item.entry.create_time = item.entry.access_time = item.entry.write_time = 1700000000;
        item.entry.attributes = 0x20;
        std::strcpy(item.name, "D:\\BIG.BIN");
        rec = vol->open_target_file(item).file;
        data.resize(40000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
        vol->write_data(rec, 32768, data.data());
        // The rest after the first 32768 bytes: 40000 - 32768 = 7232.
        vol->write_data(rec, static_cast<uint32_t>(data.size() - 32768), data.data() + 32768);
    }

    testsupport::temp_dir tmp;
    dos::fake_dos dos;
    std::unique_ptr<textwin::Toolkit> kit = textwin::Toolkit::for_test(console::unstow_palette());
    std::FILE* out = nullptr;
    char* out_data = nullptr;
    size_t out_size = 0;
    restore::program_io io;
    // Declared after dos and kit, which it is built on, so it is destroyed before them.
    std::unique_ptr<restore::program> prog;
    fatvol::writer* vol = nullptr;
    backupset::catalog_item item;
    fatvol::open_file rec;
};

TEST_F(FatalStopWithVolume, TheOpenFileKeepsWhatWasWrittenAndTheVolumeIsClean) {
    std::vector<uint8_t> data;
    start_a_file(data);
    EXPECT_THROW(prog->fatal_stop("Target drive is full."), ended);
    EXPECT_EQ(output(), "Restore failed.\n\nTarget drive is full.\n");
    EXPECT_GT(dos.resets, 0);

    fs::path image = image_on_disk();
    EXPECT_EQ(testsupport::fsck_problems(image), "");
    ASSERT_EQ(testsupport::mcopy_out(image, tmp / "out").status, 0);
    // The comparison covers the length too: the file must end at 40000 bytes, not at the 100000
    // its entry announced.
    EXPECT_EQ(testsupport::read_file(tmp / "out/BIG.BIN"), std::string(data.begin(), data.end()));
}

TEST_F(FatalStopWithVolume, AFatalStopInsideTheFlushEndsWithTheFirstText) {
    std::vector<uint8_t> data;
    start_a_file(data);
    // Every write of the root directory fails, so the flush raises a fatal stop.
    const uint8_t* boot = dos.images[drive_D].data();
    // On FAT16 the root directory follows the reserved sectors and all copies of the FAT.
    const uint32_t root_start = le::get_u16(boot + 0x0E) + boot[0x10] * le::get_u16(boot + 0x16);
    // Each entry takes 32 bytes, rounded up to whole sectors: 512 entries give (16384 + 511) / 512
    // = 32.
    const uint32_t root_sectors = (le::get_u16(boot + 0x11) * 32u + 511) / 512;
    for (uint32_t s = 0; s < root_sectors; ++s) dos.failing[drive_D].insert(root_start + s);
    EXPECT_THROW(prog->fatal_stop("Out of sequence"), ended);
    // Exact equality also proves that the stop raised within the flush adds no text of its own.
    EXPECT_EQ(output(), "Restore failed.\n\nOut of sequence\n");
}

}  // namespace
