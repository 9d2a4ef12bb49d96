// The bytes of an extent file that were never read from the cartridge.
//
// An image copied from a failing medium with GNU ddrescue comes with a
// mapfile: after comment lines (#), a status line (the current position, a
// status character and perhaps the pass) and then one line per range of the
// image, "POS SIZE STATUS", numbers in C notation (0x... hexadecimal). Only the
// ranges marked '+' (finished) hold bytes read from the medium; '?' (not
// tried), '*' (not trimmed), '/' (not scraped) and '-' (bad sector) hold
// whatever the image had there, and so do bytes past the last range. Such
// bytes count as lost, never as data.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace setindex {

struct byte_span {
    int64_t first = 0;
    int64_t end = 0;  // one past the last
};

class unread_map {
  public:
    // An empty map: every byte was read.
    unread_map() = default;

    // Reads a mapfile; false, with the line at fault in error, for text that
    // is not one.
    static bool parse(std::string_view text, unread_map& out, std::string& error);

    // Marks [first, end) as never read.
    void add(int64_t first, int64_t end);

    bool empty() const { return spans_.empty(); }
    // Whether a byte of [first, end) was never read.
    bool any_unread(int64_t first, int64_t end) const;
    // The end of the unread span that holds position, or position itself
    // when it was read.
    int64_t unread_end(int64_t position) const;
    // In order, merged; the last may end at no_end.
    const std::vector<byte_span>& spans() const { return spans_; }

    static constexpr int64_t no_end = std::numeric_limits<int64_t>::max();

  private:
    std::vector<byte_span> spans_;
};

}  // namespace setindex
