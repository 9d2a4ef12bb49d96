// Extents built byte by byte, for what the set writer never writes: blocks
// whose copies reach into the block before, any attribute byte and creation
// times, and odd or damaged catalogs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace handset {

using bytes = std::vector<uint8_t>;

struct spec_entry {
    std::string name;  // bare name for a file, full path for a directory
    bool directory = false;
    int32_t size = 0;
    int32_t part_size = 0;
    int16_t spanned = 0;
    int16_t part_extent = 0;
    uint8_t attributes = 0x20;
    int32_t create_time = 0;
    int32_t access_time = 1000000000;
    int32_t write_time = 1000000000;
    std::vector<bytes> blocks;        // files: this part's blocks as stored
    std::vector<spec_entry> entries;  // directories
};

// n bytes that differ for every seed.
std::string pseudo_random(size_t n, unsigned seed);

// A block as stored: the length field and the payload.
bytes stored(const std::string& data);
bytes compressed(const bytes& payload);

// A file of one part, in stored blocks of 16384 bytes.
spec_entry file_entry(const std::string& name, const std::string& data);

// An extent of drive C: holding the root catalog's entries.
bytes build_extent(int32_t number, int32_t status, const std::vector<spec_entry>& root);

// A set of two extents (numbered 0 and 1) whose file reach.bin (4 blocks,
// 49252 bytes) spans them: block 0 stored in extent 0; in extent 1, block 1
// made of copies from 4098 bytes back, the first of them reaching into block
// 0, block 2 stored, and block 3 (100 bytes) starting with a copy that reaches
// into block 2. Extent 1 also holds HIDDEN.SYS (attributes R, H, S and A, a
// creation time) in the directory C:\Ünï (code page 437 bytes).
struct reaching_set {
    std::array<bytes, 2> extents;
    std::string name = "reach.bin";
    std::string data;  // its bytes as the catalog walk writes them
    std::string hidden_data;
    int32_t hidden_create_time = 0;
    int32_t hidden_access_time = 0;
    int32_t hidden_write_time = 0;
};
reaching_set reaching_back();

}  // namespace handset
