// Digital Forensics XML (DFXML 1.2.0) of the files read from a backup set:
// one <fileobject> per file, with its path, size, times, digests and byte
// runs, as forensic pipelines read it for disk images. What the format has
// no element for (the cartridge of a run, DOS attributes, the set's own path,
// lost ranges) is said in elements and attributes of a namespace of ours,
// which the schema lets every element carry.
//
// Byte runs: img_offset is the offset of the block in its extent file, len
// the bytes it takes there, uncompressed_len what it decodes to, and
// dvs:cartridge names the extent (as the image_filename of that number in
// <source>). A lost range is a run with dvs:lost_bytes and dvs:reason in
// place of len, and the file's <error> says what was lost.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "file_record.h"

namespace preserve {

inline constexpr char dfxml_namespace[] =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
inline constexpr char set_namespace[] = "urn:x-dvstool:backup-set";

struct dfxml_creator {
    std::string program;  // "dvstool"
    std::string version;
    std::string command_line;
    std::string start_time;            // ISO 8601 in UTC
    std::vector<std::string> extents;  // the extent files, cartridge 1 first
    // The cartridge of each (numbered from 1) where some are missing; empty:
    // the extents are cartridges 1, 2, ...
    std::vector<int64_t> cartridges;
};

// Text as XML character data or an attribute value (quoted with '): the
// markup characters escaped, and every byte that is not UTF-8, or a
// character XML 1.0 does not allow, written as U+FFFD, so that the document
// is always well-formed.
std::string xml_text(std::string_view text);

// The document up to the first fileobject; the fileobjects; the rest, with
// the loss report.
std::string dfxml_head(const dfxml_creator& creator);
std::string dfxml_fileobject(const file_record& record);
std::string dfxml_tail(const loss_report& lost);

}  // namespace preserve
