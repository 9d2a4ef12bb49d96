// krvhlp_helpgen SOURCE OUTPUT: converts the help source to the message and
// index blocks and writes them as a C++ source. Any fault in the source is
// reported as NAME:LINE and fails the build; no output is left behind then.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "cp437.h"
#include "help_source.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: krvhlp_helpgen SOURCE OUTPUT\n");
        return 2;
    }
    const fs::path source_path = argv[1];
    const fs::path output_path = argv[2];
    std::error_code ec;
    fs::remove(output_path, ec);

    std::ifstream in(source_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "krvhlp_helpgen: cannot read %s\n", source_path.c_str());
        return 1;
    }
    const std::string source((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "krvhlp_helpgen: cannot read %s\n", source_path.c_str());
        return 1;
    }

    const krvhlp::helpsrc::build_result built = krvhlp::helpsrc::build_help_blocks(
        source, source_path.string(), [](char32_t cp) { return cp437::from_unicode(cp); });
    if (!built.ok) {
        std::fprintf(stderr, "%s\n", built.error.c_str());
        return 1;
    }
    const std::string name = source_path.filename().string();

    // Written beside the output first, so that an interrupted run leaves no
    // half-written source that the build would take as current.
    const fs::path partial = output_path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << krvhlp::helpsrc::generated_source(built.blocks, name);
        out.close();
        if (!out) {
            std::fprintf(stderr, "krvhlp_helpgen: cannot write %s\n", partial.c_str());
            fs::remove(partial, ec);
            return 1;
        }
    }
    fs::rename(partial, output_path, ec);
    if (ec) {
        std::fprintf(stderr, "krvhlp_helpgen: cannot write %s: %s\n", output_path.c_str(),
                     ec.message().c_str());
        fs::remove(partial, ec);
        return 1;
    }
    std::printf("krvhlp_helpgen: %d topics, message block %zu bytes, index block %zu bytes\n",
                built.blocks.topics, built.blocks.message.size(), built.blocks.index.size());
    return 0;
}
