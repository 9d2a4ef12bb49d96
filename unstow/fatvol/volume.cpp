// The front: volume_init, volume_flush, the directory managers, the file
// operations, and the stop.
#include "volume.h"

#include <cassert>
#include <cctype>
#include <cstring>
#include <utility>

namespace fatvol {

volume::volume(blockdev::block_device& device, fatal::handler fatal)
    : device_(device),
      drive_letter_(
          static_cast<char>(std::toupper(static_cast<unsigned char>(device.drive_letter())))),
      fatal_(std::move(fatal)),
      io_(device),
      order_(io_, caches_, geometry_),
      fat_(geometry_, io_, caches_, order_, indexes_),
      dirs_(geometry_, io_, caches_, order_, fat_, indexes_),
      file_(geometry_, io_, caches_, order_, fat_) {
    assert(drive_letter_ >= 'A' && drive_letter_ <= 'Z');
}

std::unique_ptr<writer> make_writer(blockdev::block_device& device, fatal::handler fatal) {
    return std::make_unique<volume>(device, std::move(fatal));
}

void volume::stop(vol_result result, stop_details details) {
    details.drive = drive_letter_;
    if (result == vol_result::read_failed || result == vol_result::write_failed ||
        result == vol_result::sync_failed) {
        details.direction =
            result == vol_result::read_failed ? io_direction::read : io_direction::write;
        if (const std::optional<sector_io::failure> f = io_.take_failure()) {
            details.direction = f->direction;
            details.sector = f->sector;
        }
        details.problem = io_.problem();
    }
    if (result == vol_result::root_full) details.root_entries = geometry_.root_entries;
    fatal_(stop_text(result, details));
}

void volume::volume_init() {
    assert(!initialised_);
    // The boot sector and the FAT scan go into the root buffer, which is
    // scratch space until the root directory is loaded.
    check(caches_.start());
    check(io_.read(0, 1, caches_.root_bytes()));
    std::memcpy(boot_sector_.data(), caches_.root_bytes(), boot_sector_.size());
    const volume_geometry g = read_geometry(caches_.root_bytes());
    if (const std::string problem = geometry_problem(g); !problem.empty())
        fatal_(not_fat16_text(drive_letter_, what_the_volume_is(g, caches_.root_bytes(), problem)));
    geometry_ = g;
    io_.use_sector_cache(0, 0);
    indexes_.drop_all();
    check(fat_.scan(caches_.root_bytes()));
    check(caches_.set_up_dirs(g));
    check(file_.set_up());
    check(caches_.set_up_root(g));
    check(io_.read(g.root_start_sector, g.root_sectors, caches_.root_bytes()));
    dirs_.start();
    order_.start();
    initialised_ = true;
    // What the loading read is held in its own buffers: the sector cache
    // starts here.
    use_sector_cache(sector_cache_on_);
}

void volume::use_sector_cache(bool on) {
    sector_cache_on_ = on;
    if (initialised_)
        io_.use_sector_cache(on ? sector_cache_sectors : 0, geometry_.data_start_sector);
}

void volume::checkpoint() {
    if (initialised_) check(order_.write_back());
}

// What did reach the disk is made durable even after a failed transfer. Then
// the target must still hold the volume as it was written: an image deleted
// or cut while it was written, or a device that went away, holds nothing of
// what was restored, whatever the writes returned.
void volume::volume_flush() {
    if (!initialised_) return;
    vol_result result = order_.write_back();
    if (result == vol_result::ok && order_.frees_waiting()) {
        // The entries that dropped the chains are written: past a barrier
        // the chains are freed, and written back too.
        if (io_.barrier(true) != vol_result::ok) {
            result = vol_result::sync_failed;
        } else {
            check(fat_.release_frees(false));
            result = order_.write_back();
        }
    }
    const vol_result synced = io_.barrier(true);
    if (result == vol_result::write_failed) stop(result);
    if (result != vol_result::ok || synced != vol_result::ok) stop(vol_result::sync_failed);

    std::string gone = device_.check_target(uint64_t{geometry_.total_sectors} * 512);
    if (gone.empty()) {
        std::array<uint8_t, 512> boot{};
        check(io_.read_device(0, 1, boot.data()));
        if (boot != boot_sector_) gone = boot_sector_changed_text(drive_letter_);
    }
    if (!gone.empty()) fatal_(target_changed_text(drive_letter_, gone));
}

// ---- The directory managers ----------------------------------------------------

std::optional<entry_position> volume::Root_mgr(op_code op, const mgr_args& a) {
    std::optional<entry_position> out;
    switch (op) {
        case OP_FIND_L:
            check(dirs_.root_find_long(a.name, out));
            break;
        case OP_FIND_S: {
            bool in_use = false;
            check(dirs_.root_find_short(a.name, in_use));
            if (in_use) out = entry_position{0, &caches_.root(), 0};
            break;
        }
        case OP_CREATE: {
            entry_position made;
            if (const vol_result r = dirs_.root_create(*a.entry, a.long_name, a.short_name, made);
                r != vol_result::ok)
                stop(r, {.name = std::string(a.long_name)});
            out = made;
            break;
        }
        case OP_UPDATE:
            check(dirs_.update(*a.record));
            break;
    }
    return out;
}

std::optional<entry_position> volume::Sub_mgr(op_code op, const mgr_args& a) {
    std::optional<entry_position> out;
    entry_position at;
    switch (op) {
        case OP_FIND_L:
            check(dirs_.sub_find_long(a.parent, a.name, at));
            out = at;
            break;
        case OP_CREATE:
            if (const vol_result r = dirs_.sub_create(a.parent, a.name, *a.entry, at);
                r != vol_result::directory_full) {
                check(r);
                out = at;
            }
            break;
        case OP_UPDATE:
            check(dirs_.update(*a.record));
            break;
        case OP_FIND_S:
            assert(false && "Sub_mgr has no OP_FIND_S");
            break;
    }
    return out;
}

// ---- The file operations --------------------------------------------------------

name_result volume::create_directory(const backupset::catalog_item& item) {
    // A path that names the root itself has nothing to create.
    const std::string_view path(item.name, strnlen(item.name, sizeof item.name));
    if (path_below_root(path).empty()) return {};
    return resolve_path(item, true).result;
}

open_result volume::open_target_file(const backupset::catalog_item& item) {
    // One file at a time: the caller closes a file before it opens the next.
    if (file_.is_open()) stop(vol_result::second_file_open);
    open_result out;
    const resolved r = resolve_path(item, false);
    out.name = r.result;
    if (!r.position) return out;
    // A file of this run found again under its entry was replaced by this one.
    const std::string earlier = names_.file_put(
        *r.position, std::string_view(item.name, strnlen(item.name, sizeof item.name)));
    if (r.result.outcome == name_outcome::replaced_earlier) out.replaced = earlier;
    file_.open(*r.position);
    out.file = hand_out(file_.ticket());
    return out;
}

void volume::write_data(const open_file& file, uint32_t length, const uint8_t* buffer) {
    if (!file_.is_open() || !made_here(file) || ticket_of(file) != file_.ticket())
        stop(vol_result::file_not_open);
    check(file_.write(length, buffer));
}

void volume::close_target_file(open_file& file) {
    // A handle whose opening a stop has closed already holds nothing.
    if (file_.is_open() && made_here(file) && ticket_of(file) == file_.ticket()) close_open_file();
    let_go(file);
}

// The file is let go before its entry is recorded: a stop raised there must
// not try again.
void volume::close_open_file() {
    cache_slot* pinned = nullptr;
    const writer_record rec = file_.detach(pinned);
    if (rec.directory_cluster == 0)
        Root_mgr(OP_UPDATE, {.record = &rec});
    else
        Sub_mgr(OP_UPDATE, {.record = &rec});
    if (pinned != nullptr) pinned->pinned = false;
}

void volume::dropped(uint64_t ticket) noexcept {
    if (file_.is_open() && ticket == file_.ticket()) file_.release();
}

void volume::close_open_file_for_stop() {
    if (file_.is_open() && initialised_) close_open_file();
}

}  // namespace fatvol
