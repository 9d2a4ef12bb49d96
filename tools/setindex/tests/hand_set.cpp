/*
 * Puts together extents in memory from lists of entries. build_extent lays down the header, the
 * status and an empty root catalog, and put_catalog fills that in while appending blocks and
 * subcatalogs behind it. reaching_back uses both to make a file that spans two extents, writing
 * the compressed payloads by hand and working out the expected bytes separately.
 */
#include "hand_set.h"

#include <cstring>
#include <random>

#include "catalog_entry.h"
#include "le.h"
#include "set_format.h"

namespace handset {

namespace {

constexpr int64_t block_bytes = 16384;

// The caller must already have made room at this offset: 4 bytes for the count, then 40 and the
// name for each entry. Contents are appended at the end of the buffer, which may move it, so
// positions are kept as offsets and not as pointers.
void put_catalog(bytes& out, size_t at, const std::vector<spec_entry>& entries) {
    le::put_i32(&out[at], static_cast<int32_t>(entries.size()));
    size_t record = at + 4;
    for (const spec_entry& e : entries) {
        backupset::catalog_entry c{};
        c.size = e.size;
        c.create_time = e.create_time;
        c.access_time = e.access_time;
        c.write_time = e.write_time;
        c.attributes = static_cast<uint8_t>(e.attributes | (e.directory ? 0x10 : 0));
        c.part_extent = e.part_extent;
        c.spanned = e.spanned;
        c.part_size = e.part_size;
        c.name_length = static_cast<int16_t>(e.name.size());
        // Taken before anything is appended, so it is where this entry's first block or subcatalog
        // will start.
        c.offset = static_cast<int32_t>(out.size());
        if (e.directory) {
            const size_t sub = out.size();
            size_t n = 4;
            for (const spec_entry& s : e.entries) n += 40 + s.name.size();
            // The whole subcatalog gets its room before the recursion, so that what its entries
            // append lands behind it.
            out.resize(out.size() + n);
            put_catalog(out, sub, e.entries);
        } else {
            for (const bytes& b : e.blocks) out.insert(out.end(), b.begin(), b.end());
        }
        backupset::encode_catalog_entry(c, &out[record]);
        std::memcpy(&out[record + 40], e.name.data(), e.name.size());
        record += 40 + e.name.size();
    }
}

}  // namespace

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and
// platform.
std::string pseudo_random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() >> 24);
    return s;
}

bytes stored(const std::string& data) {
    bytes b(2 + data.size());
    // A negative length marks a block kept as it is, a positive one a compressed payload: 16384
    // plain bytes are stored with the length -16384.
    le::put_i16(b.data(), static_cast<int16_t>(-static_cast<int>(data.size())));
    std::memcpy(b.data() + 2, data.data(), data.size());
    return b;
}

bytes compressed(const bytes& payload) {
    bytes b(2 + payload.size());
    le::put_i16(b.data(), static_cast<int16_t>(payload.size()));
    std::memcpy(b.data() + 2, payload.data(), payload.size());
    return b;
}

bytes build_extent(int32_t number, int32_t status, const std::vector<spec_entry>& root) {
    bytes out(backupset::root_catalog_offset);
    backupset::set_header h{};
    h.drive_letter = 'C';
    h.extent_number = number;
    backupset::encode_set_header(h, out.data());
    // Has to follow the encoding, since it works on the header bytes already written.
    backupset::balance_header_checksum(out.data());
    le::put_i32(&out[backupset::set_header_bytes], status);
    // For a root holding only reach.bin this is 4 + 40 + 9 = 53 bytes, and the file's first block
    // starts right behind them.
    size_t n = 4;
    for (const spec_entry& e : root) n += 40 + e.name.size();
    out.resize(out.size() + n);
    put_catalog(out, backupset::root_catalog_offset, root);
    return out;
}

spec_entry file_entry(const std::string& name, const std::string& data) {
    spec_entry e;
    e.name = name;
    e.size = e.part_size = static_cast<int32_t>(data.size());
    // 40000 bytes give blocks of 16384, 16384 and 7232; empty data gives none.
    for (size_t at = 0; at < data.size(); at += block_bytes)
        e.blocks.push_back(stored(data.substr(at, block_bytes)));
    return e;
}

reaching_set reaching_back() {
    reaching_set set;
    const std::string b0 = pseudo_random(block_bytes, 10);
    // Block 1: long copies from 4098 bytes back, the first 15 of them reaching
    // into block 0: 60 of 271 bytes, then one of 124 (61 items, commands all).
    bytes p1;
    for (int item = 0; item < 61; ++item) {
        // One control word goes before every 16 items, low byte first. The last covers only items
        // 48 to 60, so just its top 13 bits are set.
        if (item % 16 == 0) {
            const uint16_t control = item < 48 ? 0xFFFF : 0xFFF8;
            p1.push_back(static_cast<uint8_t>(control));
            p1.push_back(static_cast<uint8_t>(control >> 8));
        }
        // The third byte is the length less 16: 255 for 271 and 108 for 124, which makes 60 * 271
        // + 124 = 16384.
        p1.insert(p1.end(), {0x2F, 0xFF, static_cast<uint8_t>(item < 60 ? 255 : 108)});
    }
    std::string pair = b0 + std::string(block_bytes, '\0');
    // Must run forwards byte by byte: from byte 4098 on, the source is what this loop wrote
    // earlier.
    for (int64_t p = 0; p < block_bytes; ++p) pair[block_bytes + p] = pair[block_bytes + p - 4098];
    const std::string d1 = pair.substr(block_bytes);
    const std::string b2 = pseudo_random(block_bytes, 12);
    // Block 3 (the last, 100 bytes): a short copy of 3 bytes from 4098 back, then 97 literals.
    bytes p3 = {0x00, 0x80, 0x3F, 0xFF};
    std::string d3 = b2.substr(block_bytes - 4098, 3);
    const std::string lit3 = pseudo_random(97, 13);
    for (size_t i = 0; i < lit3.size(); ++i) {
        // The first control word covers the copy and 15 literals, so the next ones, all zero for
        // literals, come before literals 15, 31, 47, 63, 79 and 95.
        if (i == 15 || (i > 15 && (i - 15) % 16 == 0)) {
            p3.push_back(0x00);
            p3.push_back(0x00);
        }
        p3.push_back(static_cast<uint8_t>(lit3[i]));
    }
    d3 += lit3;
    set.data = b0 + d1 + b2 + d3;
    const auto size = static_cast<int32_t>(set.data.size());

    spec_entry first;
    first.name = "reach.bin";
    first.size = size;
    first.part_size = static_cast<int32_t>(block_bytes);
    first.spanned = 1;
    first.blocks = {stored(b0)};
    // The copy keeps the name, size, times and attributes equal, which the tree builder needs to
    // join both parts into one file.
    spec_entry second = first;
    second.part_extent = 1;
    second.part_size = size - static_cast<int32_t>(block_bytes);
    second.blocks = {compressed(p1), stored(b2), compressed(p3)};

    spec_entry hidden = file_entry("HIDDEN.SYS", "system file\r\n");
    hidden.attributes = 0x27;
    hidden.create_time = set.hidden_create_time = 800000000;
    hidden.access_time = set.hidden_access_time = 900000000;
    hidden.write_time = set.hidden_write_time = 850000000;
    set.hidden_data = "system file\r\n";
    spec_entry dir;
    dir.name =
        "C:\\\x9A"
        "n\x8B";
    dir.directory = true;
    dir.entries = {hidden};
    set.extents[0] = build_extent(0, -1, {first});
    set.extents[1] = build_extent(1, 1, {second, dir});
    return set;
}

}  // namespace handset
