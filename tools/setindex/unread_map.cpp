/*
 * Turns the text of a ddrescue mapfile into the byte ranges that were not read, and answers
 * questions about them. Parsing splits each line into fields, checks them and hands every unread
 * range to add, which keeps spans_ sorted, with no two spans touching or overlapping. Both queries
 * binary-search spans_ and rely on that order. Ranges are half-open: the end is the first byte
 * behind them.
 */
#include "unread_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace setindex {

namespace {

// The fields of a line, split at blanks and tabs.
std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) out.emplace_back(line.substr(start, at - start));
    }
    return out;
}

// A number as ddrescue writes it: decimal, 0x hexadecimal or 0 octal.
bool number_of(const std::string& text, int64_t& value) {
    // strtoll would accept a sign, so it is refused here. Base 0 picks the base from the prefix:
    // 0x10 gives 16, 010 gives 8.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0) return false;
    value = v;
    return true;
}

bool status_char(const std::string& text) {
    return text.size() == 1 && std::string_view("?*/-+").find(text[0]) != std::string_view::npos;
}

}  // namespace

// On false, out may still hold spans from the lines before the bad one.
bool unread_map::parse(std::string_view text, unread_map& out, std::string& error) {
    out = {};
    bool status_line_seen = false;
    int64_t covered_end = 0;
    size_t line_number = 0;
    for (size_t at = 0; at <= text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        ++line_number;
        // fields_of splits only at blanks and tabs, so a carriage return left here would make the
        // status field two characters long and fail the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::vector<std::string> f = fields_of(line);
        if (f.empty() || f[0][0] == '#') {
            if (nl == text.size()) break;
            continue;
        }
        auto bad = [&] {
            error = "line " + std::to_string(line_number) + " is not a line of a mapfile";
            return false;
        };
        int64_t pos = 0;
        if (!status_line_seen) {
            // "current_pos current_status [current_pass]"
            if (f.size() < 2 || f.size() > 3 || !number_of(f[0], pos) || !status_char(f[1]))
                return bad();
            status_line_seen = true;
            continue;
        }
        int64_t size = 0;
        // Comparing size with no_end - pos keeps pos + size below from overflowing.
        if (f.size() != 3 || !number_of(f[0], pos) || !number_of(f[1], size) ||
            !status_char(f[2]) || size > no_end - pos)
            return bad();
        // A gap between lines counts as unread. After "0 100 +", the line "200 50 -" adds 100 to
        // 200 and then 200 to 250, which add joins into 100 to 250.
        if (pos > covered_end) out.add(covered_end, pos);
        if (f[2] != "+") out.add(pos, pos + size);
        covered_end = std::max(covered_end, pos + size);
        if (nl == text.size()) break;
    }
    if (!status_line_seen) {
        error = "no status line: not a mapfile";
        return false;
    }
    // What the map does not cover was not read either.
    out.add(covered_end, no_end);
    return true;
}

void unread_map::add(int64_t first, int64_t end) {
    if (first >= end) return;
    auto at = std::lower_bound(spans_.begin(), spans_.end(), first,
                               [](const byte_span& s, int64_t v) { return s.end < v; });
    // at: the first span that ends at or after first; merge every span it touches.
    while (at != spans_.end() && at->first <= end) {
        first = std::min(first, at->first);
        end = std::max(end, at->end);
        at = spans_.erase(at);
    }
    // erase returned the place behind the merged spans, so inserting there keeps the order.
    spans_.insert(at, {first, end});
}

bool unread_map::any_unread(int64_t first, int64_t end) const {
    if (first >= end) return false;
    // Finds the first span that ends behind first. With a span 100 to 250, asking for 50 to 100 or
    // for 250 to 300 gives false.
    const auto at = std::upper_bound(spans_.begin(), spans_.end(), first,
                                     [](int64_t v, const byte_span& s) { return v < s.end; });
    return at != spans_.end() && at->first < end;
}

int64_t unread_map::unread_end(int64_t position) const {
    const auto at = std::upper_bound(spans_.begin(), spans_.end(), position,
                                     [](int64_t v, const byte_span& s) { return v < s.end; });
    // A position that was read comes back unchanged, so a result equal to position means nothing
    // is unread there.
    if (at == spans_.end() || at->first > position) return position;
    return at->end;
}

}  // namespace setindex
