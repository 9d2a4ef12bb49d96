// Names of host files as a backup set stores them: code page 437 bytes.
#pragma once

#include <string>

namespace setwriter {

// Converts a host file name (UTF-8) to the code page 437 bytes stored in a
// catalog. Fails, with the reason in problem, for a name that is not valid
// UTF-8, holds a character that code page 437 lacks, a control character, or
// one of \ / : * ? " < > | (which a path or a long file name cannot hold).
bool host_name_to_set_name(const std::string& host_name, std::string& set_name,
                           std::string& problem);

}  // namespace setwriter
