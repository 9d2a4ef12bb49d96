// Replays catalog walk fuzz inputs without libFuzzer: every file named on the
// command line, and every file inside a named directory, goes through the
// fuzz target (which checks the volume in process), and then fsck.fat -n
// judges the volume the input left. One line per input tells how the walk
// ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog_walk_fuzz.h"
#include "testsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::string describe(const walkfuzz::outcome& o) {
    if (!o.opened) return "not a valid extent";
    std::string s = o.walk_result < 0 ? "stopped" : "walk " + std::to_string(o.walk_result);
    if (!o.fatal_text.empty()) s += " (" + o.fatal_text + ")";
    return s + ", " + std::to_string(o.records) + " records held";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        if (fs::is_directory(arg)) {
            for (const auto& e : fs::directory_iterator(arg))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    const bool have_fsck = testsupport::missing_tools({"fsck.fat"}).empty();
    if (!have_fsck && testsupport::tools_required()) {
        std::fprintf(stderr, "fsck.fat is missing (required with CI=true)\n");
        return 1;
    }
    if (!have_fsck) std::printf("fsck.fat is missing: only the in-process check runs\n");

    testsupport::temp_dir tmp;
    size_t failed = 0;
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        const walkfuzz::outcome& o = walkfuzz::last_outcome();
        std::printf("%s: %s\n", f.filename().c_str(), describe(o).c_str());
        if (!have_fsck) continue;
        const fs::path image = tmp / "volume.img";
        testsupport::write_file(image, std::string(o.image->begin(), o.image->end()));
        const std::string problems = testsupport::fsck_problems(image);
        if (!problems.empty()) {
            std::printf("%s: the volume is not clean:\n%s\n", f.filename().c_str(),
                        problems.c_str());
            ++failed;
        }
    }
    std::printf("%zu inputs replayed, %zu volumes not clean\n", files.size(), failed);
    return files.empty() || failed > 0 ? 1 : 0;
}
