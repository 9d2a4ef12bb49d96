/*
 * Builds JSON text by plain string concatenation, with no document tree behind it. Keys and text
 * values pass through json_string, which does the escaping. Members are stored as finished JSON,
 * so the result of an object's str() can be handed to raw() or json_array() to nest it.
 */
#include "json.h"

#include <cstdio>

#include "cp437.h"

namespace dvstool {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            char32_t cp = 0;
            // next_utf8 moves i past the sequence it decodes, so the start is kept to copy the
            // original bytes unchanged.
            const size_t start = i;
            if (cp437::next_utf8(text, i, cp)) {
                out.append(text.substr(start, i - start));
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
        ++i;
    }
    return out + "\"";
}

json_object& json_object::text(const std::string& key, std::string_view value) {
    members_.emplace_back(key, json_string(value));
    return *this;
}

json_object& json_object::number(const std::string& key, int64_t value) {
    members_.emplace_back(key, std::to_string(value));
    return *this;
}

json_object& json_object::null(const std::string& key) {
    members_.emplace_back(key, "null");
    return *this;
}

// value is inserted as it stands, so plain text has to go through text() instead.
json_object& json_object::raw(const std::string& key, std::string value) {
    members_.emplace_back(key, std::move(value));
    return *this;
}

std::string json_object::str() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i)
        out += (i == 0 ? "" : ", ") + json_string(members_[i].first) + ": " + members_[i].second;
    return out + "}";
}

std::string json_array(const std::vector<std::string>& values, int indent) {
    if (values.empty()) return "[]";
    const std::string pad(static_cast<size_t>(indent), ' ');
    // The closing bracket stands two columns left of the values: indent 4 gives it 2 spaces, and
    // indents 1 and 2 give it none.
    const std::string close_pad(static_cast<size_t>(indent > 2 ? indent - 2 : 0), ' ');
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += i == 0 ? "" : ",";
        out += indent > 0 ? "\n" + pad : (i == 0 ? "" : " ");
        out += values[i];
    }
    return out + (indent > 0 ? "\n" + close_pad : "") + "]";
}

}  // namespace dvstool
