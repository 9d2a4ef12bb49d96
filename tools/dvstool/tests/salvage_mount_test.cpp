// dvstool mount --salvage for real, through FUSE: a set with an extent
// missing and one cut, read with dd and cat. FUSE must be there (/dev/fuse);
// without it the test is skipped, or fails with CI=true.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dvstool_run.h"
#include "require_tools.h"
#include "set_writer.h"
#include "source_tree.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using dvstool_test::contains;
using testsupport::read_file;
using testsupport::sh_quote;

const std::string dvstool_exe = DVSTOOL_EXE;

// dd of count bytes at skip of a file: its exit status and output.
testsupport::run_result dd(const fs::path& file, int64_t skip, int64_t count, const fs::path& to) {
    return testsupport::run("dd if=" + sh_quote(file.string()) + " of=" + sh_quote(to.string()) +
                            " bs=1 skip=" + std::to_string(skip) + " count=" +
                            std::to_string(count) + " iflag=skip_bytes,count_bytes,fullblock 2>&1");
}

// Bytes stored where nothing can be read fail with EIO for exactly those
// ranges; the rest reads, and /.dvs/report.json names what is lost.
TEST(SalvageMount, LostRangesFailWithEioAndTheReportSaysWhy) {
    REQUIRE_TOOLS("fusermount3", "dd");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        if (testsupport::tools_required()) GTEST_FAIL() << "no usable /dev/fuse";
        GTEST_SKIP() << "no usable /dev/fuse";
    }
    testsupport::temp_dir dir;
    const std::string big = dvstool_test::pseudo_random(200000, 9);
    testsupport::write_file(dir / "src" / "big.bin", big);
    testsupport::write_file(dir / "src" / "D" / "small.txt", "small\n");
    setwriter::source_tree tree;
    setwriter::written_set written;
    std::string error;
    ASSERT_TRUE(setwriter::scan_tree(dir / "src", tree, error)) << error;
    setwriter::set_options options;
    options.cartridge_bytes = 64 * 1024;
    ASSERT_TRUE(setwriter::write_set(tree, dir / "set", options, written, error)) << error;
    ASSERT_GE(written.extents.size(), 4u);
    // The second extent missing.
    std::vector<std::string> given;
    for (size_t i = 0; i < written.extents.size(); ++i)
        if (i != 1) given.push_back(written.extents[i].string());

    const fs::path mp = dir / "mp";
    fs::create_directories(mp);
    std::string command = sh_quote(dvstool_exe) + " mount --salvage";
    for (const std::string& e : given) command += " " + sh_quote(e);
    command += " " + sh_quote(mp.string()) + " 2>" + sh_quote((dir / "err").string());
    ASSERT_EQ(testsupport::run(command).status, 0) << read_file(dir / "err");
    struct unmount {
        fs::path mp;
        ~unmount() { testsupport::run("fusermount3 -u " + sh_quote(mp.string())); }
    } unmounted{mp};

    const std::string report = read_file(mp / ".dvs" / "report.json");
    EXPECT_TRUE(
        contains(report, "\"path\": \"C:\\\\big.bin\", \"size\": 200000, \"status\": \"partial\""))
        << report;
    EXPECT_TRUE(contains(report, "\"missing\": [\"cartridge 2")) << report;
    EXPECT_EQ(read_file(mp / "D" / "small.txt"), "small\n");
    // The second extent held blocks 3 to 5: exactly those fail.
    EXPECT_TRUE(contains(report, "\"first\": 49152, \"last\": 98303")) << report;
    const struct {
        int64_t at;
        int64_t bytes;
        bool reads;
    } reads[] = {
        {0, 49152, true},           {49152 - 100, 100, true}, {49152 - 100, 101, false},
        {4 * 16384 + 7, 10, false}, {98303, 1, false},        {98304, 200000 - 98304, true},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.at) + "+" + std::to_string(r.bytes));
        const testsupport::run_result got = dd(mp / "big.bin", r.at, r.bytes, dir / "piece");
        if (r.reads) {
            EXPECT_EQ(got.status, 0) << got.output;
            EXPECT_TRUE(read_file(dir / "piece") == big.substr(r.at, r.bytes));
        } else {
            EXPECT_NE(got.status, 0);
            EXPECT_TRUE(contains(got.output, "Input/output error")) << got.output;
        }
    }
}

}  // namespace
