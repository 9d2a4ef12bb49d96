/*
 * Turns the status, losses and digests of a file record into text for the writers.
 */
#include "file_record.h"

namespace preserve {

std::string_view status_name(file_status s) {
    switch (s) {
        case file_status::sound:
            return "sound";
        case file_status::damaged:
            return "damaged";
        case file_status::replaced:
            return "replaced";
    }
    return "damaged";
}

std::string lost_text(const lost_range& r) {
    // The range is inclusive, hence the minus one: 23616 bytes from offset 16384 end at 39999.
    return "bytes " + std::to_string(r.file_offset) + " to " +
           std::to_string(r.file_offset + r.bytes - 1) + " are lost (" + r.reason + ")";
}

const std::string& file_record::digest_of(algorithm a) const {
    // Static, so that the reference returned for a missing digest stays valid after the call.
    static const std::string none;
    for (const auto& [kind, value] : digests)
        if (kind == a) return value;
    return none;
}

}  // namespace preserve
