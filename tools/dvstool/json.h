// The pieces of the JSON documents that dvstool prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvstool {

// text as a JSON string: quoted, with '"', '\' and control characters
// escaped; bytes that are not UTF-8 become U+FFFD, so that the document
// always is.
std::string json_string(std::string_view text);

// One JSON object, its members in the order added.
class json_object {
  public:
    json_object& text(const std::string& key, std::string_view value);
    json_object& number(const std::string& key, int64_t value);
    json_object& null(const std::string& key);
    // value: JSON already (an object, an array, true, false).
    json_object& raw(const std::string& key, std::string value);
    std::string str() const;

  private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// A JSON array of values that are JSON already, one a line when indent > 0.
std::string json_array(const std::vector<std::string>& values, int indent = 0);

}  // namespace dvstool
