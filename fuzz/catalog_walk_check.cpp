/*
 * Reads a FAT16 image and gathers a line of text for each inconsistency found, and also builds an
 * empty volume that fits the same rules. A check first works out the layout from the boot sector,
 * because every later offset depends on it, and stops there if the layout is unusable. It then
 * looks at the FAT, walks the directory tree from the root and claims each chain for the entry
 * that names it. The claims are shared state: they expose clusters used twice during the walk and,
 * once it is over, clusters that nothing owns.
 */
#include "catalog_walk_check.h"

#include <cstring>
#include <set>

#include "le.h"

namespace walkfuzz {

namespace {

constexpr uint32_t sector_bytes = 512;
constexpr uint32_t entry_bytes = 32;
constexpr uint16_t end_mark = 0xFFF8;  // this and above end a chain
constexpr uint16_t bad_mark = 0xFFF7;
constexpr uint8_t attr_directory = 0x10;
constexpr uint8_t attr_label = 0x08;
// Contains the label bit 0x08, so an entry must be compared with this whole value before its label
// bit is tested.
constexpr uint8_t attr_long_name = 0x0F;
constexpr uint8_t last_piece_flag = 0x40;

// Rotates the sum right by one bit within eight bits, then adds the next name byte; the cast drops
// the carry. A sum of 0x03 becomes 0x81 before the addition.
uint8_t short_name_checksum(const uint8_t* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// The FAT standard's rules for the eleven bytes of a short name: no control
// bytes, none of " * + , . / : ; < = > ? [ \ ] |, no lower-case letters, no
// blank first byte (0x05 stands for 0xE5 there).
bool short_name_allowed(const uint8_t* name) {
    if (name[0] == ' ') return false;
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = name[i];
        if (i == 0 && c == 0x05) continue;
        if (c < 0x20 || c == 0x7F || (c >= 'a' && c <= 'z')) return false;
        // strchr also finds the terminating zero of its list, but a zero byte has already been
        // refused as a control byte.
        if (std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) return false;
    }
    return true;
}

// Strips the padding: "README  TXT" gives "README.TXT". For a part that is all blanks
// find_last_not_of returns npos, and adding 1 wraps to 0, so the whole part is erased and no dot
// is added for an empty extension.
std::string dotted(const uint8_t* name) {
    std::string base(reinterpret_cast<const char*>(name), 8);
    std::string ext(reinterpret_cast<const char*>(name) + 8, 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

class checker {
  public:
    explicit checker(const std::vector<uint8_t>& image) : image_(image) {}

    std::vector<std::string> run() {
        if (!read_layout()) return problems_;
        check_fat();
        // Sized so that a cluster number is the index itself; places 0 and 1 stay at -1. It has to
        // be filled before the directory walk, which claims clusters here.
        owner_.assign(max_cluster_ + 1, -1);
        const uint8_t* root = image_.data() + size_t{root_start_} * sector_bytes;
        check_directory(root, root_entries_, "", 0, 0);
        check_lost_clusters();
        return problems_;
    }

  private:
    void problem(const std::string& text) { problems_.push_back(text); }

    bool read_layout() {
        if (image_.size() < sector_bytes) {
            problem("the image holds no boot sector");
            return false;
        }
        const uint8_t* b = image_.data();
        const uint32_t bytes_per_sector = le::get_u16(b + 0x0B);
        cluster_sectors_ = b[0x0D];
        fat_start_ = le::get_u16(b + 0x0E);
        fats_ = b[0x10];
        root_entries_ = le::get_u16(b + 0x11);
        // A 16-bit sector count of zero means that the count stands in the 32-bit field.
        const uint32_t total =
            le::get_u16(b + 0x13) != 0 ? le::get_u16(b + 0x13) : le::get_u32(b + 0x20);
        media_ = b[0x15];
        fat_sectors_ = le::get_u16(b + 0x16);
        root_start_ = fat_start_ + fats_ * fat_sectors_;
        // Rounds the root directory up to whole sectors: 512 entries of 32 bytes are 16384 bytes,
        // so 32 sectors.
        data_start_ = root_start_ + (root_entries_ * entry_bytes + sector_bytes - 1) / sector_bytes;
        // These tests keep the later reads inside the image: the data area starts before the
        // volume's end, so the subtraction below cannot wrap, and the whole volume lies within the
        // image's bytes.
        if (bytes_per_sector != sector_bytes || cluster_sectors_ == 0 || fats_ == 0 ||
            fat_sectors_ == 0 || data_start_ >= total ||
            uint64_t{total} * sector_bytes > image_.size()) {
            problem("the boot sector does not describe a volume inside the image");
            return false;
        }
        const uint32_t clusters = (total - data_start_) / cluster_sectors_;
        // The cluster count alone decides that a volume is FAT16. The last test makes sure that
        // the FAT has an entry for every cluster, counting the two reserved entries in front.
        if (clusters < 4085 || clusters > 65524 ||
            (clusters + 2) * 2 > fat_sectors_ * sector_bytes) {
            problem("the boot sector does not describe a FAT16 volume");
            return false;
        }
        // Numbering starts at 2, so the last cluster is the count plus 1: 8095 clusters end at
        // 8096. The limit of 65524 keeps this within 16 bits and below the bad mark.
        max_cluster_ = static_cast<uint16_t>(clusters + 1);
        return true;
    }

    const uint8_t* fat_copy(uint32_t k) const {
        return image_.data() + size_t{fat_start_ + k * fat_sectors_} * sector_bytes;
    }
    // Reads the first copy only; check_fat reports copies that differ from it.
    uint16_t fat(uint32_t cluster) const { return le::get_u16(fat_copy(0) + 2 * cluster); }
    bool is_cluster(uint32_t value) const { return value >= 2 && value <= max_cluster_; }
    uint32_t cluster_bytes() const { return cluster_sectors_ * sector_bytes; }
    // The cluster must have passed is_cluster, since cluster 2 is the first of the data area and a
    // smaller number would wrap.
    const uint8_t* cluster_data(uint16_t cluster) const {
        return image_.data() +
               (size_t{data_start_} + size_t{cluster - 2u} * cluster_sectors_) * sector_bytes;
    }

    void check_fat() {
        for (uint32_t k = 1; k < fats_; ++k)
            if (std::memcmp(fat_copy(0), fat_copy(k), size_t{fat_sectors_} * sector_bytes) != 0)
                problem("FAT copy " + std::to_string(k) + " differs from the first");
        if ((fat(0) & 0xFF) != media_) problem("FAT entry 0 does not hold the media byte");
        for (uint32_t c = 2; c <= max_cluster_; ++c) {
            const uint16_t v = fat(c);
            if (v == 1 || (v > max_cluster_ && v < bad_mark))
                problem("FAT entry " + std::to_string(c) + " holds " + std::to_string(v));
        }
        // A FAT fills whole sectors and can have room to spare: 32 sectors hold 8192 entries, so
        // with 8096 as the last cluster, entries 8097 to 8191 must be zero. One report is enough.
        for (uint32_t c = max_cluster_ + 1u; c < fat_sectors_ * sector_bytes / 2; ++c)
            if (fat(c) != 0) {
                problem("FAT entry " + std::to_string(c) + " past the last cluster is in use");
                break;
            }
    }

    // Follows the chain from first and takes its clusters for owner; stops at
    // the first cluster that is no cluster of the volume or is owned already.
    std::vector<uint16_t> take_chain(uint16_t first, const std::string& owner) {
        std::vector<uint16_t> chain;
        const int me = static_cast<int>(owners_.size());
        owners_.push_back(owner);
        uint32_t c = first;
        for (;;) {
            if (!is_cluster(c)) {
                problem(owner + ": chain reaches " + std::to_string(c) + ", no cluster");
                break;
            }
            // Catches a chain that loops as well, because its own earlier clusters are already
            // marked. Each further turn needs an unowned cluster, so the walk ends even on a
            // damaged FAT.
            if (owner_[c] >= 0) {
                problem(owner + ": cluster " + std::to_string(c) + " belongs to " +
                        owners_[static_cast<size_t>(owner_[c])] + " as well");
                break;
            }
            owner_[c] = me;
            chain.push_back(static_cast<uint16_t>(c));
            const uint16_t next = fat(c);
            // End marks are sorted out before the next turn, where is_cluster would report them. A
            // link of 1 or one past the last cluster is left for that test.
            if (next >= end_mark) break;
            if (next == 0 || next == bad_mark) {
                problem(owner + ": chain runs into a free or bad cluster after " +
                        std::to_string(c));
                break;
            }
            c = next;
        }
        return chain;
    }

    // count entries at entries; self and parent: the directory's first cluster
    // and its parent's (0 for the root).
    void check_directory(const uint8_t* entries, uint32_t count, const std::string& path,
                         uint16_t self, uint16_t parent) {
        std::set<std::string> names;
        // Holds pointers into entries, gathered until the short entry they precede turns up.
        std::vector<const uint8_t*> pieces;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = entries + size_t{i} * entry_bytes;
            // A zero first byte marks the end of the directory; whatever stands behind it is not
            // looked at.
            if (e[0] == 0x00) break;
            if (e[0] == 0xE5) {
                pieces.clear();
                continue;
            }
            const uint8_t attr = e[11];
            if (attr == attr_long_name) {
                pieces.push_back(e);
                continue;
            }
            const std::string name = dotted(e);
            const std::string full = path + "/" + name;
            check_pieces(pieces, e, full);
            pieces.clear();
            // Only a subdirectory has a nonzero self. Its first two entries are compared and then
            // skipped, for following them would claim the directory's or its parent's clusters a
            // second time. A child of the root must give 0 as its parent.
            if (self != 0 && i < 2) {
                static const char* const dots[] = {".          ", "..         "};
                if (std::memcmp(e, dots[i], 11) != 0 || (attr & attr_directory) == 0 ||
                    le::get_u16(e + 26) != (i == 0 ? self : parent))
                    problem(path + ": entry " + std::to_string(i) + " is no proper " +
                            (i == 0 ? "\".\"" : "\"..\""));
                continue;
            }
            if ((attr & attr_label) != 0 && (attr & attr_directory) == 0) {
                if (self != 0) problem(full + ": a volume label in a subdirectory");
                continue;
            }
            if (!short_name_allowed(e)) problem(full + ": short name not allowed");
            // Compares the raw eleven bytes, padding included, rather than the dotted form.
            if (!names.insert(std::string(reinterpret_cast<const char*>(e), 11)).second)
                problem(full + ": short name used twice");
            if (le::get_u16(e + 20) != 0) problem(full + ": high cluster word set");
            const uint16_t first = le::get_u16(e + 26);
            const uint32_t size = le::get_u32(e + 28);
            if ((attr & attr_directory) != 0) {
                if (size != 0) problem(full + ": a directory with a size");
                if (!is_cluster(first)) {
                    problem(full + ": a directory without clusters");
                    continue;
                }
                // The chain is claimed before the descent, so a directory that leads back to
                // itself or to an ancestor gets an empty chain and the recursion ends there.
                const std::vector<uint16_t> chain = take_chain(first, full);
                std::vector<uint8_t> bytes;
                // Copies the clusters in chain order into one block, since they may lie scattered
                // over the volume. The block outlives the recursive call, whose pieces point into
                // it.
                for (uint16_t c : chain)
                    bytes.insert(bytes.end(), cluster_data(c), cluster_data(c) + cluster_bytes());
                check_directory(bytes.data(), static_cast<uint32_t>(bytes.size() / entry_bytes),
                                full, first, self);
            } else {
                // Rounds up to whole clusters: 513 bytes need 2 clusters of 512. The 64-bit sum
                // cannot wrap for sizes near 4 GiB.
                const uint64_t wanted = (uint64_t{size} + cluster_bytes() - 1) / cluster_bytes();
                if (wanted == 0) {
                    if (first != 0) problem(full + ": an empty file with clusters");
                    continue;
                }
                const size_t got = take_chain(first, full).size();
                // A chain that take_chain cut short counts only the clusters it claimed, so one
                // damaged link can give two reports.
                if (got != wanted)
                    problem(full + ": " + std::to_string(size) + " bytes in " +
                            std::to_string(got) + " clusters");
            }
        }
        if (!pieces.empty()) problem(path + ": long-name pieces without their short entry");
    }

    // The pieces stand in reverse order before the short entry: the first
    // carries the count with the last-piece flag, the last one number 1.
    void check_pieces(const std::vector<const uint8_t*>& pieces, const uint8_t* short_entry,
                      const std::string& full) {
        if (pieces.empty()) return;
        const uint8_t sum = short_name_checksum(short_entry);
        const size_t n = pieces.size();
        for (size_t k = 0; k < n; ++k) {
            const uint8_t* p = pieces[k];
            // With three pieces the expected first bytes are 0x43, 0x02 and 0x01.
            const uint8_t wanted = static_cast<uint8_t>((n - k) | (k == 0 ? last_piece_flag : 0));
            if (p[0] != wanted || p[13] != sum || p[12] != 0 || le::get_u16(p + 26) != 0) {
                problem(full + ": long-name pieces out of order or for another entry");
                return;
            }
        }
    }

    // Must run after the directory walk has made its claims; before it, every cluster in use would
    // look lost. Bad clusters need no owner.
    void check_lost_clusters() {
        uint32_t lost = 0, first_lost = 0;
        for (uint32_t c = 2; c <= max_cluster_; ++c) {
            const uint16_t v = fat(c);
            // The count goes up only when the tests before it hold, so first_lost is set once, at
            // the lowest such cluster.
            if (v != 0 && v != bad_mark && owner_[c] < 0 && lost++ == 0) first_lost = c;
        }
        if (lost > 0)
            problem(std::to_string(lost) + " clusters in use that no entry owns, the first " +
                    std::to_string(first_lost));
    }

    // Held by reference, so the image must outlive the checker and stay unchanged during a run.
    const std::vector<uint8_t>& image_;
    std::vector<std::string> problems_;
    uint32_t cluster_sectors_ = 0, fat_start_ = 0, fats_ = 0, root_entries_ = 0, fat_sectors_ = 0,
             root_start_ = 0, data_start_ = 0;
    uint8_t media_ = 0;
    uint16_t max_cluster_ = 0;
    std::vector<int> owner_;           // per cluster: index into owners_, -1 for none
    std::vector<std::string> owners_;  // paths of the entries that own chains
};

}  // namespace

std::vector<std::string> volume_problems(const std::vector<uint8_t>& image) {
    return checker(image).run();
}

std::vector<uint8_t> blank_fuzz_volume() {
    constexpr uint32_t total_sectors = 8192;
    constexpr uint16_t fat_sectors = 32;
    // The zero fill does much of the work: FAT entries of zero are free clusters, and a zero first
    // byte in the root directory means that it has no entries.
    std::vector<uint8_t> image(size_t{total_sectors} * sector_bytes, 0);
    uint8_t* b = image.data();
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(b, jump, sizeof jump);
    std::memcpy(b + 3, "WALKFUZZ", 8);
    le::put_u16(b + 0x0B, sector_bytes);
    b[0x0D] = 1;                 // sectors per cluster
    le::put_u16(b + 0x0E, 1);    // reserved sectors
    b[0x10] = 2;                 // FATs
    le::put_u16(b + 0x11, 512);  // root entries
    // 8192 fits the 16-bit field, so the 32-bit count stays zero. The data area starts at sector
    // 97, after 1 reserved sector, 64 of FAT and 32 of root directory, which leaves 8095 clusters.
    le::put_u16(b + 0x13, total_sectors);
    b[0x15] = 0xF8;  // media: fixed disk
    le::put_u16(b + 0x16, fat_sectors);
    le::put_u16(b + 0x18, 32);  // sectors per track
    le::put_u16(b + 0x1A, 2);   // heads
    b[0x24] = 0x80;             // drive number
    b[0x26] = 0x29;             // extended boot signature
    le::put_u32(b + 0x27, 0x1234ABCD);
    std::memcpy(b + 0x2B, "NO NAME    FAT16   ", 19);
    b[510] = 0x55;
    b[511] = 0xAA;
    // Both copies get the same two reserved entries, at sectors 1 and 33. The low byte of entry 0
    // has to equal the media byte set above, 0xF8, or the check reports it.
    for (uint32_t k = 0; k < 2; ++k) {
        uint8_t* fat = b + size_t{1 + k * fat_sectors} * sector_bytes;
        le::put_u16(fat, 0xFFF8);
        le::put_u16(fat + 2, 0xFFFF);
    }
    return image;
}

}  // namespace walkfuzz
