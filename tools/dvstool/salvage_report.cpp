/*
 * Turns the outcome of a salvage reading into text lines, a JSON document and a yes or no on loss.
 * The constructor renders the findings about the set and its tree into finished strings at once,
 * while add and add_orphan append one record per file afterwards. print, json and anything_lost
 * only read what has gathered, so a call made before the last record is added covers just the
 * records present by then.
 */
#include "salvage_report.h"

#include <algorithm>

#include "json.h"
#include "set_text.h"

namespace dvstool {

namespace {

std::string cartridge_list(const std::vector<int64_t>& cartridges) {
    std::string out;
    for (size_t i = 0; i < cartridges.size(); ++i)
        out += (i == 0 ? "" : ", ") + std::to_string(cartridges[i]);
    return out;
}

// The numbers become text first because json_array is handed items that are already JSON;
// texts_json does the same through json_string.
std::string numbers_json(const std::vector<int64_t>& values) {
    std::vector<std::string> items;
    for (const int64_t v : values) items.push_back(std::to_string(v));
    return json_array(items);
}

std::string texts_json(const std::vector<std::string>& texts) {
    std::vector<std::string> items;
    for (const std::string& t : texts) items.push_back(json_string(t));
    return json_array(items);
}

}  // namespace

// Ranges are half open, so one from 100 to 300 counts 200 bytes. They are summed as they stand:
// two that overlapped would count their common bytes twice.
int64_t salvage_record::lost_bytes() const {
    int64_t n = 0;
    for (const setindex::byte_loss& l : lost) n += l.end - l.first;
    return n;
}

std::string lost_ranges_text(const std::vector<setindex::byte_loss>& lost) {
    std::string out;
    for (size_t i = 0; i < lost.size(); ++i) {
        // The end of a range is exclusive but the text names the last byte lost, hence the minus
        // one: first 16384 and end 32768 give "bytes 16384 to 32767".
        out += (i == 0 ? "" : "; ") + std::string("bytes ") + std::to_string(lost[i].first) +
               " to " + std::to_string(lost[i].end - 1) + " (" + lost[i].why + ")";
    }
    return out;
}

// The notes and missing cartridges are copied, but list_ is a reference into the set, so the set
// must outlive the report.
salvage_report::salvage_report(const salvage_set& set, const setindex::set_tree& tree)
    : list_(set.list), notes_(set.notes), missing_(set.missing) {
    // Whether a cartridge was left out is told from the wording of the notes alone. Rewording
    // either phrase where the notes are made would change anything_lost and with it the exit
    // status. Notes that come later through add_note are not looked at here.
    for (const std::string& n : set.notes)
        if (n.find("left out") != std::string::npos ||
            n.find("nothing of it is read") != std::string::npos)
            left_out_ = true;
    // Gives 0 where the extent is out of range or its number is unknown; cartridges are numbered
    // from 1, so 0 cannot be mistaken for a real one.
    auto cartridge_of_place = [&](uint32_t extent) {
        return tree.extents.size() > extent && tree.extents[extent].number_known
                   ? list_.cartridge_of(tree.extents[extent].number)
                   : 0;
    };
    // Each finding is rendered twice, as a line for print and as an object for json, so a change
    // to one form usually needs the same change in the other.
    for (const setindex::lost_catalog& c : tree.lost_catalogs) {
        const int64_t cart = cartridge_of_place(c.extent);
        lost_catalogs_.push_back(set_text_utf8(c.set_path) +
                                 ": contents of the directory are lost on cartridge " +
                                 std::to_string(cart) + " (" + c.why + ")");
        lost_catalog_json_.push_back(json_object()
                                         .text("path", set_text_utf8(c.set_path))
                                         .number("cartridge", cart)
                                         .text("reason", c.why)
                                         .str());
    }
    for (const setindex::damaged_entry& d : tree.damaged_entries) {
        const int64_t cart = cartridge_of_place(d.extent);
        damaged_entries_.push_back(set_text_utf8(d.record_path) +
                                   ": a damaged entry on cartridge " + std::to_string(cart) +
                                   ", passed over");
        damaged_entry_json_.push_back(json_object()
                                          .text("path", set_text_utf8(d.record_path))
                                          .text("type", d.directory ? "directory" : "file")
                                          .number("cartridge", cart)
                                          .str());
    }
    // The list, the tree and header_damaged are read with the same index, so all three must keep
    // the extents in one order. The shorter of the first two ends the loop.
    for (size_t i = 0; i < list_.extents.size() && i < tree.extents.size(); ++i) {
        const setindex::tree_extent& x = tree.extents[i];
        int64_t unread = 0;
        // Spans are cut to the extent's size. With 1000 bytes, a span from 900 to 1200 adds 100,
        // and one from 1100 to 1200 would give -100 and is held at 0.
        for (const setindex::byte_span& s : x.unread.spans())
            unread += std::max<int64_t>(0, std::min(s.end, x.bytes) - s.first);
        json_object o;
        // An unknown number becomes null here, unlike the 0 used for lost catalogs and damaged
        // entries.
        if (x.number_known)
            o.number("cartridge", list_.cartridge_of(x.number));
        else
            o.null("cartridge");
        cartridge_json_.push_back(
            o.text("path", list_.extents[i].path)
                .number("bytes", x.bytes)
                .raw("header_damaged", set.header_damaged[i] ? "true" : "false")
                .raw("catalogs_whole", x.catalogs_whole ? "true" : "false")
                .number("unread_bytes", unread)
                .str());
    }
}

salvage_record& salvage_report::add(const setindex::set_tree& tree,
                                    const setindex::salvaged_file& file) {
    salvage_record r;
    const setindex::tree_node& n = tree.nodes[file.node];
    r.set_path = tree.set_path(file.node);
    r.size = n.size;
    r.status = file.status;
    r.lost = file.lost;
    // Extents whose number is unknown are skipped, so a record can name fewer cartridges than the
    // file has extents, or none.
    for (const uint32_t e : file.extents)
        if (e < tree.extents.size() && tree.extents[e].number_known)
            r.cartridges.push_back(list_.cartridge_of(tree.extents[e].number));
    records_.push_back(std::move(r));
    // The reference points into the records_ vector and may dangle after the next add or
    // add_orphan, so finish changing the record before then.
    return records_.back();
}

void salvage_report::add_orphan(salvage_record record) {
    records_.push_back(std::move(record));
}

bool salvage_report::anything_lost() const {
    if (left_out_ || !missing_.empty() || !lost_catalogs_.empty() || !damaged_entries_.empty())
        return true;
    // An orphan counts as a loss too, since its status is not whole. With no records this is false
    // and the set's findings alone decide.
    return std::any_of(records_.begin(), records_.end(), [](const salvage_record& r) {
        return r.status != setindex::salvage_status::whole;
    });
}

void salvage_report::print(std::FILE* err, const char* command, bool all_records) const {
    auto line = [&](const std::string& text) {
        std::fprintf(err, "dvstool %s: %s\n", command, text.c_str());
    };
    for (const std::string& n : notes_) line(n);
    for (const std::string& m : missing_) line(m);
    for (const std::string& c : lost_catalogs_) line(c);
    for (const std::string& d : damaged_entries_) line(d);
    // Indexed by the numeric value of the status, and the summary labels the slots whole, partial,
    // lost and orphans in that order. A new or reordered status needs this array and the summary
    // changed together.
    size_t counts[4] = {};
    int64_t lost_bytes = 0;
    int64_t total_bytes = 0;
    for (const salvage_record& r : records_) {
        ++counts[static_cast<size_t>(r.status)];
        lost_bytes += r.lost_bytes();
        total_bytes += r.size;
        // Comes after the totals are updated, so whole files left out of the listing still count
        // in the summary.
        if (r.status == setindex::salvage_status::whole && !all_records) continue;
        // An orphan is named by its written file, whose name is used as it is; other paths are in
        // code page 437 and need converting.
        const std::string path =
            r.status == setindex::salvage_status::orphan ? r.written_as : set_text_utf8(r.set_path);
        std::string text = path + ": " + setindex::salvage_status_name(r.status) + ", " +
                           std::to_string(r.size) + " bytes";
        // Only a partial file gets this figure: 1000 bytes with 100 to 300 lost reads "800
        // recovered".
        if (r.status == setindex::salvage_status::partial)
            text += ", " + std::to_string(r.size - r.lost_bytes()) + " recovered";
        if (!r.lost.empty()) text += "; lost: " + lost_ranges_text(r.lost);
        if (!r.cartridges.empty())
            text += std::string("; from cartridge") + (r.cartridges.size() > 1 ? "s " : " ") +
                    cartridge_list(r.cartridges);
        line(text);
    }
    // The leading number counts every record, orphans included, so it equals the sum of the four
    // counts.
    std::string summary = std::to_string(records_.size()) + " file" +
                          (records_.size() == 1 ? "" : "s") + ": " + std::to_string(counts[0]) +
                          " whole, " + std::to_string(counts[1]) + " partial, " +
                          std::to_string(counts[2]) + " lost";
    if (counts[3] > 0) summary += ", " + std::to_string(counts[3]) + " orphans";
    summary +=
        "; " + std::to_string(lost_bytes) + " of " + std::to_string(total_bytes) + " bytes lost";
    line("salvage: " + summary);
}

std::string salvage_report::json() const {
    std::vector<std::string> files;
    for (const salvage_record& r : records_) {
        std::vector<std::string> lost;
        for (const setindex::byte_loss& l : r.lost) {
            // As in the text, "last" is inclusive: first 16384 and end 32768 give last 32767 and
            // bytes 16384.
            lost.push_back(json_object()
                               .number("first", l.first)
                               .number("last", l.end - 1)
                               .number("bytes", l.end - l.first)
                               .text("reason", l.why)
                               .str());
        }
        json_object o;
        o.text("path", r.status == setindex::salvage_status::orphan ? r.written_as
                                                                    : set_text_utf8(r.set_path))
            .number("size", r.size)
            .text("status", setindex::salvage_status_name(r.status))
            .number("recovered", r.size - r.lost_bytes())
            .raw("lost", json_array(lost))
            .raw("cartridges", numbers_json(r.cartridges));
        // null tells a reader that no written file is recorded, which an empty string would leave
        // unclear.
        if (!r.written_as.empty())
            o.text("written_as", r.written_as);
        else
            o.null("written_as");
        files.push_back(o.str());
    }
    // The arrays of cartridges, directories and entries hold objects rendered by the constructor,
    // so they go in raw; quoting them again would turn them into strings.
    return json_object()
        .text("drive", std::string(1, list_.drive_letter))
        .raw("cartridges", json_array(cartridge_json_, 4))
        .raw("missing", texts_json(missing_))
        .raw("notes", texts_json(notes_))
        .raw("lost_directories", json_array(lost_catalog_json_, 4))
        .raw("damaged_entries", json_array(damaged_entry_json_, 4))
        .raw("files", json_array(files, 4))
        .raw("anything_lost", anything_lost() ? "true" : "false")
        .str();
}

}  // namespace dvstool
