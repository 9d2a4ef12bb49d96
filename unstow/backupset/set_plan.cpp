/*
 * Works out what a restore will write, and words the message for a target volume without enough
 * room. Extents are added in their order, because open_path_ and open_left_ carry a spanned file
 * from one to the next. Each adds its directories and files to entries_, with an upper bound for
 * each file's bytes. room_problem passes such a list to the writer's space_needed and returns an
 * empty text when it fits.
 */
#include "set_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "catalog_walk.h"

namespace backupset {

set_plan::set_plan(std::string open_spanned_path) : open_path_(std::move(open_spanned_path)) {
    // The rest of a file that is already open is not known here, so its next parts are limited by
    // their part sizes alone.
    if (!open_path_.empty()) open_left_ = std::numeric_limits<int64_t>::max();
}

void set_plan::add_extent(set_file& file, const std::string& root_path) {
    // The file must stand at the root catalog's count. It is put back there at the end, so that
    // the extent can then be read from the same place.
    const int64_t start = file.tell();
    // The number of entries is bounded by the file's size, whatever the counts in its catalogs
    // claim.
    entries_left_ = max_catalog_entries(file.size());
    walk(file, root_path, 0);
    file.seek(start);
}

// The walk's reading and its bounds (catalog_walk::walk), without the blocks.
int set_plan::walk(set_file& file, const std::string& path, int depth) {
    int32_t count = 0;
    // A result of 1 abandons this catalog and all above it, but what was planned before stays. The
    // depth limit ends a chain of catalogs that lead back to themselves.
    if (depth > max_catalog_depth || !read_catalog_count(file, count)) return 1;
    catalog_item item;
    for (int32_t i = 0; i < count; ++i) {
        if (entries_left_ == 0) return 1;
        --entries_left_;
        if (!read_catalog_item(file, item)) return 1;
        // A sub-catalog lies elsewhere in the file, so the place of the next entry is kept before
        // going there.
        const int64_t after_entry = file.tell();
        // Entries the walk passes over as damaged need no room; an entry
        // without a name ends its catalog there.
        const entry_fault fault = check_entry(path, item).fault;
        if (fault == entry_fault::empty_name) return 1;
        if (fault == entry_fault::bad_path) {
            // Passed over.
        } else if (!item.is_directory()) {
            // The 1 is for the backslash: "C:" and a name of 509 characters make 512, past the
            // limit of 511.
            if (path.size() + 1 + std::strlen(item.name) > static_cast<size_t>(max_name_bytes))
                return 1;
            add_file(path, item);
        } else {
            const std::string name = item.name;
            // Added before its catalog is read, so the directory is counted even if that catalog
            // proves unreadable.
            entries_.push_back({name, true, 0, false});
            if (!file.seek(item.entry.offset) || walk(file, name, depth + 1) == 1) return 1;
        }
        if (!file.seek(after_entry)) return 1;
    }
    return 0;
}

// A file writes at most its part's decoded bytes and never past its size; the
// parts of a spanned file after the first go on in the file opened last.
void set_plan::add_file(const std::string& catalog_path, const catalog_item& item) {
    const catalog_entry& e = item.entry;
    const std::string full_path = catalog_path + "\\" + item.name;
    // Negative sizes from the catalog count as 0, here and for the whole size below.
    const int64_t part = std::max<int64_t>(e.part_size, 0);
    // A file of 49252 bytes whose first part has 49152 leaves open_left_ at 100. The next part
    // under the same path then adds at most 100 bytes, as a continuation.
    if (e.spanned != 0 && open_left_ > 0 && full_path == open_path_) {
        const int64_t bytes = std::min(part, open_left_);
        entries_.push_back({full_path, false, bytes, true});
        open_left_ -= bytes;
        return;
    }
    const int64_t bytes = std::min(part, std::max<int64_t>(e.size, 0));
    entries_.push_back({full_path, false, bytes, false});
    // Any file that does not continue the open one ends it, as only one spanned file is open at a
    // time.
    open_path_.clear();
    open_left_ = 0;
    if (e.spanned != 0 && e.size > bytes) {
        open_path_ = full_path;
        open_left_ = e.size - bytes;
    }
}

std::string grouped(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one before
        // the 2 and one before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

namespace {

constexpr double kib = 1024.0;
constexpr double mib = 1024.0 * 1024.0;

// A size for the stop text, rounded up for what is needed and down for what
// is free, so that the two never look equal when one does not fit.
std::string size_text(uint64_t bytes, bool up) {
    const auto rounded = [up](double v) { return up ? std::ceil(v) : std::floor(v); };
    const auto b = static_cast<double>(bytes);
    if (b < mib) return grouped(static_cast<uint64_t>(rounded(b / kib))) + " KiB";
    if (b < 10 * mib) {
        char text[32];
        // Scaling by 10 rounds at the first decimal: 1.01 MiB reads 1.1 when needed and 1.0 when
        // free.
        std::snprintf(text, sizeof text, "%.1f MiB", rounded(b / mib * 10) / 10);
        return text;
    }
    return grouped(static_cast<uint64_t>(rounded(b / mib))) + " MiB";
}

std::string cluster_text(uint32_t bytes) {
    return bytes >= 1024 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

std::string plural(uint64_t n, const char* one, const char* many) {
    return grouped(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string room_problem(const set_plan& plan, fatvol::writer& writer, char target_drive,
                         const std::string& subject, const std::string& closing) {
    return room_problem(plan.entries(), writer, target_drive, subject, closing);
}

std::string room_problem(const std::vector<fatvol::planned_entry>& entries, fatvol::writer& writer,
                         char target_drive, const std::string& subject,
                         const std::string& closing) {
    const fatvol::space_needs n = writer.space_needed(entries);
    if (n.fits()) return {};
    const std::string drive = std::string("drive ") + target_drive + ":";
    // Widened to 64 bits so that the products with cluster counts do not wrap at 4 GiB.
    const uint64_t cluster = n.cluster_bytes;
    std::string text = subject + " needs " + size_text(n.clusters_needed * cluster, true) + " in " +
                       plural(n.clusters_needed, "cluster", "clusters") + " of " +
                       cluster_text(n.cluster_bytes) + "; " + drive + " has " +
                       size_text(n.clusters_free * cluster, false) + " free (" +
                       plural(n.clusters_free, "cluster", "clusters") + ").";
    if (n.clusters_reused > 0)
        text += " The clusters of the files it replaces (" + grouped(n.clusters_reused) +
                ") are counted as free.";
    if (n.files_not_counted > 0) {
        text += ' ';
        text += plural(n.files_not_counted, "file", "files");
        text += " it replaces could not be measured; their clusters are not counted as free.";
    }
    text += "\nIts top directory needs " + grouped(n.root_slots_needed) +
            " entries in the root directory of " + drive + ", which has " +
            grouped(n.root_slots_free) + " of its " + grouped(n.root_slots_total) + " free";
    // A long name takes several adjacent directory slots, so enough free slots in total can still
    // be too scattered.
    if (n.root_slots_needed <= n.root_slots_free && !n.root_fits)
        text += ", not in runs long enough for every name";
    text += ".";
    if (!closing.empty()) text += "\n" + closing;
    return text;
}

}  // namespace backupset
