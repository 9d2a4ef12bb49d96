/*
 * Reads FAT16 images straight from their bytes and tells which states of a volume lie between a
 * known before and a known after. A reader finds directory slots and cluster chains, entries_of
 * turns slots into entries, and three recursive walks from the root build on both. The
 * expectations walk both reference images first and keep each name with its old and new bytes;
 * judge then walks an image under test and looks every entry up there. metadata_bytes walks
 * directories only, and fsck_harm works apart from the rest, on the text fsck.fat prints.
 */
#include "crash_check.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "cp437.h"
#include "le.h"

namespace crashcheck {

namespace {

// The layout of a volume as its boot sector gives it.
struct layout {
    // Sizes and starts are in sectors of 512 bytes, the starts counted from the beginning of the
    // image; fats, root_entries and clusters are plain counts.
    uint32_t spc = 0, reserved = 0, fats = 0, root_entries = 0, spf = 0, total = 0;
    uint32_t root_start = 0, data_start = 0, clusters = 0;
    uint32_t cluster_bytes() const { return spc * 512; }
};

// Needs an image that holds at least a boot sector with a nonzero spc, since the cluster count is
// divided by it. With 1 reserved sector, 2 FATs of 32 sectors and 512 root entries, the root
// starts at 1 + 2 * 32 = 65 and the data at 65 + 32 = 97.
layout layout_of(const std::vector<uint8_t>& img) {
    layout l;
    const uint8_t* b = img.data();
    l.spc = b[0x0D];
    l.reserved = le::get_u16(b + 0x0E);
    l.fats = b[0x10];
    l.root_entries = le::get_u16(b + 0x11);
    l.spf = le::get_u16(b + 0x16);
    // The 32-bit total counts when it is set; a volume small enough for the 16-bit field leaves it
    // zero.
    l.total = le::get_u32(b + 0x20) != 0 ? le::get_u32(b + 0x20) : le::get_u16(b + 0x13);
    l.root_start = l.reserved + l.fats * l.spf;
    // The root directory is rounded up to whole sectors, because the data area starts on a sector
    // boundary.
    l.data_start = l.root_start + (l.root_entries * 32 + 511) / 512;
    l.clusters = (l.total - l.data_start) / l.spc;
    return l;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string dotted(const uint8_t* e) {
    auto trim = [](const uint8_t* p, int n) {
        while (n > 0 && p[n - 1] == ' ') --n;
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    };
    std::string name = trim(e, 8);
    // A stored first byte of 0x05 stands for 0xE5, which in that place would mark the entry as
    // deleted.
    if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);
    const std::string ext = trim(e + 8, 3);
    return ext.empty() ? name : name + "." + ext;
}

// Rotates the sum right by one bit and adds the next of the 11 raw name bytes, modulo 256: a sum
// of 0x03 becomes 0x81 before the addition. It takes the padded on-disk name, not the result of
// dotted.
uint8_t short_checksum(const uint8_t* n) {
    uint8_t s = 0;
    for (int i = 0; i < 11; ++i) s = static_cast<uint8_t>(((s & 1) ? 0x80 : 0) + (s >> 1) + n[i]);
    return s;
}

// One short entry with the long name its pieces give (empty when it has none
// or they do not fit it).
struct found_entry {
    std::string long_name;
    std::string short_name;
    uint8_t attributes = 0;
    uint16_t first_cluster = 0;
    uint32_t size = 0;
};

// The entries of a directory's slots up to its end mark; deleted entries,
// volume labels and pieces that lead to no short entry are passed over.
std::vector<found_entry> entries_of(const std::vector<const uint8_t*>& slots) {
    std::vector<found_entry> out;
    std::map<int, std::string> pieces;
    int expect = 0;
    uint8_t sum = 0;
    bool in_lfn = false;
    // Long-name pieces lie before their short entry, last piece first. A name of 20 characters
    // gives the slots 0x42, 0x01 and then the short entry: expect starts at 2, drops to 1 and
    // reaches 0 when all pieces have been seen. Whatever breaks this sequence clears in_lfn, and
    // the short entry that follows then gets no long name.
    for (const uint8_t* e : slots) {
        if (e[0] == 0) break;
        if (e[0] == 0xE5) {
            in_lfn = false;
            continue;
        }
        if (e[11] == 0x0F) {
            const int order = e[0] & 0x3F;
            if (e[0] & 0x40) {
                pieces.clear();
                expect = order;
                sum = e[13];
                in_lfn = true;
            }
            // A piece out of order or with another checksum belongs to a different name, so the
            // whole run is dropped until a slot with 0x40 starts a new one.
            if (!in_lfn || order != expect || e[13] != sum) {
                in_lfn = false;
                continue;
            }
            std::string chars;
            static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int off : offs) {
                const uint16_t ch = le::get_u16(e + off);
                // A name that does not fill its last piece ends in 0 and is padded with 0xFFFF.
                if (ch == 0 || ch == 0xFFFF) break;
                // A character outside code page 437 becomes '?'. The reference volumes and the
                // judged one are read through this same function, so such a name still matches
                // itself.
                const int b = cp437::from_unicode(ch);
                chars.push_back(b < 0 ? '?' : static_cast<char>(b));
            }
            // Keyed by order, so that iterating the map later joins the pieces from first to last
            // although they arrive in reverse.
            pieces[order] = chars;
            --expect;
            continue;
        }
        // This test has to follow the one for 0x0F, because the attribute of a long-name piece
        // contains the volume label bit too.
        if (e[11] & 0x08) {
            in_lfn = false;
            continue;
        }
        found_entry f;
        // The checksum ties the pieces to this very short entry; pieces left over from another
        // entry fail here.
        if (in_lfn && expect == 0 && short_checksum(e) == sum)
            for (auto& [order, chars] : pieces) f.long_name += chars;
        in_lfn = false;
        f.short_name = dotted(e);
        f.attributes = e[11];
        f.first_cluster = le::get_u16(e + 26);
        f.size = le::get_u32(e + 28);
        out.push_back(f);
    }
    return out;
}

// Keeps a reference to the image and hands out pointers into it, so the image must outlive the
// reader and the slots taken from it, and must not be resized meanwhile.
class reader {
  public:
    explicit reader(const std::vector<uint8_t>& img) : img_(img), l_(layout_of(img)) {}

    const layout& geometry() const { return l_; }
    // Cluster numbers start at 2: a volume of 100 clusters has the numbers 2 to 101.
    bool is_cluster(uint32_t c) const { return c >= 2 && c < l_.clusters + 2; }
    // Looks into the first FAT only, at two bytes per cluster. Neither this nor cluster() checks
    // its argument; chain() tests each number with is_cluster before it gets here.
    uint16_t fat(uint32_t c) const { return le::get_u16(img_.data() + l_.reserved * 512 + 2 * c); }
    // Cluster 2 is the first of the data area. With 4 sectors per cluster and data_start 97,
    // cluster 5 starts at sector 97 + 3 * 4 = 109.
    const uint8_t* cluster(uint32_t c) const {
        return img_.data() + (size_t{l_.data_start} + size_t{c - 2} * l_.spc) * 512;
    }
    // The chain from first: its clusters, and what is wrong with it ("" when
    // it ends in an end mark after clusters that are all in use).
    std::vector<uint16_t> chain(uint16_t first, std::string& problem) const {
        // On a problem the clusters reached so far are still returned, so callers can go on
        // checking them. The problem string is not cleared on success, so it has to come in empty.
        std::vector<uint16_t> out;
        std::set<uint16_t> seen;
        uint32_t c = first;
        for (;;) {
            if (!is_cluster(c)) {
                problem = "the chain leads to " + std::to_string(c) + ", no cluster";
                return out;
            }
            if (!seen.insert(static_cast<uint16_t>(c)).second) {
                problem = "the chain loops";
                return out;
            }
            // Added before its FAT entry is read, so a cluster whose entry turns out to be free or
            // a bad mark is part of the result as well.
            out.push_back(static_cast<uint16_t>(c));
            const uint16_t next = fat(c);
            if (next == 0) {
                problem = "the chain runs into free cluster " + std::to_string(c);
                return out;
            }
            // End marks have to be caught before the next round, where is_cluster would reject
            // them as a chain that leads nowhere.
            if (next >= 0xFFF8) return out;
            if (next == 0xFFF7) {
                problem = "the chain runs into a bad cluster";
                return out;
            }
            c = next;
        }
    }
    std::vector<const uint8_t*> root_slots() const {
        std::vector<const uint8_t*> s;
        for (uint32_t j = 0; j < l_.root_entries; ++j)
            s.push_back(img_.data() + size_t{l_.root_start} * 512 + j * 32);
        return s;
    }
    // Joins the clusters in chain order into one list, so a long name whose pieces cross a cluster
    // boundary is read like any other.
    std::vector<const uint8_t*> slots(const std::vector<uint16_t>& chain) const {
        std::vector<const uint8_t*> s;
        for (uint16_t c : chain)
            for (uint32_t j = 0; j < l_.cluster_bytes() / 32; ++j) s.push_back(cluster(c) + j * 32);
        return s;
    }
    // Whether the chain holds expected's first size bytes.
    bool holds(const std::vector<uint16_t>& chain, uint32_t size,
               const std::string& expected) const {
        // Expected may be longer than size, which makes this a comparison with its start; a
        // shorter one cannot match.
        if (expected.size() < size) return false;
        size_t done = 0;
        for (uint16_t c : chain) {
            if (done >= size) break;
            // The last cluster is compared only as far as the size goes: 5000 bytes in clusters of
            // 2048 are checked as 2048, 2048 and 904.
            const size_t n = std::min<size_t>(l_.cluster_bytes(), size - done);
            if (std::memcmp(cluster(c), expected.data() + done, n) != 0) return false;
            done += n;
        }
        // False when the chain ended before size bytes were compared. A size of 0 is true even for
        // an empty chain.
        return done == size;
    }
    // Returns fewer than size bytes when the chain is too short for them.
    std::string bytes(const std::vector<uint16_t>& chain, uint32_t size) const {
        std::string out;
        for (uint16_t c : chain) {
            if (out.size() >= size) break;
            const size_t n = std::min<size_t>(l_.cluster_bytes(), size - out.size());
            out.append(reinterpret_cast<const char*>(cluster(c)), n);
        }
        return out;
    }

  private:
    const std::vector<uint8_t>& img_;
    layout l_;
};

std::string canonical(const found_entry& f) {
    return upper(f.long_name.empty() ? f.short_name : f.long_name);
}

}  // namespace

// The order matters: where both volumes have a name, the second pass decides the directory flag
// and what an alias points to, while the old bytes from the first pass stay.
expectations::expectations(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    add(before, false);
    add(after, true);
}

void expectations::add(const std::vector<uint8_t>& image, bool after) {
    const reader r(image);
    std::function<void(const std::vector<const uint8_t*>&, const std::string&, int)> walk =
        [&](const std::vector<const uint8_t*>& slots, const std::string& dir, int depth) {
            for (const found_entry& f : entries_of(slots)) {
                // These two lead back to the directory itself and its parent; following them would
                // walk in circles.
                if (f.short_name == "." || f.short_name == "..") continue;
                const std::string name = canonical(f);
                // Finds the child the earlier volume made under this name or creates it, so one
                // child can hold both the old and the new bytes of a replaced file.
                child& c = dirs_[dir][name];
                c.name = name;
                c.directory = (f.attributes & 0x10) != 0;
                aliases_[dir][upper(f.short_name)] = name;
                if (!f.long_name.empty()) aliases_[dir][upper(f.long_name)] = name;
                std::string problem;
                // An empty file has first cluster 0 and no chain; asking for one would report
                // cluster 0 as a problem.
                const std::vector<uint16_t> chain = f.first_cluster == 0
                                                        ? std::vector<uint16_t>{}
                                                        : r.chain(f.first_cluster, problem);
                if (c.directory) {
                    if (depth < 32) walk(r.slots(chain), dir + "/" + name, depth + 1);
                    continue;
                }
                (after ? c.has_new : c.had_old) = true;
                (after ? c.new_bytes : c.old_bytes) = r.bytes(chain, f.size);
                if (after) ++files_after_;
            }
        };
    walk(r.root_slots(), "", 0);
}

// Only the name is brought to upper case here; dir must already be canonical. The at() calls
// cannot throw, because add writes each alias together with the child it names. The pointer stays
// valid as long as the expectations object.
const expectations::child* expectations::find(const std::string& dir,
                                              const std::string& name) const {
    const auto a = aliases_.find(dir);
    if (a == aliases_.end()) return nullptr;
    const auto n = a->second.find(upper(name));
    if (n == a->second.end()) return nullptr;
    return &dirs_.at(dir).at(n->second);
}

verdict judge(const std::vector<uint8_t>& image, const expectations& e) {
    verdict v;
    const reader r(image);
    const uint32_t cluster_bytes = r.geometry().cluster_bytes();
    // Shared by the whole walk, files and directories alike, so a cluster used twice is found
    // wherever the two chains are. The first path to claim a cluster stays its owner, and later
    // ones are reported against it.
    std::map<uint16_t, std::string> owner;
    auto claim = [&](const std::vector<uint16_t>& chain, const std::string& path) {
        for (uint16_t c : chain) {
            auto [it, fresh] = owner.emplace(c, path);
            if (!fresh)
                v.harm.push_back(path + ": cluster " + std::to_string(c) + " is also in " +
                                 it->second);
        }
    };
    std::function<void(const std::vector<const uint8_t*>&, const std::string&, uint16_t, int)>
        walk = [&](const std::vector<const uint8_t*>& slots, const std::string& dir, uint16_t self,
                   int depth) {
            for (const found_entry& f : entries_of(slots)) {
                if (f.short_name == "." || f.short_name == "..") continue;
                const std::string shown =
                    dir + "/" + (f.long_name.empty() ? f.short_name : f.long_name);
                const expectations::child* c =
                    e.find(dir, f.long_name.empty() ? f.short_name : f.long_name);
                // The second chance by short name covers an entry whose long name is unknown to
                // this directory.
                if (c == nullptr && !f.long_name.empty()) c = e.find(dir, f.short_name);
                if (c == nullptr) {
                    v.harm.push_back(shown + ": an entry of neither the volume before nor after");
                    continue;
                }
                const bool is_dir = (f.attributes & 0x10) != 0;
                if (is_dir != c->directory) {
                    v.harm.push_back(shown + ": a directory where a file was, or the reverse");
                    continue;
                }
                // Built from the canonical name rather than the one shown, since find looks up the
                // children of a directory under this path.
                const std::string path = dir + "/" + c->name;
                std::string problem;
                std::vector<uint16_t> chain;
                if (f.first_cluster != 0) chain = r.chain(f.first_cluster, problem);
                if (!problem.empty()) v.harm.push_back(path + ": " + problem);
                claim(chain, path);
                if (is_dir) {
                    if (chain.empty()) {
                        v.harm.push_back(path + ": a directory without clusters");
                        continue;
                    }
                    const std::vector<const uint8_t*> sub = r.slots(chain);
                    // The chain is not empty here, and even the smallest cluster holds 16 slots,
                    // so the first two exist. "." must give the directory's own first cluster and
                    // ".." that of its parent, which is 0 for a directory in the root.
                    if (std::memcmp(sub[0], ".          ", 11) != 0 ||
                        std::memcmp(sub[1], "..         ", 11) != 0 ||
                        le::get_u16(sub[0] + 26) != f.first_cluster ||
                        le::get_u16(sub[1] + 26) != self) {
                        v.harm.push_back(path +
                                         ": no \".\" and \"..\" that name it and its parent");
                        continue;
                    }
                    if (depth < 32) walk(sub, path, f.first_cluster, depth + 1);
                    continue;
                }
                ++v.files;
                // Rounds up: 5000 bytes in clusters of 2048 need 7047 / 2048 = 3. The 64-bit sum
                // keeps a size near 4 GiB from wrapping round to a small count.
                const uint64_t needed = (uint64_t{f.size} + cluster_bytes - 1) / cluster_bytes;
                // A chain with a problem has already been reported, so its missing clusters are
                // not counted as a second harm.
                if (problem.empty() && chain.size() < needed) {
                    v.harm.push_back(path + ": " + std::to_string(f.size) + " bytes in " +
                                     std::to_string(chain.size()) + " clusters");
                    continue;
                }
                if (chain.size() > needed) v.longer_chains.push_back(path);
                // Old content must be complete, with exactly its old size, while new content may
                // stop anywhere. If a file of 9000 bytes is replaced by one of 5000, an entry of
                // 4096 bytes passes only with the first 4096 of the new ones, and an entry of size
                // 0 passes as their empty start.
                const bool old_ok = c->had_old && f.size == c->old_bytes.size() &&
                                    r.holds(chain, f.size, c->old_bytes);
                const bool new_ok = c->has_new && r.holds(chain, f.size, c->new_bytes);
                if (!old_ok && !new_ok)
                    v.harm.push_back(
                        path + ": " + std::to_string(f.size) +
                        " bytes that are neither its old ones nor the start of its new "
                        "ones");
            }
        };
    walk(r.root_slots(), "", 0, 0);
    return v;
}

std::string metadata_bytes(const std::vector<uint8_t>& image) {
    const reader r(image);
    std::string out(reinterpret_cast<const char*>(image.data()),
                    size_t{r.geometry().data_start} * 512);
    // Each directory is taken once by its first cluster, which also ends the walk on a damaged
    // tree where a directory leads back to one above it.
    std::set<uint16_t> seen;
    std::function<void(const std::vector<const uint8_t*>&, int)> walk =
        [&](const std::vector<const uint8_t*>& slots, int depth) {
            for (const found_entry& f : entries_of(slots)) {
                if (!(f.attributes & 0x10) || f.short_name == "." || f.short_name == "..") continue;
                if (!r.is_cluster(f.first_cluster) || !seen.insert(f.first_cluster).second)
                    continue;
                std::string problem;
                // The problem is ignored on purpose of the result: the clusters up to the break
                // still belong to the bytes returned.
                const std::vector<uint16_t> chain = r.chain(f.first_cluster, problem);
                for (uint16_t c : chain)
                    out.append(reinterpret_cast<const char*>(r.cluster(c)),
                               r.geometry().cluster_bytes());
                if (depth < 32) walk(r.slots(chain), depth + 1);
            }
        };
    walk(r.root_slots(), 0);
    return out;
}

std::vector<std::string> fsck_harm(const std::string& output, size_t truncations) {
    // Matched against whole lines, so a harmless phrase inside a longer message does not excuse
    // it.
    static const std::regex harmless(
        R"(fsck\.fat \d.*|.*: \d+ files?, \d+/\d+ clusters|Leaving filesystem unchanged\.|)"
        R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|)"
        R"(FATs differ but appear to be intact\.|  Using first FAT\.|)"
        // Long-name pieces cut off from their short entry.
        R"(Long filename fragment ".*" found outside a LFN sequence\.|)"
        R"(Orphaned long file name part ".*"|  Auto-deleting\.|)"
        R"(  \(Maybe the start bit is missing on the last fragment\)|  Not auto-correcting this\.)");
    static const std::regex size_line(
        R"(  File size is \d+ bytes, cluster chain length is > \d+ bytes\.)");
    static const std::regex truncating(R"(  Truncating file to \d+ bytes\.)");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> harm;
    size_t truncated = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty() || std::regex_match(lines[i], harmless)) continue;
        // A file with too long a chain takes three lines: its path, the size line and the
        // truncation line. Only a complete group raises the count, as it is tested last. With
        // truncations at 1, the first group is skipped and all three lines of a second one are
        // returned as harm.
        if (i + 2 < lines.size() && std::regex_match(lines[i + 1], size_line) &&
            std::regex_match(lines[i + 2], truncating) && ++truncated <= truncations) {
            i += 2;
            continue;
        }
        harm.push_back(lines[i]);
    }
    return harm;
}

}  // namespace crashcheck
