/*
 * Builds backup extents in memory from trees of nodes, and supplies test doubles for the file
 * writer and the screen. File data is cut into blocks when its node is made, and build_extent then
 * lays out the header, the status and the catalogs with the blocks they point to. The recording
 * writer follows one open file at a time by its ticket, so open, write and close must come in that
 * order. Answers to questions come from a script.
 */
#include "walk_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "block_encoder.h"
#include "catalog_entry.h"
#include "le.h"
#include "set_format.h"

namespace walktest {

fatal::handler throwing_hook() {
    return fatal::handler();
}

bytes data(size_t n, uint32_t seed) {
    bytes out(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. Offsets 0, 7, 14
        // and so on hold 'a' whatever the seed.
        x = x * 1103515245u + 12345;
        // Some repetition, so that the encoder has something to find.
        out[i] = static_cast<uint8_t>((i % 7 == 0 ? 'a' : (x >> 16)) & 0xFF);
    }
    return out;
}

// The length is written as given and not compared with the payload, so a test can make the two
// disagree.
bytes raw_block(int16_t length, const bytes& payload) {
    bytes out(2 + payload.size());
    le::put_i16(out.data(), length);
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

bytes stored_block(const bytes& payload) {
    // The negative sign marks a payload kept as it is: 100 bytes get the length -100.
    return raw_block(static_cast<int16_t>(-static_cast<int>(payload.size())), payload);
}

bytes compressed_block(const bytes& payload) {
    setwriter::block_encoder encoder;
    bytes out(payload.size() + setwriter::encode_slack_bytes);
    const size_t n = encoder.encode(payload.data(), payload.size(), out.data());
    // A result of 0 from the encoder means there is no encoded form to use, so the original
    // payload is stored instead.
    if (n == 0) return stored_block(payload);
    out.resize(n);
    return raw_block(static_cast<int16_t>(n), out);
}

bytes empty_block() {
    return raw_block(0, {});
}

std::vector<bytes> blocks_of(const bytes& file_data) {
    std::vector<bytes> out;
    // 20000 bytes give blocks of 16384 and 3616 bytes; empty data gives no block at all.
    for (size_t at = 0; at < file_data.size(); at += backupset::block_data_bytes) {
        const size_t n = std::min<size_t>(backupset::block_data_bytes, file_data.size() - at);
        out.push_back(compressed_block(bytes(file_data.begin() + at, file_data.begin() + at + n)));
    }
    return out;
}

node file_node(const std::string& name, const bytes& file_data) {
    node n;
    n.name = name;
    // Equal sizes describe a file held whole in this extent; a test of a spanned file changes
    // these fields afterwards.
    n.size = n.part_size = static_cast<int32_t>(file_data.size());
    n.blocks = blocks_of(file_data);
    return n;
}

node dir_node(const std::string& path, std::vector<node> children) {
    node n;
    n.name = path;
    n.directory = true;
    n.attributes = 0x10;
    n.children = std::move(children);
    return n;
}

namespace {

// Places a catalog at the end of out, then behind it the blocks and
// sub-catalogs its entries point to; returns the catalog's offset.
size_t place_catalog(bytes& out, const std::vector<node>& entries, int32_t extra_count) {
    const size_t at = out.size();
    size_t catalog_bytes = 4;
    for (const node& n : entries) catalog_bytes += backupset::catalog_entry_bytes + n.name.size();
    // The whole catalog is reserved before any entry is handled, so that blocks and sub-catalogs
    // appended in the loop land behind it.
    out.resize(at + catalog_bytes);
    // Two entries with an extra_count of 3 are announced as five, though only two are stored.
    le::put_i32(out.data() + at, static_cast<int32_t>(entries.size()) + extra_count);
    size_t entry_at = at + 4;
    for (const node& n : entries) {
        int64_t offset;
        if (n.directory) {
            offset = static_cast<int64_t>(place_catalog(out, n.children, n.extra_count));
        } else {
            offset = static_cast<int64_t>(out.size());
            for (const bytes& b : n.blocks) out.insert(out.end(), b.begin(), b.end());
        }
        // Only the recorded offset changes; the blocks or the sub-catalog have already been
        // placed.
        if (n.offset_override) offset = *n.offset_override;
        backupset::catalog_entry e{};
        e.size = n.size;
        e.create_time = e.access_time = e.write_time = n.write_time;
        e.attributes = n.attributes;
        e.part_extent = n.part_extent;
        e.spanned = n.spanned;
        e.offset = static_cast<int32_t>(offset);
        e.part_size = n.part_size;
        e.name_length = static_cast<int16_t>(n.name.size());
        // The address is worked out again from out.data() because the appends above may have moved
        // the buffer; entry_at is an offset and stays valid.
        backupset::encode_catalog_entry(e, out.data() + entry_at);
        std::memcpy(out.data() + entry_at + backupset::catalog_entry_bytes, n.name.data(),
                    n.name.size());
        entry_at += backupset::catalog_entry_bytes + n.name.size();
    }
    return at;
}

}  // namespace

bytes build_extent(const extent_spec& spec) {
    bytes out(backupset::set_header_bytes + 4, 0);
    backupset::set_header h{};
    h.drive_letter = spec.drive_letter;
    h.extent_number = spec.extent_number;
    h.one_based_extents = spec.one_based;
    backupset::encode_set_header(h, out.data());
    // Balancing works on the encoded bytes, so it has to follow encode_set_header.
    backupset::balance_header_checksum(out.data());
    le::put_i32(out.data() + backupset::set_header_bytes, spec.status);
    place_catalog(out, spec.root, spec.root_extra_count);
    return out;
}

fatvol::name_result recording_writer::result_for(const std::string& path) const {
    // A path in refuse is refused even if results lists it too; a path in neither gets a default
    // name_result.
    if (refuse.count(path) != 0) return {fatvol::name_outcome::refused, {}, {}};
    const auto it = results.find(path);
    return it == results.end() ? fatvol::name_result{} : it->second;
}

fatvol::name_result recording_writer::create_directory(const backupset::catalog_item& item) {
    const fatvol::name_result r = result_for(item.name);
    if (r.made()) calls.push_back(std::string("dir ") + item.name);
    return r;
}

fatvol::open_result recording_writer::open_target_file(const backupset::catalog_item& item) {
    const fatvol::name_result r = result_for(item.name);
    // A name that was not made leaves no trace in calls or files, and no ticket is given out.
    if (!r.made()) return {r, {}, {}};
    if (ticket_ != 0) ADD_FAILURE() << item.name << " opened while " << open_path << " is open";
    open_path = item.name;
    calls.push_back("open " + open_path);
    // This also creates the map entry, so a file that gets no data still appears, and reopening a
    // path starts it afresh.
    files[open_path].clear();
    // Counting up before use makes the first ticket 1, which keeps 0 free to mean that no file is
    // open.
    ticket_ = ++last_ticket_;
    return {r, hand_out(ticket_), {}};
}

void recording_writer::write_data(const fatvol::open_file& file, uint32_t length,
                                  const uint8_t* bytes_in) {
    EXPECT_TRUE(made_here(file) && ticket_of(file) == ticket_) << "a write to no open file";
    calls.push_back("write " + std::to_string(length));
    writes.push_back(length);
    files[open_path].append(reinterpret_cast<const char*>(bytes_in), length);
}

void recording_writer::close_target_file(fatvol::open_file& file) {
    EXPECT_TRUE(made_here(file) && ticket_of(file) == ticket_) << "a close of no open file";
    calls.push_back("close " + open_path);
    open_path.clear();
    // Cleared before let_go, so a dropped call for this ticket would no longer match and the
    // closed file would not be listed as dropped.
    ticket_ = 0;
    let_go(file);
}

void recording_writer::dropped(uint64_t ticket) noexcept {
    // A handle whose ticket is not the current one must not disturb the file that is open now.
    if (ticket != ticket_) return;
    dropped_open.push_back(open_path);
    open_path.clear();
    ticket_ = 0;
}

backupset::answer asked::ask(backupset::question q, const std::string& text) {
    using backupset::question;
    const bool confirm = q == question::log_too_many || q == question::log_at_end ||
                         q == question::extent_incomplete;
    questions.push_back(std::string(confirm ? "1" : "0") + ":" + text);
    lines_at_question.push_back(lines.size());
    // With answers "Yn" the first question gets yes, the second no, and later ones 'N' without
    // moving next.
    const char answer = next < answers.size() ? answers[next++] : 'N';
    return answer == 'Y' || answer == 'y' ? backupset::answer::yes : backupset::answer::no;
}

}  // namespace walktest
