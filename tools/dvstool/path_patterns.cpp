#include "path_patterns.h"

#include <fnmatch.h>

#include "cp437.h"

namespace dvstool {

namespace {

// "X:" and the separators after it go; "\" becomes "/", and runs of
// separators one.
std::string without_drive(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    size_t start = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        start = 2;
    while (start < path.size() && path[start] == '/') ++start;
    std::string out;
    for (size_t i = start; i < path.size(); ++i)
        if (path[i] != '/' || out.empty() || out.back() != '/') out += path[i];
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Code page 437 bytes with every letter as its capital: the form both sides
// are matched in, byte for byte, so that "?" is one character.
std::string folded_bytes(const std::string& cp437_text) {
    std::string out = cp437_text;
    for (char& c : out) c = static_cast<char>(cp437::to_upper(static_cast<uint8_t>(c)));
    return out;
}

}  // namespace

path_patterns::path_patterns(std::vector<std::string> patterns) {
    for (std::string& typed : patterns) {
        pattern p;
        p.typed = std::move(typed);
        const std::string utf8 = without_drive(p.typed);
        std::string bytes;
        p.possible = true;
        for (size_t i = 0; i < utf8.size() && p.possible;) {
            char32_t cp = 0;
            if (!cp437::next_utf8(utf8, i, cp)) {
                p.possible = false;
                break;
            }
            // ASCII stands for itself: the pattern characters * ? [ ] ! / too.
            const int b = cp < 0x80 ? static_cast<int>(cp) : cp437::from_unicode(cp);
            if (b >= 0)
                bytes += static_cast<char>(b);
            else
                p.possible = false;
        }
        p.folded = folded_bytes(bytes);
        patterns_.push_back(std::move(p));
    }
}

bool path_patterns::selects(const std::string& set_path) {
    if (patterns_.empty()) return true;
    const std::string path = folded_bytes(without_drive(set_path));
    // Every pattern is tried at every level, so that each one that matches is
    // noted.
    bool selected = false;
    for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        for (pattern& p : patterns_) {
            if (!p.possible ||
                fnmatch(p.folded.c_str(), prefix.c_str(), FNM_PATHNAME | FNM_NOESCAPE) != 0)
                continue;
            p.matched = true;
            selected = true;
        }
        if (end == std::string::npos) return selected;
    }
}

std::vector<std::string> path_patterns::unmatched() const {
    std::vector<std::string> out;
    for (const pattern& p : patterns_)
        if (!p.matched) out.push_back(p.typed);
    return out;
}

}  // namespace dvstool
