/*
 * Turns the parts of each extent that nothing has read into files of their own. For each extent it
 * joins the spans of the catalogs and of the blocks the reader has served, lets find_orphans
 * search outside them, then decodes each chain found through the writer and adds a record to the
 * report. The reader must therefore have finished the ordinary walk first. An extent that cannot
 * be mapped is named on err and passed over, and the others are still scanned.
 */
#include "carve_orphans.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "carve_scan.h"
#include "set_text.h"

namespace dvstool {

// tree.extents and set.sources are read with the same index, so both must list the extents in the
// same order. written_as is shared with the writer's hook and is emptied for each record.
void carve_orphans(const setindex::set_tree& tree, const salvage_set& set,
                   const setindex::set_reader& reader, fatvol::file_writer& writer,
                   salvage_report& report, std::string& written_as, std::FILE* err) {
    const std::string orphans_dir = set.list.root_path() + "\\_orphans";
    // The folder is made when the first orphan turns up, once for all extents, so a set without
    // orphans gets no _orphans folder.
    bool orphans_made = false;
    for (size_t i = 0; i < tree.extents.size(); ++i) {
        const setindex::tree_extent& x = tree.extents[i];
        setindex::mapped_extent mapped;
        std::string problem;
        if (!mapped.open(set.sources[i].path, problem)) {
            std::fprintf(err, "dvstool carve: %s\n", shown(problem).c_str());
            continue;
        }
        // A copy, because the block spans are appended to it and it is then moved into
        // find_orphans; the catalogs of the tree stay as they were.
        std::vector<setindex::byte_span> claimed = x.catalogs;
        for (const setindex::byte_span& s : reader.blocks().block_spans(static_cast<uint32_t>(i)))
            claimed.push_back(s);
        const std::vector<setindex::orphan> found =
            setindex::find_orphans(mapped, x.unread, std::move(claimed));
        // An extent whose cartridge cannot be told names its orphans by its
        // place among the extents read, apart from every cartridge's names.
        const int64_t cartridge = x.number_known ? set.list.cartridge_of(x.number) : 0;
        // Offsets are unique only within one extent, so the prefix keeps the names of different
        // extents apart. The third extent read, if its number is unknown, gives
        // "unknown3-offset4096.bin" for a chain at 4096.
        const std::string prefix = x.number_known ? "extent" + std::to_string(cartridge)
                                                  : "unknown" + std::to_string(i + 1);
        if (!found.empty() && !x.number_known)
            report.add_note(shown(set.sources[i].path) +
                            ": its cartridge cannot be told: its orphans are named " + prefix +
                            "-offsetX.bin by its place among the extents read");
        for (const setindex::orphan& o : found) {
            if (!orphans_made) {
                backupset::catalog_item dir{};
                dir.entry.attributes = 0x10;
                std::memcpy(dir.name, orphans_dir.data(), orphans_dir.size());
                dir.entry.name_length = static_cast<int16_t>(orphans_dir.size());
                writer.create_directory(dir);
                orphans_made = true;
            }
            const std::string name = prefix + "-offset" + std::to_string(o.offset) + ".bin";
            const std::string full = orphans_dir + "\\" + name;
            backupset::catalog_item item{};
            // The size field of the entry holds 32 bits, so a longer chain is entered as
            // INT32_MAX; the record below keeps the full o.bytes.
            item.entry.size = static_cast<int32_t>(std::min<int64_t>(o.bytes, INT32_MAX));
            item.entry.attributes = 0x20;
            std::memcpy(item.name, full.data(), full.size());
            item.entry.name_length = static_cast<int16_t>(name.size());
            fatvol::open_file file = writer.open_target_file(item).file;
            // Decoding runs even when the file could not be opened, because its result decides
            // whether the record shows a loss. The data is passed on in pieces of at most 32768
            // bytes: 70000 bytes go out as 32768, 32768 and 4464.
            const bool decoded = setindex::orphan_bytes(mapped, o, [&](const uint8_t* b, size_t n) {
                while (n > 0) {
                    const auto piece = static_cast<uint32_t>(std::min<size_t>(n, 32768));
                    if (file.is_open()) writer.write_data(file, piece, b);
                    b += piece;
                    n -= piece;
                }
            });
            if (file.is_open()) writer.close_target_file(file);
            salvage_record r;
            r.set_path = full;
            r.size = o.bytes;
            r.status = setindex::salvage_status::orphan;
            if (cartridge != 0) r.cartridges = {cartridge};
            r.written_as = std::exchange(written_as, {});
            // A failed decode marks the whole orphan as lost, from 0 to o.bytes, even if some
            // pieces had already been written.
            if (!decoded) r.lost.push_back({0, o.bytes, "its blocks no longer decode"});
            report.add_orphan(std::move(r));
        }
    }
}

}  // namespace dvstool
