// The tag files of a BagIt bag (RFC 8493, version 1.0): the declaration,
// the payload manifests, bag-info.txt and the tag manifests. The payload is
// the tree below data/; each record written there is one payload file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest.h"
#include "file_record.h"

namespace preserve {

// bagit.txt.
std::string bag_declaration();

// A payload path as manifests name it: "data/" and the path, with line
// feeds, carriage returns and percent signs percent-encoded (and only those).
std::string bag_payload_path(std::string_view relative);

// manifest-ALG.txt: a line per record written, the digest and the path.
std::string bag_manifest(const std::vector<file_record>& records, algorithm a);

// The octet count and the stream count of the payload ("Payload-Oxum").
struct payload_oxum {
    int64_t bytes = 0;
    int64_t files = 0;
};
payload_oxum payload_of(const std::vector<file_record>& records);

// An extent file the bag was made from, with the digest of all its bytes.
struct source_extent {
    int64_t cartridge = 0;
    std::string name;  // its file name
    int64_t bytes = 0;
    std::string sha256;
};

struct bag_details {
    std::string source_organization;  // "" leaves the label out
    std::string bagging_date;         // YYYY-MM-DD
    std::string software_agent;       // "dvstool 1.0.0"
    std::vector<source_extent> extents;
};

// bag-info.txt: the details, the Payload-Oxum of the records written, and
// what was lost: every damaged or replaced file with its lost ranges, every
// lost directory and every note of the loss report. A value never holds a
// line break: any is written as a blank.
std::string bag_info(const bag_details& details, const std::vector<file_record>& records,
                     const loss_report& lost);

// tagmanifest-ALG.txt over tag files given as (name, contents), in order.
std::string tag_manifest(const std::vector<std::pair<std::string, std::string>>& tag_files,
                         algorithm a);

}  // namespace preserve
