// Generated directory trees for the benchmarks: a plan (paths and sizes, a
// pure function of the shape and its seed) and the files written from it, with
// mixed content (random bytes, text, zero runs, repeating records) so that a
// compressor meets what real disks hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace treegen {

// What the files hold. classic: each file one of random bytes, text, zero runs
// between random blocks, repeating records. disk_like: each piece of 256 KiB
// (a smaller file is one piece) one of random bytes, text, machine code and
// records, mixed so that the set encoder keeps about 60 % of the bytes.
enum class content_mix { classic, disk_like };

struct shape {
    uint32_t files = 3000;
    uint32_t directories = 150;  // below the root, the root not counted
    uint32_t max_depth = 4;      // of directories below the root
    uint64_t total_bytes = 256ull << 20;
    uint64_t max_file_bytes = 8ull << 20;
    // Non-zero: every file draws its size between this and max_file_bytes
    // uniformly, and total_bytes is not used. Zero: sizes up to max_file_bytes,
    // most of them small, adding up to about total_bytes.
    uint64_t min_file_bytes = 0;
    content_mix mix = content_mix::classic;
    uint32_t seed = 1;
    // Non-empty: no further directories; every file goes into this one,
    // named by single_directory_names with the file's number.
    std::string single_directory;
    std::string single_directory_names = "%05u small file.txt";
};

struct entry {
    std::string path;  // relative, "/" between components; parents come before children
    bool directory = false;
    uint64_t size = 0;
    uint32_t content_seed = 0;
    content_mix mix = content_mix::classic;
};

struct tree {
    std::vector<entry> entries;
    uint64_t total_bytes = 0;
    uint32_t files = 0;
    uint32_t directories = 0;
};

// The first tree of the writer benchmark: about 3,000 files of 0 bytes to
// 8 MiB, about 256 MiB in all, in 150 directories up to 4 deep.
shape mixed_tree_shape();
// How the files of one directory are named: number first, so that their short
// forms do not collide ("00017 small file.txt"), or behind a prefix that all
// share, as a scanner names its pages ("Scan 2023-04-17 00017.pdf"): their
// short forms all take numeric tails and their first long-name pieces are alike.
enum class dir_naming { number_first, shared_prefix };
// n small files (0 to 4 KiB) in one subdirectory.
shape one_directory_shape(uint32_t n, dir_naming naming = dir_naming::number_first);
// The shapes of the restore against mcopy, all disk_like: a, the mixed tree
// (3,000 files, 256 MiB, 150 directories); b, 20,000 files of 1 to 8 KiB in
// 200 directories; c, one file of `bytes` (1 GiB); and one directory of n
// files as one_directory_shape.
shape many_files_shape(uint32_t files = 3000, uint64_t total_bytes = 256ull << 20,
                       uint32_t directories = 150);
shape small_files_shape(uint32_t files = 20000, uint32_t directories = 200);
shape one_file_shape(uint64_t bytes = 1ull << 30);

tree plan(const shape& s);

// Writes the tree under root (created if missing). Returns "" or what failed.
std::string write(const std::filesystem::path& root, const tree& t);

// The bytes of one file of the plan.
std::string content(const entry& e);

}  // namespace treegen
