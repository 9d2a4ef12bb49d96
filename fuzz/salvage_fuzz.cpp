// Fuzz target for the salvage reading of sets of several extents. Each input
// is a set: a byte whose low bits give the count (1 to 4 extents) and whose
// high bit asks for carving, then, for each extent, a 32-bit little-endian
// length and that many bytes (the last extent takes what is left). The
// extents are read as extract --salvage reads them (carve also scans them for
// catalogs and chains of blocks and writes the orphans) into a folder a few
// levels down a scratch folder.
//
// The mutator changes one extent at a time and mostly keeps its header's
// checksum balanced; now and then it cuts an extent, zeroes a range of it or
// drops it, the damage a salvage is for.
//
// After every input: nothing was made outside the output folder and nothing
// in it is a link; every file the report says was written has the size the
// report gives; every record's lost ranges lie inside the file, in order and
// apart, and its status says what they say. Anything else aborts. libFuzzer's
// -rss_limit_mb and -timeout bound memory and time.
#include "salvage_fuzz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "carve_orphans.h"
#include "host_writer.h"
#include "le.h"
#include "path_patterns.h"
#include "salvage_report.h"
#include "salvage_set.h"
#include "salvage_walk.h"
#include "set_format.h"
#include "set_reader.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size)
    __attribute__((weak));

namespace {

namespace fs = std::filesystem;

constexpr size_t max_extents = 4;
constexpr uint8_t carve_flag = 0x80;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "salvage fuzz: %s\n", what);
    std::abort();
}

std::vector<std::vector<uint8_t>> split(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> extents;
    if (size == 0) return extents;
    const size_t count = std::clamp<size_t>(data[0] & 0x7F, 1, max_extents);
    size_t at = 1;
    for (size_t k = 0; k < count && at <= size; ++k) {
        size_t n = size - at;
        if (k + 1 < count && n >= 4) {
            n = std::min<size_t>(le::get_u32(data + at), n - 4);
            at += 4;
        }
        extents.emplace_back(data + at, data + at + n);
        at += n;
    }
    return extents;
}

std::vector<uint8_t> join(uint8_t flags, const std::vector<std::vector<uint8_t>>& extents) {
    std::vector<uint8_t> out{
        static_cast<uint8_t>((flags & carve_flag) | static_cast<uint8_t>(extents.size()))};
    for (size_t k = 0; k < extents.size(); ++k) {
        if (k + 1 < extents.size()) {
            uint8_t n[4];
            le::put_u32(n, static_cast<uint32_t>(extents[k].size()));
            out.insert(out.end(), n, n + 4);
        }
        out.insert(out.end(), extents[k].begin(), extents[k].end());
    }
    return out;
}

// The names a folder holds.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

struct harness {
    harness() {
        top = fs::temp_directory_path() / ("salvage_fuzz." + std::to_string(getpid()));
        in = top / "in";
        out = top / "a" / "b" / "out";
        fs::create_directories(in);
        fs::create_directories(out.parent_path());
        quiet = std::fopen("/dev/null", "w");
        check(quiet != nullptr, "/dev/null cannot be opened");
    }
    ~harness() {
        std::fclose(quiet);
        std::error_code ec;
        fs::remove_all(top, ec);
    }

    std::string run(const uint8_t* data, size_t size);

    fs::path top;
    fs::path in;
    fs::path out;
    std::FILE* quiet = nullptr;
};

std::string harness::run(const uint8_t* data, size_t size) {
    const std::vector<std::vector<uint8_t>> extents = split(data, size);
    const bool carve = size > 0 && (data[0] & carve_flag) != 0;
    std::error_code ec;
    fs::remove_all(in, ec);
    fs::remove_all(out, ec);
    fs::create_directories(in);
    std::vector<std::string> paths;
    for (size_t k = 0; k < extents.size(); ++k) {
        const std::string p = (in / ("EXTENT" + std::to_string(k) + ".DVS")).string();
        std::FILE* f = std::fopen(p.c_str(), "wb");
        check(f != nullptr, "an extent file cannot be written");
        const bool written =
            extents[k].empty() ||
            std::fwrite(extents[k].data(), 1, extents[k].size(), f) == extents[k].size();
        check(std::fclose(f) == 0 && written, "an extent file cannot be written");
        paths.push_back(p);
    }

    dvstool::salvage_set set;
    setindex::set_tree tree;
    std::string problem;
    if (!dvstool::order_salvage_extents(paths, {}, set, problem)) return {};
    if (!dvstool::read_salvage_tree(set, tree, problem, carve)) return {};
    std::vector<dos::unique_fd> fds;
    for (const setindex::extent_source& s : set.sources)
        fds.emplace_back(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
    setindex::reader_options options;
    options.cache_bytes = 4 * setindex::file_block_bytes;
    options.workers = 0;
    setindex::set_reader reader(tree, std::move(fds), options);
    dvstool::salvage_report report(set, tree);
    fs::create_directories(out);
    dos::unique_fd dest(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    check(dest.valid(), "the output folder cannot be opened");
    dvstool::extract_options extract;
    extract.holes = true;
    dvstool::path_patterns everything({});
    std::string written_as;
    {
        dvstool::host_writer writer(std::move(dest), extract, everything, quiet);
        writer.written = [&](const std::string& relative) { written_as = relative; };
        dvstool::salvage_walk_options walk;
        walk.recorded = [&](dvstool::salvage_record& r) {
            r.written_as = std::exchange(written_as, {});
        };
        walk.skip = [&writer](uint64_t bytes) { return writer.skip_data(bytes); };
        dvstool::write_salvaged(tree, set.list, reader, writer, report, walk);
        if (carve) dvstool::carve_orphans(tree, set, reader, writer, report, written_as, quiet);
        writer.finish();
    }

    std::string wrong;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok && wrong.empty()) wrong = what;
    };
    expect(names_in(top) == std::set<std::string>{"a", "in"},
           "something was made beside the output");
    expect(names_in(top / "a") == std::set<std::string>{"b"},
           "something was made beside the output");
    expect(names_in(top / "a" / "b") == std::set<std::string>{"out"},
           "something was made beside the output");
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
        expect(!it->is_symlink(), "a link was made: " + it->path().string());
    for (const dvstool::salvage_record& r : report.records()) {
        int64_t at = 0;
        for (const setindex::byte_loss& l : r.lost) {
            expect(l.first >= at && l.first < l.end && l.end <= r.size,
                   "lost ranges out of order or outside the file: " + r.set_path);
            at = l.end;
        }
        const int64_t lost = r.lost_bytes();
        if (r.status == setindex::salvage_status::whole)
            expect(lost == 0, "a file called whole lost bytes: " + r.set_path);
        if (r.status == setindex::salvage_status::partial)
            expect(lost > 0 && lost < r.size, "a partial file with nothing lost: " + r.set_path);
        if (r.written_as.empty()) continue;
        struct stat st {};
        expect(::lstat((out / r.written_as).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_size == r.size,
               "a file written without its size: " + r.written_as);
    }
    return wrong;
}

harness& the_harness() {
    static harness h;
    return h;
}

}  // namespace

namespace salvagefuzz {

std::string salvage_problem(const uint8_t* data, size_t size) {
    return the_harness().run(data, size);
}

}  // namespace salvagefuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = the_harness().run(data, size);
    if (problem.empty()) return 0;
    std::fprintf(stderr, "salvage fuzz: %s\n", problem.c_str());
    std::abort();
}

// One extent at a time: libFuzzer's own mutation (its header's checksum
// mostly balanced again), or the damage of a real cartridge: cut at a point,
// a range zeroed, or the extent dropped. Now and then the whole input.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::vector<std::vector<uint8_t>> extents = split(data, size);
    if (extents.empty() || seed % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
    const uint8_t flags = static_cast<uint8_t>(data[0] ^ (seed % 16 == 1 ? carve_flag : 0));
    const size_t which = (seed >> 3) % extents.size();
    std::vector<uint8_t>& e = extents[which];
    const unsigned kind = (seed >> 6) % 8;
    const size_t point = e.empty() ? 0 : (seed >> 9) % e.size();
    if (kind == 0) {
        e.resize(point);
    } else if (kind == 1) {
        const size_t n = std::min(e.size() - point, size_t{1} + (seed >> 20) % 20000);
        std::fill(e.begin() + static_cast<std::ptrdiff_t>(point),
                  e.begin() + static_cast<std::ptrdiff_t>(point + n), 0);
    } else if (kind == 2 && extents.size() > 1) {
        extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(which));
    } else {
        const size_t others = join(flags, extents).size() - e.size();
        if (others >= max_size) return LLVMFuzzerMutate(data, size, max_size);
        const size_t room = max_size - others;
        const size_t before = std::min(e.size(), room);
        e.resize(room);
        e.resize(LLVMFuzzerMutate(e.data(), before, room));
        if ((seed >> 12) % 4 != 0 && e.size() >= backupset::set_header_bytes)
            backupset::balance_header_checksum(e.data());
    }
    const std::vector<uint8_t> out = join(flags, extents);
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
