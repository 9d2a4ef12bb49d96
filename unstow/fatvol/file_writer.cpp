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

}  // namespace

std::string_view path_below_root(std::string_view path) {
    return path.size() > 3 ? path.substr(3) : std::string_view();
}

std::vector<std::string> path_names(std::string_view path) {
    std::string_view below = path_below_root(path);
    std::vector<std::string> out;
    for (;;) {
        size_t slash = below.find('\\');
        out.push_back(safe_long_name(below.substr(0, slash)));
        if (slash == std::string_view::npos) return out;
        below.remove_prefix(slash + 1);
    }
}

const entry_position& volume::resolve_path(const backupset::catalog_item& item, bool directory) {
    backupset::catalog_entry entry = item.entry;
    entry.attributes = static_cast<uint8_t>((entry.attributes & kept_attributes) |
                                            (directory ? ATTR_DIRECTORY : 0));
    const std::vector<std::string> names = path_names(item_path(item));
    if (names.size() > 1) {
        const entry_position* top = Root_mgr(OP_FIND_L, names.front());
        if (top == nullptr) fatal("Internal Error: Sub-mgr could not FIND_L");
        entry_position pos = *top;
        for (size_t i = 1; i + 1 < names.size(); ++i) pos = Sub_mgr(OP_FIND_L, pos, names[i]);
        return Sub_mgr(OP_CREATE, pos, names.back(), entry);
    }
    const std::string& long_name = names.front();
    if (const entry_position* found = Root_mgr(OP_FIND_L, long_name)) {
        apply_overwrite_rules(root_buffer_.data() + found->entry_offset, entry, nullptr);
        return *found;
    }
    const std::string short_name = choose_root_short_name(long_name);
    return Root_mgr(OP_CREATE, entry, long_name, short_name);
}

bool volume::create_directory(const backupset::catalog_item& item) {
    // A path that names the root itself has nothing to create.
    if (path_below_root(item_path(item)).empty()) return true;
    return !resolve_path(item, true).refused;
}

bool volume::open_target_file(const backupset::catalog_item& item, writer_record& rec) {
    // Only one file is open at a time: one left open is closed with what it holds.
    if (open_ != nullptr) close_target_file(*open_);
    replaced_.clear();
    const entry_position& pos = resolve_path(item, false);
    if (pos.refused) return false;
    // A file of this run found again under its entry was replaced by this one.
    const uint64_t key = uint64_t{pos.directory_cluster} << 32 | pos.entry_offset;
    const std::string path(item_path(item));
    if (auto [at, fresh] = run_files_.try_emplace(key, path); !fresh)
        replaced_ = std::exchange(at->second, path);
    rec.directory_cluster = pos.directory_cluster;
    rec.entry_offset = pos.entry_offset;
    rec.first_cluster = 0;
    rec.last_cluster = 0;
    rec.size = 0;
    open_ = &rec;
    // The entry's block stays in the cache while the file is open, so that
    // every write-back can bring the entry up to date without a lookup.
    open_block_ = pos.directory_cluster == 0 ? nullptr : pos.block;
    if (open_block_ != nullptr) open_block_->pinned = true;
    return true;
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
void volume::write_data(writer_record& rec, uint32_t length, const uint8_t* buffer) {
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

void volume::close_target_file(writer_record& rec) {
    // Cleared first: a stop raised while the entry is recorded must not try again.
    cache_slot* pinned = nullptr;
    if (open_ == &rec) {
        open_ = nullptr;
        pinned = open_block_;
        open_block_ = nullptr;
    }
    if (rec.directory_cluster == 0)
        Root_mgr(OP_UPDATE, rec);
    else
        Sub_mgr(OP_UPDATE, rec);
    if (pinned != nullptr) pinned->pinned = false;
}

void volume::close_open_file_for_stop() {
    if (open_ != nullptr && initialised_) close_target_file(*open_);
}

}  // namespace fatvol
