#include "catalog_walk.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "fatal.h"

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
                           restore_ui& ui, stop_source& stop)
    : file_(file),
      writer_(writer),
      log_(log),
      ui_(ui),
      stop_(stop),
      output_(std::make_unique_for_overwrite<uint8_t[]>(write_run_bytes)) {}

int64_t max_catalog_entries(int64_t extent_bytes) {
    if (extent_bytes <= root_catalog_offset) return 0;
    return (extent_bytes - root_catalog_offset) / static_cast<int64_t>(catalog_entry_bytes);
}

int64_t catalog_entries_end(set_file& file, int64_t start, int64_t max_entries) {
    const int64_t kept = file.tell();
    int64_t end = start;
    int32_t count = 0;
    if (file.seek(start) && read_catalog_count(file, count)) {
        end = file.tell();
        catalog_item item;
        for (int64_t i = 0; i < std::min<int64_t>(count, max_entries); ++i) {
            if (!read_catalog_item(file, item) || item.entry.name_length == 0) break;
            end = file.tell();
        }
    }
    file.seek(kept);
    return end;
}

bool catalog_stack::plausible_offset(set_file& file, int64_t offset) {
    if (offset < root_catalog_offset) return false;
    for (span& s : spans_) {
        if (s.end < 0) s.end = catalog_entries_end(file, s.start, max_catalog_entries(file.size()));
        if (offset >= s.start && offset < s.end) return false;
    }
    return true;
}

namespace {

// The first slot to try for a key (its kind bit left out) in a table of mask + 1 slots.
size_t first_slot(uint64_t key, size_t mask) {
    return static_cast<size_t>(((key & ~uint64_t{1}) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// FNV-1a over the path's bytes, without making the path; open addressing
// with linear probes.
bool entry_kinds::note(std::string_view catalog_path, std::string_view name, bool directory) {
    uint64_t hash = 0xCBF29CE484222325ull;
    auto add = [&](std::string_view bytes) {
        for (const char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    };
    if (!catalog_path.empty()) {
        add(catalog_path);
        add("\\");
    }
    add(name);
    const uint64_t key = (hash | 2) & ~uint64_t{1};  // never 0, the low bit free for the kind
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = first_slot(key, mask);; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
            slots_[i] = key | (directory ? 1 : 0);
            ++used_;
            return true;
        }
        if ((slots_[i] & ~uint64_t{1}) == key) return (slots_[i] & 1) == (directory ? 1 : 0);
    }
}

void entry_kinds::grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (const uint64_t k : old) {
        if (k == 0) continue;
        size_t i = first_slot(k, mask);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = k;
    }
}

bool part_agrees(const catalog_entry& first, const catalog_entry& part, int16_t previous_extent) {
    return part.size == first.size && part.create_time == first.create_time &&
           part.access_time == first.access_time && part.write_time == first.write_time &&
           part.attributes == first.attributes && part.part_extent == previous_extent + 1;
}

std::string tailed_record(const std::string& catalog_path, const std::string& name,
                          const fatvol::name_result& result) {
    return catalog_path + "\\" + name + " (restored as " + catalog_path + "\\" + result.short_name +
           ": on FAT its name is that of " + catalog_path + "\\" + result.earlier_name + ")";
}

int catalog_walk::walk_catalog(const std::string& path, int16_t current_extent) {
    entries_left_ = max_catalog_entries(file_.size());
    catalogs_.clear();
    return walk(path, 0, current_extent);
}

// Any catalog that cannot be read in full abandons the walk of this extent:
// the directory is logged as lost and 1 goes up through every level. An entry
// past the extent's bound, an entry without a name and a sub-catalog where no
// catalog can be count as ones that cannot be read. An entry whose path is no
// DOS path below its catalog is damaged: it is logged and the walk goes on.
int catalog_walk::walk(const std::string& path, int depth, int16_t current_extent) {
    auto lost = [&](const std::string& catalog_path) {
        stop_on_read_error();
        log_.record_error(recorded_text(catalog_path), err_directory);
        return 1;
    };
    int32_t count = 0;
    const int64_t start = file_.tell();
    if (depth > max_catalog_depth || !read_catalog_count(file_, count)) return lost(path);
    catalogs_.enter(start);
    struct leave_catalog {
        catalog_stack& stack;
        ~leave_catalog() { stack.leave(); }
    } leave{catalogs_};
    catalog_item item;  // the entry buffer of this level
    for (int32_t i = 0; i < count; ++i) {
        poll_stop();
        if (entries_left_ == 0) return lost(path);
        --entries_left_;
        if (!read_catalog_item(file_, item)) return lost(path);
        const int64_t after_entry = file_.tell();
        const entry_check check = check_entry(path, item);
        const std::string name(item.name, static_cast<size_t>(item.entry.name_length));
        if (check.fault == entry_fault::empty_name) return lost(path);
        const bool passed =
            pass_escapable_ && check.host_escapable && check.fault == entry_fault::bad_path;
        if (check.fault == entry_fault::bad_path && !passed) {
            damaged_entry(item, check);
        } else if (!item.is_directory()) {
            // A full path must fit the entry buffer's name.
            if (path.size() + 1 + name.size() > static_cast<size_t>(max_name_bytes))
                return lost(path);
            if (kinds_.note(path, name, false))
                extract_file(path, item, current_extent);
            else
                log_.record_error(recorded_text(path + "\\" + name), err_file);
        } else if (!kinds_.note({}, name, true)) {
            log_.record_error(name, err_directory);
        } else {
            ui_.line_finished(directory_progress_line(name));
            const fatvol::name_result made = writer_.create_directory(item);
            if (!made.made()) {
                // Its parent is full, or a file of its name was made: it and
                // all below it are not restored.
                log_.record_error(name, err_directory);
            } else {
                if (made.outcome == fatvol::name_outcome::tailed)
                    log_.record_error(tailed_record(path, name.substr(path.size() + 1), made),
                                      err_file);
                if (!catalogs_.plausible_offset(file_, item.entry.offset) ||
                    !file_.seek(item.entry.offset))
                    return lost(name);
                if (walk(name, depth + 1, current_extent) == 1) return 1;
            }
        }
        if (!file_.seek(after_entry)) return lost(path);
    }
    return 0;
}

void catalog_walk::damaged_entry(const catalog_item& item, const entry_check& check) {
    if (check.record_directory) {
        log_.record_error(check.record_path, err_directory);
        return;
    }
    // A later part of the open spanned file whose directory bit came on: the
    // file ends here, logged once.
    if (spanned_in_progress_ && item.is_directory() && check.record_path == open_path_) {
        const std::string path = open_path_;
        const int64_t to_come = first_part_.size - (file_total_ + item.entry.part_size);
        abandon_open_file();
        skip_later_parts(path, to_come);
        return;
    }
    log_.record_error(check.record_path, err_file);
}

void catalog_walk::skip_later_parts(const std::string& full_path, int64_t bytes_to_come) {
    skip_path_ = full_path;
    skip_remaining_ = bytes_to_come;
}

void catalog_walk::poll_stop() {
    if (std::string why = stop_.stop_requested(); !why.empty()) fatal::raise(why);
}

void catalog_walk::close_file() {
    writer_.close_target_file(target_);
    spanned_in_progress_ = false;
    open_path_.clear();
}

void catalog_walk::abandon_open_file() {
    if (!spanned_in_progress_) return;
    const std::string path = open_path_;
    pending_ = 0;
    log_.record_error(recorded_text(path), err_file);
    close_file();
}

void catalog_walk::finish() {
    abandon_open_file();
}

// The pair being decoded is a buffer of its own to the decoder, so that a
// copy can reach back into its first block and no further.
bool catalog_walk::read_block(size_t place, int& length) {
    const int64_t at = file_.tell();
    const bool read = read_data_block(file_, input_.data(), output_.get() + held_, place,
                                      output_buffer_bytes, length);
    if (block_observer_)
        block_observer_({at, read ? file_.tell() - at : 0, read ? length : 0, read});
    if (!read && file_.read_failed()) {
        // What was decoded before is kept, as the file's pairs are written
        // as they come.
        write_held();
        stop_on_read_error();
    }
    return read;
}

void catalog_walk::write_held() {
    if (held_ == 0) return;
    writer_.write_data(target_, held_, output_.get());
    if (pending_ != 0) std::memmove(output_.get(), output_.get() + held_, pending_);
    held_ = 0;
}

// A drive that cannot read the set is failing: nothing that follows can be
// trusted to be read, and it is not damage in the set.
void catalog_walk::stop_on_read_error() {
    if (file_.read_failed()) fatal::raise(file_.read_error());
}

// Blocks are decoded in pairs: the first to the pair's start, the second to
// its middle, so that every pair but a file's last holds 32768 bytes and
// starts at a cluster boundary. Whole pairs are held and go to the writer
// write_run_bytes at a time, and at the end of each part, of a failed one
// too, and before a stop: the file gets every whole pair decoded, as if each
// went to the writer on its own. A part that ends after the first block of a
// pair leaves those 16384 bytes pending for the continuation in the next
// extent.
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
    const std::string name(item.name, static_cast<size_t>(entry.name_length));
    const std::string full_path = path + "\\" + name;
    bool continuation = false;
    if (entry.spanned != 0) {
        if (entry.part_extent != current_extent) fatal::raise(out_of_sequence_text);
        if (skip_remaining_ > 0 && full_path == skip_path_) {
            // A later part of a spanned file whose earlier part failed.
            skip_remaining_ -= entry.part_size;
            return;
        }
        skip_remaining_ = 0;
        if (!spanned_in_progress_) {
            file_total_ = 0;
            pending_ = 0;
        } else {
            if (name != saved_name_) fatal::raise(wrong_spanned_text);
            if (!part_agrees(first_part_, entry, last_part_extent_)) {
                // A part of another file of this name (another backup's, or
                // damaged): the file ends with what it has, this part is not
                // joined, nor are the ones after it.
                const int64_t to_come = first_part_.size - (file_total_ + entry.part_size);
                abandon_open_file();
                skip_later_parts(full_path, to_come);
                return;
            }
            continuation = true;
            last_part_extent_ = entry.part_extent;
        }
    } else {
        skip_remaining_ = 0;
        abandon_open_file();
        file_total_ = 0;
        pending_ = 0;
    }
    saved_name_ = name;

    assert(full_path.size() <= static_cast<size_t>(max_name_bytes));
    if (!continuation && keep_ && !keep_(full_path)) {
        if (entry.spanned != 0) skip_later_parts(full_path, entry.size - entry.part_size);
        return;
    }
    std::memcpy(item.name, full_path.data(), full_path.size());
    item.name[full_path.size()] = '\0';
    const auto restore_name = [&] {
        std::memcpy(item.name, name.data(), name.size());
        item.name[name.size()] = '\0';
    };
    ui_.line_finished(file_progress_line(full_path));

    if (!continuation) {
        fatvol::open_result opened = writer_.open_target_file(item);
        const fatvol::name_result& made = opened.name;
        if (!made.made()) {
            // Its directory is full, or a directory of its name was made: the
            // file is not restored, nor its later parts.
            log_.record_error(recorded_text(full_path), err_file);
            if (entry.spanned != 0) skip_later_parts(full_path, entry.size - entry.part_size);
            restore_name();
            return;
        }
        if (made.outcome == fatvol::name_outcome::tailed)
            log_.record_error(tailed_record(path, name, made), err_file);
        target_ = std::move(opened.file);
        spanned_in_progress_ = entry.spanned != 0;
        open_path_ = full_path;
        first_part_ = entry;
        last_part_extent_ = entry.part_extent;
        // On FAT, names that differ only in case are one name: the file made
        // earlier in the run under it is lost.
        if (!opened.replaced.empty()) {
            log_.record_error(recorded_text(opened.replaced), err_file);
            ui_.file_replaced(full_path, opened.replaced);
        }
    }

    // Data cannot start in the header or the extent status.
    bool part_failed =
        (entry.part_size != 0 && entry.offset < root_catalog_offset) || !file_.seek(entry.offset);
    size_t place = pending_;
    int64_t part_count = 0;
    if (!part_failed && entry.part_size != 0) {
        for (;;) {
            if (std::string why = stop_.stop_requested(); !why.empty()) {
                write_held();
                fatal::raise(why);
            }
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
                held_ += pending_;
                place = 0;
                pending_ = 0;
                if (held_ == write_run_bytes) write_held();
            }
            if (length == 0 || part_count == entry.part_size) break;
        }
    }
    const int64_t total_before_part = file_total_;
    file_total_ += part_count;

    if (part_failed) {
        // Bytes still pending are not written.
        pending_ = 0;
        write_held();
        log_.record_error(recorded_text(full_path), err_file);
        close_file();
        if (entry.spanned != 0)
            skip_later_parts(full_path, entry.size - (total_before_part + entry.part_size));
    } else if (file_total_ == entry.size) {
        // The pending bytes lie right behind the held pairs.
        held_ += pending_;
        pending_ = 0;
        write_held();
        close_file();
    } else if (entry.spanned == 0) {
        pending_ = 0;
        write_held();
        log_.record_error(recorded_text(full_path), err_file);
        close_file();
    }
    // Otherwise the file goes on in the next extent: it stays open and its
    // pending bytes move to the buffer's start.
    write_held();

    restore_name();
}

}  // namespace backupset
