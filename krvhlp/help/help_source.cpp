#include "help_source.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "cp437.h"

namespace krvhlp::helpsrc {

namespace {

constexpr size_t max_title_chars = 87;
constexpr int max_topics = 299;
constexpr size_t max_line_chars = 78;

std::string located(std::string_view name, int line, const std::string& what) {
    return std::string(name) + ":" + std::to_string(line) + ": " + what;
}

std::string code_point_name(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

// Converts one source line (without its line end) to code page 437.
bool convert_line(std::string_view line, const cp437_mapper& to_cp437, std::string& out,
                  std::string& error) {
    out.clear();
    size_t i = 0;
    while (i < line.size()) {
        const size_t at = i;
        char32_t cp;
        if (!cp437::next_utf8(line, i, cp)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02X", static_cast<uint8_t>(line[at]));
            error =
                std::string("invalid UTF-8 byte ") + buf + " in column " + std::to_string(at + 1);
            return false;
        }
        const std::string shown(line.substr(at, i - at));
        if (cp < 0x20 || cp == 0x7F) {
            error = "control character " + code_point_name(cp) + " (use blanks, not tabs)";
            return false;
        }
        const int b = cp < 0x7F ? static_cast<int>(cp) : to_cp437(cp);
        if (b < 0) {
            error =
                "character " + code_point_name(cp) + " \"" + shown + "\" has no code page 437 form";
            return false;
        }
        // These bytes act as line ends or tabs on the screen, not as glyphs.
        if (b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0D) {
            error = "character " + code_point_name(cp) + " \"" + shown +
                    "\" is a control byte in code page 437";
            return false;
        }
        out.push_back(static_cast<char>(b));
    }
    return true;
}

// True when the answer line holds an "@" that no backslash escapes: the
// viewer would end the answer there.
bool has_unescaped_at(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == '@')
            return true;
    }
    return false;
}

struct topic {
    std::string title;
    int32_t offset;
};

}  // namespace

build_result build_help_blocks(std::string_view source, std::string_view source_name,
                               const cp437_mapper& to_cp437) {
    build_result result;
    if (source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);

    // Source lines end with LF (a CR before it is dropped); a last line
    // without LF counts as a line.
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < source.size();) {
        size_t end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        std::string_view line = source.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }

    const auto fail = [&](int line_number, const std::string& what) {
        result.ok = false;
        result.error = located(source_name, line_number, what);
        return result;
    };

    if (lines.empty()) return fail(1, "the help source is empty");

    std::string& message = result.blocks.message;
    std::vector<topic> topics;
    std::set<std::string> titles;
    bool ended = false;
    std::string converted;
    std::string error;
    for (size_t n = 0; n < lines.size(); ++n) {
        const int line_number = static_cast<int>(n) + 1;
        if (!convert_line(lines[n], to_cp437, converted, error)) return fail(line_number, error);
        if (ended) return fail(line_number, "text after the end line \"@\"");
        message += converted;
        message += "\r\n";
        if (converted.rfind("@@", 0) == 0) {
            std::string title = converted.substr(2);
            if (title.empty()) return fail(line_number, "empty section title");
            if (title.size() > max_title_chars)
                return fail(line_number, "section title longer than 87 characters");
            if (!titles.insert(title).second) return fail(line_number, "section title used twice");
            topics.push_back({std::move(title), static_cast<int32_t>(message.size())});
            if (topics.size() > max_topics) return fail(line_number, "more than 299 sections");
        } else if (converted == "@") {
            ended = true;
        } else if (topics.empty()) {
            return fail(line_number, "the help source must begin with a section title \"@@Title\"");
        } else if (converted.size() > max_line_chars) {
            // The viewer reads 79 bytes at a time: a longer line breaks its row.
            return fail(line_number, "answer line longer than 78 characters");
        } else if (has_unescaped_at(converted)) {
            return fail(line_number, "an unescaped \"@\" would end the answer here (write \\@)");
        }
    }
    if (!ended)
        return fail(static_cast<int>(lines.size()), "the help source must end with the line \"@\"");
    message += "\x1A\r\n";

    // The index lists the topics sorted by title in byte order.
    std::stable_sort(topics.begin(), topics.end(),
                     [](const topic& a, const topic& b) { return a.title < b.title; });
    std::string& index = result.blocks.index;
    index = "Total Entries...";
    index += '\0';
    index += std::to_string(topics.size()) + "\r\n";
    for (const topic& t : topics) {
        index += t.title;
        index += '\0';
        index += std::to_string(t.offset) + "\r\n";
    }
    result.blocks.topics = static_cast<int>(topics.size());
    result.ok = true;
    return result;
}

namespace {

void append_array(std::string& out, const char* name, const std::string& bytes) {
    out += "constexpr uint8_t ";
    out += name;
    out += "[] = {";
    char buf[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out += "\n   ";
        std::snprintf(buf, sizeof buf, " 0x%02X,", static_cast<uint8_t>(bytes[i]));
        out += buf;
    }
    out += "\n};\n";
}

}  // namespace

std::string generated_source(const help_blocks& blocks, std::string_view source_name) {
    std::string out = "// Generated from " + std::string(source_name) +
                      " by krvhlp_helpgen at build time; do not edit.\n"
                      "#include \"help_blocks.h\"\n\n"
                      "namespace krvhlp {\n\nnamespace {\n\n";
    append_array(out, "message_bytes", blocks.message);
    out += "\n";
    append_array(out, "index_bytes", blocks.index);
    out +=
        "\n}  // namespace\n\n"
        "help_block message_block() { return {message_block_name, message_bytes}; }\n"
        "help_block index_block() { return {index_block_name, index_bytes}; }\n\n"
        "}  // namespace krvhlp\n";
    return out;
}

}  // namespace krvhlp::helpsrc
