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
    return "bytes " + std::to_string(r.file_offset) + " to " +
           std::to_string(r.file_offset + r.bytes - 1) + " are lost (" + r.reason + ")";
}

const std::string& file_record::digest_of(algorithm a) const {
    static const std::string none;
    for (const auto& [kind, value] : digests)
        if (kind == a) return value;
    return none;
}

std::string attribute_letters(uint8_t attributes) {
    static constexpr struct {
        uint8_t bit;
        char letter;
    } letters[] = {{0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x20, 'A'}};
    std::string out;
    for (const auto& l : letters)
        if ((attributes & l.bit) != 0) out += l.letter;
    return out;
}

}  // namespace preserve
