// The layout of the target volume, read from its boot sector, and the limits
// of the volumes the writer supports.
#pragma once

#include <cstdint>
#include <string>

namespace fatvol {

struct volume_geometry {
    // From the boot sector.
    uint16_t bytes_per_sector = 0;    // 0x0B
    uint8_t sectors_per_cluster = 0;  // 0x0D
    uint16_t reserved_sectors = 0;    // 0x0E, also the first FAT sector
    uint8_t fat_count = 0;            // 0x10
    uint16_t root_entries = 0;        // 0x11
    uint32_t total_sectors = 0;       // 0x20 when nonzero, else the 16-bit field at 0x13
    uint16_t sectors_per_fat = 0;     // 0x16
    // Derived.
    uint32_t root_start_sector = 0;
    uint16_t root_sectors = 0;
    uint32_t data_start_sector = 0;
    uint16_t cluster_count = 0;
    uint16_t bytes_per_cluster = 0;  // 0 stands for 65536, which is never supported
    uint8_t cluster_shift = 0;
    uint32_t cluster_base_sector = 0;
    uint32_t valid_fat_entries = 0;
    uint16_t last_fat_sector = 0;             // last FAT sector in use
    uint16_t entries_in_last_fat_sector = 0;  // 1..256
    uint32_t data_clusters = 0;               // the cluster count before it is narrowed to 16 bits

    // The first sector of a cluster (computed in 32 bits).
    uint32_t cluster_sector(uint16_t cluster) const {
        return cluster_base_sector + (uint32_t{cluster} << cluster_shift);
    }
    // The highest cluster number of the volume.
    uint16_t max_cluster() const { return static_cast<uint16_t>(cluster_count + 1); }
};

// Reads the fields of a 512-byte boot sector and derives the rest. The root
// directory takes its entries * 32 bytes rounded up to whole sectors, as the
// FAT standard lays it out.
volume_geometry read_geometry(const uint8_t* boot_sector);

// Why the writer cannot work on this volume, or "" when it can: 512-byte
// sectors, 1 to 64 sectors per cluster (a power of two, at most 32 KiB), at
// least one reserved sector and one FAT, a root directory of at least one
// entry (any count the 16-bit field holds: mkfs.fat aligns the root to the
// cluster and gives 1024 or 2048 entries on large volumes), a data area
// inside the volume, 4085 to 65524 clusters, and 1 to 256 sectors per FAT
// with room for every cluster's entry.
std::string geometry_problem(const volume_geometry& g);

// For a volume with a problem: what it is, "it holds a FAT32 volume", "it
// holds a FAT12 volume (it has ...)" or "it holds no FAT volume at all (it
// has ...)", else "it has " and the problem.
std::string what_the_volume_is(const volume_geometry& g, const uint8_t* boot_sector,
                               const std::string& problem);

}  // namespace fatvol
