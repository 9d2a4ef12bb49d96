#include "index_extract.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error_log.h"
#include "set_format.h"
#include "set_index.h"
#include "set_reader.h"
#include "set_text.h"

namespace dvstool {

namespace {

using setindex::block_status;
using setindex::file_block_bytes;

// The catalog item the walk hands the writer for a node: the entry's times
// and attributes, a file's size and the length of its own name, and as the
// name its full set path (X:\DIR\NAME). False for a path the format cannot
// hold.
bool item_of(const setindex::set_tree& tree, uint32_t node, backupset::catalog_item& item) {
    const setindex::tree_node& n = tree.nodes[node];
    const std::string path = tree.set_path(node);
    if (path.size() > static_cast<size_t>(backupset::max_name_bytes)) return false;
    item = {};
    item.entry.size = n.directory ? 0 : static_cast<int32_t>(n.size);
    item.entry.create_time = static_cast<int32_t>(n.create_time);
    item.entry.access_time = static_cast<int32_t>(n.access_time);
    item.entry.write_time = static_cast<int32_t>(n.write_time);
    item.entry.attributes = n.attributes;
    item.entry.spanned = n.parts.size() > 1 ? 1 : 0;
    item.entry.part_size = item.entry.size;
    item.entry.name_length = static_cast<int16_t>(n.directory ? path.size() : n.set_name.size());
    std::memcpy(item.name, path.data(), path.size());
    item.name[path.size()] = '\0';
    return true;
}

class selected_reader {
  public:
    selected_reader(set_reading& reading, const setindex::set_tree& tree,
                    setindex::set_reader& reader, fatvol::file_writer& writer)
        : reading_(reading), tree_(tree), reader_(reader), writer_(writer) {}

    // False when the reading stopped.
    bool file(uint32_t node, const backupset::catalog_item& item) {
        const std::string path(item.name);
        fatvol::open_result opened = writer_.open_target_file(item);
        if (!opened.name.made()) {
            reading_.record_error(backupset::recorded_text(path), backupset::err_file);
            return true;
        }
        if (!opened.replaced.empty()) reading_.file_replaced(path, opened.replaced);
        const bool read = blocks(node, path, opened.file);
        writer_.close_target_file(opened.file);
        return read;
    }

  private:
    // Block by block into a buffer of two, handed over when both halves are
    // full or the file ends; a lost block loses the half written before it,
    // as in the walk. False when the reading stopped.
    bool blocks(uint32_t node, const std::string& path, fatvol::open_file& target) {
        const int64_t size = tree_.nodes[node].size;
        const int64_t count = setindex::block_count(size);
        setindex::set_reader::stream stream;
        size_t pending = 0;
        for (int64_t b = 0; b < count; ++b) {
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(file_block_bytes, size - b * file_block_bytes));
            size_t got = 0;
            const setindex::block_result r = reader_.read(node, b * file_block_bytes, want,
                                                          pair_.data() + pending, got, &stream);
            note_block(node, b, r.status == block_status::ok ? static_cast<int>(got) : -1);
            if (r.status == block_status::io_error) {
                reading_.record_error(backupset::recorded_text(path), backupset::err_file);
                reading_.stop(r.why);
                return false;
            }
            if (r.status != block_status::ok) {
                reading_.record_error(backupset::recorded_text(path), backupset::err_file);
                return true;
            }
            pending += got;
            if (pending == pair_.size() || b + 1 == count) {
                writer_.write_data(target, static_cast<uint32_t>(pending), pair_.data());
                pending = 0;
            }
        }
        return true;
    }

    // What the walk's block observer is told: where the block is stored and
    // what it decoded to (decoded -1: it could not be).
    void note_block(uint32_t node, int64_t b, int decoded) {
        setindex::file_blocks::block_place place;
        backupset::block_read seen;
        int64_t cartridge = 0;
        if (reader_.blocks().place_of(node, b, place).status == block_status::ok) {
            const extent_list& extents = reading_.extents();
            cartridge = extents.cartridge_of(extents.extents[place.extent].fields.extent_number);
            seen.offset = place.offset;
            seen.stored_bytes = static_cast<int64_t>(place.bytes);
        }
        seen.decoded = decoded >= 0;
        seen.decoded_bytes = std::max(decoded, 0);
        reading_.block_read(cartridge, seen);
    }

    set_reading& reading_;
    const setindex::set_tree& tree_;
    setindex::set_reader& reader_;
    fatvol::file_writer& writer_;
    std::vector<uint8_t> pair_ = std::vector<uint8_t>(backupset::output_buffer_bytes);
};

}  // namespace

int extract_selected(set_reading& reading, path_patterns& only, fatvol::file_writer& writer,
                     std::FILE* err) {
    setindex::set_tree tree;
    std::vector<dos::unique_fd> fds;
    std::string problem;
    if (!open_set_index(reading.extents(), tree, fds, problem)) {
        reading.stop(problem);
        return 0;
    }
    for (const std::string& p : tree.problems)
        std::fprintf(err, "dvstool extract: %s\n", set_text_utf8(p).c_str());

    // Ahead of the reader only within the file it reads: the files that
    // follow are not wanted.
    setindex::reader_options options;
    options.ahead_into_next_files = false;
    setindex::set_reader reader(tree, std::move(fds), options);
    selected_reader files(reading, tree, reader, writer);
    reading.guarded([&] {
        backupset::catalog_item item;
        for (uint32_t n = 1; n < tree.nodes.size(); ++n) {
            if (!item_of(tree, n, item)) {
                // A path longer than the format's: a damaged entry, as the
                // walk records it.
                const std::string path = tree.set_path(n);
                if (only.selects(path)) {
                    reading.record_error(
                        backupset::recorded_text(
                            path.substr(0, static_cast<size_t>(backupset::max_name_bytes))),
                        tree.nodes[n].directory ? backupset::err_directory : backupset::err_file);
                }
                continue;
            }
            if (tree.nodes[n].directory) {
                writer.create_directory(item);
            } else if (only.selects(item.name) && !files.file(n, item)) {
                return;
            }
        }
    });
    return static_cast<int>(tree.problems.size());
}

}  // namespace dvstool
