// Replays fuzz inputs through LLVMFuzzerTestOneInput without libFuzzer: every
// file named on the command line, and every file inside a named directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// False means only that the file could not be opened; the target's return value is dropped, so a
// bad input shows itself only by ending the process.
bool replay(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> files;
        // Subdirectories are not entered, and the files come in the iterator's order, which is
        // unspecified.
        if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
        } else {
            files.push_back(arg);
        }
        for (const auto& f : files) {
            // The first unreadable file ends the run with 1, before later inputs and the count
            // line.
            if (!replay(f)) return 1;
            ++count;
        }
    }
    std::printf("%zu inputs replayed\n", count);
    // Replaying nothing is a failure: no arguments, or only empty directories, leave count at 0
    // and exit with 1.
    return count > 0 ? 0 : 1;
}
