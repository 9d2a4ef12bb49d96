// The --only patterns of dvstool extract, matched as tar users expect: against
// the paths as dvstool list prints them, with or without the drive, with "\"
// or "/" between names; without regard to case (as FAT compares names); a "*"
// or "?" never reaching past a separator; a pattern that matches a directory
// takes everything below it.
#pragma once

#include <string>
#include <vector>

namespace dvstool {

class path_patterns {
  public:
    // patterns: as the user typed them (UTF-8).
    explicit path_patterns(std::vector<std::string> patterns);

    bool empty() const { return patterns_.empty(); }
    // Whether a catalog path ("X:\DIR\NAME", code page 437) is selected: it
    // or a directory above it matches a pattern. Notes which patterns matched.
    bool selects(const std::string& set_path);
    // The patterns, as typed, that matched nothing so far.
    std::vector<std::string> unmatched() const;

  private:
    struct pattern {
        std::string typed;
        std::string folded;  // code page 437, capitals, "/" between names
        bool possible;       // every character is one of code page 437
        bool matched = false;
    };
    std::vector<pattern> patterns_;
};

}  // namespace dvstool
