/*
 * Gives the tests an in-memory drive, a builder for small FAT16 images and a reader that turns an
 * image back into a map of paths. A test builds an image, hands it to a memory_disk, lets a
 * fatvol::volume write through that disk, and then reads the disk's bytes. build_volume and
 * boot_of must agree on the boot sector offsets, because the FAT helpers and the tree reader take
 * their geometry from the image itself. The reader collects faults as strings, and flushed_tree
 * turns them into test failures. The small wrappers near the end do the same for results that are
 * not ok.
 */
#include "fatvol_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "cp437.h"
#include "le.h"

namespace fvtest {

// Throwing unwinds out of whatever called the hook, so the test process survives and fatal_text
// can hand back the message.
fatal::handler throwing_hook() {
    return fatal::handler([](const std::string& text) { throw fatal_stop{text}; });
}

// Both reads and writes pass through here, and the outcome is kept for problem(). The end is
// computed in 64 bits so a huge sector number cannot wrap back into the image. lower_bound finds
// the first failing sector at or after the start: with sector 10 failing, a transfer of 4 from
// sector 8 fails (10 < 12), while one from sector 11 does not.
bool memory_disk::transfer_fails(uint32_t first_sector, uint32_t count) {
    const uint64_t end = (uint64_t{first_sector} + count) * blockdev::sector_bytes;
    auto hit = failing.lower_bound(first_sector);
    last_failed_ = end > image.size() || (hit != failing.end() && *hit < first_sector + count);
    return last_failed_;
}

blockdev::io_status memory_disk::read_sectors(uint32_t first_sector, uint32_t count, void* buffer) {
    // Counted before the check, so failed attempts show up too. A failed read leaves the buffer
    // untouched.
    ++reads;
    if (transfer_fails(first_sector, count)) return blockdev::io_status::failed;
    std::memcpy(buffer, image.data() + size_t{first_sector} * blockdev::sector_bytes,
                size_t{count} * blockdev::sector_bytes);
    return blockdev::io_status::ok;
}

blockdev::io_status memory_disk::write_sectors(uint32_t first_sector, uint32_t count,
                                               const void* buffer) {
    ++writes;
    // The log and the kept bytes are recorded before the failure check, so they tell what was
    // attempted, not what reached the image. With keep_written set from the start, written and
    // write_log share their indexes.
    write_log.emplace_back(first_sector, count);
    if (keep_written) {
        const auto* p = static_cast<const uint8_t*>(buffer);
        written.emplace_back(p, p + size_t{count} * blockdev::sector_bytes);
    }
    if (transfer_fails(first_sector, count)) return blockdev::io_status::failed;
    std::memcpy(image.data() + size_t{first_sector} * blockdev::sector_bytes, buffer,
                size_t{count} * blockdev::sector_bytes);
    return blockdev::io_status::ok;
}

blockdev::io_status memory_disk::sync() {
    ++syncs;
    // Stores how many writes came before this sync, even a failing one. After three writes the
    // value is 3, so log entries 0 to 2 precede the sync and entry 3 follows it.
    sync_at.push_back(write_log.size());
    return sync_fails ? blockdev::io_status::failed : blockdev::io_status::ok;
}

std::string memory_disk::problem() {
    // Without the flag the text comes back even after a transfer that succeeded.
    if (problem_of_last_transfer && !last_failed_) return {};
    return std::string("Drive ") + letter_ + ": cannot be reached.";
}

backupset::catalog_item make_item(const std::string& path, uint8_t attributes, int32_t write_time,
                                  int32_t create_time, int32_t access_time) {
    backupset::catalog_item item{};
    item.entry.attributes = attributes;
    item.entry.write_time = write_time;
    item.entry.create_time = create_time;
    item.entry.access_time = access_time;
    item.entry.name_length = static_cast<int16_t>(path.size());
    // Copies at most one byte less than the field holds, so the last byte keeps its initial zero
    // and a longer path is cut but still terminated.
    std::strncpy(item.name, path.c_str(), sizeof item.name - 1);
    return item;
}

std::vector<uint8_t> build_volume(const layout& l) {
    uint32_t spf = l.sectors_per_fat;
    // A 512-byte FAT sector holds 256 two-byte entries, and entries 0 and 1 belong to no cluster.
    // For 4100 clusters this gives (4102 + 255) / 256 = 17.
    if (spf == 0) spf = (l.clusters + 2 + 255) / 256;
    uint32_t root_sectors = (l.root_entries * 32u + 511) / 512;
    // With the default layout the root takes 32 sectors, so data starts at 1 + 2 * 17 + 32 = 67
    // and the total is 4167. The arithmetic uses 512 throughout; the layout's bytes_per_sector
    // only goes into the boot sector.
    uint32_t data_start = l.reserved + l.fats * spf + root_sectors;
    uint32_t total = data_start + l.clusters * l.sectors_per_cluster;
    // The boot sector still claims the full total, so on a memory_disk transfers beyond the stored
    // part fail as past the end of the image.
    uint32_t stored = l.metadata_only ? data_start + 64 : total;
    std::vector<uint8_t> img(size_t{stored} * 512, 0);
    uint8_t* b = img.data();
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "TESTVOL ", 8);
    le::put_u16(b + 0x0B, l.bytes_per_sector);
    b[0x0D] = l.sectors_per_cluster;
    le::put_u16(b + 0x0E, l.reserved);
    b[0x10] = l.fats;
    le::put_u16(b + 0x11, l.root_entries);
    // Only one of the two total fields is filled and the other stays zero. boot_of relies on that,
    // taking the 32-bit field when it is not zero.
    if (l.total_in_32_bit_field || total > 0xFFFF)
        le::put_u32(b + 0x20, total);
    else
        le::put_u16(b + 0x13, static_cast<uint16_t>(total));
    b[0x15] = 0xF8;
    le::put_u16(b + 0x16, static_cast<uint16_t>(spf));
    b[510] = 0x55;
    b[511] = 0xAA;
    for (uint32_t k = 0; k < l.fats; ++k) {
        uint8_t* fat = b + (l.reserved + k * spf) * 512;
        // The low byte repeats the media byte stored at 0x15.
        le::put_u16(fat, 0xFFF8);
        le::put_u16(fat + 2, 0xFFFF);
    }
    return img;
}

namespace {

struct boot_info {
    uint32_t spc, reserved, fats, root_entries, spf, total, root_start, root_sectors, data_start,
        clusters;
};

// Needs a whole boot sector and a nonzero cluster size, since the cluster count divides by it. The
// division drops a partial cluster at the end; the default layout gives (4167 - 67) / 1 = 4100.
boot_info boot_of(const std::vector<uint8_t>& img) {
    const uint8_t* b = img.data();
    boot_info i{};
    i.spc = b[0x0D];
    i.reserved = le::get_u16(b + 0x0E);
    i.fats = b[0x10];
    i.root_entries = le::get_u16(b + 0x11);
    i.spf = le::get_u16(b + 0x16);
    i.total = le::get_u32(b + 0x20) ? le::get_u32(b + 0x20) : le::get_u16(b + 0x13);
    i.root_start = i.reserved + i.fats * i.spf;
    i.root_sectors = (i.root_entries * 32 + 511) / 512;
    i.data_start = i.root_start + i.root_sectors;
    i.clusters = (i.total - i.data_start) / i.spc;
    return i;
}

}  // namespace

// Nothing is range checked: the cluster must have an entry in the FAT and copy must be below the
// number of FATs. In the default layout, cluster 300 in copy 1 lies at (1 + 17) * 512 + 600 = byte
// 9816.
uint16_t fat_entry(const std::vector<uint8_t>& image, uint16_t cluster, int copy) {
    boot_info i = boot_of(image);
    return le::get_u16(image.data() + (i.reserved + copy * i.spf) * 512 + 2 * cluster);
}

// Writes every copy, so the FATs stay equal.
void set_fat_entry(std::vector<uint8_t>& image, uint16_t cluster, uint16_t value) {
    boot_info i = boot_of(image);
    for (uint32_t k = 0; k < i.fats; ++k)
        le::put_u16(image.data() + (i.reserved + k * i.spf) * 512 + 2 * cluster, value);
}

uint32_t free_clusters(const std::vector<uint8_t>& image) {
    boot_info i = boot_of(image);
    uint32_t n = 0;
    // Data clusters are numbered from 2, so the last one is clusters + 1. Only the first FAT copy
    // is consulted.
    for (uint32_t c = 2; c < i.clusters + 2; ++c)
        if (fat_entry(image, static_cast<uint16_t>(c)) == 0) ++n;
    return n;
}

namespace {

// State shared by the whole recursive walk: out gathers the nodes and seen_dirs the first clusters
// of directories already entered. read_tree fills the members by position, so their order matters.
struct reader {
    const std::vector<uint8_t>& img;
    boot_info bi;
    std::vector<std::string>& problems;
    std::map<std::string, node> out;
    std::set<uint16_t> seen_dirs;

    std::vector<uint16_t> chain(uint16_t first) {
        std::vector<uint16_t> c;
        uint32_t x = first;
        // Any value outside the data clusters ends the chain: an end mark, but also 0, so an empty
        // file gets an empty chain. The size limit stops a loop; such a chain comes out with
        // clusters + 1 members, one more than the volume has.
        while (x >= 2 && x < bi.clusters + 2 && c.size() <= bi.clusters) {
            c.push_back(static_cast<uint16_t>(x));
            x = fat_entry(img, static_cast<uint16_t>(x));
        }
        return c;
    }

    // The cluster must be at least 2 and lie inside the stored image. In the default layout
    // cluster 5 starts at sector 67 + 3 = 70.
    const uint8_t* cluster_bytes(uint16_t c) {
        return img.data() + (size_t{bi.data_start} + size_t{c - 2u} * bi.spc) * 512;
    }

    static std::string dotted(const uint8_t* e) {
        auto trim = [](const uint8_t* p, int n) {
            while (n > 0 && p[n - 1] == ' ') --n;
            return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        };
        std::string name = trim(e, 8);
        // A name that really starts with 0xE5 is stored with 0x05, since 0xE5 there marks a
        // deleted entry.
        if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05)
            name[0] = static_cast<char>(0xE5);
        std::string ext = trim(e + 8, 3);
        return ext.empty() ? name : name + "." + ext;
    }

    // Rotates the sum right by one bit before adding each of the 11 raw name bytes, padding
    // included. After 0x41, a 0x42 gives 0xA0 + 0x42 = 0xE2.
    static uint8_t checksum(const uint8_t* n) {
        uint8_t s = 0;
        for (int i = 0; i < 11; ++i)
            s = static_cast<uint8_t>(((s & 1) ? 0x80 : 0) + (s >> 1) + n[i]);
        return s;
    }

    // entries: each with the cluster that holds it (0 for the root).
    void walk(const std::vector<std::pair<const uint8_t*, uint16_t>>& entries,
              const std::string& prefix, uint16_t self, uint16_t parent, int depth) {
        // Bounds the recursion on a damaged tree. The root is depth 0.
        if (depth > 64) return;
        std::map<int, std::string> pieces;
        int expect = 0;
        uint8_t sum = 0;
        uint16_t piece_cluster = 0;
        bool in_lfn = false;
        size_t start = 0;
        // The root has self 0 and holds no dot entries. A subdirectory without them is given up,
        // as its other entries cannot be relied on.
        if (self != 0) {
            // "." and ".." come first in every subdirectory.
            if (entries.size() < 2 || std::memcmp(entries[0].first, ".          ", 11) != 0 ||
                std::memcmp(entries[1].first, "..         ", 11) != 0) {
                problems.push_back(prefix + ": no . and .. entries");
                return;
            }
            if (le::get_u16(entries[0].first + 26) != self)
                problems.push_back(prefix + ": . has the wrong cluster");
            // For a directory directly under the root the parent is 0, which is what FAT stores in
            // ".." there.
            if (le::get_u16(entries[1].first + 26) != parent)
                problems.push_back(prefix + ": .. has the wrong cluster");
            start = 2;
        }
        for (size_t k = start; k < entries.size(); ++k) {
            const uint8_t* e = entries[k].first;
            // A zero first byte means that no later entry is in use.
            if (e[0] == 0) break;
            // A deleted entry breaks a run of pieces, because the pieces must stand directly
            // before their short entry.
            if (e[0] == 0xE5) {
                in_lfn = false;
                continue;
            }
            // Must come before the volume label test, since 0x0F contains the 0x08 bit as well.
            if (e[11] == 0x0F) {
                int order = e[0] & 0x3F;
                // The piece with the highest number comes first on disk and carries the 0x40 flag.
                // A three-piece name reads 0x43, 0x02, 0x01, and expect runs from 3 down to 0.
                if (e[0] & 0x40) {
                    pieces.clear();
                    expect = order;
                    sum = e[13];
                    in_lfn = true;
                    piece_cluster = entries[k].second;
                }
                if (!in_lfn || order != expect || e[13] != sum) {
                    problems.push_back(prefix + ": long-name piece out of sequence");
                    in_lfn = false;
                    continue;
                }
                std::string chars;
                // The 13 characters lie in three groups, around the attribute, checksum and
                // cluster fields.
                static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int off : offs) {
                    uint16_t ch = le::get_u16(e + off);
                    // A zero ends the name and the padding after it is skipped. A name that fills
                    // its last piece has no zero.
                    if (ch == 0) break;
                    // Names come back in code page 437; "?" for a character it lacks.
                    const int b = cp437::from_unicode(ch);
                    chars.push_back(b < 0 ? '?' : static_cast<char>(b));
                }
                pieces[order] = chars;
                --expect;
                continue;
            }
            if (e[11] & 0x08) {
                in_lfn = false;
                continue;  // volume label
            }
            node n;
            if (in_lfn) {
                // A nonzero expect means the run stopped before piece 1. The node is still
                // recorded, with an empty long name.
                if (expect != 0 || checksum(e) != sum) {
                    problems.push_back(prefix + ": long name without its short entry");
                } else {
                    // Pieces arrive last first, but the map iterates by ascending number, which
                    // restores the reading order.
                    for (auto& [order, chars] : pieces) n.long_name += chars;
                    // Compares the cluster of the first piece on disk with that of the short
                    // entry. Root entries all carry 0, so the flag stays false there.
                    n.pieces_straddle = piece_cluster != entries[k].second;
                }
            }
            in_lfn = false;
            n.short_name = dotted(e);
            n.attributes = e[11];
            n.create_time = le::get_u16(e + 14);
            n.create_date = le::get_u16(e + 16);
            n.access_date = le::get_u16(e + 18);
            n.write_time = le::get_u16(e + 22);
            n.write_date = le::get_u16(e + 24);
            n.first_cluster = le::get_u16(e + 26);
            n.size = le::get_u32(e + 28);
            n.chain = chain(n.first_cluster);
            // Without pieces, byte 12 may ask for a lower-case name or extension.
            std::string shown = n.long_name;
            if (shown.empty()) {
                shown = n.short_name;
                size_t dot = shown.find('.');
                for (size_t j = 0; j < shown.size(); ++j) {
                    bool in_ext = dot != std::string::npos && j > dot;
                    // Bit 0x08 lowers the name and 0x10 the extension: README.TXT with 0x08 is
                    // shown as readme.TXT, with 0x18 as readme.txt.
                    if ((e[12] & (in_ext ? 0x10 : 0x08)) && shown[j] >= 'A' && shown[j] <= 'Z')
                        shown[j] = static_cast<char>(shown[j] - 'A' + 'a');
                }
            }
            n.path = prefix + (prefix.empty() ? "" : "/") + shown;
            // The later entry replaces the earlier one in the map, so the reported problem is the
            // only trace of the first.
            if (out.count(n.path)) problems.push_back(n.path + ": name twice");
            out[n.path] = n;
            // The insert succeeds once per first cluster, so a directory that links back to one
            // already entered is listed but not walked again.
            if ((n.attributes & 0x10) && seen_dirs.insert(n.first_cluster).second) {
                std::vector<std::pair<const uint8_t*, uint16_t>> sub;
                // One 512-byte sector holds 16 entries of 32 bytes.
                uint32_t per = bi.spc * 512 / 32;
                for (uint16_t c : n.chain)
                    for (uint32_t j = 0; j < per; ++j)
                        sub.emplace_back(cluster_bytes(c) + j * 32, c);
                walk(sub, n.path, n.first_cluster, self, depth + 1);
            }
        }
    }
};

}  // namespace

std::map<std::string, node> read_tree(const std::vector<uint8_t>& image,
                                      std::vector<std::string>& problems) {
    reader r{image, boot_of(image), problems, {}, {}};
    std::vector<std::pair<const uint8_t*, uint16_t>> root;
    // The root is a fixed area outside the data clusters, so its entries are taken by count and
    // not through a chain.
    for (uint32_t j = 0; j < r.bi.root_entries; ++j)
        root.emplace_back(image.data() + size_t{r.bi.root_start} * 512 + j * 32, 0);
    r.walk(root, "", 0, 0, 0);
    return r.out;
}

fatvol::name_result restore_dir(fatvol::volume& v, const std::string& path, uint8_t attributes,
                                int32_t write_time) {
    return v.create_directory(make_item(path, attributes, write_time));
}

fatvol::name_result restore_file(fatvol::volume& v, const std::string& path,
                                 const std::string& data, uint8_t attributes, int32_t write_time) {
    fatvol::open_result opened = v.open_target_file(make_item(path, attributes, write_time));
    const fatvol::name_result r = opened.name;
    // Without a made file there is nothing to write or close.
    if (!r.made()) return r;
    fatvol::open_file& rec = opened.file;
    // 70000 bytes go out as 32768, 32768 and 4464. Empty data makes no write, but the file is
    // still closed.
    for (size_t at = 0; at < data.size(); at += 32768) {
        size_t n = std::min<size_t>(32768, data.size() - at);
        v.write_data(rec, static_cast<uint32_t>(n),
                     reinterpret_cast<const uint8_t*>(data.data()) + at);
    }
    v.close_target_file(rec);
    return r;
}

namespace {

// ADD_FAILURE does not end the test, so the caller still needs a value to return.
bool succeeded(fatvol::vol_result r, const char* what) {
    if (r == fatvol::vol_result::ok) return true;
    ADD_FAILURE() << what << " gave result " << static_cast<int>(r);
    return false;
}

}  // namespace

// 0 can stand for failure because data clusters start at 2.
uint16_t alloc_run(fatvol::volume& v, uint16_t& wanted) {
    uint16_t first = 0;
    return succeeded(v.fat_table().alloc_run(wanted, first), "alloc_run") ? first : 0;
}

uint16_t extend_chain(fatvol::volume& v, uint16_t cluster, uint16_t& wanted) {
    uint16_t first = 0;
    return succeeded(v.fat_table().extend_chain(cluster, wanted, first), "extend_chain") ? first
                                                                                         : 0;
}

uint16_t next_cluster(fatvol::volume& v, uint16_t cluster) {
    uint16_t next = 0;
    return succeeded(v.fat_table().next_cluster(cluster, next), "next_cluster") ? next : 0;
}

void free_chain(fatvol::volume& v, uint16_t cluster) {
    succeeded(v.fat_table().free_chain(cluster), "free_chain");
}

fatvol::cache_slot* dir_block(fatvol::volume& v, uint16_t cluster, bool read) {
    fatvol::cache_slot* slot = nullptr;
    return succeeded(v.dirs().dir_block(cluster, read, slot), "dir_block") ? slot : nullptr;
}

// A full volume also gives 0; only a failure adds a test failure.
uint64_t count_free_clusters(fatvol::volume& v) {
    uint64_t free = 0;
    return succeeded(v.fat_table().count_free(free), "count_free") ? free : 0;
}

std::map<std::string, node> flushed_tree(mem_volume& v) {
    // The reader sees only the bytes of the image, so the volume must write out what it still
    // holds first.
    v->volume_flush();
    std::vector<std::string> problems;
    auto tree = read_tree(v.image(), problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    return tree;
}

std::vector<uint8_t> load_image(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // file_size throws when the file does not exist, so a missing image does not pass as an empty
    // one.
    std::vector<uint8_t> bytes(std::filesystem::file_size(p));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void save_image(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    // Binary mode keeps 0x0A bytes from being expanded on Windows, and trunc drops the tail of a
    // longer old file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fvtest
