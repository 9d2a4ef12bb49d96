// Path resolution: a catalog path, one name at a time, into directory
// manager calls, with the rules for names this run has given already.
#include <cstring>

#include "volume.h"

namespace fatvol {

namespace {

// Attribute bits a restored entry may carry; the directory bit follows from
// what is created. Volume-label, long-name and reserved bits from a damaged
// set would make the entry something else.
constexpr uint8_t kept_attributes = 0x01 | 0x02 | 0x04 | 0x20;

std::string_view item_path(const backupset::catalog_item& item) {
    return {item.name, strnlen(item.name, sizeof item.name)};
}

// The names of a path below the root, as the set gives them.
std::vector<std::string_view> components(std::string_view below) {
    std::vector<std::string_view> out;
    for (;;) {
        const size_t slash = below.find('\\');
        out.push_back(below.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        below.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string_view path_below_root(std::string_view path) {
    return path.size() > 3 ? path.substr(3) : std::string_view();
}

std::vector<std::string> path_names(std::string_view path) {
    std::vector<std::string> out;
    for (std::string_view name : components(path_below_root(path))) out.emplace_back(name);
    return out;
}

uint16_t volume::first_cluster_of(const std::optional<entry_position>& parent) {
    if (!parent) return 0;
    uint16_t first = 0;
    check(dirs_.first_cluster(*parent, first));
    return first;
}

std::optional<entry_position> volume::find_component(const std::optional<entry_position>& parent,
                                                     std::string_view raw_name) {
    std::string name = safe_long_name(raw_name);
    if (names_.any_tailed()) name = names_.lookup_name(first_cluster_of(parent), raw_name, name);
    if (!parent) return Root_mgr(OP_FIND_L, {.name = name});
    return Sub_mgr(OP_FIND_L, {.name = name, .parent = *parent});
}

volume::resolved volume::resolve_path(const backupset::catalog_item& item, bool directory) {
    backupset::catalog_entry entry = item.entry;
    entry.attributes = static_cast<uint8_t>((entry.attributes & kept_attributes) |
                                            (directory ? attr_directory : 0));
    const std::vector<std::string_view> names = components(path_below_root(item_path(item)));
    std::optional<entry_position> parent;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        parent = find_component(parent, names[i]);
        if (!parent) stop(vol_result::name_missing);
    }
    return make_entry(parent, names.back(), entry, directory);
}

// A name found in the directory is taken over by the overwrite rules when it
// was there before the run, or when this run made it for the same name (or
// one that differs only in case); a name that only FAT's mapping made the same
// gets an entry of its own, under a short name with a tail and no long name.
volume::resolved volume::make_entry(const std::optional<entry_position>& parent,
                                    std::string_view raw_name,
                                    const backupset::catalog_entry& entry, bool directory) {
    const std::string long_name = safe_long_name(raw_name);
    const uint16_t dir = first_cluster_of(parent);
    // An entry this run made under a tail is found by its short name; one
    // that is gone cannot be (nothing is removed in a run).
    const std::string lookup = names_.lookup_name(dir, raw_name, long_name);
    const short_basis basis = make_basis(long_name);

    resolved r;
    std::optional<entry_position> found;
    sub_search s;
    if (!parent) {
        found = Root_mgr(OP_FIND_L, {.name = lookup});
    } else {
        check(dirs_.search(dir, lookup, basis.lossy && lookup == long_name, true, s));
        if (s.found) {
            cache_slot* block = nullptr;
            check(dirs_.dir_block(s.cluster, true, block));
            found = entry_position{s.cluster, block, s.offset};
        }
    }
    if (!found && lookup != long_name) stop(vol_result::name_missing);

    bool tail = false;
    if (found) {
        switch (names_.judge(*found, raw_name, directory, r.result)) {
            case run_names::found_as::clash:
                return r;
            case run_names::found_as::tail:
                tail = true;
                break;
            case run_names::found_as::take_over:
                check(dirs_.overwrite(*found, entry));
                names_.taken_over(*found, raw_name, directory);
                r.position = found;
                return r;
        }
    }

    entry_position made;
    if (!parent) {
        std::string short_name;
        check(dirs_.root_short_name(long_name, tail, short_name));
        made = *Root_mgr(OP_CREATE, {.entry = &entry,
                                     .long_name = tail ? short_name : long_name,
                                     .short_name = short_name});
        if (tail) r.result.short_name = short_name;
    } else {
        if (tail) check(dirs_.search(dir, long_name, true, false, s));
        const bool tailed_name = tail || basis.lossy;
        const std::string short_name = tailed_name ? add_tail(basis.name, s.free_tail) : basis.name;
        const vol_result placed =
            dirs_.place(dir, s, tail ? short_name : long_name, short_name, entry, made);
        if (tail) r.result.short_name = short_name;
        if (placed == vol_result::directory_full) {
            r.result.outcome = name_outcome::refused;
            return r;
        }
        check(placed);
    }
    names_.made(made, raw_name, directory);
    if (tail) {
        r.result.outcome = name_outcome::tailed;
        names_.tailed(dir, raw_name, r.result.short_name);
    }
    r.position = made;
    return r;
}

}  // namespace fatvol
