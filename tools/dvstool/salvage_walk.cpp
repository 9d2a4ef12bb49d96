/*
 * Writes the tree of a salvage reading through a file writer, node by node in index order. For
 * each file read_salvaged calls back with the bytes it recovered or the length of a lost stretch,
 * and both callbacks move one shared file position and feed the same open file. The result then
 * goes into the report, and the hooks in the options are told. A file the writer could not open is
 * read all the same, so that the report still covers it.
 */
#include "salvage_walk.h"

#include <algorithm>
#include <cstring>

#include "set_text.h"

namespace dvstool {

namespace {

// The most that one write_data call is given, and also the size of the block of zeros; writing a
// lost range in larger pieces would read past the end of that block.
constexpr uint32_t write_piece_bytes = 32768;

}  // namespace

// Sizes and times are narrowed to the 32-bit fields of a catalog entry. part_size is the whole
// size, because the file is handed to the writer in one go, however many cartridges it was split
// over.
backupset::catalog_item salvage_item(const setindex::set_tree& tree, uint32_t node) {
    const setindex::tree_node& n = tree.nodes[node];
    backupset::catalog_item item{};
    item.entry.size = static_cast<int32_t>(n.size);
    item.entry.create_time = static_cast<int32_t>(n.create_time);
    item.entry.access_time = static_cast<int32_t>(n.access_time);
    item.entry.write_time = static_cast<int32_t>(n.write_time);
    item.entry.attributes = n.attributes;
    item.entry.part_size = static_cast<int32_t>(n.size);
    const std::string full = tree.set_path(node);
    const size_t length = std::min<size_t>(full.size(), backupset::max_name_bytes);
    std::memcpy(item.name, full.data(), length);
    item.name[length] = '\0';
    item.entry.name_length =
        static_cast<int16_t>(n.directory ? length : std::min(n.set_name.size(), length));
    return item;
}

void write_salvaged(const setindex::set_tree& tree, const extent_list& list,
                    setindex::set_reader& reader, fatvol::file_writer& writer,
                    salvage_report& report, const salvage_walk_options& options) {
    static const uint8_t zeros[write_piece_bytes] = {};
    // Gives 0 for an extent whose number was never told; real cartridges count from 1.
    auto cartridge_of = [&](uint32_t extent) {
        return tree.extents[extent].number_known ? list.cartridge_of(tree.extents[extent].number)
                                                 : 0;
    };
    // Nodes below a directory the writer did not make; a parent comes before its children.
    std::vector<bool> passed(tree.nodes.size(), false);
    // Node 0 is not written itself. Its mark stays false, so the nodes directly below it are
    // handled.
    for (uint32_t node = 1; node < tree.nodes.size(); ++node) {
        const setindex::tree_node& n = tree.nodes[node];
        // One look at the parent is enough: it came earlier and already carries the mark of
        // everything above it.
        if (passed[n.parent]) {
            passed[node] = true;
            continue;
        }
        const backupset::catalog_item item = salvage_item(tree, node);
        if (n.directory) {
            const fatvol::name_result made = writer.create_directory(item);
            if (options.directory) options.directory(tree.set_path(node), made);
            passed[node] = !made.made();
            continue;
        }
        const std::string set_path = tree.set_path(node);
        // Only files are asked about, so directories are created even when nothing in them is
        // kept. A file turned down here gets no record in the report.
        if (options.keep && !options.keep(set_path)) continue;
        fatvol::open_result opening = writer.open_target_file(item);
        if (options.opened) options.opened(set_path, opening);
        fatvol::open_file& file = opening.file;
        const bool opened = file.is_open();
        int64_t at = 0;
        const auto data = [&](const uint8_t* bytes, size_t count) {
            if (!opened) {
                at += static_cast<int64_t>(count);
                return;
            }
            if (options.block) {
                // Goes over each block that overlaps the bytes from at up to at + count. Starting
                // at 0 with exactly two blocks of data, it tells blocks 0 and 1 and stops before
                // 2.
                for (int64_t b = at / setindex::file_block_bytes;
                     b * setindex::file_block_bytes < at + static_cast<int64_t>(count); ++b) {
                    setindex::file_blocks::block_place where;
                    if (!reader.blocks().placed(node, b, where)) continue;
                    backupset::block_read block;
                    block.offset = where.offset;
                    block.stored_bytes = static_cast<int64_t>(where.bytes);
                    // The last block of a file holds only what is left of its size.
                    block.decoded_bytes = static_cast<int>(std::min<int64_t>(
                        setindex::file_block_bytes, n.size - b * setindex::file_block_bytes));
                    block.decoded = true;
                    options.block(cartridge_of(where.extent), block);
                }
            }
            while (count > 0) {
                const auto piece =
                    static_cast<uint32_t>(std::min<size_t>(count, write_piece_bytes));
                writer.write_data(file, piece, bytes);
                bytes += piece;
                count -= piece;
                at += piece;
            }
        };
        const auto hole = [&](size_t count) {
            // The position moves on even when no zeros are written; otherwise the blocks told for
            // the data behind the hole would be the wrong ones.
            at += static_cast<int64_t>(count);
            if (!opened || (options.skip && options.skip(count))) return;
            while (count > 0) {
                const auto piece =
                    static_cast<uint32_t>(std::min<size_t>(count, write_piece_bytes));
                writer.write_data(file, piece, zeros);
                count -= piece;
            }
        };
        setindex::set_reader::stream stream;
        const setindex::salvaged_file got =
            setindex::read_salvaged(reader, tree, node, data, hole, &stream);
        if (opened) writer.close_target_file(file);
        salvage_record& record = report.add(tree, got);
        if (options.recorded) options.recorded(record);
        if (!options.lost) continue;
        for (const setindex::byte_loss& l : got.lost) {
            int64_t cartridge = 0;
            // The part that holds the first lost byte names the cartridge. With parts of 100 bytes
            // each, a loss starting at 100 belongs to the second. The 0 stays when no part covers
            // that byte.
            for (const setindex::file_part& p : n.parts)
                if (p.bytes > 0 && p.file_start <= l.first && l.first < p.file_start + p.bytes)
                    cartridge = cartridge_of(p.extent);
            options.lost(set_path, l, cartridge);
        }
    }
}

}  // namespace dvstool
