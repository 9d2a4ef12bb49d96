/*
 * Turns the raw bytes of a boot sector into the volume's layout, then judges whether the writer
 * can use it. Decoding rejects nothing: nonsense fields still give a filled structure, so the
 * layout may be relied on only after geometry_problem has returned an empty string. When it
 * returns a text, that text and the same boot sector go on to what_the_volume_is, which words the
 * final message.
 */
#include "geometry.h"

#include "le.h"

namespace fatvol {

volume_geometry read_geometry(const uint8_t* boot) {
    volume_geometry g;
    g.bytes_per_sector = le::get_u16(boot + 0x0B);
    g.sectors_per_cluster = boot[0x0D];
    g.reserved_sectors = le::get_u16(boot + 0x0E);
    g.fat_count = boot[0x10];
    g.root_entries = le::get_u16(boot + 0x11);
    g.sectors_per_fat = le::get_u16(boot + 0x16);

    g.root_start_sector = g.reserved_sectors + uint32_t{g.fat_count} * g.sectors_per_fat;
    g.root_sectors = static_cast<uint16_t>((uint32_t{g.root_entries} * 32 + 511) / 512);
    g.data_start_sector = g.root_start_sector + g.root_sectors;
    uint32_t total32 = le::get_u32(boot + 0x20);
    g.total_sectors = total32 != 0 ? total32 : le::get_u16(boot + 0x13);
    // Keeps out a division by zero and an unsigned wrap; either way data_clusters stays 0.
    if (g.sectors_per_cluster != 0 && g.total_sectors > g.data_start_sector)
        g.data_clusters = (g.total_sectors - g.data_start_sector) / g.sectors_per_cluster;
    // The narrowed count can look valid when the real one is not: 70000 becomes 4464. Range checks
    // must therefore use data_clusters.
    g.cluster_count = static_cast<uint16_t>(g.data_clusters);
    g.valid_fat_entries = uint32_t{g.cluster_count} + 2;
    // Subtracting 1 first keeps a full last sector in range: 512 entries give sector 1 with 256
    // entries, not sector 2 with none.
    g.last_fat_sector = static_cast<uint16_t>((g.valid_fat_entries - 1) / 256);
    g.entries_in_last_fat_sector =
        static_cast<uint16_t>(g.valid_fat_entries - 256 * uint32_t{g.last_fat_sector});
    g.bytes_per_cluster = static_cast<uint16_t>(g.sectors_per_cluster * 512u);
    // Cluster numbers start at 2. The subtraction may wrap below zero, but cluster_sector adds it
    // back modulo 2^32.
    g.cluster_base_sector = g.data_start_sector - 2u * g.sectors_per_cluster;
    for (unsigned spc = g.sectors_per_cluster; spc > 1; spc >>= 1) ++g.cluster_shift;
    return g;
}

std::string geometry_problem(const volume_geometry& g) {
    auto n = [](uint32_t v) { return std::to_string(v); };
    unsigned spc = g.sectors_per_cluster;
    if (g.bytes_per_sector != 512) return n(g.bytes_per_sector) + " bytes per sector, not 512";
    if (spc == 0 || spc > 64 || (spc & (spc - 1)) != 0)
        // mkfs.fat chooses 64 KiB clusters from about 2 GiB up; a FAT16 volume
        // with 32 KiB clusters reaches 2 GiB only with a larger root.
        return n(spc) + " sectors per cluster, not a power of two up to 64" +
               (spc == 128 ? "; mkfs.fat -F 16 -s 64 -r 2048 makes a volume of up to 2 GiB "
                             "with 32 KiB clusters"
                           : "");
    if (g.reserved_sectors == 0) return "no reserved sector";
    if (g.fat_count == 0) return "no FAT";
    if (g.sectors_per_fat == 0 || g.sectors_per_fat > 256)
        return n(g.sectors_per_fat) + " sectors per FAT, not 1 to 256";
    if (g.root_entries == 0) return "no root directory entry";
    if (g.data_start_sector >= g.total_sectors)
        return "no data area inside its " + n(g.total_sectors) + " sectors";
    // At 65524 clusters the highest number is 65525 (FFF5h), still below the end marks from FFF8h.
    if (g.data_clusters < 4085 || g.data_clusters > 65524)
        return n(g.data_clusters) + " clusters, not 4085 to 65524 as FAT16 has";
    // The two reserved entries count too: 4085 clusters need 4087 entries, so 16 sectors.
    if (uint32_t{g.sectors_per_fat} * 256 < g.valid_fat_entries)
        return n(g.sectors_per_fat) + " sectors per FAT, too few for " + n(g.data_clusters) +
               " clusters";
    return {};
}

std::string what_the_volume_is(const volume_geometry& g, const uint8_t* boot,
                               const std::string& problem) {
    const unsigned bps = g.bytes_per_sector;
    const unsigned spc = g.sectors_per_cluster;
    const bool fat_sector_size = bps == 512 || bps == 1024 || bps == 2048 || bps == 4096;
    if (!fat_sector_size || spc == 0 || (spc & (spc - 1)) != 0 || g.reserved_sectors == 0 ||
        g.fat_count == 0 || g.total_sectors == 0)
        return "it holds no FAT volume at all (it has " + problem + ")";
    // FAT32 keeps its FAT size in the 32-bit field at 0x24 and has no fixed root.
    if (g.sectors_per_fat == 0 && le::get_u32(boot + 0x24) != 0) return "it holds a FAT32 volume";
    // A data area starting past the end also leaves data_clusters at 0, so the first test keeps
    // such a layout from being called FAT12.
    if (g.data_start_sector < g.total_sectors && g.data_clusters < 4085)
        return "it holds a FAT12 volume (it has " + problem + ")";
    return "it has " + problem;
}

}  // namespace fatvol
