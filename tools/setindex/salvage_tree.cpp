// The salvage reading of a set's catalogs: any subset of its extents, in any
// order, each read as far as it can be, with the checks of the catalog walk
// on every entry; then the parts of each file placed by their numbers.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "carve_scan.h"
#include "set_format.h"
#include "tree_builder.h"

namespace setindex {

namespace {

// Zeros behind a count of 0 that tell a wiped catalog from an empty one.
constexpr size_t wiped_probe_bytes = 16;

}  // namespace

namespace {

constexpr int64_t block_bytes = backupset::block_data_bytes;

bool fields_agree(const backupset::catalog_entry& a, const backupset::catalog_entry& b) {
    return a.size == b.size && a.create_time == b.create_time && a.access_time == b.access_time &&
           a.write_time == b.write_time && a.attributes == b.attributes;
}

}  // namespace

std::string tree_builder::cartridge_text(int64_t number) const {
    return "cartridge " + std::to_string(number - options_.first_number + 1);
}

int64_t tree_builder::extent_numbered(int64_t number) const {
    for (size_t i = 0; i < tree_.extents.size(); ++i)
        if (tree_.extents[i].number_known && tree_.extents[i].number == number)
            return static_cast<int64_t>(i);
    return -1;
}

void tree_builder::salvage_extent(backupset::set_file& file, uint32_t extent_index) {
    extent_ = extent_index;
    extent_number_ = tree_.extents[extent_index].number;
    entries_left_ = backupset::max_catalog_entries(file.size());
    catalogs_.clear();
    events_.resize(tree_.extents.size());
    const std::string root = tree_.nodes[root_node].set_name;
    salvage_walk(file, root, root_node, 0);
}

void tree_builder::lose_catalog(const std::string& set_path, const std::string& why) {
    tree_.lost_catalogs.push_back({extent_, set_path, why});
    tree_.extents[extent_].catalogs_whole = false;
    events_[extent_].push_back({no_node, true});
    problem(set_path, "contents of the directory are lost (" + why + ")");
}

void tree_builder::pass_over(const std::string& record_path, bool directory, bool hides_entries) {
    tree_.damaged_entries.push_back({extent_, record_path, directory});
    // A damaged file entry still has its place in the walk; a directory's
    // catalog is not read, and what it holds is not known.
    events_[extent_].push_back({no_node, hides_entries});
    if (hides_entries) tree_.extents[extent_].catalogs_whole = false;
    problem(record_path, "damaged entry: passed over");
}

// The catalog walk's reading and checks, but a catalog that cannot be read
// loses only its own entries: the walk goes on with the next entry of the
// catalog above. Entries whose bytes were never read from the cartridge
// count as unreadable.
void tree_builder::salvage_walk(backupset::set_file& file, const std::string& path, uint32_t dir,
                                int depth) {
    tree_extent& x = tree_.extents[extent_];
    const int64_t start = file.tell();
    int32_t count = 0;
    if (depth > backupset::max_catalog_depth)
        return lose_catalog(path, "its catalogs nest too deep");
    if (!backupset::read_catalog_count(file, count) || x.unread.any_unread(start, start + 4))
        return lose_catalog(path, "its catalog cannot be read");
    // A root catalog that lists nothing in an extent with bytes behind it
    // was most likely wiped out.
    if (depth == 0 && !carving_ && count <= 0 && file.size() > start + 4)
        return lose_catalog(path, "its root catalog lists nothing, though the extent holds " +
                                      std::to_string(file.size() - start - 4) + " bytes more");
    // A sub-catalog that lists nothing is an empty directory's, unless zeros
    // follow where its entries would be and no other catalog begins behind
    // it (empty directories' catalogs lie side by side): then it was most
    // likely wiped out. Told once every catalog of the extent is known.
    if (depth > 0 && count == 0 &&
        file.size() >= start + 4 + static_cast<int64_t>(wiped_probe_bytes)) {
        uint8_t after[wiped_probe_bytes];
        const bool zeros =
            file.read_exact(after, sizeof after) &&
            std::all_of(after, after + sizeof after, [](uint8_t b) { return b == 0; });
        file.seek(start + 4);
        if (zeros) {
            maybe_wiped_.push_back({extent_, path, start});
            // Its entries are not known: neither a file before nor after.
            events_[extent_].push_back({no_node, true});
        }
    }
    x.starts.push_back(start);
    catalogs_.enter(start);
    // The catalog's bytes, as far as they were read, are kept when it is left.
    struct leave_catalog {
        backupset::catalog_stack& stack;
        std::vector<byte_span>& spans;
        byte_span span;
        ~leave_catalog() {
            stack.leave();
            spans.push_back(span);
        }
    } leave{catalogs_, x.catalogs, {start, start + 4}};
    backupset::catalog_item item;
    for (int32_t i = 0; i < count; ++i) {
        if (entries_left_ == 0)
            return lose_catalog(path, "the extent holds fewer entries than its catalogs name");
        --entries_left_;
        const int64_t at = file.tell();
        if (!backupset::read_catalog_item(file, item))
            return lose_catalog(path, "its catalog cannot be read in full");
        const int64_t after_entry = file.tell();
        leave.span.end = after_entry;
        if (x.unread.any_unread(at, after_entry))
            return lose_catalog(path, "its catalog was not read from the cartridge in full");
        const backupset::entry_check check = backupset::check_entry(path, item);
        if (check.fault == backupset::entry_fault::empty_name)
            return lose_catalog(path, "an entry without a name ends its catalog");
        const std::string name(item.name, static_cast<size_t>(item.entry.name_length));
        const bool escapable = check.fault == backupset::entry_fault::bad_path &&
                               !item.is_directory() && check.host_escapable;
        if (check.fault == backupset::entry_fault::bad_path && !escapable) {
            pass_over(check.record_path, check.record_directory, item.is_directory());
        } else if (!item.is_directory()) {
            // A full path must fit the entry buffer's name.
            if (path.size() + 1 + name.size() > static_cast<size_t>(backupset::max_name_bytes))
                return lose_catalog(path, "a path in its catalog is longer than 511 characters");
            if (!kinds_.note(path, name, false)) {
                pass_over(backupset::recorded_text(path + "\\" + name), false, false);
            } else {
                if (escapable) problem(path + "\\" + name, "its name holds \"/\" or NUL");
                salvage_file(dir, name, item.entry);
            }
        } else if (!kinds_.note({}, name, true)) {
            pass_over(name, true, true);
        } else {
            const uint32_t sub = place_directory(name, &item.entry);
            if (sub == no_node) {
                events_[extent_].push_back({no_node, true});
                x.catalogs_whole = false;
            } else if (!catalogs_.plausible_offset(file, item.entry.offset) ||
                       !file.seek(item.entry.offset)) {
                lose_catalog(name, "its catalog lies where no catalog can");
            } else {
                salvage_walk(file, name, sub, depth + 1);
            }
        }
        if (!file.seek(after_entry)) return lose_catalog(path, "its catalog cannot be read");
    }
}

// Every part is kept with its place in the walk; which parts make one file,
// and where each lies in it, is told once every extent is read.
void tree_builder::salvage_file(uint32_t dir, const std::string& set_name,
                                const backupset::catalog_entry& entry) {
    const std::string full_path = tree_.set_path(dir) + "\\" + set_name;
    const std::string name = host_name(full_path, set_name);
    const size_t event = events_[extent_].size();
    if (name.empty()) {
        events_[extent_].push_back({no_node, false});
        return;
    }
    const tree_extent& x = tree_.extents[extent_];
    if (entry.spanned != 0 && x.number_known && entry.part_extent != x.number) {
        // The walk stops there ("Out of sequence"): the part is damaged.
        tree_.damaged_entries.push_back({extent_, backupset::recorded_text(full_path), false});
        events_[extent_].push_back({no_node, false});
        problem(full_path, "a part names extent " + std::to_string(entry.part_extent) +
                               " but is stored in extent " + std::to_string(x.number) +
                               ": passed over");
        return;
    }
    uint32_t file = child(dir, name);
    if (file != no_node && tree_.nodes[file].directory) {
        problem(full_path, "dropped: a directory of that name comes first");
        events_[extent_].push_back({no_node, false});
        return;
    }
    if (file == no_node) {
        tree_node f;
        f.name = name;
        f.set_name = set_name;
        f.attributes = entry.attributes;
        f.size = std::max<int64_t>(entry.size, 0);
        f.create_time = entry.create_time;
        f.access_time = entry.access_time;
        f.write_time = entry.write_time;
        file = add_node(dir, std::move(f));
        file_order_.push_back(file);
    }
    events_[extent_].push_back({file, false});
    parts_[file].push_back({extent_, event, !carving_, entry});
}

bool tree_builder::file_before(uint32_t extent, size_t event) const {
    const std::vector<walk_event>& ev = events_[extent];
    for (size_t i = 0; i < event && i < ev.size(); ++i)
        if (!ev[i].unknown) return true;
    return false;
}

bool tree_builder::file_after(uint32_t extent, size_t event) const {
    const std::vector<walk_event>& ev = events_[extent];
    for (size_t i = event + 1; i < ev.size(); ++i)
        if (!ev[i].unknown) return true;
    return false;
}

// An extent whose header could not be trusted takes the number its spanned
// parts name, or the one gap in the numbers of the others. One that still
// has none loses its parts.
void tree_builder::resolve_numbers() {
    std::vector<size_t> unknown;
    for (size_t i = 0; i < tree_.extents.size(); ++i) {
        tree_extent& x = tree_.extents[i];
        if (x.number_known) continue;
        std::map<int32_t, size_t> votes;
        for (const auto& [node, candidates] : parts_)
            for (const part_candidate& c : candidates)
                if (c.extent == i && c.entry.spanned != 0) ++votes[c.entry.part_extent];
        int32_t best = 0;
        size_t best_votes = 0;
        for (const auto& [number, n] : votes) {
            if (n > best_votes) {
                best = number;
                best_votes = n;
            }
        }
        if (best_votes > 0 && best >= options_.first_number && extent_numbered(best) < 0) {
            x.number = best;
            x.number_known = true;
        } else {
            unknown.push_back(i);
        }
    }
    if (unknown.size() == 1) {
        int64_t highest = options_.first_number - 1;
        for (const tree_extent& x : tree_.extents)
            if (x.number_known) highest = std::max<int64_t>(highest, x.number);
        std::vector<int64_t> gaps;
        for (int64_t n = options_.first_number; n <= highest; ++n)
            if (extent_numbered(n) < 0) gaps.push_back(n);
        // With no gap it may be the one after the highest, when the last is not known.
        if (gaps.empty() && options_.last_number < 0) gaps.push_back(highest + 1);
        if (gaps.size() == 1) {
            tree_.extents[unknown[0]].number = static_cast<int32_t>(gaps[0]);
            tree_.extents[unknown[0]].number_known = true;
            unknown.clear();
        }
    }
    // Carving keeps the files of such an extent that are not split.
    for (const size_t i : unknown) {
        for (auto& [node, candidates] : parts_) {
            candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                            [&](const part_candidate& c) {
                                                return c.extent == i &&
                                                       !(options_.carve && c.entry.spanned == 0);
                                            }),
                             candidates.end());
        }
    }
}

// Catalogs that no directory entry of another found catalog leads to are
// read from: the rest is read from them, as sub-catalogs. The path of one
// is the parent of its directory entries' paths; one that holds only files
// goes under LOST.n.
void tree_builder::carve_extent(backupset::set_file& file, uint32_t extent_index,
                                const std::string& path) {
    tree_extent& x = tree_.extents[extent_index];
    mapped_extent mapped;
    std::string error;
    if (!mapped.open(path, error)) return;
    const char drive = tree_.nodes[root_node].set_name[0];
    const std::vector<found_catalog> found = find_catalogs(mapped, drive, x.unread, x.catalogs);
    std::unordered_set<int64_t> reached;
    for (const found_catalog& c : found)
        for (const auto& [name, offset] : c.directories) reached.insert(offset);
    extent_ = extent_index;
    extent_number_ = x.number;
    carving_ = true;
    const std::string root = tree_.nodes[root_node].set_name;
    for (const found_catalog& c : found) {
        if (reached.count(c.offset) != 0) continue;
        // A catalog read since it was found (a sub-catalog of one found before).
        if (std::find(x.starts.begin(), x.starts.end(), c.offset) != x.starts.end()) continue;
        std::string catalog_path;
        for (const auto& [name, offset] : c.directories) {
            const std::string parent = name.substr(0, name.rfind('\\'));
            if (catalog_path.empty()) catalog_path = parent;
            if (parent != catalog_path) catalog_path = "?";
        }
        if (catalog_path == "?") continue;
        if (catalog_path.empty()) catalog_path = path_of_parts(c, x.number);
        uint32_t dir = root_node;
        if (catalog_path.empty()) {
            catalog_path = root + "\\LOST." + std::to_string(++lost_names_);
            dir = place_directory(catalog_path, nullptr);
        } else if (catalog_path != root) {
            dir = place_directory(catalog_path, nullptr);
        }
        if (dir == no_node || !file.seek(c.offset)) continue;
        ++x.catalogs_found;
        x.catalogs_whole = false;
        events_[extent_].push_back({no_node, true});
        catalogs_.clear();
        const int depth =
            static_cast<int>(std::count(catalog_path.begin(), catalog_path.end(), '\\'));
        salvage_walk(file, catalog_path, dir, depth);
    }
    carving_ = false;
}

// A catalog that holds only files may still hold a part of a spanned file
// whose other part an extent next to it lists: parts of one file agree on
// name, size, times and attributes, so the catalog is that file's directory.
std::string tree_builder::path_of_parts(const found_catalog& c, int32_t number) const {
    std::string found;
    for (const auto& [name, entry] : c.spanned_files) {
        for (const auto& [node, candidates] : parts_) {
            if (tree_.nodes[node].set_name != name) continue;
            for (const part_candidate& k : candidates) {
                const tree_extent& other = tree_.extents[k.extent];
                if (!other.number_known || std::abs(other.number - number) != 1 || !k.walked ||
                    k.entry.spanned == 0 || !fields_agree(k.entry, entry))
                    continue;
                const std::string path = tree_.set_path(tree_.nodes[node].parent);
                if (!found.empty() && found != path) return {};
                found = path;
            }
        }
    }
    return found;
}

void tree_builder::salvage_finish() {
    for (const maybe_wiped& w : maybe_wiped_) {
        tree_extent& x = tree_.extents[w.extent];
        const int64_t behind = w.start + 4;
        if (behind >= x.bytes ||
            std::find(x.starts.begin(), x.starts.end(), behind) != x.starts.end())
            continue;
        const std::string why = "its catalog lists nothing, and zeros follow it";
        tree_.lost_catalogs.push_back({w.extent, w.path, why});
        x.catalogs_whole = false;
        problem(w.path, "contents of the directory are lost (" + why + ")");
    }
    resolve_numbers();
    for (const uint32_t file : file_order_) place_parts(file, parts_[file]);
    // Nodes of files whose every part was dropped stay, empty and lost.
    for (tree_extent& x : tree_.extents) {
        std::sort(x.starts.begin(), x.starts.end());
        x.starts.erase(std::unique(x.starts.begin(), x.starts.end()), x.starts.end());
    }
    sort_children();
}

// The parts of one file, in extent order. Parts that disagree with the first
// on size, times and attributes (or come twice from one extent) belong to
// another file of the path, and are dropped.
//
// A part's offset in the file is the sum of the sizes of the parts before it.
// Where parts are missing there are up to three kinds of places for them:
// before the first part read, between two parts whose extents are not next
// to each other, and after the last. A part continues one before it only
// when it is the first file entry its extent's walk meets, and goes on in
// the next extent only when it is the last; an extent read whole whose walk
// shows neither, or the set's first or last extent, rules a place out. When
// one place is left it holds the bytes the parts read do not; when several
// are, the offsets behind the first of them cannot be told.
void tree_builder::place_parts(uint32_t node, std::vector<part_candidate>& candidates) {
    tree_node& f = tree_.nodes[node];
    if (candidates.empty()) {
        f.gaps.push_back({0, f.size, "its cartridge cannot be told, and none of its parts placed"});
        return;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [this](const part_candidate& a, const part_candidate& b) {
                         return tree_.extents[a.extent].number < tree_.extents[b.extent].number;
                     });
    const backupset::catalog_entry& first = candidates.front().entry;
    std::vector<part_candidate> kept = {candidates.front()};
    for (size_t i = 1; i < candidates.size(); ++i) {
        const part_candidate& c = candidates[i];
        const bool joins =
            first.spanned != 0 && c.entry.spanned != 0 && fields_agree(first, c.entry) &&
            tree_.extents[c.extent].number > tree_.extents[kept.back().extent].number;
        if (joins) {
            kept.push_back(c);
        } else {
            problem(node, "dropped: a part on " + cartridge_text(tree_.extents[c.extent].number) +
                              " that does not belong to the file of that name");
        }
    }
    f.attributes = first.attributes;
    f.size = first.size;
    if (f.size < 0) {
        problem(node, "its size is negative; shown as empty");
        f.size = 0;
    }
    f.create_time = first.create_time;
    f.access_time = first.access_time;
    f.write_time = first.write_time;
    f.spanned = first.spanned != 0;

    auto make_part = [&](const part_candidate& c, int64_t start) {
        file_part p;
        p.extent = c.extent;
        p.first_block = c.entry.offset;
        p.file_start = start;
        p.bytes = std::clamp<int64_t>(c.entry.part_size, 0, std::max<int64_t>(f.size - start, 0));
        if (c.entry.part_size < 0 || c.entry.offset < 0) p.bytes = 0;
        // A chain of blocks found again past damage must end where another begins.
        tree_.extents[p.extent].starts.push_back(p.first_block);
        return p;
    };
    auto number_of = [&](const part_candidate& c) {
        return static_cast<int64_t>(tree_.extents[c.extent].number);
    };
    if (first.spanned == 0) {
        f.parts.push_back(make_part(kept.front(), 0));
        const int64_t held = f.parts.back().bytes;
        if (held < f.size)
            f.gaps.push_back({held, f.size, "its catalog entry holds fewer bytes than its size"});
        return;
    }

    int64_t known = 0;
    for (const part_candidate& c : kept) known += std::max<int32_t>(c.entry.part_size, 0);
    const int64_t rest = f.size - known;
    // Whether extent number n was read whole: it holds no part of the file
    // that was not seen.
    auto read_whole = [&](int64_t n) {
        const int64_t i = extent_numbered(n);
        return i >= 0 && tree_.extents[static_cast<size_t>(i)].catalogs_whole;
    };
    const part_candidate& head = kept.front();
    const part_candidate& tail = kept.back();
    const bool before_possible = number_of(head) > options_.first_number &&
                                 !(head.walked && file_before(head.extent, head.event)) &&
                                 !read_whole(number_of(head) - 1);
    const bool after_possible =
        (options_.last_number < 0 || number_of(tail) < options_.last_number) &&
        !(tail.walked && file_after(tail.extent, tail.event)) && !read_whole(number_of(tail) + 1);
    // Places, in file order: 0 before, i + 1 between part i and i + 1, then after.
    const size_t places = kept.size() + 1;
    std::vector<bool> possible(places, false);
    possible[0] = before_possible;
    for (size_t i = 0; i + 1 < kept.size(); ++i)
        possible[i + 1] = number_of(kept[i + 1]) > number_of(kept[i]) + 1;
    possible[places - 1] = after_possible;
    std::vector<int64_t> size_at(places, 0);  // -1: not known
    const auto open_places =
        static_cast<size_t>(std::count(possible.begin(), possible.end(), true));
    if (rest > 0) {
        if (open_places == 1) {
            size_at[static_cast<size_t>(std::find(possible.begin(), possible.end(), true) -
                                        possible.begin())] = rest;
        } else if (open_places > 1) {
            for (size_t i = 0; i < places; ++i)
                if (possible[i]) size_at[i] = -1;
        }
    }
    // Why the bytes of each place are missing.
    auto missing_text = [&](int64_t from, int64_t to) {
        std::vector<int64_t> missing;
        std::vector<int64_t> unlisted;
        for (int64_t n = from; n <= to; ++n)
            (extent_numbered(n) < 0 ? missing : unlisted).push_back(n);
        std::string text;
        auto list = [&](const std::vector<int64_t>& ns) {
            std::string t;
            for (size_t i = 0; i < ns.size(); ++i)
                t += (i == 0               ? ""
                      : i + 1 == ns.size() ? " and "
                                           : ", ") +
                     std::to_string(ns[i] - options_.first_number + 1);
            return t;
        };
        if (!missing.empty())
            text = (missing.size() == 1 ? "cartridge " : "cartridges ") + list(missing) +
                   (missing.size() == 1 ? " is missing" : " are missing");
        if (!unlisted.empty())
            text += (text.empty() ? "" : "; ") + std::string("no catalog read of ") +
                    (unlisted.size() == 1 ? "cartridge " : "cartridges ") + list(unlisted) +
                    " lists its part";
        return text.empty() ? std::string("the set holds no more of it") : text;
    };
    auto place_text = [&](size_t place) {
        if (place == 0) return missing_text(number_of(head) - 1, number_of(head) - 1);
        if (place == places - 1) return missing_text(number_of(tail) + 1, number_of(tail) + 1);
        return missing_text(number_of(kept[place - 1]) + 1, number_of(kept[place]) - 1);
    };

    int64_t at = 0;
    bool at_known = true;
    std::string unknown_why;
    for (size_t i = 0; i <= kept.size(); ++i) {
        // Place i comes before part i.
        if (size_at[i] != 0 && at_known) {
            if (size_at[i] > 0) {
                f.gaps.push_back({at, std::min(f.size, at + size_at[i]), place_text(i)});
                at += size_at[i];
            } else {
                at_known = false;
                unknown_why = place_text(i) + ", and the parts behind it cannot be placed";
                f.gaps.push_back({at, f.size, unknown_why});
            }
        }
        if (i == kept.size()) break;
        if (at_known) {
            f.parts.push_back(make_part(kept[i], at));
            at += std::max<int32_t>(kept[i].entry.part_size, 0);
        } else {
            f.unplaced.push_back(make_part(kept[i], -1));
        }
    }
    if (at_known && at < f.size && (rest <= 0 || open_places == 0))
        f.gaps.push_back({at, f.size, "the set holds no more of it"});
    // Parts that would start inside a block hold nothing that can be read.
    for (const file_part& p : f.parts) {
        if (p.file_start % block_bytes != 0 && p.bytes > 0)
            f.gaps.push_back({p.file_start, std::min(f.size, p.file_start + p.bytes),
                              "its part would start inside a block"});
    }
    std::sort(f.gaps.begin(), f.gaps.end(),
              [](const byte_gap& a, const byte_gap& b) { return a.first < b.first; });
}

}  // namespace setindex
