#include "catalog_walk.h"

#include <cassert>
#include <cstring>
#include <vector>

namespace backupset {

std::string file_progress_line(const std::string& full_path) {
    std::string line;
    if (full_path.size() > progress_width) {
        line = "..." + full_path.substr(full_path.size() - (progress_width - 3));
    } else {
        line = full_path;
        line.resize(progress_width, ' ');
    }
    return line + "\n";
}

std::string directory_progress_line(const std::string& name) {
    return name.substr(0, progress_width) + "\n";
}

catalog_walk::catalog_walk(set_file& file, fatvol::file_writer& writer, error_log& log,
                           restore_ui& ui, fatal::handler fatal)
    : file_(file), writer_(writer), log_(log), ui_(ui), fatal_(std::move(fatal)) {}

int64_t max_catalog_entries(int64_t extent_bytes) {
    if (extent_bytes <= root_catalog_offset) return 0;
    return (extent_bytes - root_catalog_offset) / static_cast<int64_t>(catalog_entry_bytes);
}

int catalog_walk::walk_catalog(const std::string& path, int16_t current_extent) {
    entries_left_ = max_catalog_entries(file_.size());
    return walk(path, 0, current_extent);
}

// Any catalog that cannot be read in full abandons the walk of this extent:
// the directory is logged as lost and 1 goes up through every level. An entry
// past the extent's bound counts as one that cannot be read.
int catalog_walk::walk(const std::string& path, int depth, int16_t current_extent) {
    auto lost = [&](const std::string& catalog_path) {
        stop_on_read_error();
        log_.record_error(catalog_path, ERR_DIRECTORY);
        return 1;
    };
    int32_t count = 0;
    if (depth > max_catalog_depth || !read_catalog_count(file_, count)) return lost(path);
    catalog_item item;  // the entry buffer of this level
    for (int32_t i = 0; i < count; ++i) {
        poll_stop();
        if (entries_left_ == 0) return lost(path);
        --entries_left_;
        if (!read_catalog_item(file_, item)) return lost(path);
        const int64_t after_entry = file_.tell();
        if (!item.is_directory()) {
            // A full path must fit the entry buffer's name.
            if (path.size() + 1 + std::strlen(item.name) > static_cast<size_t>(max_name_bytes))
                return lost(path);
            extract_file(path, item, current_extent);
        } else {
            const std::string name = item.name;
            ui_.line_finished(directory_progress_line(name));
            if (!writer_.create_directory(item)) {
                // Its parent is full: it and all below it are not restored.
                log_.record_error(name, ERR_DIRECTORY);
            } else {
                if (!file_.seek(item.entry.offset)) return lost(name);
                if (walk(name, depth + 1, current_extent) == 1) return 1;
            }
        }
        if (!file_.seek(after_entry)) return lost(path);
    }
    return 0;
}

void catalog_walk::poll_stop() {
    if (std::string why = ui_.stop_requested(); !why.empty()) fatal_(why);
}

void catalog_walk::close_file() {
    writer_.close_target_file(record_);
    spanned_in_progress_ = false;
    open_path_.clear();
}

void catalog_walk::abandon_open_file() {
    if (!spanned_in_progress_) return;
    const std::string path = open_path_;
    pending_ = 0;
    log_.record_error(path, ERR_FILE);
    close_file();
}

void catalog_walk::finish() {
    abandon_open_file();
}

bool catalog_walk::read_block(size_t place, int& length) {
    const int64_t at = file_.tell();
    const bool read =
        read_data_block(file_, input_.data(), output_.data(), place, output_.size(), length);
    if (block_observer_)
        block_observer_({at, read ? file_.tell() - at : 0, read ? length : 0, read});
    if (!read) stop_on_read_error();
    return read;
}

// A drive that cannot read the set is failing: nothing that follows can be
// trusted to be read, and it is not damage in the set.
void catalog_walk::stop_on_read_error() {
    if (file_.read_failed()) fatal_(file_.read_error());
}

// Blocks are decoded in pairs: the first to the buffer's start, the second to
// its middle, and both go to the writer in one call, so that every write but
// a file's last passes 32768 bytes and starts at a cluster boundary. A part
// that ends after the first block of a pair leaves those 16384 bytes pending
// for the continuation in the next extent.
//
// Every block but a file's last decodes to exactly 16384 bytes. A block of
// another length short of the file's end, a block that would take the part
// past part_size or the file past its size, and a file that is not spanned
// and ends short of its size are damage: the file keeps what was written
// before and is logged as not properly restored, like a block that cannot be
// read.
void catalog_walk::extract_file(const std::string& path, catalog_item& item,
                                int16_t current_extent) {
    const catalog_entry& entry = item.entry;
    const std::string name = item.name;
    bool continuation = false;
    if (entry.spanned != 0) {
        if (entry.part_extent != current_extent) fatal_(out_of_sequence_text);
        if (skip_remaining_ > 0 && name == saved_name_) {
            // A later part of a spanned file whose earlier part failed.
            skip_remaining_ -= entry.part_size;
            return;
        }
        skip_remaining_ = 0;
        if (!spanned_in_progress_) {
            file_total_ = 0;
            pending_ = 0;
        } else {
            if (name != saved_name_) fatal_(wrong_spanned_text);
            continuation = true;
        }
    } else {
        skip_remaining_ = 0;
        abandon_open_file();
        file_total_ = 0;
        pending_ = 0;
    }
    saved_name_ = name;

    const std::string full_path = path + "\\" + name;
    assert(full_path.size() <= static_cast<size_t>(max_name_bytes));
    if (!continuation && keep_ && !keep_(full_path)) {
        if (entry.spanned != 0) skip_remaining_ = entry.size - entry.part_size;
        return;
    }
    std::memcpy(item.name, full_path.c_str(), full_path.size() + 1);
    ui_.line_finished(file_progress_line(full_path));

    if (!continuation) {
        if (!writer_.open_target_file(item, record_)) {
            // Its directory is full: the file is not restored, nor its later parts.
            log_.record_error(full_path, ERR_FILE);
            if (entry.spanned != 0) skip_remaining_ = entry.size - entry.part_size;
            std::memcpy(item.name, name.c_str(), name.size() + 1);
            return;
        }
        spanned_in_progress_ = entry.spanned != 0;
        open_path_ = full_path;
        // On FAT, names that differ only in case are one name: the file made
        // earlier in the run under it is lost.
        if (const std::string earlier = writer_.replaced_in_run(); !earlier.empty()) {
            log_.record_error(earlier, ERR_FILE);
            ui_.file_replaced(full_path, earlier);
        }
    }

    bool part_failed = !file_.seek(entry.offset);
    size_t place = pending_;
    int64_t part_count = 0;
    if (!part_failed && entry.part_size != 0) {
        for (;;) {
            poll_stop();
            int length = 0;
            if (!read_block(place, length)) {
                part_failed = true;
                break;
            }
            const int64_t file_after = file_total_ + part_count + length;
            const bool past_end =
                length > 0 && (part_count + length > entry.part_size || file_after > entry.size);
            const bool short_block =
                length != 0 && length != block_data_bytes && file_after < entry.size;
            if (past_end || short_block) {
                part_failed = true;
                break;
            }
            part_count += length;
            pending_ += static_cast<uint32_t>(length);
            if (place == 0) {
                place = block_data_bytes;
            } else {
                writer_.write_data(record_, pending_, output_.data());
                place = 0;
                pending_ = 0;
            }
            if (length == 0 || part_count == entry.part_size) break;
        }
    }
    const int64_t total_before_part = file_total_;
    file_total_ += part_count;

    if (part_failed) {
        // Bytes still pending are not written.
        pending_ = 0;
        log_.record_error(full_path, ERR_FILE);
        close_file();
        if (entry.spanned != 0)
            skip_remaining_ = entry.size - (total_before_part + entry.part_size);
    } else if (file_total_ == entry.size) {
        if (pending_ != 0) writer_.write_data(record_, pending_, output_.data());
        pending_ = 0;
        close_file();
    } else if (entry.spanned == 0) {
        pending_ = 0;
        log_.record_error(full_path, ERR_FILE);
        close_file();
    }
    // Otherwise the file goes on in the next extent: it stays open and its
    // pending bytes stay in the buffer.

    std::memcpy(item.name, name.c_str(), name.size() + 1);
}

}  // namespace backupset
