// The entries are followed in the order the walk will write them, with the
// rules the writer applies: a name already in its directory (compared as the
// directory managers compare names) takes no entry; a new name takes its short
// entry and its long-name pieces, at the end mark of a subdirectory, which
// grows by whole clusters, or in the first run of free root entries; a new
// directory takes one cluster; a file takes its size in whole clusters, since
// every write starts a new cluster and every write but a file's last is a
// multiple of the cluster; a file that replaces another frees that one's chain
// first. The clusters needed are the most the restore holds at one time.
#include "space_plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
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

// The restore followed entry by entry over what the volume holds.
class planner {
  public:
    planner(const volume_geometry& g, const block_caches& caches, directories& dirs, fat& fat,
            space_needs& needs)
        : g_(g),
          caches_(caches),
          dirs_(dirs),
          fat_(fat),
          needs_(needs),
          per_cluster_(g.bytes_per_cluster / dir_entry_bytes),
          root_free_(g.root_entries) {
        needs_.cluster_bytes = g.bytes_per_cluster;
        needs_.root_slots_total = g.root_entries;
        for (size_t i = 0; i < root_free_.size(); ++i) {
            const uint8_t first = caches.root_bytes()[i * dir_entry_bytes];
            root_free_[i] = first == 0 || first == deleted_mark;
            needs_.root_slots_free += root_free_[i];
        }
        dirs_list_.resize(1);
        dirs_list_[0].on_volume = true;
    }

    vol_result run(const std::vector<planned_entry>& entries, int64_t open_bytes);

  private:
    void take(uint64_t n) {
        held_ += static_cast<int64_t>(n);
        if (held_ > 0)
            needs_.clusters_needed = std::max(needs_.clusters_needed, static_cast<uint64_t>(held_));
    }
    void give(uint64_t n) {
        held_ -= static_cast<int64_t>(n);
        needs_.clusters_reused += n;
    }
    // A chain of the volume that is certain: it ends in an end mark and
    // shares no cluster with another measured chain. Else none (not counted
    // as room).
    vol_result chain_clusters(uint16_t first, std::optional<uint64_t>& out);
    // The name in directory d, as the restore has left it so far, or none.
    vol_result find(size_t d, const std::string& name, size_t& out);
    // The plan_dir of a directory name, made on first use.
    size_t dir_of(size_t n);
    // Makes the entries of a new name in directory d.
    size_t add(size_t d, const std::string& name, plan_name n);
    void add_to_root(uint32_t slots);

    const volume_geometry& g_;
    const block_caches& caches_;
    directories& dirs_;
    fat& fat_;
    space_needs& needs_;
    const uint64_t per_cluster_;
    std::vector<uint8_t> root_free_;
    size_t root_scan_from_ = 0;  // no free root entry before it
    int64_t held_ = 0;           // clusters taken less clusters freed, so far
    std::vector<plan_dir> dirs_list_;
    std::vector<plan_name> names_;
    std::vector<uint8_t> measured_;
};

vol_result planner::chain_clusters(uint16_t first, std::optional<uint64_t>& out) {
    out.reset();
    if (first == 0) {
        out = 0;
        return vol_result::ok;
    }
    if (measured_.empty()) measured_.assign(65536, 0);
    uint64_t n = 0;
    for (uint32_t c = first;;) {
        if (!fat_.is_cluster(c) || measured_[c] != 0 || n >= g_.cluster_count)
            return vol_result::ok;
        measured_[c] = 1;
        ++n;
        uint16_t next = 0;
        if (const vol_result r = fat_.next_cluster(static_cast<uint16_t>(c), next);
            r != vol_result::ok)
            return r;
        if (next >= first_end_mark) {
            out = n;
            return vol_result::ok;
        }
        c = next;
    }
}

vol_result planner::find(size_t d, const std::string& name, size_t& out) {
    out = none;
    const std::u16string key = folded(name);
    if (const auto at = dirs_list_[d].names.find(key); at != dirs_list_[d].names.end()) {
        out = at->second;
        return vol_result::ok;
    }
    if (!dirs_list_[d].on_volume) return vol_result::ok;
    const uint8_t* entry = nullptr;
    if (d == 0) {
        std::optional<entry_position> pos;
        if (const vol_result r = dirs_.root_find_long(name, pos); r != vol_result::ok) return r;
        if (pos) entry = caches_.root_bytes() + pos->entry_offset;
    } else {
        const uint16_t first = dirs_list_[d].first_cluster;
        if (!fat_.is_cluster(first)) return vol_result::ok;
        sub_search s;
        if (const vol_result r = dirs_.search(first, name, false, true, s); r != vol_result::ok)
            return r;
        if (!s.found) {
            plan_dir& dir = dirs_list_[d];
            if (!dir.room_known) {
                dir.room_known = true;
                dir.slots_used = s.room_slot;
                dir.capacity = s.room_offset < 0 ? s.room_slot
                                                 : (s.room_slot / per_cluster_ + 1) * per_cluster_;
            }
            return vol_result::ok;
        }
        cache_slot* block = nullptr;
        const vol_result r = dirs_.dir_block(s.cluster, true, block);
        if (r == vol_result::block_unreachable) return vol_result::ok;
        if (r != vol_result::ok) return r;
        entry = block->buffer + s.offset;
    }
    if (entry == nullptr) return vol_result::ok;
    plan_name n;
    n.directory = (entry[dirent::attribute] & attr_directory) != 0;
    n.on_volume = true;
    n.first_cluster = le::get_u16(entry + dirent::first_cluster);
    names_.push_back(n);
    dirs_list_[d].names.emplace(key, names_.size() - 1);
    out = names_.size() - 1;
    return vol_result::ok;
}

size_t planner::dir_of(size_t n) {
    if (names_[n].dir == none) {
        plan_dir d;
        d.on_volume = names_[n].on_volume;
        d.first_cluster = names_[n].first_cluster;
        dirs_list_.push_back(std::move(d));
        names_[n].dir = dirs_list_.size() - 1;
    }
    return names_[n].dir;
}

// The first run of free root entries, as the root manager places them.
void planner::add_to_root(uint32_t slots) {
    needs_.root_slots_needed += slots;
    while (root_scan_from_ < root_free_.size() && root_free_[root_scan_from_] == 0)
        ++root_scan_from_;
    size_t run = 0;
    size_t i = root_scan_from_;
    for (; i < root_free_.size() && run < slots; ++i) run = root_free_[i] != 0 ? run + 1 : 0;
    if (run == slots)
        std::fill(root_free_.begin() + static_cast<std::ptrdiff_t>(i - slots),
                  root_free_.begin() + static_cast<std::ptrdiff_t>(i), uint8_t{0});
    else
        needs_.root_fits = false;
}

size_t planner::add(size_t d, const std::string& name, plan_name n) {
    const uint32_t slots = directory_slots(name);
    if (d == 0) {
        add_to_root(slots);
    } else {
        plan_dir& dir = dirs_list_[d];
        if (!dir.room_known) {
            // A directory whose clusters could not be searched.
            dir.room_known = true;
            dir.slots_used = dir.capacity = 0;
        }
        if (dir.slots_used + slots > dir.capacity) {
            const uint64_t grow =
                (dir.slots_used + slots - dir.capacity + per_cluster_ - 1) / per_cluster_;
            take(grow);
            dir.capacity += grow * per_cluster_;
        }
        dir.slots_used += slots;
    }
    names_.push_back(n);
    dirs_list_[d].names.emplace(folded(name), names_.size() - 1);
    return names_.size() - 1;
}

vol_result planner::run(const std::vector<planned_entry>& entries, int64_t open_bytes) {
    const uint32_t cluster_bytes = g_.bytes_per_cluster;
    size_t open_file = none;  // the file opened last
    for (const planned_entry& e : entries) {
        if (!e.directory && e.continued) {
            const uint64_t more = clusters_for(open_bytes + e.bytes, cluster_bytes) -
                                  clusters_for(open_bytes, cluster_bytes);
            take(more);
            if (open_file != none) names_[open_file].clusters += more;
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
            size_t n = none;
            if (const vol_result r = find(d, parts[i], n); r != vol_result::ok) return r;
            reached = n != none && names_[n].directory;
            if (reached) d = dir_of(n);
        }
        if (!reached) continue;
        const std::string& leaf = parts.back();
        size_t found = none;
        if (const vol_result r = find(d, leaf, found); r != vol_result::ok) return r;
        if (e.directory) {
            if (found != none) continue;  // an existing directory keeps its clusters
            plan_name n;
            n.directory = true;
            const size_t made = add(d, leaf, n);
            take(1);
            plan_dir fresh;
            fresh.room_known = true;
            fresh.slots_used = 2;  // "." and ".."
            fresh.capacity = per_cluster_;
            dirs_list_.push_back(std::move(fresh));
            names_[made].dir = dirs_list_.size() - 1;
            continue;
        }
        const uint64_t clusters = clusters_for(e.bytes, cluster_bytes);
        size_t file = found;
        if (found == none) {
            file = add(d, leaf, plan_name{});
        } else if (names_[found].directory) {
            continue;  // a file where a directory is stops the restore
        } else if (names_[found].on_volume) {
            std::optional<uint64_t> n;
            if (const vol_result r = chain_clusters(names_[found].first_cluster, n);
                r != vol_result::ok)
                return r;
            if (n)
                give(*n);
            else
                ++needs_.files_not_counted;
            names_[found].on_volume = false;
        } else {
            give(names_[found].clusters);
        }
        take(clusters);
        names_[file].clusters = clusters;
        open_file = file;
        open_bytes = std::max<int64_t>(e.bytes, 0);
    }
    return vol_result::ok;
}

}  // namespace

vol_result plan_space(const std::vector<planned_entry>& entries, const volume_geometry& geometry,
                      const block_caches& caches, directories& dirs, fat& fat, int64_t open_bytes,
                      space_needs& needs) {
    needs = space_needs{};
    if (const vol_result r = fat.count_free(needs.clusters_free); r != vol_result::ok) return r;
    planner p(geometry, caches, dirs, fat, needs);
    return p.run(entries, open_bytes);
}

space_needs volume::space_needed(const std::vector<planned_entry>& entries) {
    space_needs needs;
    if (!initialised_) return needs;
    const int64_t open_bytes = file_.record() != nullptr ? file_.record()->size : 0;
    check(plan_space(entries, geometry_, caches_, dirs_, fat_, open_bytes, needs));
    return needs;
}

}  // namespace fatvol
