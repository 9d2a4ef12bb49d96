// Checksum manifests in the form sha256sum and its family print and check
// with -c: one line a file, the digest, two blanks and the path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "file_record.h"

namespace preserve {

// One line. A path that holds a backslash, a line feed or a carriage return
// is escaped as the checkers expect: the line starts with a backslash, and
// those characters become \\, \n and \r.
std::string checksum_line(std::string_view digest_hex, std::string_view path);

// The line of every record that was written, for one algorithm, in order.
std::string checksum_manifest(const std::vector<file_record>& records, algorithm a);

}  // namespace preserve
