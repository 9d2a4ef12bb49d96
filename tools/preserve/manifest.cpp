/*
 * Builds checksum lines, escaping paths so that each record stays on one line.
 */
#include "manifest.h"

namespace preserve {

std::string checksum_line(std::string_view digest_hex, std::string_view path) {
    std::string escaped;
    bool escapes = false;
    for (const char c : path) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                escapes = true;
                break;
            case '\n':
                escaped += "\\n";
                escapes = true;
                break;
            case '\r':
                escaped += "\\r";
                escapes = true;
                break;
            default:
                escaped += c;
        }
    }
    // The leading backslash tells a checker to undo the escapes, so it appears only if one was
    // made: back\slash gives a line that starts with a backslash and holds back\\slash.
    std::string line = escapes ? "\\" : "";
    line.append(digest_hex).append("  ").append(escaped).append("\n");
    return line;
}

std::string checksum_manifest(const std::vector<file_record>& records, algorithm a) {
    std::string out;
    // A written record without a digest for this algorithm is left out, since its line could not
    // be checked.
    for (const file_record& r : records)
        if (r.written && !r.digest_of(a).empty()) out += checksum_line(r.digest_of(a), r.path);
    return out;
}

}  // namespace preserve
