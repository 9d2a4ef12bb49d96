// What a run records of each file it read: where it came from in the set,
// where it went, where each of its bytes lies in the extents, what was lost
// of it, and its digests. The manifest, the bag and the DFXML writers are
// functions of these records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "digest.h"

namespace preserve {

// One data block of a file as the set holds it.
struct byte_run {
    int64_t file_offset = 0;    // of its first decoded byte in the file
    int64_t cartridge = 0;      // the extent that holds it, numbered from 1
    int64_t extent_offset = 0;  // of the block (its length field) in that extent file
    int64_t stored_bytes = 0;   // the block in the extent: length field and payload
    int64_t decoded_bytes = 0;
};

// Bytes of a file that did not come out of the set.
struct lost_range {
    int64_t file_offset = 0;
    int64_t bytes = 0;
    std::string reason;          // "the block cannot be decoded"
    int64_t cartridge = 0;       // where the loss was met; 0: in no extent read
    int64_t extent_offset = -1;  // of the block there, -1 when none
};

enum class file_status {
    sound,     // every byte of its size came out of the set
    damaged,   // some of it is lost
    replaced,  // whole, but a later file of the same name took its place
};

std::string_view status_name(file_status s);

// "bytes 16384 to 42889 are lost (the block cannot be decoded)"
std::string lost_text(const lost_range& r);

struct file_record {
    std::string set_path;  // "C:\DOCS\numbers.txt" in UTF-8
    // Relative to the volume or destination, "/" between names, as a host
    // writes it ("DOCS/numbers.txt").
    std::string path;
    bool written = false;  // the destination holds it in full (extract)
    int64_t size = 0;      // as the catalog gives it
    int64_t bytes = 0;     // decoded and handed on: what the digests cover
    std::string created;   // ISO 8601 in UTC; "" where the set stores no time
    std::string accessed;
    std::string modified;
    uint8_t attributes = 0;  // DOS attribute bits
    std::vector<byte_run> runs;
    std::vector<lost_range> lost;
    file_status status = file_status::sound;
    std::vector<std::pair<algorithm, std::string>> digests;  // hexadecimal

    // The digest of one algorithm, "" when it was not computed.
    const std::string& digest_of(algorithm a) const;
};

// What a run lost beyond the files' own records: directories whose contents
// are lost, and notes such as the text of a stop. A salvage run adds its own
// findings here.
struct loss_report {
    std::vector<std::string> lost_directories;  // UTF-8 set paths
    std::vector<std::string> notes;
};

}  // namespace preserve
