/*
 * Builds the text of a BagIt bag's declaration, manifests and bag-info as strings; writing them to
 * disk is left to the caller. The manifests and the payload total are drawn from the same list of
 * file records and both pass over files that were not written. The tag manifest has to come last,
 * since it hashes the finished contents of the other tag files.
 */
#include "bagit.h"

#include "cp437.h"

namespace preserve {

namespace {

// A tag value on one line, in UTF-8: a line break becomes a blank, a byte
// that is not UTF-8 becomes U+FFFD.
std::string one_line(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        const size_t start = i;
        char32_t cp = 0;
        // A good character moves i inside next_utf8, which is why start is kept for copying its
        // bytes. After a bad byte the loop steps on by one itself.
        if (!cp437::next_utf8(value, i, cp)) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (cp == '\n' || cp == '\r') {
            out += ' ';
        } else {
            out.append(value.substr(start, i - start));
        }
    }
    return out;
}

// The value goes through one_line, so a line break in a file name cannot begin a new tag; the
// label is written as it is.
void add_tag(std::string& out, std::string_view label, std::string_view value) {
    out += label;
    out += ": ";
    out += one_line(value);
    out += '\n';
}

// A path in a manifest line: line breaks and the percent sign encoded.
std::string manifest_path(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string bag_declaration() {
    return "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n";
}

std::string bag_payload_path(std::string_view relative) {
    return "data/" + manifest_path(relative);
}

std::string bag_manifest(const std::vector<file_record>& records, algorithm a) {
    std::string out;
    for (const file_record& r : records)
        if (r.written && !r.digest_of(a).empty())
            out += r.digest_of(a) + "  " + bag_payload_path(r.path) + "\n";
    return out;
}

payload_oxum payload_of(const std::vector<file_record>& records) {
    payload_oxum oxum;
    for (const file_record& r : records) {
        if (!r.written) continue;
        // Adds the bytes recovered, not the size the catalog gives. Two written files of 1000 and
        // 24 bytes give the Payload-Oxum 1024.2.
        oxum.bytes += r.bytes;
        ++oxum.files;
    }
    return oxum;
}

std::string bag_info(const bag_details& details, const std::vector<file_record>& records,
                     const loss_report& lost) {
    std::string out;
    if (!details.source_organization.empty())
        add_tag(out, "Source-Organization", details.source_organization);
    add_tag(out, "Bagging-Date", details.bagging_date);
    const payload_oxum oxum = payload_of(records);
    add_tag(out, "Payload-Oxum", std::to_string(oxum.bytes) + "." + std::to_string(oxum.files));
    add_tag(out, "Bag-Software-Agent", details.software_agent);
    for (const source_extent& e : details.extents)
        add_tag(out, "Source-Extent",
                "cartridge " + std::to_string(e.cartridge) + ": " + e.name + ", " +
                    std::to_string(e.bytes) + " bytes, sha256 " + e.sha256);

    int damaged = 0;
    // The lines about files are gathered apart, because the Damaged-Files total goes before them
    // and is known after the loop. Replaced files count in it too, and a file with three lost
    // ranges gets three lines but counts once.
    std::string files;
    for (const file_record& r : records) {
        if (r.status == file_status::sound) continue;
        ++damaged;
        if (r.status == file_status::replaced) {
            add_tag(files, "Replaced-File",
                    r.set_path + ": a later file of the same name took its place");
            continue;
        }
        if (r.lost.empty()) add_tag(files, "Damaged-File", r.set_path + ": not properly restored");
        for (const lost_range& range : r.lost)
            add_tag(files, "Damaged-File", r.set_path + ": " + lost_text(range));
    }
    add_tag(out, "Damaged-Files", std::to_string(damaged));
    add_tag(out, "Lost-Directories", std::to_string(lost.lost_directories.size()));
    out += files;
    for (const std::string& d : lost.lost_directories)
        add_tag(out, "Lost-Directory", d + ": its contents are lost");
    for (const std::string& n : lost.notes) add_tag(out, "Loss-Note", n);
    return out;
}

std::string tag_manifest(const std::vector<std::pair<std::string, std::string>>& tag_files,
                         algorithm a) {
    std::string out;
    // The strings given here must be the very bytes written to the tag files, or the hashes will
    // not match them.
    for (const auto& [name, contents] : tag_files)
        out += digest_of(a, contents) + "  " + manifest_path(name) + "\n";
    return out;
}

}  // namespace preserve
