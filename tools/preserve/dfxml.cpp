/*
 * Builds a DFXML document as strings in three pieces: the head, one fileobject for each file
 * record, and the tail. They have to be joined in that order, because the head leaves the dfxml
 * element open and the tail closes it. Names, errors and other free text pass through xml_text by
 * way of element and attribute, which keeps the document well formed whatever bytes a name holds.
 */
#include "dfxml.h"

#include <cstdint>

#include "cp437.h"
#include "file_attributes.h"

namespace preserve {

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

// The characters XML 1.0 admits. Most control characters fall outside even when escaped, as do the
// surrogates from 0xD800 to 0xDFFF, so xml_text replaces them.
bool allowed_in_xml(char32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Only the text is escaped: name goes in as it is and has to be a valid element name.
std::string element(std::string_view name, std::string_view text, int indent) {
    std::string out(static_cast<size_t>(indent), ' ');
    out.append("<").append(name).append(">").append(xml_text(text));
    out.append("</").append(name).append(">\n");
    return out;
}

// The value stands between single quotes, which works because xml_text turns an apostrophe into an
// entity.
std::string attribute(std::string_view name, std::string_view value) {
    std::string out(" ");
    out.append(name).append("='").append(xml_text(value)).append("'");
    return out;
}

std::string attribute(std::string_view name, int64_t value) {
    return attribute(name, std::to_string(value));
}

}  // namespace

std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        char32_t cp = 0;
        if (!cp437::next_utf8(text, i, cp)) {
            out += replacement;
            ++i;
            continue;
        }
        // next_utf8 has already moved i past this character, so there is no step here, unlike in
        // the branch above for a byte that is not UTF-8.
        if (!allowed_in_xml(cp)) {
            out += replacement;
            continue;
        }
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            // Kept as they are in values too, where a parser would make blanks of them.
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string dfxml_head(const dfxml_creator& creator) {
    std::string out = "<?xml version='1.0' encoding='UTF-8'?>\n";
    out += "<dfxml xmlns='" + std::string(dfxml_namespace) +
           "'\n  xmlns:dc='http://purl.org/dc/elements/1.1/'\n  xmlns:dvs='" + set_namespace +
           "'\n  version='1.2.0'>\n";
    out += "  <metadata>\n    <dc:type>Backup Set</dc:type>\n  </metadata>\n";
    out += "  <creator version='1.0'>\n";
    out += element("program", creator.program, 4);
    out += element("version", creator.version, 4);
    out += "    <build_environment>\n      <library" + attribute("name", "libcrypto") +
           attribute("version", crypto_library_version()) + "/>\n    </build_environment>\n";
    out += "    <execution_environment>\n";
    out += element("command_line", creator.command_line, 6);
    out += element("start_time", creator.start_time, 6);
    out += "    </execution_environment>\n  </creator>\n";
    out += "  <source>\n";
    // An extent without an entry in cartridges is numbered by its place, counted from 1: the third
    // extent gets cartridge 3.
    for (size_t i = 0; i < creator.extents.size(); ++i)
        out += "    <image_filename" +
               attribute("dvs:cartridge", i < creator.cartridges.size()
                                              ? creator.cartridges[i]
                                              : static_cast<int64_t>(i + 1)) +
               ">" + xml_text(creator.extents[i]) + "</image_filename>\n";
    out += "  </source>\n";
    return out;
}

// The elements in the order the schema gives them: filename, error,
// name_type, filesize, the times, byte_runs, hashdigest, then ours.
std::string dfxml_fileobject(const file_record& record) {
    std::string out = "  <fileobject>\n";
    out += element("filename", record.path, 4);
    // The causes are joined with "; ", a replacement first and then each lost range. The general
    // wording is used just for a damaged file with no lost range to name, so a damaged file does
    // not go without an error element.
    std::string error;
    if (record.status == file_status::replaced)
        error = "a later file of the same name took its place";
    for (const lost_range& r : record.lost) error += (error.empty() ? "" : "; ") + lost_text(r);
    if (error.empty() && record.status == file_status::damaged) error = "not properly restored";
    if (!error.empty()) out += element("error", error, 4);
    out += element("name_type", "r", 4);
    out += element("filesize", std::to_string(record.size), 4);
    // A time the record does not have is left out, not written as an empty element.
    if (!record.modified.empty()) out += element("mtime", record.modified, 4);
    if (!record.accessed.empty()) out += element("atime", record.accessed, 4);
    if (!record.created.empty()) out += element("crtime", record.created, 4);

    // Runs and lost ranges in the order of their place in the file.
    out += "    <byte_runs>\n";
    // next_lost lives outside the lambda, so each lost range is written once over all the calls.
    // The ranges must be sorted by file_offset: the loop stops at the first one beyond offset, and
    // a smaller one behind it would come out too late.
    size_t next_lost = 0;
    auto lost_runs_before = [&](int64_t offset) {
        for (; next_lost < record.lost.size() && record.lost[next_lost].file_offset <= offset;
             ++next_lost) {
            const lost_range& r = record.lost[next_lost];
            out += "      <byte_run" + attribute("file_offset", r.file_offset);
            // A negative extent_offset means the place is not known, and the attribute is left
            // out; 0 is a real offset and is written. Cartridges count from 1, so 0 stands for
            // none.
            if (r.extent_offset >= 0) out += attribute("img_offset", r.extent_offset);
            if (r.cartridge > 0) out += attribute("dvs:cartridge", r.cartridge);
            out +=
                attribute("dvs:lost_bytes", r.bytes) + attribute("dvs:reason", r.reason) + "/>\n";
        }
    };
    for (const byte_run& run : record.runs) {
        // Passing the offset less one takes the ranges that begin before this run. With runs at 0
        // and 8192 and a loss at 4096, the first call gets -1 and writes nothing, the second gets
        // 8191 and writes the loss between the runs.
        lost_runs_before(run.file_offset - 1);
        out += "      <byte_run" + attribute("file_offset", run.file_offset) +
               attribute("img_offset", run.extent_offset) + attribute("len", run.stored_bytes) +
               attribute("uncompressed_len", run.decoded_bytes) +
               attribute("dvs:cartridge", run.cartridge) + "/>\n";
    }
    // Writes what is left, such as losses behind the last run or those of a file without runs.
    lost_runs_before(INT64_MAX);
    out += "    </byte_runs>\n";

    // The value is not escaped, so it has to stay plain hex, as digest::finish returns it.
    for (const auto& [kind, value] : record.digests)
        out += "    <hashdigest" + attribute("type", algorithm_name(kind)) + ">" + value +
               "</hashdigest>\n";
    out += element("dvs:set_path", record.set_path, 4);
    out += element("dvs:dos_attributes", fileattr::dos_attribute_letters(record.attributes), 4);
    out += element("dvs:status", status_name(record.status), 4);
    // The bytes recovered, which for a damaged file can be fewer than the filesize above.
    out += element("dvs:recovered_bytes", std::to_string(record.bytes), 4);
    out += "  </fileobject>\n";
    return out;
}

std::string dfxml_tail(const loss_report& lost) {
    std::string out;
    if (!lost.lost_directories.empty() || !lost.notes.empty()) {
        out += "  <dvs:lost>\n";
        for (const std::string& d : lost.lost_directories) out += element("dvs:directory", d, 4);
        for (const std::string& n : lost.notes) out += element("dvs:note", n, 4);
        out += "  </dvs:lost>\n";
    }
    return out + "</dfxml>\n";
}

}  // namespace preserve
