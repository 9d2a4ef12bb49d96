// Reads a whole backup set back through the extent readers, the way the
// catalog walk does (depth first, blocks decoded in pairs into one buffer,
// spanned parts joined), and notes every breach of the format's rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog_entry.h"
#include "set_format.h"

namespace settest {

struct read_file {
    backupset::catalog_entry entry{};  // of its last part
    std::string data;
    int parts = 0;
    std::vector<int> extents;  // index of the extent of each part
};

struct read_set_result {
    std::vector<backupset::set_header> headers;
    std::vector<int32_t> statuses;
    // "D C:\DIR" or "F C:\DIR\NAME" in walk order, one list per extent.
    std::vector<std::vector<std::string>> walk;
    std::map<std::string, backupset::catalog_entry> directories;  // by full path
    std::map<std::string, read_file> files;                       // by full path
    std::vector<std::string> breaches;
    uint64_t reads = 0;       // of the extent files
    uint64_t bytes_read = 0;  // by those reads
};

// read_ahead_workers: the threads that decode ahead (see set_file), or -1 for
// the stream's default.
read_set_result read_set(const std::vector<std::filesystem::path>& extents,
                         int read_ahead_workers = -1);

}  // namespace settest
