// The checks before writing: what restoring a list of entries would take of
// the volume, worked out from the volume as it stands without writing
// anything, and the free clusters.
//
// The entries are followed in the order the walk will write them, with the
// rules the writer applies: a name already in its directory (compared as the
// directory managers compare names) takes no entry; a new name takes its short
// entry and its long-name pieces, at the end mark of a subdirectory, which
// grows by whole clusters, or in the first run of free root entries; a new
// directory takes one cluster; a file takes its size in whole clusters, since
// every write starts a new cluster and every write but a file's last is a
// multiple of the cluster; a file that replaces another frees that one's chain
// first. The clusters needed are the most the restore holds at one time.
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "le.h"
#include "volume.h"

namespace fatvol {

uint32_t directory_slots(std::string_view name) {
    const std::string long_name = safe_long_name(name);
    const short_basis b = make_basis(long_name);
    // Which tail a lossy name gets does not change how many pieces it needs.
    const bool pieces = b.lossy || long_name != b.name;
    return 1 + (pieces ? static_cast<uint32_t>((long_name.size() + 12) / 13) : 0);
}

namespace {

constexpr size_t none = static_cast<size_t>(-1);
constexpr uint16_t first_end_mark = 0xFFF8;

std::u16string folded(std::string_view name) {
    const std::array<char16_t, 256>& fold = folded_bytes();
    std::u16string out;
    out.reserve(name.size());
    for (const char c : name) out += fold[static_cast<uint8_t>(c)];
    return out;
}

uint64_t clusters_for(int64_t bytes, uint32_t cluster_bytes) {
    return bytes <= 0 ? 0 : (static_cast<uint64_t>(bytes) + cluster_bytes - 1) / cluster_bytes;
}

// A directory as the restore will leave it.
struct plan_dir {
    bool on_volume = false;      // it exists on the volume already
    uint16_t first_cluster = 0;  // on the volume; 0 for the root
    bool room_known = false;     // subdirectories: slots_used and capacity are set
    uint64_t slots_used = 0;     // entries up to the end mark
    uint64_t capacity = 0;       // entries its clusters hold
    std::unordered_map<std::u16string, size_t> names;  // folded name -> plan_name
};

// A name in a directory, found on the volume or made by the restore.
struct plan_name {
    bool directory = false;
    bool on_volume = false;      // found on the volume and not replaced yet
    uint16_t first_cluster = 0;  // on the volume
    uint64_t clusters = 0;       // a file of the restore: the clusters it holds
    size_t dir = none;           // a directory: its plan_dir
};

}  // namespace

uint64_t volume::count_free_clusters() {
    if (!initialised_) return 0;
    const volume_geometry& g = geometry_;
    std::array<uint8_t, 512> sector{};
    uint64_t free = 0;
    for (uint32_t i = 0; i <= g.last_fat_sector; ++i) {
        const uint32_t at = g.reserved_sectors + i;
        const uint8_t* bytes = nullptr;
        for (const cache_slot& s : fat_cache_)
            if (s.valid && s.first_sector == at) bytes = s.buffer;
        if (bytes == nullptr) {
            read_or_stop(at, 1, sector.data());
            bytes = sector.data();
        }
        const uint32_t entries = i < g.last_fat_sector ? 256 : g.entries_in_last_fat_sector;
        for (uint32_t e = i == 0 ? 2 : 0; e < entries; ++e)
            if (le::get_u16(bytes + 2 * e) == 0) ++free;
    }
    return free;
}

space_needs volume::space_needed(const std::vector<planned_entry>& entries) {
    space_needs needs;
    if (!initialised_) return needs;
    const uint32_t cluster_bytes = geometry_.bytes_per_cluster;
    const uint64_t per_cluster = cluster_bytes / dir_entry_bytes;
    needs.cluster_bytes = cluster_bytes;
    needs.clusters_free = count_free_clusters();
    needs.root_slots_total = geometry_.root_entries;

    std::vector<uint8_t> root_free(geometry_.root_entries);
    for (size_t i = 0; i < root_free.size(); ++i) {
        const uint8_t first = root_buffer_[i * dir_entry_bytes];
        root_free[i] = first == 0 || first == DELETED_MARK;
        needs.root_slots_free += root_free[i];
    }
    size_t root_scan_from = 0;  // no free entry before it

    int64_t held = 0;  // clusters taken less clusters freed, so far
    auto take = [&](uint64_t n) {
        held += static_cast<int64_t>(n);
        if (held > 0)
            needs.clusters_needed = std::max(needs.clusters_needed, static_cast<uint64_t>(held));
    };
    auto give = [&](uint64_t n) {
        held -= static_cast<int64_t>(n);
        needs.clusters_reused += n;
    };

    std::vector<plan_dir> dirs(1);
    dirs[0].on_volume = true;
    std::vector<plan_name> names;

    // A chain of the volume that is certain: it ends in an end mark and shares
    // no cluster with another measured chain. Else none (not counted as room).
    std::vector<uint8_t> measured;
    auto chain_clusters = [&](uint16_t first) -> std::optional<uint64_t> {
        if (first == 0) return 0;
        if (measured.empty()) measured.assign(65536, 0);
        uint64_t n = 0;
        for (uint32_t c = first;;) {
            if (!is_cluster(c) || measured[c] != 0 || n >= geometry_.cluster_count)
                return std::nullopt;
            measured[c] = 1;
            ++n;
            const uint16_t next = next_cluster(static_cast<uint16_t>(c));
            if (next >= first_end_mark) return n;
            c = next;
        }
    };

    // The name in directory d, as the restore has left it so far, or none.
    auto find = [&](size_t d, const std::string& name) -> size_t {
        const std::u16string key = folded(name);
        if (const auto at = dirs[d].names.find(key); at != dirs[d].names.end()) return at->second;
        if (!dirs[d].on_volume) return none;
        const uint8_t* entry = nullptr;
        if (d == 0) {
            if (const entry_position* pos = Root_mgr(OP_FIND_L, name))
                entry = root_buffer_.data() + pos->entry_offset;
        } else {
            const uint16_t first = dirs[d].first_cluster;
            if (!is_cluster(first)) return none;
            const sub_search s = search_sub(first, name, false);
            if (!s.found) {
                if (!dirs[d].room_known) {
                    dirs[d].room_known = true;
                    dirs[d].slots_used = s.room_slot;
                    dirs[d].capacity = s.room_offset < 0
                                           ? s.room_slot
                                           : (s.room_slot / per_cluster + 1) * per_cluster;
                }
                return none;
            }
            cache_slot* block = dir_block(s.cluster, true);
            if (block == nullptr) return none;
            entry = block->buffer + s.offset;
        }
        if (entry == nullptr) return none;
        plan_name n;
        n.directory = (entry[dirent::attribute] & ATTR_DIRECTORY) != 0;
        n.on_volume = true;
        n.first_cluster = le::get_u16(entry + dirent::first_cluster);
        names.push_back(n);
        dirs[d].names.emplace(key, names.size() - 1);
        return names.size() - 1;
    };

    // The plan_dir of a directory name, made on first use.
    auto dir_of = [&](size_t n) {
        if (names[n].dir == none) {
            plan_dir d;
            d.on_volume = names[n].on_volume;
            d.first_cluster = names[n].first_cluster;
            dirs.push_back(std::move(d));
            names[n].dir = dirs.size() - 1;
        }
        return names[n].dir;
    };

    // Makes the entries of a new name in directory d.
    auto add = [&](size_t d, const std::string& name, plan_name n) {
        const uint32_t slots = directory_slots(name);
        if (d == 0) {
            needs.root_slots_needed += slots;
            while (root_scan_from < root_free.size() && root_free[root_scan_from] == 0)
                ++root_scan_from;
            size_t run = 0;
            size_t i = root_scan_from;
            for (; i < root_free.size() && run < slots; ++i) run = root_free[i] != 0 ? run + 1 : 0;
            if (run == slots)
                std::fill(root_free.begin() + static_cast<std::ptrdiff_t>(i - slots),
                          root_free.begin() + static_cast<std::ptrdiff_t>(i), uint8_t{0});
            else
                needs.root_fits = false;
        } else {
            plan_dir& dir = dirs[d];
            if (!dir.room_known) {
                // A directory whose clusters could not be searched.
                dir.room_known = true;
                dir.slots_used = dir.capacity = 0;
            }
            if (dir.slots_used + slots > dir.capacity) {
                const uint64_t grow =
                    (dir.slots_used + slots - dir.capacity + per_cluster - 1) / per_cluster;
                take(grow);
                dir.capacity += grow * per_cluster;
            }
            dir.slots_used += slots;
        }
        names.push_back(n);
        dirs[d].names.emplace(folded(name), names.size() - 1);
        return names.size() - 1;
    };

    size_t open_file = none;  // the file opened last
    int64_t open_bytes = open_ ? open_->size : 0;
    for (const planned_entry& e : entries) {
        if (!e.directory && e.continued) {
            const uint64_t more = clusters_for(open_bytes + e.bytes, cluster_bytes) -
                                  clusters_for(open_bytes, cluster_bytes);
            take(more);
            if (open_file != none) names[open_file].clusters += more;
            open_bytes += std::max<int64_t>(e.bytes, 0);
            continue;
        }
        if (path_below_root(e.path).empty()) continue;
        const std::vector<std::string> parts = path_names(e.path);
        // The directories on the way; a path through a file or a missing
        // directory stops the restore there, and takes nothing more.
        size_t d = 0;
        bool reached = true;
        for (size_t i = 0; i + 1 < parts.size() && reached; ++i) {
            const size_t n = find(d, parts[i]);
            reached = n != none && names[n].directory;
            if (reached) d = dir_of(n);
        }
        if (!reached) continue;
        const std::string& leaf = parts.back();
        const size_t found = find(d, leaf);
        if (e.directory) {
            if (found != none) continue;  // an existing directory keeps its clusters
            plan_name n;
            n.directory = true;
            const size_t made = add(d, leaf, n);
            take(1);
            plan_dir fresh;
            fresh.room_known = true;
            fresh.slots_used = 2;  // "." and ".."
            fresh.capacity = per_cluster;
            dirs.push_back(std::move(fresh));
            names[made].dir = dirs.size() - 1;
            continue;
        }
        const uint64_t clusters = clusters_for(e.bytes, cluster_bytes);
        size_t file = found;
        if (found == none) {
            file = add(d, leaf, plan_name{});
        } else if (names[found].directory) {
            continue;  // a file where a directory is stops the restore
        } else if (names[found].on_volume) {
            if (const std::optional<uint64_t> n = chain_clusters(names[found].first_cluster))
                give(*n);
            else
                ++needs.files_not_counted;
            names[found].on_volume = false;
        } else {
            give(names[found].clusters);
        }
        take(clusters);
        names[file].clusters = clusters;
        open_file = file;
        open_bytes = std::max<int64_t>(e.bytes, 0);
    }
    return needs;
}

}  // namespace fatvol
