/*
 * Converts set headers to and from their byte layout, balances and tests their checksum, and puts
 * a set identity into the header's first bytes or finds it there. When a header is made,
 * encode_set_header must come before put_identity, as it overwrites those bytes, and
 * balance_header_checksum must come last. Separately, check_entry judges whether a catalog entry's
 * name fits its catalog and, if not, under which path and kind to record it.
 */
#include "set_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

#include "catalog_entry.h"
#include "le.h"

namespace backupset {

// Neither the checksum nor the values are checked here. The reserved ranges are carried along so
// that encode_set_header can write them back unchanged.
set_header decode_set_header(const uint8_t* b) {
    set_header h{};
    std::memcpy(h.reserved_000, b, sizeof h.reserved_000);
    h.drive_letter = static_cast<char>(b[0x113]);
    h.extent_number = le::get_i32(b + 0x114);
    h.one_based_extents = le::get_i32(b + 0x118);
    std::memcpy(h.reserved_11c, b + 0x11C, sizeof h.reserved_11c);
    return h;
}

void encode_set_header(const set_header& h, uint8_t* b) {
    std::memcpy(b, h.reserved_000, sizeof h.reserved_000);
    b[0x113] = static_cast<uint8_t>(h.drive_letter);
    le::put_i32(b + 0x114, h.extent_number);
    le::put_i32(b + 0x118, h.one_based_extents);
    std::memcpy(b + 0x11C, h.reserved_11c, sizeof h.reserved_11c);
}

uint8_t header_checksum(const uint8_t* b) {
    unsigned sum = 0;
    for (size_t i = 0; i < set_header_bytes; ++i) sum += b[i];
    return static_cast<uint8_t>(sum);
}

void balance_header_checksum(uint8_t* b) {
    uint8_t& balance = b[set_header_bytes - 1];
    // The old balance must not count in the new sum. If the other bytes sum to 0x1234, the balance
    // becomes 0xCC and the low byte of the total 0; for a low byte of 0 the cast turns 0x100 into
    // 0.
    balance = 0;
    balance = static_cast<uint8_t>(0x100 - header_checksum(b));
}

std::optional<set_identity> header_identity(const uint8_t* b) {
    if (std::memcmp(b, identity_tag, sizeof identity_tag) != 0) return std::nullopt;
    set_identity id;
    id.value = le::get_u64(b + 4);
    id.made_time = static_cast<int64_t>(le::get_u64(b + 12));
    // Zero counts as no identity, which is why new_set_identity draws until the value is not zero.
    if (id.value == 0) return std::nullopt;
    return id;
}

void put_identity(const set_identity& id, uint8_t* b) {
    std::memcpy(b, identity_tag, sizeof identity_tag);
    le::put_u64(b + 4, id.value);
    le::put_u64(b + 12, static_cast<uint64_t>(id.made_time));
}

// True only when both headers carry an identity; one without is not taken for another set.
bool other_set(const uint8_t* first_header, const uint8_t* header) {
    const std::optional<set_identity> a = header_identity(first_header);
    const std::optional<set_identity> b = header_identity(header);
    return a && b && *a != *b;
}

set_identity new_set_identity() {
    std::random_device source;
    set_identity id;
    while (id.value == 0) id.value = (uint64_t{source()} << 32) | source();
    id.made_time = static_cast<int64_t>(std::time(nullptr));
    return id;
}

std::string identity_time_text(const set_identity& id) {
    const auto t = static_cast<std::time_t>(id.made_time);
    std::tm tm{};
    // The time may come from a header and hold any value, and the conversion fails when the year
    // does not fit.
    if (localtime_r(&t, &tm) == nullptr) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

bool valid_component(std::string_view name) {
    // The explicit length 3 makes the NUL one of the characters searched for.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

std::string recorded_text(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    return out;
}

entry_check check_entry(std::string_view catalog_path, const catalog_item& item) {
    entry_check r;
    // The recorded length is used, not the first NUL, so that a NUL inside the name is seen and
    // refused.
    const std::string_view name(item.name,
                                static_cast<size_t>(std::max<int16_t>(item.entry.name_length, 0)));
    if (name.empty()) {
        r.fault = entry_fault::empty_name;
        return r;
    }
    // A directory entry holds its full path, a file entry only its name. For catalog "C:" below is
    // 3: "C:\DOCS" has its backslash at index 2 and "DOCS" from 3 on.
    const size_t below = catalog_path.size() + 1;
    const bool one_level_down = name.size() > below && name[below - 1] == '\\' &&
                                name.compare(0, catalog_path.size(), catalog_path) == 0 &&
                                valid_component(name.substr(below));
    auto in_catalog = [&] { return std::string(catalog_path) + "\\" + std::string(name); };
    if (item.is_directory()) {
        if (one_level_down) return r;
        r.fault = entry_fault::bad_path;
        // A plain name (no drive, no path) is that of a file.
        r.record_directory = !valid_component(name) || name.find(':') != std::string_view::npos;
        r.record_path = recorded_text(r.record_directory ? std::string(name) : in_catalog());
        return r;
    }
    if (valid_component(name)) return r;
    r.fault = entry_fault::bad_path;
    // A file named by a full path one level down is recorded as the directory it looks like.
    r.record_directory = one_level_down;
    r.record_path = recorded_text(one_level_down ? std::string(name) : in_catalog());
    // What remains here is a name refused only for a slash or a NUL. The fault stays set; the flag
    // leaves the choice to the caller.
    r.host_escapable =
        !one_level_down && name != "." && name != ".." && name.find('\\') == std::string_view::npos;
    return r;
}

}  // namespace backupset
