/*
 * Builds one directory tree out of the catalogs of a set's extents. read_set_tree opens the
 * extents in the order given and has the builder walk each one's catalog: directory entries go to
 * place_directory, file entries to add_file. Damage met inside a catalog goes into the problem
 * list instead of ending the whole read. State kept from one extent to the next joins the parts of
 * a spanned file, so the order of the extents matters. Children are sorted only at the end; until
 * then lookups go through a hash index.
 */
#include "set_tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "catalog_walk.h"
#include "set_file.h"
#include "set_format.h"
#include "tree_builder.h"

namespace setindex {

// A binary search, so it holds only once sort_children has put the children in plain string order
// by host name. While the tree is being built, child() does this job.
uint32_t set_tree::find_child(uint32_t dir, std::string_view name) const {
    const std::vector<uint32_t>& children = nodes[dir].children;
    const auto at = std::lower_bound(
        children.begin(), children.end(), name,
        [this](uint32_t child, std::string_view n) { return nodes[child].name < n; });
    // The search stops at the first name not less than the one sought, which may be a greater one.
    if (at == children.end() || nodes[*at].name != name) return no_node;
    return *at;
}

// Climbs from the node to the root, then joins the stored names in reverse: C: followed by \A and
// \B for a node two levels down. The root itself gives C: with no backslash.
std::string set_tree::set_path(uint32_t node) const {
    std::vector<uint32_t> chain;
    for (uint32_t n = node; n != root_node; n = nodes[n].parent) chain.push_back(n);
    std::string path = nodes[root_node].set_name;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "\\" + nodes[*it].set_name;
    return path;
}

// Half-open byte ranges that the parts do not supply. Parts are expected in order of file_start,
// as add_file appends them.
std::vector<std::pair<int64_t, int64_t>> uncovered_ranges(const tree_node& file) {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto add = [&out](int64_t first, int64_t end) {
        if (first >= end) return;
        // A range that starts where the last one ended extends it: a gap of 10 to 20 followed by
        // an unusable part of 20 to 30 is given as one range, 10 to 30.
        if (!out.empty() && out.back().second == first) {
            out.back().second = end;
        } else {
            out.emplace_back(first, end);
        }
    };
    int64_t covered = 0;
    for (const file_part& p : file.parts) {
        const int64_t end = std::min(p.file_start + p.bytes, file.size);
        add(covered, std::min(p.file_start, file.size));
        // A part that does not start on a block boundary of the file counts as uncovered itself,
        // although its bytes are listed.
        if (p.file_start % backupset::block_data_bytes != 0) add(p.file_start, end);
        // The maximum keeps a part that ends before an earlier one from moving the covered end
        // backwards.
        covered = std::max(covered, end);
    }
    add(covered, file.size);
    return out;
}

tree_builder::tree_builder(set_tree& tree, const host_naming& naming, char drive_letter,
                           int64_t root_time, const tree_options& options)
    : tree_(tree), naming_(naming), root_time_(root_time), options_(options) {
    tree_.nodes.clear();
    tree_.problems.clear();
    tree_.salvage = options.salvage;
    tree_.lost_catalogs.clear();
    tree_.damaged_entries.clear();
    tree_node root;
    root.directory = true;
    root.attributes = 0x10;
    root.set_name = std::string(1, drive_letter) + ":";
    root.access_time = root.write_time = root_time;
    tree_.nodes.push_back(std::move(root));
    // listed_ runs parallel to nodes, one flag for each, so whatever adds a node must add a flag
    // too.
    listed_.push_back(true);
}

// The index is the extent's place in the caller's list and goes into the parts; the number is the
// one its entries are checked against.
void tree_builder::extent(backupset::set_file& file, uint32_t extent_index, int32_t number) {
    extent_ = extent_index;
    extent_number_ = number;
    // One allowance for all catalogs of the extent together. It ends the walk even when damaged
    // offsets lead back into a catalog already read.
    entries_left_ = backupset::max_catalog_entries(file.size());
    const std::string root = tree_.nodes[root_node].set_name;  // nodes move as they grow
    walk(file, root, root_node, 0);
}

void tree_builder::sort_children() {
    for (tree_node& node : tree_.nodes) {
        if (!node.directory) continue;
        std::sort(node.children.begin(), node.children.end(), [this](uint32_t a, uint32_t b) {
            return tree_.nodes[a].name < tree_.nodes[b].name;
        });
    }
}

void tree_builder::finish() {
    close_spanned();
    sort_children();
    for (uint32_t n = 0; n < tree_.nodes.size(); ++n) {
        if (tree_.nodes[n].directory) continue;
        for (const auto& [first, end] : uncovered_ranges(tree_.nodes[n])) {
            // The end of a range is exclusive, so 16384 to 49252 is reported as bytes 16384 to
            // 49251.
            problem(n, "bytes " + std::to_string(first) + " to " + std::to_string(end - 1) +
                           " are in no part of the set that can be read");
        }
    }
}

void tree_builder::problem(const std::string& set_path, const std::string& what) {
    tree_.problems.push_back(set_path + ": " + what);
}

void tree_builder::problem(uint32_t node, const std::string& what) {
    problem(tree_.set_path(node), what);
}

// A catalog that cannot be read in full, nests too deep or passes the
// extent's entry bound loses the rest of its entries.
void tree_builder::walk(backupset::set_file& file, const std::string& path, uint32_t dir,
                        int depth) {
    auto lost = [&](const std::string& catalog_path) {
        problem(catalog_path, "contents of the directory are lost (its catalog cannot be read)");
    };
    int32_t count = 0;
    if (depth > backupset::max_catalog_depth || !backupset::read_catalog_count(file, count))
        return lost(path);
    backupset::catalog_item item;
    for (int32_t i = 0; i < count; ++i) {
        // Checked before the entry is read. Once a nested catalog has used up the allowance, its
        // parents stop here too if they have entries left.
        if (entries_left_ == 0) return lost(path);
        --entries_left_;
        if (!backupset::read_catalog_item(file, item)) return lost(path);
        // Walking a subdirectory moves the file position, so the place of the next entry is kept
        // and sought again after each entry.
        const int64_t after_entry = file.tell();
        const std::string name(item.name, static_cast<size_t>(item.entry.name_length));
        if (item.is_directory()) {
            // A directory is placed by the full path in its own entry, not below dir; dir serves
            // only the files of this catalog. If it is refused, its catalog is not walked.
            const uint32_t sub = place_directory(name, &item.entry);
            if (sub != no_node) {
                if (file.seek(item.entry.offset)) {
                    walk(file, name, sub, depth + 1);
                } else {
                    lost(name);
                }
            }
        } else {
            add_file(path, dir, name, item.entry);
        }
        if (!file.seek(after_entry)) return lost(path);
    }
}

// The host name of one component, or "" (noted) when no directory can hold it.
std::string tree_builder::host_name(const std::string& set_path, const std::string& component) {
    // An empty component comes from a doubled or trailing backslash. The two dot names would mean
    // the directory itself or its parent on the host.
    if (component.empty() || component == "." || component == "..") {
        problem(set_path, "refused: the path holds the name \"" + component + "\"");
        return {};
    }
    return naming_(component);
}

uint32_t tree_builder::child(uint32_t dir, const std::string& name) const {
    const auto [first, end] = index_.equal_range(key(dir, name));
    for (auto it = first; it != end; ++it) {
        const tree_node& n = tree_.nodes[it->second];
        // Different names can share a key, so parent and name are compared before a node is taken
        // as found.
        if (n.parent == dir && n.name == name) return it->second;
    }
    return no_node;
}

uint64_t tree_builder::key(uint32_t dir, std::string_view name) {
    return std::hash<std::string_view>{}(name)*0x9E3779B97F4A7C15u ^ dir;
}

// The name and the directory flag are read before the node is moved into the vector. Growth can
// move every node, so callers get an index, and any reference taken earlier must not be used
// afterwards.
uint32_t tree_builder::add_node(uint32_t dir, tree_node node) {
    const auto n = static_cast<uint32_t>(tree_.nodes.size());
    node.parent = dir;
    index_.emplace(key(dir, node.name), n);
    tree_.nodes[dir].children.push_back(n);
    if (node.directory) ++tree_.nodes[dir].subdirectories;
    tree_.nodes.push_back(std::move(node));
    listed_.push_back(false);
    return n;
}

// The directory a directory entry names by its full path (X:\A\B), made
// where missing; no_node (noted) when the path names no place in the tree.
uint32_t tree_builder::place_directory(const std::string& full_path,
                                       const backupset::catalog_entry* entry) {
    // The shortest path accepted is of the form C:\A, four characters, with the first component at
    // index 3.
    if (full_path.size() < 4 || full_path[1] != ':' || full_path[2] != '\\') {
        problem(full_path, "refused: not a path below the root");
        return no_node;
    }
    uint32_t dir = root_node;
    size_t start = 3;
    for (;;) {
        // The last component has no backslash behind it, so the end falls back to the length.
        // C:\A\BC gives A from 3 to 4, then BC from 5 to 7. Directories made for earlier
        // components stay if a later one is refused.
        const size_t end = std::min(full_path.find('\\', start), full_path.size());
        const std::string component = full_path.substr(start, end - start);
        const std::string name = host_name(full_path, component);
        if (name.empty()) return no_node;
        uint32_t next = child(dir, name);
        if (next != no_node && !tree_.nodes[next].directory) {
            problem(full_path, "refused: " + tree_.set_path(next) + " is a file");
            return no_node;
        }
        if (next == no_node) {
            tree_node d;
            d.name = name;
            d.set_name = component;
            d.directory = true;
            d.attributes = 0x10;
            d.access_time = d.write_time = root_time_;
            next = add_node(dir, std::move(d));
        }
        dir = next;
        if (end == full_path.size()) break;
        start = end + 1;
    }
    // The first extent that lists a directory gives its attributes and times.
    if (entry != nullptr && !listed_[dir]) {
        listed_[dir] = true;
        tree_node& d = tree_.nodes[dir];
        d.attributes = static_cast<uint8_t>(entry->attributes | 0x10);
        d.create_time = entry->create_time;
        d.access_time = entry->access_time;
        d.write_time = entry->write_time;
    }
    return dir;
}

// A part of a spanned file continues the one open when it has the same
// path, size, times and attributes and lies in the next extent.
bool tree_builder::continues_open(uint32_t dir, const std::string& name,
                                  const backupset::catalog_entry& entry) const {
    if (open_spanned_ == no_node || entry.spanned == 0) return false;
    const tree_node& f = tree_.nodes[open_spanned_];
    // Extents are compared by their place in the list, not by number. The access time is not
    // compared. The open file has at least one part, as add_file opens it only after adding one.
    return f.parent == dir && f.name == name && f.size == entry.size &&
           f.write_time == entry.write_time && f.create_time == entry.create_time &&
           f.attributes == entry.attributes && f.parts.back().extent + 1 == extent_;
}

void tree_builder::add_file(const std::string& catalog_path, uint32_t dir,
                            const std::string& set_name, const backupset::catalog_entry& entry) {
    const std::string full_path = catalog_path + "\\" + set_name;
    if (set_name.find('\\') != std::string::npos || set_name.find('\0') != std::string::npos) {
        close_spanned();
        problem(full_path, "refused: the stored name holds a NUL or a backslash");
        return;
    }
    const std::string name = host_name(full_path, set_name);
    if (name.empty()) {
        close_spanned();
        return;
    }
    // Only noted: the part is still used, with the extent it was found in.
    if (entry.spanned != 0 && entry.part_extent != extent_number_) {
        problem(full_path, "a part names extent " + std::to_string(entry.part_extent) +
                               " but is stored in extent " + std::to_string(extent_number_));
    }
    uint32_t file = no_node;
    if (continues_open(dir, name, entry)) {
        file = open_spanned_;
    } else {
        close_spanned();
        // The first entry of a name wins. A later part that does not continue the open file also
        // ends here, for example one found two extents after the part before it.
        if (const uint32_t there = child(dir, name); there != no_node) {
            problem(full_path, std::string("dropped: ") +
                                   (tree_.nodes[there].directory ? "a directory" : "a file") +
                                   " of that name comes first");
            return;
        }
        tree_node f;
        f.name = name;
        f.set_name = set_name;
        f.attributes = entry.attributes;
        f.size = entry.size;
        if (f.size < 0) {
            problem(full_path, "its size is negative; shown as empty");
            f.size = 0;
        }
        f.create_time = entry.create_time;
        f.access_time = entry.access_time;
        f.write_time = entry.write_time;
        f.spanned = entry.spanned != 0;
        file = add_node(dir, std::move(f));
        next_start_ = 0;
    }
    // Taken only now, because add_node may have moved the nodes.
    tree_node& f = tree_.nodes[file];
    file_part part;
    part.extent = extent_;
    part.first_block = entry.offset;
    part.file_start = next_start_;
    // For a file of 49252 bytes, a first part of 16384 leaves 32868 for the second. The upper
    // bound cannot be negative: a new file starts at 0, and an open one has next_start_ below its
    // size.
    part.bytes = std::clamp<int64_t>(entry.part_size, 0, f.size - next_start_);
    if (entry.part_size < 0 || entry.offset < 0) part.bytes = 0;
    f.parts.push_back(part);
    // Advances by the stored size even when the part was given no bytes for a negative offset, so
    // later parts keep their place and finish() reports the hole.
    next_start_ += std::max<int64_t>(entry.part_size, 0);
    open_spanned_ = entry.spanned != 0 && next_start_ < f.size ? file : no_node;
}

// On false, error names the extent that failed and the tree holds only what was read before it,
// unsorted.
bool read_set_tree(const std::vector<extent_source>& extents, char drive_letter,
                   const host_naming& naming, int64_t root_time, set_tree& tree, std::string& error,
                   const tree_options& options) {
    tree_builder builder(tree, naming, drive_letter, root_time, options);
    backupset::set_file file;
    file.set_read_ahead(0);
    uint8_t header[backupset::set_header_bytes];
    if (!options.salvage) {
        for (uint32_t i = 0; i < extents.size(); ++i) {
            const int32_t status = backupset::open_set(extents[i].path.c_str(), header, file);
            if (backupset::is_open_failure(status)) {
                error = extents[i].path + ": cannot be read as an extent";
                return false;
            }
            // Relies on open_set leaving the file at the root catalog, as the walk starts reading
            // at once; the salvage route seeks there itself.
            builder.extent(file, i, extents[i].number);
            file.close();
        }
        builder.finish();
        return true;
    }
    // A header whose checksum fails is read past: what lies behind it may
    // be sound. An extent too short for its header and status holds nothing.
    tree.extents.clear();
    for (const extent_source& e : extents) {
        tree_extent x;
        x.number = e.number;
        x.number_known = e.number_known;
        x.unread = e.unread;
        tree.extents.push_back(std::move(x));
    }
    for (uint32_t i = 0; i < extents.size(); ++i) {
        const int32_t status = backupset::open_set(extents[i].path.c_str(), header, file);
        if (status == backupset::open_cannot_open || status == backupset::open_short_header ||
            status == backupset::open_short_status) {
            error = extents[i].path + ": cannot be read as an extent";
            return false;
        }
        tree.extents[i].bytes = file.size();
        if (!file.seek(backupset::root_catalog_offset)) {
            error = extents[i].path + ": cannot be read as an extent";
            return false;
        }
        builder.salvage_extent(file, i);
        file.close();
    }
    // Catalogs found by a scan are read once every extent's walk is done,
    // so that the parts the walks found can tell where they belong.
    for (uint32_t i = 0; options.carve && i < extents.size(); ++i) {
        backupset::open_set(extents[i].path.c_str(), header, file);
        // The status is not looked at here: an extent that does not open is passed over, and the
        // result still counts as read.
        if (!file.is_open()) continue;
        builder.carve_extent(file, i, extents[i].path);
        file.close();
    }
    builder.salvage_finish();
    return true;
}

}  // namespace setindex
