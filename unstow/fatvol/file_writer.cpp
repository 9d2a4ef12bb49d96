// The file writer: path resolution, directories, and the data of the one open file.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "le.h"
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

std::string_view item_below_root(const backupset::catalog_item& item) {
    return fatvol::path_below_root(item_path(item));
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

uint64_t position_key(const entry_position& p) {
    return (uint64_t{p.directory_cluster} << 32) | p.entry_offset;
}

bool same_but_for_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto& folded = folded_bytes();
    for (size_t i = 0; i < a.size(); ++i)
        if (folded[static_cast<uint8_t>(a[i])] != folded[static_cast<uint8_t>(b[i])]) return false;
    return true;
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

const entry_position* volume::find_component(const entry_position* parent,
                                             std::string_view raw_name) {
    std::string name = safe_long_name(raw_name);
    if (!tailed_.empty()) {
        const uint16_t dir = parent == nullptr ? 0 : sub_directory_cluster(*parent);
        const auto it = tailed_.find({dir, std::string(raw_name)});
        if (it != tailed_.end()) name = it->second;
    }
    if (parent == nullptr) return Root_mgr(OP_FIND_L, name);
    return &Sub_mgr(OP_FIND_L, *parent, name);
}

volume::resolved volume::resolve_path(const backupset::catalog_item& item, bool directory) {
    backupset::catalog_entry entry = item.entry;
    entry.attributes = static_cast<uint8_t>((entry.attributes & kept_attributes) |
                                            (directory ? ATTR_DIRECTORY : 0));
    const std::vector<std::string_view> names = components(item_below_root(item));
    entry_position parent{};
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const entry_position* p = find_component(i == 0 ? nullptr : &parent, names[i]);
        if (p == nullptr) fatal(internal_find_l);
        parent = *p;
    }
    return make_entry(names.size() == 1 ? nullptr : &parent, names.back(), entry, directory);
}

// A name found in the directory is taken over by the overwrite rules when it
// was there before the run, or when this run made it for the same name (or
// one that differs only in case); a name that only FAT's mapping made the same
// gets an entry of its own, under a short name with a tail and no long name.
volume::resolved volume::make_entry(const entry_position* parent, std::string_view raw_name,
                                    const backupset::catalog_entry& entry, bool directory) {
    const std::string long_name = safe_long_name(raw_name);
    const uint16_t dir = parent == nullptr ? 0 : sub_directory_cluster(*parent);
    // An entry this run made under a tail is found by its short name; one
    // that is gone cannot be (nothing is removed in a run).
    std::string lookup = long_name;
    if (!tailed_.empty()) {
        const auto it = tailed_.find({dir, std::string(raw_name)});
        if (it != tailed_.end()) lookup = it->second;
    }
    const short_basis basis = make_basis(long_name);

    resolved r;
    entry_position found{};
    bool have = false;
    sub_search s;
    if (parent == nullptr) {
        if (const entry_position* p = Root_mgr(OP_FIND_L, lookup)) {
            found = *p;
            have = true;
        } else if (lookup != long_name) {
            fatal(internal_find_l);
        }
    } else {
        s = search_sub(dir, lookup, basis.lossy && lookup == long_name);
        if (s.found) {
            cache_slot* block = dir_block(s.cluster, true);
            if (block == nullptr) fatal(internal_search);
            found = {s.cluster, block, s.offset};
            have = true;
        } else if (lookup != long_name) {
            fatal(internal_find_l);
        }
    }

    bool tail = false;
    if (have) {
        const auto earlier = made_.find(position_key(found));
        if (earlier != made_.end()) {
            const made_entry& m = earlier->second;
            r.result.earlier_name = m.raw_name;
            const bool same = m.raw_name == raw_name;
            if (same || same_but_for_case(m.raw_name, raw_name)) {
                if (m.directory != directory) {
                    r.result.outcome = name_outcome::kind_clash;
                    return r;
                }
                if (same && directory)
                    r.result.earlier_name.clear();
                else
                    r.result.outcome = name_outcome::replaced_earlier;
            } else {
                tail = true;
            }
        }
        if (!tail) {
            uint8_t* e = parent == nullptr ? root_buffer_.data() + found.entry_offset
                                           : found.block->buffer + found.entry_offset;
            apply_overwrite_rules(e, entry, parent == nullptr ? nullptr : found.block);
            made_entry& m = made_[position_key(found)];
            if (m.raw_name.empty()) m.raw_name = raw_name;
            m.directory = directory;
            if (parent == nullptr) {
                r.position = &root_position_;
            } else {
                sub_position_ = found;
                r.position = &sub_position_;
            }
            return r;
        }
    }

    const entry_position* made = nullptr;
    if (parent == nullptr) {
        const std::string short_name = choose_root_short_name(long_name, tail);
        made = &Root_mgr(OP_CREATE, entry, tail ? short_name : long_name, short_name);
        if (tail) r.result.short_name = short_name;
    } else {
        if (tail) s = search_sub(dir, long_name, true, false);
        const bool tailed_name = tail || basis.lossy;
        const std::string short_name = tailed_name ? add_tail(basis.name, s.free_tail) : basis.name;
        made = &sub_place(dir, s, tail ? short_name : long_name, short_name, entry);
        if (tail) r.result.short_name = short_name;
    }
    if (made->refused) {
        r.result.outcome = name_outcome::refused;
        return r;
    }
    made_.insert_or_assign(position_key(*made), made_entry{std::string(raw_name), directory, {}});
    if (tail) {
        r.result.outcome = name_outcome::tailed;
        tailed_.emplace(std::pair{dir, std::string(raw_name)}, r.result.short_name);
    }
    r.position = made;
    return r;
}

name_result volume::create_directory(const backupset::catalog_item& item) {
    // A path that names the root itself has nothing to create.
    if (item_below_root(item).empty()) return {};
    return resolve_path(item, true).result;
}

open_result volume::open_target_file(const backupset::catalog_item& item) {
    // One file at a time: the caller closes a file before it opens the next.
    if (open_) fatal(internal_second_file);
    open_result out;
    const resolved r = resolve_path(item, false);
    out.name = r.result;
    if (r.position == nullptr) return out;
    const entry_position& pos = *r.position;
    // A file of this run found again under its entry was replaced by this one.
    made_entry& m = made_[position_key(pos)];
    if (r.result.outcome == name_outcome::replaced_earlier) out.replaced = m.catalog_path;
    m.catalog_path = item_path(item);
    open_ = writer_record{pos.directory_cluster, 0, pos.entry_offset, 0, 0};
    // The entry's block stays in the cache while the file is open, so that
    // every write-back can bring the entry up to date without a lookup.
    open_block_ = pos.directory_cluster == 0 ? nullptr : pos.block;
    if (open_block_ != nullptr) open_block_->pinned = true;
    out.file = hand_out(++ticket_);
    return out;
}

writer_record& volume::record_of(const open_file& file) {
    if (!open_ || !made_here(file) || ticket_of(file) != ticket_) fatal(internal_file_not_open);
    return *open_;
}

// Writes one run of clusters with one transfer and adds it to the record. A
// run that cannot be written leaves the chain again before the stop, so that
// the chain always holds exactly the clusters of the size recorded.
void volume::write_run(writer_record& rec, uint16_t start, uint16_t clusters, const uint8_t* data) {
    const uint32_t sector = geometry_.cluster_sector(start);
    const auto count = static_cast<uint16_t>(clusters * geometry_.sectors_per_cluster);
    if (abs_disk_io(io_direction::write, sector, count, const_cast<uint8_t*>(data))) {
        if (rec.last_cluster != 0) {
            fat_entry_ref r = locate(rec.last_cluster);
            le::put_u16(r.slot->buffer + r.offset, 0xFFFF);
            r.slot->changed = true;
        }
        free_chain(start);
        transfer_failed(io_direction::write, sector);
    }
    if (rec.first_cluster == 0) rec.first_cluster = start;
    rec.last_cluster = static_cast<uint16_t>(start + clusters - 1);
}

// Every call starts a new cluster. Whole clusters go to the disk straight from
// the caller's buffer, one transfer per run; a last, partial cluster goes
// through a zeroed cluster buffer, so that the rest of it is zero and no byte
// past length is read.
void volume::write_data(const open_file& file, uint32_t length, const uint8_t* buffer) {
    writer_record& rec = record_of(file);
    if (length == 0) return;
    const uint32_t cluster_bytes = geometry_.bytes_per_cluster;
    // After a write that ended inside a cluster the size counts that
    // cluster's zeros, so that it still matches the chain.
    if (rec.size % cluster_bytes != 0) rec.size += cluster_bytes - rec.size % cluster_bytes;
    uint32_t whole = length / cluster_bytes;
    const uint32_t tail = length % cluster_bytes;
    const uint8_t* p = buffer;
    while (whole > 0) {
        auto wanted = static_cast<uint16_t>(std::min<uint32_t>(whole, 0xFFFF));
        const uint16_t start = extend_chain(rec.last_cluster, wanted);
        write_run(rec, start, wanted, p);
        p += uint32_t{wanted} * cluster_bytes;
        rec.size += uint32_t{wanted} * cluster_bytes;
        whole -= wanted;
    }
    if (tail != 0) {
        uint16_t wanted = 1;
        const uint16_t start = extend_chain(rec.last_cluster, wanted);
        std::memcpy(tail_cluster_.get(), p, tail);
        std::memset(tail_cluster_.get() + tail, 0, cluster_bytes - tail);
        write_run(rec, start, 1, tail_cluster_.get());
        rec.size += tail;
    }
    since_checkpoint_ += length;
    const auto since = std::chrono::steady_clock::now() - written_back_at_;
    if (since_checkpoint_ >= checkpoint_interval_ ||
        (since >= checkpoint_period_ && since >= checkpoint_share * write_back_took_))
        write_back_or_stop();
    release_frees(false);
}

void volume::close_target_file(open_file& file) {
    // A handle whose opening a stop has closed already holds nothing.
    if (made_here(file) && ticket_of(file) == ticket_ && open_) close_open_file();
    let_go(file);
}

void volume::close_open_file() {
    // Cleared first: a stop raised while the entry is recorded must not try again.
    const writer_record rec = *open_;
    cache_slot* pinned = open_block_;
    open_.reset();
    open_block_ = nullptr;
    if (rec.directory_cluster == 0)
        Root_mgr(OP_UPDATE, rec);
    else
        Sub_mgr(OP_UPDATE, rec);
    if (pinned != nullptr) pinned->pinned = false;
}

// The entry's block is pinned (or is the root): recording the file there
// needs no transfer and cannot fail.
void volume::dropped(uint64_t ticket) noexcept {
    if (!open_ || ticket != ticket_) return;
    cache_slot* block = open_block_ != nullptr ? open_block_ : &root_block_;
    if (record_entry(*open_, block->buffer)) block->changed = true;
    if (open_block_ != nullptr) open_block_->pinned = false;
    open_.reset();
    open_block_ = nullptr;
}

void volume::close_open_file_for_stop() {
    if (open_ && initialised_) close_open_file();
}

}  // namespace fatvol
