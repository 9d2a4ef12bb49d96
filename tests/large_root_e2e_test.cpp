// Volumes over 1 GiB as mkfs.fat makes them: a root of 1024 entries (its
// default past 1 GiB, the root aligned to 32 KiB clusters) and of 2048, each
// with a top level that a 512-entry root could not take. unstow in tmux and
// dvstool restore leave the same image; fsck.fat finds it clean and mcopy
// reads every file back. The default volume of 2 GiB has 64 KiB clusters and
// is refused, untouched, with a way to make one that works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "le.h"
#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;
using strings = std::vector<std::string>;

struct boot_fields {
    unsigned cluster_bytes = 0;
    unsigned root_entries = 0;
};

boot_fields read_boot(const fs::path& image) {
    uint8_t b[512] = {};
    const int fd = ::open(image.c_str(), O_RDONLY);
    const bool read = fd >= 0 && ::pread(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
    if (fd >= 0) ::close(fd);
    if (!read) return {};
    return {le::get_u16(b + 0x0B) * unsigned{b[0x0D]}, le::get_u16(b + 0x11)};
}

// The images are sparse files of up to 2 GiB: only the ranges that either
// holds data in are read (a hole reads as zeros).
std::string sparse_difference(const fs::path& a, const fs::path& b) {
    const int fa = ::open(a.c_str(), O_RDONLY);
    const int fb = ::open(b.c_str(), O_RDONLY);
    std::string problem;
    struct stat sa {
    }, sb{};
    if (fa < 0 || fb < 0 || ::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0)
        problem = "cannot open both images";
    else if (sa.st_size != sb.st_size)
        problem = "sizes differ";
    std::vector<std::pair<off_t, off_t>> ranges;  // data ranges of either, possibly overlapping
    for (const int fd : {fa, fb}) {
        for (off_t at = 0; problem.empty() && at < sa.st_size;) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            ranges.emplace_back(data, hole);
            at = hole;
        }
    }
    std::vector<char> x(1 << 20), y(1 << 20);
    for (const auto& [from, to] : ranges) {
        for (off_t at = from; problem.empty() && at < to;) {
            const auto n = static_cast<size_t>(std::min<off_t>(to - at, off_t{1} << 20));
            if (::pread(fa, x.data(), n, at) != static_cast<ssize_t>(n) ||
                ::pread(fb, y.data(), n, at) != static_cast<ssize_t>(n))
                problem = "cannot read at byte " + std::to_string(at);
            else if (std::memcmp(x.data(), y.data(), n) != 0)
                problem = "bytes differ in [" + std::to_string(at) + ", " +
                          std::to_string(at + static_cast<off_t>(n)) + ")";
            at += static_cast<off_t>(n);
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return problem;
}

class LargeRootEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy"); }

    // A top level of files names "Top NNN.txt" (a long name and its short
    // entry: two slots each) and folders of a few files, one spanning clusters.
    fs::path make_tree(int files, int folders) {
        const fs::path tree = tmp / "tree";
        fs::remove_all(tree);
        fs::create_directories(tree);
        char name[64];
        for (int i = 0; i < files; ++i) {
            std::snprintf(name, sizeof name, "Top %03d.txt", i);
            testsupport::write_file(tree / name,
                                    std::string(static_cast<size_t>(i % 97), 'a' + i % 26));
        }
        for (int i = 0; i < folders; ++i) {
            std::snprintf(name, sizeof name, "Folder %03d", i);
            testsupport::write_file(tree / name / "inside.bin",
                                    std::string(i == 0 ? 100000 : 700, static_cast<char>(i)));
        }
        return tree;
    }

    fs::path make_set(const fs::path& tree) {
        const fs::path out = tmp / "set";
        fs::remove_all(out);
        // create may warn about the root a top level this wide needs.
        const auto r =
            testsupport::run(sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
                             sh_quote(out.string()) + " --drive D --quiet");
        EXPECT_TRUE(fs::exists(out / "BACKUP.DVS")) << r.output;
        return out / "BACKUP.DVS";
    }

    void unstow_restore(const fs::path& extent, const fs::path& image) {
        const fs::path cart = tmp / "cart";
        fs::create_directories(cart);
        fs::copy_file(extent, cart / "BACKUP.DVS", fs::copy_options::overwrite_existing);
        tmux_session::options o;
        o.directory = tmp.path();
        o.env = {
            {"TZ", "UTC"}, {"UNSTOW_DRIVE_E", cart.string()}, {"UNSTOW_DRIVE_D", image.string()}};
        tmux_session t(sh_quote(UNSTOW_EXE), o);
        ASSERT_TRUE(t.started()) << t.start_error();
        ASSERT_TRUE(t.answer("Would you like to continue?", {"y"})) << t.dump();
        ASSERT_TRUE(t.answer("Select Backup Set", {"Enter"})) << t.dump();
        ASSERT_TRUE(t.answer("Restore to D:", {"y"})) << t.dump();
        ASSERT_TRUE(t.wait_for_text("Done", 30000)) << t.dump();
        ASSERT_TRUE(t.answer("Done", {"x"})) << t.dump();
        ASSERT_EQ(t.wait_for_exit(), 0) << t.dump();
    }

    testsupport::run_result dvstool_restore(const fs::path& extent, const fs::path& image) {
        return testsupport::run(
            "TZ=UTC " + sh_quote(DVSTOOL_EXE) + " restore --target " + sh_quote(image.string()) +
            " --log " + sh_quote((tmp / "dvstool.log").string()) + " " + sh_quote(extent.string()));
    }

    static std::string mkfs(const fs::path& image, const std::string& options, int size_kib) {
        fs::remove(image);
        const auto r = testsupport::run("mkfs.fat -F 16 --invariant " + options + " -C " +
                                        sh_quote(image.string()) + " " + std::to_string(size_kib));
        return r.status == 0 ? std::string() : r.output;
    }

    testsupport::temp_dir tmp;
};

TEST_F(LargeRootEndToEnd, RootsOfMkfsFatOverOneGibibyte) {
    const struct {
        const char* what;
        const char* mkfs_options;
        int size_kib;
        unsigned root_entries;
        int files, folders;  // top-level slots: 2 per file, 2 per folder
    } cases[] = {
        {"1.2 GiB as mkfs.fat makes it", "", 1258291, 1024, 450, 50},
        {"2 GiB with 32 KiB clusters", "-s 64 -r 2048", 2097152, 2048, 860, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path by_unstow = tmp / "unstow.img";
        const fs::path by_dvstool = tmp / "dvstool.img";
        // --invariant makes the same bytes each time: two images, never read whole.
        for (const fs::path& img : {by_unstow, by_dvstool})
            ASSERT_EQ(mkfs(img, c.mkfs_options, c.size_kib), "");
        const boot_fields boot = read_boot(by_unstow);
        ASSERT_EQ(boot.cluster_bytes, 32768u);
        ASSERT_EQ(boot.root_entries, c.root_entries);

        const fs::path tree = make_tree(c.files, c.folders);
        const fs::path extent = make_set(tree);
        unstow_restore(extent, by_unstow);
        if (HasFatalFailure()) return;
        const auto r = dvstool_restore(extent, by_dvstool);
        ASSERT_EQ(r.status, 0) << r.output;

        EXPECT_EQ(testsupport::fsck_problems(by_dvstool), "");
        EXPECT_EQ(sparse_difference(by_unstow, by_dvstool), "");
        const fs::path back = tmp / "back";
        fs::remove_all(back);
        const auto copied = testsupport::mcopy_out(by_dvstool, back);
        ASSERT_EQ(copied.status, 0) << copied.output;
        EXPECT_EQ(testsupport::compare_trees(tree, back), strings{});
    }
}

TEST_F(LargeRootEndToEnd, TheDefaultTwoGibibyteVolumeIsRefusedWithAWayOut) {
    const fs::path img = tmp / "default.img";
    const fs::path copy = tmp / "copy.img";
    for (const fs::path& p : {img, copy}) ASSERT_EQ(mkfs(p, "", 2097152), "");
    ASSERT_EQ(read_boot(img).cluster_bytes, 65536u);
    const auto r = dvstool_restore(make_set(make_tree(3, 1)), img);
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find("128 sectors per cluster, not a power of two up to 64; mkfs.fat -F 16 "
                            "-s 64 -r 2048 makes a volume of up to 2 GiB with 32 KiB clusters."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(sparse_difference(img, copy), "");
}

}  // namespace
