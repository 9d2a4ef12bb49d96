#include "set_damage.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "catalog_entry.h"
#include "decode_block.h"
#include "le.h"
#include "set_format.h"

namespace setdamage {

namespace fs = std::filesystem;
using setwriter::extent_layout;
using setwriter::placed_block;
using setwriter::placed_catalog;
using setwriter::placed_part;
using setwriter::written_set;

namespace {

// The length field that bad_length damage writes: outside -16384..16384.
constexpr int16_t bad_block_length = 20000;
// The payload that bad_payload damage writes: one group whose only item, a
// long run, lacks its last two bytes.
constexpr uint8_t cut_payload[] = {0x00, 0x80, 0x10};

// One extent in memory with its layout. Every edit moves the offsets that
// point behind what it changes: those of the catalog entries and those of the
// layout.
class extent_edit {
  public:
    extent_edit(std::vector<uint8_t> bytes, extent_layout& layout)
        : bytes_(std::move(bytes)), layout_(layout) {}

    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Puts replacement where the block of part was; what follows it moves by
    // the difference in length.
    void replace_block(placed_part& part, placed_block& block,
                       const std::vector<uint8_t>& replacement) {
        const int64_t at = block.offset;
        const int64_t old_end = at + block.stored_bytes;
        const int64_t delta = static_cast<int64_t>(replacement.size()) - block.stored_bytes;
        bytes_.erase(bytes_.begin() + at, bytes_.begin() + old_end);
        bytes_.insert(bytes_.begin() + at, replacement.begin(), replacement.end());
        block.stored_bytes = static_cast<int32_t>(replacement.size());
        part.end += delta;
        // The block's own part end already moved; positions at the old end
        // (the next block, an empty file's offset) and behind it follow.
        remap([&](int64_t p, bool) { return p >= old_end ? p + delta : p; }, &part);
    }

    // Moves bytes [from, to) behind everything else in the extent.
    void move_to_end(int64_t from, int64_t to) {
        const int64_t end = static_cast<int64_t>(bytes_.size());
        std::rotate(bytes_.begin() + from, bytes_.begin() + to, bytes_.end());
        remap(
            [&](int64_t p, bool empty_file) {
                // An empty file at `from` was walked before the piece: it stays.
                if (p < from || (p == from && empty_file)) return p;
                if (p < to) return p + (end - to);
                return p - (to - from);
            },
            nullptr);
    }

    void truncate(int64_t end) { bytes_.resize(static_cast<size_t>(end)); }

    // Makes catalog's count claim one entry more than it holds (the layout
    // keeps the entries it holds).
    void claim_one_more(const placed_catalog& catalog) {
        uint8_t* count = &bytes_[static_cast<size_t>(catalog.offset)];
        le::put_i32(count, le::get_i32(count) + 1);
    }

  private:
    // Maps every offset through where(offset, is_empty_file): the catalogs'
    // own places, the entries' offsets in them, and the layout's places.
    // skip_end: a part whose end was already set.
    template <class F>
    void remap(F where, const placed_part* skip_end) {
        for (placed_catalog& c : layout_.catalogs) {
            c.offset = where(c.offset, false);
            size_t at = static_cast<size_t>(c.offset) + 4;
            for (int32_t i = 0; i < c.entries; ++i) {
                backupset::catalog_entry e = backupset::decode_catalog_entry(&bytes_[at]);
                const bool empty_file =
                    (e.attributes & backupset::attr_directory) == 0 && e.part_size == 0;
                e.offset = static_cast<int32_t>(where(e.offset, empty_file));
                backupset::encode_catalog_entry(e, &bytes_[at]);
                at += backupset::catalog_entry_bytes + static_cast<size_t>(e.name_length);
            }
        }
        for (placed_part& part : layout_.parts) {
            const int64_t start = part.blocks.front().offset;
            for (placed_block& b : part.blocks) b.offset = where(b.offset, false);
            if (&part != skip_end) part.end = part.blocks.front().offset + (part.end - start);
        }
    }

    std::vector<uint8_t> bytes_;
    extent_layout& layout_;
};

// The block that damage kind puts in place of block, or nullopt where the
// block cannot be read back.
std::optional<std::vector<uint8_t>> damaged_block(const std::vector<uint8_t>& extent,
                                                  const placed_block& block,
                                                  block_damage_kind kind) {
    const uint8_t* at = &extent[static_cast<size_t>(block.offset)];
    std::vector<uint8_t> out(at, at + block.stored_bytes);
    switch (kind) {
        case block_damage_kind::bad_length:
            le::put_i16(out.data(), bad_block_length);
            return out;
        case block_damage_kind::bad_payload:
            out.assign(2, 0);
            le::put_i16(out.data(), static_cast<int16_t>(sizeof cut_payload));
            out.insert(out.end(), std::begin(cut_payload), std::end(cut_payload));
            return out;
        case block_damage_kind::short_block: {
            // The first half of the block's data, stored as it is.
            const int16_t length = le::get_i16(at);
            std::vector<uint8_t> data(backupset::output_buffer_bytes);
            int n = -length;
            if (length > 0) {
                n = backupset::decode_block(at + 2, length, data.data(), 0, data.size());
            } else {
                std::copy(at + 2, at + 2 + n, data.begin());
            }
            if (n != block.data_bytes) return std::nullopt;
            const int half = std::max(1, n / 2);
            out.assign(2, 0);
            le::put_i16(out.data(), static_cast<int16_t>(-half));
            out.insert(out.end(), data.begin(), data.begin() + half);
            return out;
        }
        case block_damage_kind::empty_block:
            out.assign(2, 0);
            return out;
        case block_damage_kind::cut_extent:
            return out;
    }
    return out;
}

bool read_whole(const fs::path& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_whole(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

// A damaged block found in the layout.
struct found_block {
    size_t extent = 0;
    size_t part = 0;
    size_t block = 0;
    block_damage_kind kind = block_damage_kind::bad_length;
};

}  // namespace

bool damage_set(written_set& set, const set_damage& damage, std::string& error) {
    const auto fail = [&](const std::string& text) {
        error = text;
        std::error_code ec;
        for (const fs::path& p : set.extents) fs::remove(p, ec);
        set.extents.clear();
        set.layouts.clear();
        return false;
    };
    if (set.layouts.size() != set.extents.size()) return fail("the set has no layout to damage");

    std::vector<found_block> blocks;
    std::set<std::pair<std::string, int>> named;
    for (const block_damage& d : damage.blocks) {
        const std::string what = "block " + std::to_string(d.block) + " of " + d.path;
        if (!named.insert({d.path, d.block}).second) return fail(what + " is damaged twice");
        std::optional<found_block> found;
        for (size_t k = 0; k < set.layouts.size() && !found; ++k) {
            const auto& parts = set.layouts[k].parts;
            for (size_t p = 0; p < parts.size(); ++p) {
                const int index = d.block - parts[p].first_block;
                if (parts[p].path == d.path && index >= 0 &&
                    index < static_cast<int>(parts[p].blocks.size())) {
                    found = found_block{k, p, static_cast<size_t>(index), d.kind};
                    break;
                }
            }
        }
        if (!found) return fail("no " + what + " to damage");
        blocks.push_back(*found);
    }
    std::set<std::string> cut_directories;
    for (const catalog_cut& c : damage.catalogs) {
        if (c.path.empty()) return fail("a catalog cut must name a subdirectory");
        if (!cut_directories.insert(c.path).second)
            return fail("directory " + c.path + " is cut twice");
        bool listed = false;
        for (const extent_layout& layout : set.layouts) {
            for (const placed_catalog& cat : layout.catalogs) listed = listed || cat.path == c.path;
        }
        if (!listed) return fail("no directory " + c.path + " to cut");
    }
    std::set<std::string> cut_files;
    for (const found_block& b : blocks) {
        if (b.kind == block_damage_kind::cut_extent) {
            cut_files.insert(set.layouts[b.extent].parts[b.part].path);
        }
    }

    for (size_t k = 0; k < set.extents.size(); ++k) {
        extent_layout& layout = set.layouts[k];
        const auto in_extent = [&](const found_block& b) { return b.extent == k; };
        // The places where the extent is to end: at most one.
        const found_block* cut_block = nullptr;
        const catalog_cut* cut_catalog = nullptr;
        int ends = 0;
        for (const found_block& b : blocks) {
            if (in_extent(b) && b.kind == block_damage_kind::cut_extent) {
                cut_block = &b;
                ++ends;
            }
        }
        for (const catalog_cut& c : damage.catalogs) {
            for (const placed_catalog& cat : layout.catalogs) {
                if (cat.path == c.path) {
                    cut_catalog = &c;
                    ++ends;
                }
            }
        }
        if (ends > 1) {
            return fail("cartridge " + std::to_string(k + 1) + " would have to end at two places");
        }
        const bool moves_parts =
            std::any_of(layout.parts.begin(), layout.parts.end(),
                        [&](const placed_part& p) { return cut_files.count(p.path) > 0; });
        if (ends == 0 && !moves_parts && std::none_of(blocks.begin(), blocks.end(), in_extent)) {
            continue;
        }

        const fs::path& path = set.extents[k];
        std::vector<uint8_t> bytes;
        if (!read_whole(path, bytes) || static_cast<int64_t>(bytes.size()) != layout.size) {
            return fail(path.string() + ": cannot read it back");
        }
        extent_edit edit(std::move(bytes), layout);
        for (const found_block& b : blocks) {
            if (!in_extent(b) || b.kind == block_damage_kind::cut_extent) continue;
            placed_part& part = layout.parts[b.part];
            placed_block& block = part.blocks[b.block];
            const auto replacement = damaged_block(edit.bytes(), block, b.kind);
            if (!replacement) {
                return fail(path.string() + ": block " +
                            std::to_string(part.first_block + static_cast<int>(b.block)) + " of " +
                            part.path + " does not decode");
            }
            edit.replace_block(part, block, *replacement);
        }
        // The parts of a file cut somewhere go behind the sub-catalogs, in
        // file order; a cut catalog behind them.
        for (const placed_part& part : layout.parts) {
            if (cut_files.count(part.path) > 0) {
                edit.move_to_end(part.blocks.front().offset, part.end);
            }
        }
        int64_t end = static_cast<int64_t>(edit.bytes().size());
        if (cut_block != nullptr) {
            const placed_block& block = layout.parts[cut_block->part].blocks[cut_block->block];
            end = block.offset + 2 + (block.stored_bytes - 2) / 2;
        }
        if (cut_catalog != nullptr) {
            const auto cat =
                std::find_if(layout.catalogs.begin(), layout.catalogs.end(),
                             [&](const placed_catalog& c) { return c.path == cut_catalog->path; });
            edit.move_to_end(cat->offset, cat->offset + cat->bytes);
            const int32_t kept = std::max(0, cut_catalog->entries_kept);
            if (kept < cat->entries) {
                // The next entry is cut halfway.
                int64_t at = cat->offset + 4;
                for (int32_t i = 0; i < kept; ++i) {
                    const auto e =
                        backupset::decode_catalog_entry(&edit.bytes()[static_cast<size_t>(at)]);
                    at += static_cast<int64_t>(backupset::catalog_entry_bytes) + e.name_length;
                }
                end = at + static_cast<int64_t>(backupset::catalog_entry_bytes / 2);
            } else {
                // The file ends where the claimed entry would start.
                edit.claim_one_more(*cat);
            }
        }
        edit.truncate(end);
        if (!write_whole(path, edit.bytes())) return fail(path.string() + ": cannot write it");
        set.stored_bytes += end - layout.size;
        layout.size = end;
    }
    return true;
}

bool write_damaged_set(const setwriter::source_tree& tree, const fs::path& out_dir,
                       const setwriter::set_options& options, const set_damage& damage,
                       written_set& result, std::string& error) {
    return setwriter::write_set(tree, out_dir, options, result, error) &&
           damage_set(result, damage, error);
}

}  // namespace setdamage
