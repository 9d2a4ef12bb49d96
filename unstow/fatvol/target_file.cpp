/*
 * Appends data to one open file by chaining new clusters in the FAT, writing them, and then
 * copying the grown record into the directory entry. open pins the entry's block, write repeats
 * those steps for each run, and detach or release ends the opening. Apart from set_up, open and
 * release, the methods dereference the record unchecked, so a file must be open.
 */
#include "target_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace fatvol {

// The buffer starts uninitialised; write fills all of it before each use.
vol_result target_file::set_up() {
    tail_cluster_.reset(new (std::nothrow) uint8_t[geometry_.bytes_per_cluster]);
    return tail_cluster_ ? vol_result::ok : vol_result::no_buffer_memory;
}

void target_file::open(const entry_position& pos) {
    open_ = writer_record{pos.directory_cluster, 0, pos.entry_offset, 0, 0};
    ++ticket_;
    // Directory cluster 0 means the root, which has its own buffer and needs no pin.
    open_block_ = pos.directory_cluster == 0 ? nullptr : pos.block;
    if (open_block_ != nullptr) open_block_->pinned = true;
}

void target_file::note() {
    cache_slot& block = open_block_ != nullptr ? *open_block_ : caches_.root();
    if (put_record(*open_, block.buffer)) block.changed = true;
}

// The block stays pinned and the entry is not updated here; both are left to the caller.
writer_record target_file::detach(cache_slot*& pinned) {
    const writer_record rec = *open_;
    pinned = open_block_;
    open_.reset();
    open_block_ = nullptr;
    return rec;
}

void target_file::release() noexcept {
    if (!open_) return;
    // The entry is updated while its block is still pinned, since an unpinned slot may be given to
    // another block.
    note();
    if (open_block_ != nullptr) open_block_->pinned = false;
    open_.reset();
    open_block_ = nullptr;
}

vol_result target_file::write_run(uint16_t start, uint16_t clusters, const uint8_t* data) {
    writer_record& rec = *open_;
    const uint32_t sector = geometry_.cluster_sector(start);
    const auto count = static_cast<uint16_t>(clusters * geometry_.sectors_per_cluster);
    if (const vol_result failed = io_.write(sector, count, data); failed != vol_result::ok) {
        // The chain is cut before the new run is freed, so that it does not lead into free
        // clusters. With last_cluster 0 the file had no clusters and there is nothing to cut.
        if (rec.last_cluster != 0)
            if (const vol_result r = fat_.end_chain_at(rec.last_cluster); r != vol_result::ok)
                return r;
        if (const vol_result r = fat_.free_chain(start); r != vol_result::ok) return r;
        return failed;
    }
    if (rec.first_cluster == 0) rec.first_cluster = start;
    // A run of 4 clusters from 700 ends at 703, where the next run is linked on.
    rec.last_cluster = static_cast<uint16_t>(start + clusters - 1);
    return vol_result::ok;
}

vol_result target_file::write(uint32_t length, const uint8_t* data) {
    if (length == 0) return vol_result::ok;
    writer_record& rec = *open_;
    const uint32_t cluster_bytes = geometry_.bytes_per_cluster;
    // After a write that ended inside a cluster the size counts that
    // cluster's zeros, so that it still matches the chain.
    if (rec.size % cluster_bytes != 0) {
        // With clusters of 2048 bytes, a size of 5000 is 904 into its third cluster and grows by
        // 1144 to 6144.
        rec.size += cluster_bytes - rec.size % cluster_bytes;
        note();
    }
    uint32_t whole = length / cluster_bytes;
    const uint32_t tail = length % cluster_bytes;
    const uint8_t* p = data;
    while (whole > 0) {
        auto wanted = static_cast<uint16_t>(std::min<uint32_t>(whole, 0xFFFF));
        uint16_t start = 0;
        // extend_chain may lower wanted to the run it found, so the steps below use the lowered
        // value and the loop asks again for the rest.
        if (const vol_result r = fat_.extend_chain(rec.last_cluster, wanted, start);
            r != vol_result::ok)
            return r;
        if (const vol_result r = write_run(start, wanted, p); r != vol_result::ok) return r;
        p += uint32_t{wanted} * cluster_bytes;
        rec.size += uint32_t{wanted} * cluster_bytes;
        note();
        whole -= wanted;
    }
    if (tail != 0) {
        uint16_t wanted = 1;
        uint16_t start = 0;
        if (const vol_result r = fat_.extend_chain(rec.last_cluster, wanted, start);
            r != vol_result::ok)
            return r;
        std::memcpy(tail_cluster_.get(), p, tail);
        // Zeros replace what an earlier tail left in the buffer, while the size below counts only
        // the real bytes.
        std::memset(tail_cluster_.get() + tail, 0, cluster_bytes - tail);
        if (const vol_result r = write_run(start, 1, tail_cluster_.get()); r != vol_result::ok)
            return r;
        rec.size += tail;
        note();
    }
    // This comes after the last note, so a write-back includes the entry with its final size.
    if (order_.checkpoint_due(length))
        if (const vol_result r = order_.write_back(); r != vol_result::ok) return r;
    return fat_.release_frees(false);
}

}  // namespace fatvol
