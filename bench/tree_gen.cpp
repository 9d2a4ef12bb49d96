/*
 * Builds synthetic directory trees for benchmarks in two steps. A shape goes through plan(), which
 * draws names, sizes and a content seed per file from one seeded engine and touches no disk.
 * write() then walks the entries in order, creating directories and asking content() for the bytes
 * of a file just before writing it, so only one file is held in memory at a time. Since content()
 * depends on nothing but the entry, a file's bytes can be made again without the rest of the tree.
 */
#include "tree_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

namespace treegen {

namespace {

const char* const dir_words[] = {"Documents",   "Program Files", "Projects",    "DATA",    "src",
                                 "Backup 1998", "Letters",       "My Pictures", "Archive", "tmp",
                                 "Reports",     "Setup",         "Old stuff",   "WORK",    "music"};

// Each pattern takes exactly one unsigned number, the file's index. Some results fit the 8.3 form
// of FAT (DATA0012.DAT), others need a long name; from 10000 on, %04u gives five digits and
// IMG_10000.JPG no longer fits either.
const char* const file_patterns[] = {"Report %04u.doc",
                                     "IMG_%04u.JPG",
                                     "notes-%u.txt",
                                     "DATA%04u.DAT",
                                     "Quarterly figures %u.xls",
                                     "readme %u.txt",
                                     "SETUP%u.EXE",
                                     "Letter to the bank %u.doc",
                                     "chapter_%u.tex",
                                     "%u.log",
                                     "Holiday photo %u.jpeg",
                                     "F%u.BIN"};

const char* const words[] = {"the",    "drive",   "cartridge", "backup", "restore", "file",
                             "sector", "cluster", "volume",    "and",    "of",      "to",
                             "a",      "is",      "data",      "disk",   "copy",    "name"};

// The pattern is used as a printf format, so it must hold a single unsigned conversion, also when
// it comes from shape::single_directory_names. Results over 127 characters are cut.
std::string format_name(const char* pattern, uint32_t n) {
    char buf[128];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

// Sizes of 0 to max bytes, most of them small: size = (max + 1)^(u^p) - 1 for
// uniform u, with p chosen so that the sizes add up to about the total.
std::vector<uint64_t> plan_sizes(uint32_t n, uint64_t total, uint64_t max, std::mt19937_64& rng) {
    std::vector<double> u(n);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    // The u are drawn once and reused for every p tried; fresh draws per trial would make the sum
    // jump about and break the bisection below.
    for (double& x : u) x = uni(rng);
    const double log_max = std::log(static_cast<double>(max) + 1.0);
    // The power of e is at least 1, so the unsigned subtraction cannot wrap. With max = 4096 and u
    // = 0.5, p = 1 gives 4097^0.5, cut to 64, so 63 bytes; p = 2 gives 4097^0.25, so 7 bytes.
    auto sizes_for = [&](double p) {
        std::vector<uint64_t> s(n);
        for (uint32_t i = 0; i < n; ++i)
            s[i] = static_cast<uint64_t>(std::exp(log_max * std::pow(u[i], p))) - 1;
        return s;
    };
    auto sum = [](const std::vector<uint64_t>& s) {
        uint64_t t = 0;
        for (uint64_t x : s) t += x;
        return t;
    };
    double lo = 0.01, hi = 50.0;  // the sum falls as p grows
    for (int i = 0; i < 60; ++i) {
        // The geometric mean halves the range on a log scale, since p spans several powers of ten;
        // the first trial is about 0.71.
        double mid = std::sqrt(lo * hi);
        (sum(sizes_for(mid)) > total ? lo : hi) = mid;
    }
    // Unless it is still 50, hi is a p whose sum was at most total. Raising the largest file to
    // max afterwards can take the sum over total by less than max; for a single file it makes the
    // size exactly max, which one_file_shape relies on.
    std::vector<uint64_t> s = sizes_for(hi);
    if (n > 0) *std::max_element(s.begin(), s.end()) = max;  // the range reaches its end
    return s;
}

// xorshift64*: fast, deterministic filler.
struct filler {
    uint64_t x;
    // The + 1 keeps seed 0 from giving state 0, from which xorshift yields nothing but zeros.
    explicit filler(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        return x * 0x2545F4914F6CDD1Dull;
    }
};

}  // namespace

shape mixed_tree_shape() {
    return shape{};
}

// The seed stays at its default, so with the default arguments the plan has the same names and
// sizes as mixed_tree_shape and differs only in the mix.
shape many_files_shape(uint32_t files, uint64_t total_bytes, uint32_t directories) {
    shape s;
    s.files = files;
    s.total_bytes = total_bytes;
    s.directories = directories;
    s.mix = content_mix::disk_like;
    return s;
}

// Sizes are uniform here, 4608 bytes on average, so the default 20,000 files come to about 88 MiB.
shape small_files_shape(uint32_t files, uint32_t directories) {
    shape s;
    s.files = files;
    s.directories = directories;
    s.min_file_bytes = 1024;
    s.max_file_bytes = 8192;
    s.mix = content_mix::disk_like;
    s.seed = 3;
    return s;
}

shape one_file_shape(uint64_t bytes) {
    shape s;
    s.files = 1;
    s.directories = 0;
    s.total_bytes = bytes;
    s.max_file_bytes = bytes;
    s.mix = content_mix::disk_like;
    s.seed = 4;
    return s;
}

// The mix stays classic; a caller that wants disk_like sets it on the returned shape, as
// unstow_bench does.
shape one_directory_shape(uint32_t n, dir_naming naming) {
    shape s;
    s.files = n;
    s.directories = 1;
    s.max_depth = 1;
    // Widened before multiplying, so that a large n does not overflow 32 bits.
    s.total_bytes = uint64_t{n} * 1536;
    s.max_file_bytes = 4096;
    s.seed = 2;
    s.single_directory = "Many small files";
    if (naming == dir_naming::shared_prefix) s.single_directory_names = "Scan 2023-04-17 %05u.pdf";
    return s;
}

// All draws come from one engine, so adding, removing or reordering one changes everything drawn
// after it. The standard fixes the engine's output but not that of the distributions, so another
// standard library may give other sizes for the same seed.
tree plan(const shape& s) {
    std::mt19937_64 rng(s.seed);
    tree t;
    struct dir_info {
        std::string path;
        uint32_t depth;
    };
    // Element 0 is the root, with an empty path. With max_depth of at least 1 it is always open as
    // a parent, so the modulo below has a non-empty list.
    std::vector<dir_info> dirs = {{"", 0}};
    if (!s.single_directory.empty()) {
        dirs.push_back({s.single_directory, 1});
    } else {
        for (uint32_t k = 0; k < s.directories; ++k) {
            std::vector<size_t> open;
            for (size_t i = 0; i < dirs.size(); ++i)
                if (dirs[i].depth < s.max_depth) open.push_back(i);
            const dir_info& parent = dirs[open[rng() % open.size()]];
            std::string name = dir_words[rng() % std::size(dir_words)];
            // The number k keeps directory names distinct, with the separator taking turns: "src
            // 0", "src_1", "src2".
            name += (k % 3 == 0 ? " " : k % 3 == 1 ? "_" : "") + std::to_string(k);
            // The new element is built before push_back can reallocate dirs, so parent is still
            // valid while it is read.
            dirs.push_back(
                {parent.path.empty() ? name : parent.path + "/" + name, parent.depth + 1});
        }
    }
    // Directories go in before any file and in order of creation, which puts parents first;
    // write() needs this to open files in folders that exist.
    for (size_t i = 1; i < dirs.size(); ++i) {
        t.entries.push_back({dirs[i].path, true, 0, 0});
        ++t.directories;
    }
    std::vector<uint64_t> sizes;
    if (s.min_file_bytes > 0) {
        // A max below min would be an invalid range; the std::max turns it into min bytes for
        // every file.
        std::uniform_int_distribution<uint64_t> size(s.min_file_bytes,
                                                     std::max(s.min_file_bytes, s.max_file_bytes));
        for (uint32_t k = 0; k < s.files; ++k) sizes.push_back(size(rng));
    } else {
        sizes = plan_sizes(s.files, s.total_bytes, s.max_file_bytes, rng);
    }
    // In a tree of 3,000 files, numbers 0, 300, up to 2700 land in the root, 10 in all. With a
    // single directory the draw is modulo 1, so all go to element 1.
    for (uint32_t k = 0; k < s.files; ++k) {
        // A few files in the root, the rest in the directories.
        size_t d = dirs.size() == 1 || (s.single_directory.empty() && k % 300 == 0)
                       ? 0
                       : 1 + rng() % (dirs.size() - 1);
        std::string name = s.single_directory.empty()
                               ? format_name(file_patterns[rng() % std::size(file_patterns)], k)
                               : format_name(s.single_directory_names.c_str(), k);
        entry e;
        e.path = dirs[d].path.empty() ? name : dirs[d].path + "/" + name;
        e.size = sizes[k];
        e.content_seed = static_cast<uint32_t>(rng());
        e.mix = s.mix;
        t.entries.push_back(e);
        t.total_bytes += e.size;
        ++t.files;
    }
    return t;
}

namespace {

// classic never picks machine_code, and disk_like never picks zero_runs.
enum class kind { random, text, zero_runs, records, machine_code };

// Fills out[i, end) with one kind of content drawn from f.
void fill(std::string& out, size_t i, size_t end, kind k, filler& f) {
    // Advances the caller's i, and takes eight bytes from each draw, lowest first.
    auto random_bytes = [&](size_t n) {
        for (size_t stop = std::min(end, i + n); i < stop;) {
            uint64_t r = f.next();
            for (int b = 0; b < 8 && i < stop; ++b, r >>= 8) out[i++] = static_cast<char>(r);
        }
    };
    switch (k) {
        case kind::random:  // incompressible, like pictures and archives
            random_bytes(end - i);
            break;
        case kind::text:
            while (i < end) {
                uint64_t r = f.next();
                const char* w = words[r % std::size(words)];
                for (const char* p = w; *p && i < end; ++p) out[i++] = *p;
                if (i < end) out[i++] = (r >> 32) % 11 == 0 ? '\n' : ' ';
            }
            break;
        case kind::zero_runs:  // runs of zeros between random blocks
            while (i < end) {
                uint64_t r = f.next();
                // Only skips ahead: the zeros are those content() filled the string with, so out
                // must be zero here beforehand. Runs average about 4 KiB against 1 KiB of random
                // bytes.
                i = std::min(end, i + static_cast<size_t>(r % 8192));
                random_bytes(static_cast<size_t>((r >> 20) % 2048));
            }
            break;
        case kind::records:  // repeating records with a counter
            // A record is 41 bytes, and the counter restarts at 0 in each call, so every records
            // piece begins alike.
            for (uint32_t n = 0; i < end; ++n) {
                char rec[64];
                int len =
                    std::snprintf(rec, sizeof rec, "REC%08u|%-20s|%06x\r\n", n, "payload", n * 7);
                for (int c = 0; c < len && i < end; ++c) out[i++] = rec[c];
            }
            break;
        case kind::machine_code: {
            // Instructions of a few common opcodes with small operands and
            // scattered addresses, now and then a call to one of a few targets.
            static constexpr uint8_t opcodes[] = {0x8B, 0x89, 0x48, 0x83, 0xE8, 0x74, 0x75, 0x0F,
                                                  0x85, 0xC3, 0x50, 0x58, 0x31, 0xFF, 0x8D, 0x39};
            uint32_t targets[8];
            for (uint32_t& t : targets) t = static_cast<uint32_t>(f.next());
            while (i < end) {
                uint64_t r = f.next();
                out[i++] = static_cast<char>(opcodes[r % std::size(opcodes)]);
                // Of eight equally likely cases, 0 to 3 give a value below 16 (in one byte for 0
                // and 1, in four for 2 and 3), 4 and 5 repeat one of the eight targets, 6 and 7
                // are random. An instruction averages 4.25 bytes.
                const int operand = static_cast<int>((r >> 8) % 8);
                uint32_t value = operand < 4   ? static_cast<uint32_t>((r >> 16) % 16)
                                 : operand < 6 ? targets[(r >> 16) % 8]
                                               : static_cast<uint32_t>(r >> 32);
                const int bytes = operand < 2 ? 1 : 4;
                for (int b = 0; b < bytes && i < end; ++b, value >>= 8)
                    out[i++] = static_cast<char>(value);
            }
            break;
        }
    }
}

// The disk-like kinds by weight, per 256 KiB piece.
kind disk_like_kind(uint64_t r) {
    // Kept by the set encoder: random bytes all, machine code about 76 %, text
    // 37 %, records 20 %.
    static constexpr kind weighted[] = {
        kind::random, kind::random, kind::random, kind::machine_code, kind::machine_code,
        kind::text,   kind::text,   kind::text,   kind::records,      kind::records};
    // By the shares above, 0.3 x 100 + 0.2 x 76 + 0.3 x 37 + 0.2 x 20 gives about 60 % kept.
    return weighted[r % std::size(weighted)];
}

}  // namespace

std::string content(const entry& e) {
    std::string out(e.size, '\0');
    filler f(e.content_seed);
    if (e.mix == content_mix::classic) {
        static constexpr kind by_seed[] = {kind::random, kind::text, kind::zero_runs,
                                           kind::records};
        fill(out, 0, out.size(), by_seed[e.content_seed % 4], f);
        return out;
    }
    constexpr size_t piece = 256 << 10;
    // One filler runs through all pieces, so two pieces of the same random kind still differ. A
    // file of 600 KiB has pieces of 256, 256 and 88 KiB; an empty one has none.
    for (size_t at = 0; at < out.size(); at += piece)
        fill(out, at, std::min(out.size(), at + piece), disk_like_kind(f.next() >> 7), f);
    return out;
}

// Stops at the first failure and leaves what was already written. Existing files of the same name
// are overwritten, others under root stay.
std::string write(const std::filesystem::path& root, const tree& t) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return root.string() + ": " + ec.message();
    for (const entry& e : t.entries) {
        const std::filesystem::path p = root / e.path;
        if (e.directory) {
            std::filesystem::create_directories(p, ec);
            if (ec) return p.string() + ": " + ec.message();
            continue;
        }
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        const std::string bytes = content(e);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open also leaves the stream in a failed state, so this one test covers both the
        // open and the write.
        if (!out) return p.string() + ": cannot be written";
    }
    return {};
}

}  // namespace treegen
