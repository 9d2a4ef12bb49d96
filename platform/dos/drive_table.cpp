/*
 * Builds the drive table from the variables UNSTOW_DRIVE_A to UNSTOW_DRIVE_Z. Each value is split
 * into a path and an optional byte offset after "@@". A value that cannot be parsed still gets an
 * entry, carrying an error text, so that the drive can be reported as badly set and not as
 * unmapped. Drive A falls back to the current directory when its variable is unset or empty.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "dos.h"

namespace dos {

namespace {

// "NUMBER", "NUMBERK" or "NUMBERM" (either case), as mtools writes an offset.
bool parse_offset(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t scale = 1;
    size_t digits = text.size();
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    if (last == 'K' || last == 'M') {
        // For "63K" the scale is 1024 and digits drops to 2, giving 63 * 1024 = 64512.
        scale = last == 'K' ? 1024 : 1024 * 1024;
        --digits;
    }
    if (digits == 0) return false;
    uint64_t value = 0;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (size_t i = 0; i < digits; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently: value * 10 +
        // digit fits only while value is at most (max - digit) / 10.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value > max / scale) return false;
    out = value * scale;
    return true;
}

// Why a value that parse_drive_value refuses cannot be used, in plain words.
std::string value_problem(const std::string& variable, const std::string& value) {
    const std::string shown = variable + "=\"" + value + "\"";
    // The value must contain "@@"; a non-empty one without it parses, so it does not reach this
    // function.
    const auto at = value.rfind("@@");
    if (at == 0) return shown + " names no image before @@";
    const std::string offset = value.substr(at + 2);
    const bool digits_only =
        !offset.empty() && offset.find_first_not_of("0123456789") == std::string::npos;
    const bool digits_then_unit = offset.size() > 1 &&
                                  std::isdigit(static_cast<unsigned char>(offset[0])) &&
                                  offset.find_first_not_of("0123456789") == offset.size() - 1 &&
                                  std::strchr("KkMm", offset.back()) != nullptr;
    // parse_offset accepts both of these shapes, so only overflow can have made it refuse the
    // offset.
    if (digits_only || digits_then_unit)
        return shown + ": the offset " + offset + " after @@ is too large";
    if (offset.empty()) return shown + ": no offset follows @@";
    return shown + ": the offset \"" + offset +
           "\" after @@ is not a number of bytes; write it as a number with an optional K "
           "or M, such as 32256, 63K or 1M";
}

}  // namespace

bool parse_drive_value(const std::string& value, drive_mapping& out) {
    drive_mapping result;
    // The last "@@" separates, so a path may contain the mark itself: "a@@b@@5" is path "a@@b" at
    // offset 5.
    auto at = value.rfind("@@");
    if (at == std::string::npos) {
        result.path = value;
    } else {
        result.path = value.substr(0, at);
        if (!parse_offset(value.substr(at + 2), result.offset)) return false;
    }
    if (result.path.empty()) return false;
    // Written only on success; a refused value leaves the caller's mapping as it was.
    out = result;
    return true;
}

std::string mapping_name(char letter, const drive_mapping* mapping) {
    return mapping != nullptr && !mapping->given_as.empty() ? mapping->given_as
                                                            : drive_variable(letter);
}

std::string drive_variable(char letter) {
    return std::string("UNSTOW_DRIVE_") +
           static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

drive_table drive_table_from_environment() {
    drive_table table;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char* value = std::getenv(drive_variable(letter).c_str());
        if (!value || !*value) continue;
        drive_mapping mapping;
        if (!parse_drive_value(value, mapping)) {
            mapping = drive_mapping{};
            mapping.path = value;
            mapping.error = value_problem(drive_variable(letter), value);
        }
        table[letter] = mapping;
    }
    // An A entry that carries an error counts as present, so a bad value is not hidden by the
    // fallback.
    if (!table.count('A')) {
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        table['A'].path = ec ? std::string(".") : here.string();
    }
    return table;
}

}  // namespace dos
