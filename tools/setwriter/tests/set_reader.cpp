/*
 * Reads the extents of a set in order, collects their headers, catalogs and file data, and records
 * broken rules as text instead of stopping at the first. read_set gives each path to
 * reader::extent and then calls finish. Within an extent, walk descends the catalog and file
 * decodes the blocks of one part. The unfinished spanned file and the result carry over from
 * extent to extent, while the extent number and the file count start afresh.
 */
#include "set_reader.h"

#include <cstring>

#include "set_file.h"

namespace settest {

namespace {

using namespace backupset;

class reader {
  public:
    reader(read_set_result& r, int read_ahead_workers) : r_(r) {
        if (read_ahead_workers >= 0)
            file_.set_read_ahead(static_cast<unsigned>(read_ahead_workers));
    }

    void extent(const std::filesystem::path& path, size_t index, size_t count) {
        uint8_t header[set_header_bytes];
        const int32_t status = open_set(path.c_str(), header, file_);
        if (is_open_failure(status))
            return breach(path.string() + ": open_set " + std::to_string(status));
        const set_header h = decode_set_header(header);
        // Pushed before the checks below, which compare with headers[0]; the first header is thus
        // compared with itself.
        r_.headers.push_back(h);
        r_.statuses.push_back(status);
        // In a set numbered from 1 the extent at index 2 must carry 3, otherwise 2.
        const int32_t first = r_.headers[0].one_based_extents != 0 ? 1 : 0;
        if (h.extent_number != first + static_cast<int32_t>(index)) breach("extent number");
        if (h.drive_letter != r_.headers[0].drive_letter) breach("drive letter");
        const bool last = index + 1 == count;
        if (!last && status != status_more_follow) breach("status of a middle extent");
        if (last && status == status_more_follow) breach("status of the last extent");
        if (count == 1 && status != status_single_extent) breach("status of a single extent");
        extent_number_ = h.extent_number;
        index_ = static_cast<int>(index);
        files_walked_ = 0;
        // walk and file append to the last list, so it has to exist before they run.
        r_.walk.emplace_back();
        walk(std::string(1, h.drive_letter) + ":");
        file_.close();
    }

    void finish() {
        if (!in_progress_.empty()) breach("spanned file never completed: " + in_progress_);
        r_.reads = file_.counts().reads;
        r_.bytes_read = file_.counts().bytes;
    }

  private:
    void breach(const std::string& what) { r_.breaches.push_back(what); }

    // A catalog is a count followed by its items. An early return gives up this catalog alone: the
    // calling walk seeks back to its own place and goes on with the next entry.
    void walk(const std::string& path) {
        int32_t count = 0;
        if (!read_catalog_count(file_, count)) return breach("count of " + path);
        for (int32_t i = 0; i < count; ++i) {
            catalog_item item{};
            if (!read_catalog_item(file_, item)) return breach("entry of " + path);
            // Taken before descending, because reading the child's catalog or data moves the
            // position.
            const int64_t after = file_.tell();
            if (item.is_directory()) {
                const std::string name = item.name;
                r_.walk.back().push_back("D " + name);
                // Directory items hold their full path, file items a bare name. The added
                // backslash keeps C:\DOSX from passing as a child of C:\DOS.
                if (name.rfind(path + "\\", 0) != 0)
                    breach("directory outside its parent: " + name);
                r_.directories[name] = item.entry;
                if (!file_.seek(item.entry.offset)) return breach("seek " + name);
                walk(name);
            } else {
                file(path + "\\" + item.name, item.entry);
            }
            if (!file_.seek(after)) return breach("seek back in " + path);
        }
    }

    void file(const std::string& full_path, const catalog_entry& e) {
        r_.walk.back().push_back("F " + full_path);
        ++files_walked_;
        // The first part creates the record; later parts find it again and append to its data.
        read_file& f = r_.files[full_path];
        if (e.spanned != 0) {
            if (e.part_extent != extent_number_) breach("part_extent of " + full_path);
            if (!in_progress_.empty()) {
                if (in_progress_ != full_path) breach("another file between parts: " + full_path);
                // files_walked_ already counts this file, so the first of an extent sees 1.
                if (files_walked_ != 1)
                    breach("continuation not first in its extent: " + full_path);
            } else {
                in_progress_ = full_path;
            }
        } else {
            if (!in_progress_.empty()) breach("unspanned file between parts: " + full_path);
            if (f.parts != 0) breach("file listed twice: " + full_path);
        }
        f.entry = e;
        f.extents.push_back(index_);
        ++f.parts;
        if (!file_.seek(e.offset)) return breach("seek to data of " + full_path);
        int64_t part = 0;
        int blocks = 0;
        while (part < e.part_size) {
            const size_t half = (blocks % 2) * 16384;
            int length = 0;
            if (!read_data_block(file_, input_, buffer_, half, sizeof buffer_, length)) {
                return breach("block " + std::to_string(blocks) + " of " + full_path);
            }
            // A block of length 0 would leave part unchanged, and a run of them would keep the
            // loop going.
            if (length == 0) return breach("empty block inside " + full_path);
            f.data.append(reinterpret_cast<const char*>(buffer_ + half),
                          static_cast<size_t>(length));
            part += length;
            ++blocks;
            const bool file_end = static_cast<int64_t>(f.data.size()) == e.size;
            // Short blocks are allowed at the end of the file but not at the end of a part that
            // continues: 70000 bytes are four blocks of 16384 and one of 4464.
            if (length != block_data_bytes && !file_end) breach("short block in " + full_path);
        }
        // The loop also ends when the blocks overshoot part_size, which shows here.
        if (part != e.part_size) breach("part size of " + full_path);
        // A part that continues stays in progress: any later file in this
        // extent, or a first file of the next that is not its continuation,
        // is a breach noted above.
        if (static_cast<int64_t>(f.data.size()) == e.size) {
            if (e.spanned != 0) in_progress_.clear();
        } else if (e.spanned == 0) {
            breach("unspanned file short: " + full_path);
        }
    }

    read_set_result& r_;
    set_file file_;
    int32_t extent_number_ = 0;
    int index_ = 0;
    int files_walked_ = 0;
    // Full path of the spanned file still waiting for a part, empty when there is none.
    std::string in_progress_;
    uint8_t input_[block_data_bytes];
    uint8_t buffer_[output_buffer_bytes];
};

}  // namespace

// The extents must be given in set order, as the position of each is checked against its header.
read_set_result read_set(const std::vector<std::filesystem::path>& extents,
                         int read_ahead_workers) {
    read_set_result r;
    reader rd(r, read_ahead_workers);
    for (size_t i = 0; i < extents.size(); ++i) rd.extent(extents[i], i, extents.size());
    rd.finish();
    return r;
}

}  // namespace settest
