// The host directory tree that a backup set is made from, scanned once before
// the set is written: names as the set stores them, sizes, times, attributes,
// and the stored order of every directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace setwriter {

struct source_entry {
    std::string name;           // bare name as stored (code page 437 bytes)
    std::string relative_path;  // host path below the tree's top, '/'-separated
    std::filesystem::path host_path;
    bool is_directory = false;
    int64_t size = 0;         // files
    int32_t create_time = 0;  // seconds since 1970-01-01 00:00 UTC
    int32_t access_time = 0;
    int32_t write_time = 0;
    uint8_t attributes = 0;
    std::vector<source_entry> children;  // directories: in stored order
};

struct source_tree {
    source_entry root;                  // the top directory; its name is not stored
    std::vector<std::string> problems;  // one line per entry that was left out
    std::vector<std::string> notes;     // one line per entry stored other than the host has it
};

// Scans dir. Entries are stored in byte order of their names. An entry with
// the extended attribute user.dos.attributes (as extract writes it) gets the
// attributes it names; otherwise files get the archive attribute. Files get
// read-only too when their owner may not write them; directories get the
// directory attribute. The creation time is the host's birth time where the
// file system keeps one, else the write time. A time before 1970 or after
// 2038-01-19 03:14:07 UTC is stored as the nearer of the two, and named in
// tree.notes.
//
// Left out, each with a line in tree.problems: a name the set cannot store
// (see host_name_to_set_name), a full path (C:\DIR\NAME) longer than 511
// characters, a file of 2 GiB or more, a file that cannot be opened for
// reading, a directory that cannot be listed, a symbolic link to a directory,
// and anything but files and directories. A symbolic link to a file is stored
// as that file.
//
// Fails (result false, reason in error) only when dir itself is not a
// directory that can be listed.
bool scan_tree(const std::filesystem::path& dir, source_tree& tree, std::string& error);

// Length of the catalog path of the root: the drive letter and a colon.
inline constexpr size_t root_path_chars = 2;

}  // namespace setwriter
