#include "set_format.h"

#include <cstring>

#include "le.h"

namespace backupset {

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
    balance = 0;
    balance = static_cast<uint8_t>(0x100 - header_checksum(b));
}

}  // namespace backupset
