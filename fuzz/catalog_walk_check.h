// A quick consistency check of a FAT16 volume in memory, cheap enough to run
// after every fuzz input: FAT copies alike, every FAT entry a free mark, an end
// mark, a bad mark or a cluster of the volume; every chain inside the volume,
// owned by one entry only and as long as its file's size asks; no cluster in
// use that no entry owns; subdirectories that start with "." and ".." naming
// the right clusters; short names that the FAT standard allows, once per
// directory; long-name pieces in order and carrying their short entry's
// checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace walkfuzz {

// What is wrong with the volume; empty when nothing is.
std::vector<std::string> volume_problems(const std::vector<uint8_t>& image);

// The blank target of the walk fuzz targets: what mkfs.fat -F 16 -s 1 -f 2
// -r 512 makes of 4 MiB (one reserved sector, two FATs of 32 sectors, 32
// sectors of root directory, 8095 clusters of 512 bytes).
std::vector<uint8_t> blank_fuzz_volume();

}  // namespace walkfuzz
