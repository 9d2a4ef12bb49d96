/*
 * Turns a scanned tree into a backup set of one or more extent files. In an extent the header
 * comes first, then a reserved room for the root catalog, the data blocks, and the other catalogs
 * last. The tree is walked depth first: blocks go to disk as they are made, while catalog entries
 * gather in memory until the extent is closed, when their offsets can be settled. Before a
 * directory or block is added its cost is tested against the extent's limit, and a full extent is
 * closed and the next one begun in the middle of the walk. The stacks of ancestors, paths and node
 * indexes must keep the same depth, because a new extent lists the open directories again from
 * them. After a failure the first message is kept and the extents written so far are deleted.
 */
#include "set_writer.h"

#include <sys/types.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "block_encoder.h"
#include "catalog_entry.h"
#include "le.h"
#include "set_format.h"

namespace setwriter {

namespace fs = std::filesystem;

using backupset::balance_header_checksum;
using backupset::block_data_bytes;
using backupset::catalog_entry;
using backupset::catalog_entry_bytes;
using backupset::decode_set_header;
using backupset::encode_catalog_entry;
using backupset::encode_set_header;
using backupset::extent_status_bytes;
using backupset::put_identity;
using backupset::root_catalog_offset;
using backupset::set_header;
using backupset::set_header_bytes;
using backupset::status_last_extent;
using backupset::status_more_follow;
using backupset::status_single_extent;

namespace {

constexpr int64_t empty_block_bytes = 2;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The name follows the fixed part with no terminator or padding; serialize() advances by the same
// sum, so the two must change together.
int64_t entry_bytes(const std::string& name) {
    return static_cast<int64_t>(catalog_entry_bytes + name.size());
}

// One entry of an extent's catalog, as it will be stored.
struct cat_item {
    // For a directory the offset is not known until place_catalogs() fills it in, after the sizes
    // of all nodes are final.
    catalog_entry entry{};
    std::string name;
    // An index and not a pointer, because nodes is a vector that moves its elements as it grows.
    // Files keep -1.
    int child = -1;  // directories: index of their node
};

// One catalog of an extent.
struct cat_node {
    std::string relative_path;  // of the directory; empty for the root
    std::vector<cat_item> items;
    // add_item() raises this with each entry; serialize() allocates exactly this many bytes.
    int64_t bytes = 4;  // stored size: the count and the entries
    int64_t offset = 0;
};

// The extent being written.
struct extent_state {
    fs::path path;
    file_ptr file;
    int index = 0;                // from 0
    int32_t number = 0;           // extent_number
    std::vector<cat_node> nodes;  // [0] is the root catalog
    int64_t data_bytes = 0;       // block bytes behind the root catalog's room
    // Running total of bytes over nodes 1 and up, so that fits() need not add them up. The root
    // catalog is not in it, since its room is reserved in front of the data.
    int64_t sub_catalog_bytes = 0;
    // Tells whether a fresh extent could offer more room. While it is false, something that does
    // not fit is an error, which keeps the writer from starting one useless extent after another.
    bool holds_items = false;  // anything besides directories listed again
    extent_layout layout;      // the parts so far; the catalogs when it is closed
};

// Good for one run: root_reserve_ and extents_written_ grow from their initial values and are not
// reset. The tree, options and result are held by reference and must outlive it.
class set_writer {
  public:
    set_writer(const source_tree& tree, const fs::path& out_dir, const set_options& options,
               written_set& result)
        : tree_(tree), out_dir_(out_dir), options_(options), result_(result) {
        // The 2 bytes are the length field in front of the payload; the slack is extra room behind
        // it for the encoder's output.
        block_.resize(2 + block_data_bytes + encode_slack_bytes);
        data_.resize(block_data_bytes);
    }

    bool run(std::string& error);

  private:
    // Later failures do not replace the first message, which is nearest to the cause. The false
    // result lets callers write "return fail(...)".
    bool fail(const std::string& text) {
        if (error_.empty()) error_ = text;
        return false;
    }
    // Also the file position at which the next block is written. With 100 bytes reserved and 500
    // bytes of blocks it is root_catalog_offset + 600.
    int64_t data_end() const { return root_catalog_offset + root_reserve_ + ext_.data_bytes; }
    int64_t extent_size() const { return data_end() + ext_.sub_catalog_bytes; }
    // Offsets in an extent are int32: no extent reaches 2 GiB, whatever the
    // cartridge size.
    int64_t extent_limit() const {
        // A cartridge size of 0 sets no limit of its own, so just the int32 bound applies.
        return options_.cartridge_bytes == 0
                   ? INT32_MAX
                   : std::min<int64_t>(options_.cartridge_bytes, INT32_MAX);
    }
    // An extent may fill its limit exactly.
    bool fits(int64_t extra) const { return extent_size() + extra <= extent_limit(); }
    // What an entry adds to the catalogs: entries of the root catalog are
    // covered by its reserved room.
    int64_t item_cost(const std::string& stored_name) const {
        // Depends on where chain_ stands: it must end with the catalog that will receive the
        // entry, so ask before the directory itself is pushed.
        return chain_.size() == 1 ? 0 : entry_bytes(stored_name);
    }
    std::string catalog_path() const { return paths_.back(); }

    bool begin_extent();
    bool close_extent(int32_t status);
    bool next_extent();
    void add_item(cat_item item);
    void add_directory_node(const source_entry& dir, const std::string& full_path);
    bool walk(const source_entry& dir);
    bool enter_directory(const source_entry& dir);
    bool add_file(const source_entry& file);
    size_t make_block(size_t n);
    bool write_bytes(const uint8_t* bytes, size_t n);
    bool place_catalogs();

    const source_tree& tree_;
    fs::path out_dir_;
    const set_options& options_;
    written_set& result_;
    std::string error_;

    // Starts with the 4 bytes of the entry count; run() adds the entries before the first extent
    // is begun, and from then on it must not change, as data offsets build on it.
    int64_t root_reserve_ = 4;
    extent_state ext_;
    // Counts extents begun, so it is also the index of the next one.
    int extents_written_ = 0;
    // The directories from the top down to the one being walked, with their
    // catalog paths, and their catalogs in the current extent.
    std::vector<const source_entry*> ancestors_;
    // Level 0 is the bare drive, such as "C:", and each deeper level adds a backslash and a name.
    std::vector<std::string> paths_;
    // Indexes into ext_.nodes, so they mean nothing in another extent; begin_extent() rebuilds
    // them.
    std::vector<int> chain_;

    block_encoder encoder_;
    std::vector<uint8_t> block_;
    std::vector<uint8_t> data_;
    // Source bytes, not stored bytes, as reported to progress.
    int64_t bytes_done_ = 0;
};

// Writes at the current file position, which must equal data_end(). Counting the bytes here keeps
// the two in step, so block data and terminators have to pass through this method.
bool set_writer::write_bytes(const uint8_t* bytes, size_t n) {
    if (n > 0 && std::fwrite(bytes, 1, n, ext_.file.get()) != n) {
        return fail(ext_.path.string() + ": cannot write: " + std::strerror(errno));
    }
    ext_.data_bytes += static_cast<int64_t>(n);
    return true;
}

void set_writer::add_item(cat_item item) {
    cat_node& node = ext_.nodes[static_cast<size_t>(chain_.back())];
    // Measured before the item is moved from below.
    const int64_t bytes = entry_bytes(item.name);
    node.bytes += bytes;
    if (chain_.back() != 0) ext_.sub_catalog_bytes += bytes;
    node.items.push_back(std::move(item));
}

// The order matters: the new node's index is its place at the end of nodes, the entry goes to the
// parent while chain_ still ends with it, and only then does chain_ descend. With 3 nodes present,
// the entry gets child 3 and chain_ then ends in 3.
void set_writer::add_directory_node(const source_entry& dir, const std::string& full_path) {
    cat_item item;
    item.entry.size = 0;
    item.entry.create_time = dir.create_time;
    item.entry.access_time = dir.access_time;
    item.entry.write_time = dir.write_time;
    item.entry.attributes = dir.attributes;
    // Directories are stored under their full catalog path, files under their bare name. The
    // scanner limits the full path to max_name_bytes, which keeps the length within an int16.
    item.entry.name_length = static_cast<int16_t>(full_path.size());
    item.name = full_path;
    item.child = static_cast<int>(ext_.nodes.size());
    cat_node node;
    node.relative_path = dir.relative_path;
    ext_.nodes.push_back(std::move(node));
    // The count field of the new, still empty catalog; its entries are charged by add_item() as
    // they come.
    ext_.sub_catalog_bytes += 4;
    add_item(std::move(item));
    chain_.push_back(static_cast<int>(ext_.nodes.size()) - 1);
}

bool set_writer::begin_extent() {
    const int index = extents_written_;
    const int64_t number = index + (options_.one_based ? 1 : 0);
    // The bound is that of an int16, because a spanned file's entry holds the extent number in one
    // (part_extent).
    if (number > INT16_MAX) return fail("the set would need more than 32767 extents");
    // Zeroes data_bytes, from which the seek below gets its target. The extent before must already
    // be closed, as its catalogs are lost here.
    ext_ = extent_state{};
    ext_.index = index;
    ext_.number = static_cast<int32_t>(number);
    // The folder is numbered from 1 even when extent numbers start at 0.
    ext_.path = out_dir_ / ("cart" + std::to_string(index + 1)) / options_.set_name;
    std::error_code ec;
    fs::create_directories(ext_.path.parent_path(), ec);
    if (ec) return fail(ext_.path.parent_path().string() + ": " + ec.message());
    ext_.file.reset(std::fopen(ext_.path.c_str(), "wb"));
    if (!ext_.file) return fail(ext_.path.string() + ": cannot create: " + std::strerror(errno));
    std::setvbuf(ext_.file.get(), nullptr, _IOFBF, 1 << 20);
    // Leaves a gap for the header and the root catalog, which close_extent() writes once their
    // contents are known.
    if (fseeko(ext_.file.get(), static_cast<off_t>(data_end()), SEEK_SET) != 0) {
        return fail(ext_.path.string() + ": cannot seek: " + std::strerror(errno));
    }
    ext_.nodes.emplace_back();
    ++extents_written_;

    // List again the directories that lead to where the walk is.
    chain_.assign(1, 0);
    // Level 0 is the root, which already has node 0. Each level is tested just before it is added,
    // since item_cost() looks at the depth reached so far. A first-level directory costs only the
    // 4 bytes of its own count; a deeper one also costs its entry in the parent.
    for (size_t level = 1; level < ancestors_.size(); ++level) {
        const int64_t cost = item_cost(paths_[level]) + 4;
        if (!fits(cost)) {
            return fail("the cartridge size " + std::to_string(options_.cartridge_bytes) +
                        " is too small for the catalogs leading to " + paths_[level]);
        }
        add_directory_node(*ancestors_[level], paths_[level]);
    }
    return true;
}

// Node indexes and data offsets taken before this call are void after it. The depth of chain_ is
// the same, so the walk can go on.
bool set_writer::next_extent() {
    return close_extent(status_more_follow) && begin_extent();
}

// On success the three stacks are one level deeper, and walk() takes them back. The directory
// joins ancestors_ only at the end: were it there before next_extent(), the new extent would list
// it twice.
bool set_writer::enter_directory(const source_entry& dir) {
    const std::string full_path = catalog_path() + "\\" + dir.name;
    const int64_t cost = item_cost(full_path) + 4;
    if (!fits(cost)) {
        if (!ext_.holds_items) {
            return fail("the cartridge size " + std::to_string(options_.cartridge_bytes) +
                        " is too small for the catalog of " + full_path);
        }
        if (!next_extent()) return false;
        // The new extent is not empty: it already holds the catalogs leading here, so the test can
        // fail again.
        if (!fits(item_cost(full_path) + 4)) {
            return fail("the cartridge size " + std::to_string(options_.cartridge_bytes) +
                        " is too small for the catalog of " + full_path);
        }
    }
    add_directory_node(dir, full_path);
    ext_.holds_items = true;
    ancestors_.push_back(&dir);
    paths_.push_back(full_path);
    return true;
}

// Returns the block's stored size with its 2-byte length field. The sign of the length tells the
// kind: 1000 bytes packed into 600 give a length of 600 and a block of 602; stored as they are,
// they give -1000 and 1002. An encoder result of 0 selects the stored form.
size_t set_writer::make_block(size_t n) {
    uint8_t* payload = block_.data() + 2;
    const size_t encoded = options_.store_only ? 0 : encoder_.encode(data_.data(), n, payload);
    if (encoded > 0) {
        le::put_i16(block_.data(), static_cast<int16_t>(encoded));
        return 2 + encoded;
    }
    // n becomes an int before the minus, since negating a size_t would wrap round.
    le::put_i16(block_.data(), static_cast<int16_t>(-static_cast<int>(n)));
    std::memcpy(payload, data_.data(), n);
    return 2 + n;
}

// Stores one file as one part, or as one part in each extent it reaches. A file that cannot be
// read is listed in problems and still gives true; false ends the whole set.
bool set_writer::add_file(const source_entry& file) {
    file_ptr in(std::fopen(file.host_path.c_str(), "rb"));
    if (!in) {
        result_.problems.push_back(file.relative_path +
                                   ": cannot read it: " + std::strerror(errno) + "; left out");
        return true;
    }
    const std::string full_path = catalog_path() + "\\" + file.name;
    const int64_t terminator = options_.end_parts_with_empty_block ? empty_block_bytes : 0;

    bool spanned = false;
    bool part_open = false;  // this part's entry is counted in the extent
    int64_t part_start = 0;  // data_bytes where the part begins
    int32_t part_size = 0;
    placed_part placed;  // the part's blocks, listed in the layout when it ends

    // Called once the first block is known to fit, so that part_start belongs to the extent that
    // will hold the part.
    auto open_part = [&](int first_block) {
        part_open = true;
        part_start = ext_.data_bytes;
        part_size = 0;
        placed = placed_part{file.relative_path, first_block, {}, 0};
    };
    auto close_part = [&](bool is_spanned) {
        // A part without blocks, that of an empty file, gets no terminator.
        if (terminator > 0 && !placed.blocks.empty()) {
            const uint8_t empty[2] = {0, 0};
            if (!write_bytes(empty, 2)) return false;
        }
        cat_item item;
        // Each part carries the size of the whole file; part_size below covers this extent's share
        // alone.
        item.entry.size = static_cast<int32_t>(file.size);
        item.entry.create_time = file.create_time;
        item.entry.access_time = file.access_time;
        item.entry.write_time = file.write_time;
        item.entry.attributes = file.attributes;
        item.entry.part_extent = is_spanned ? static_cast<int16_t>(ext_.number) : int16_t{0};
        item.entry.spanned = is_spanned ? 1 : 0;
        // The start of the data area plus part_start. Taking data_bytes off data_end() cancels
        // what was written since, terminator included: with 100 bytes reserved and a part_start of
        // 40 it is root_catalog_offset + 140.
        item.entry.offset = static_cast<int32_t>(data_end() - ext_.data_bytes + part_start);
        item.entry.part_size = part_size;
        item.entry.name_length = static_cast<int16_t>(file.name.size());
        item.name = file.name;
        add_item(std::move(item));
        if (!placed.blocks.empty()) {
            // The terminator is already written, so the end lies behind it.
            placed.end = data_end();
            ext_.layout.parts.push_back(std::move(placed));
            placed = placed_part{};
        }
        ext_.holds_items = true;
        part_open = false;
        return true;
    };
    auto too_small = [&] {
        return fail("the cartridge size " + std::to_string(options_.cartridge_bytes) +
                    " is too small for a block of " + full_path);
    };

    int64_t remaining = file.size;
    int block_index = 0;
    // An empty file needs room for its entry alone, and its offset is where the next block would
    // go.
    if (remaining == 0) {
        if (!fits(item_cost(file.name))) {
            if (!ext_.holds_items) return too_small();
            if (!next_extent()) return false;
            if (!fits(item_cost(file.name))) return too_small();
        }
        open_part(0);
        if (!close_part(false)) return false;
        if (options_.file_added) options_.file_added(full_path, 0);
        return true;
    }
    while (remaining > 0) {
        // The last block may be short: two and a half blocks of data give two full ones and one
        // half full. Bytes added to the file since the scan are not read.
        const size_t n = static_cast<size_t>(std::min<int64_t>(block_data_bytes, remaining));
        if (std::fread(data_.data(), 1, n, in.get()) != n) {
            // The file shrank or failed while being read.
            if (spanned) {
                return fail(file.relative_path + ": changed or failed while it was read, after " +
                            "part of it went into an earlier extent");
            }
            // All blocks so far are in this extent, so the part is undone by setting the count and
            // the file position back. The next file overwrites the stale bytes, and close_extent()
            // cuts off what is left of them.
            if (part_open) {
                ext_.data_bytes = part_start;
                if (fseeko(ext_.file.get(), static_cast<off_t>(data_end()), SEEK_SET) != 0) {
                    return fail(ext_.path.string() + ": cannot seek: " + std::strerror(errno));
                }
            }
            result_.problems.push_back(file.relative_path +
                                       ": could not be read in full; left out");
            return true;
        }
        // Encoded before the room is tested, because the stored size is not known earlier. If the
        // extent changes, the same block is written to the new one.
        const size_t block_bytes = make_block(n);
        // The entry is added when the part ends; its room is kept from the start.
        const auto need = [&] {
            return static_cast<int64_t>(block_bytes) + terminator + item_cost(file.name);
        };
        if (!fits(need())) {
            // If the file has no block here yet but the extent holds other items, neither branch
            // applies: the file simply starts in the next extent and is not spanned by that.
            if (!placed.blocks.empty()) {
                // Split the file here: this extent's part ends with the blocks so far.
                spanned = true;
                if (!close_part(true)) return false;
            } else if (!ext_.holds_items) {
                return too_small();
            }
            if (!next_extent()) return false;
            if (!fits(need())) return too_small();
        }
        // block_index runs on across extents: if blocks 0 to 4 went into the first part, the
        // second begins with block 5.
        if (!part_open) open_part(block_index);
        // Recorded before the write, which moves data_end().
        placed.blocks.push_back(
            {data_end(), static_cast<int32_t>(block_bytes), static_cast<int32_t>(n)});
        if (!write_bytes(block_.data(), block_bytes)) return false;
        part_size += static_cast<int32_t>(n);
        remaining -= static_cast<int64_t>(n);
        ++block_index;
        bytes_done_ += static_cast<int64_t>(n);
        if (options_.progress) options_.progress(bytes_done_);
    }
    result_.file_bytes += file.size;
    // The last part of a split file is marked spanned too, like those before it.
    if (!close_part(spanned)) return false;
    if (options_.file_added) options_.file_added(full_path, file.size);
    return true;
}

bool set_writer::walk(const source_entry& dir) {
    for (const source_entry& child : dir.children) {
        if (child.is_directory) {
            if (!enter_directory(child) || !walk(child)) return false;
            // Holds even if the extent changed below, since begin_extent() rebuilds chain_ to the
            // same depth. A failed walk leaves the stacks as they are, because the run ends there.
            ancestors_.pop_back();
            paths_.pop_back();
            chain_.pop_back();
        } else if (!add_file(child)) {
            return false;
        }
    }
    return true;
}

// Packs the count and the entries end to end. Call it after place_catalogs(), or directory entries
// go out without their offsets.
std::vector<uint8_t> serialize(const cat_node& node) {
    std::vector<uint8_t> out(static_cast<size_t>(node.bytes));
    le::put_i32(out.data(), static_cast<int32_t>(node.items.size()));
    size_t at = 4;
    for (const cat_item& item : node.items) {
        encode_catalog_entry(item.entry, &out[at]);
        std::memcpy(&out[at + catalog_entry_bytes], item.name.data(), item.name.size());
        at += catalog_entry_bytes + item.name.size();
    }
    assert(at == out.size());
    return out;
}

// Places the sub-catalogs behind the data, in file order, fills in the
// offsets of the directory entries that point to them, and lists them in the
// layout.
bool set_writer::place_catalogs() {
    // If the data ends at 10000 and two sub-catalogs take 50 and 70 bytes, they go to 10000 and
    // 10050, and the extent's size is 10120.
    int64_t pos = data_end();
    for (size_t n = 1; n < ext_.nodes.size(); ++n) {
        ext_.nodes[n].offset = pos;
        pos += ext_.nodes[n].bytes;
    }
    if (pos > INT32_MAX) return fail(ext_.path.string() + ": an extent of 2 GiB or more");
    ext_.nodes[0].offset = root_catalog_offset;
    // A second pass, because a directory's entry points to a node that comes later in the list
    // than the one holding it.
    for (cat_node& node : ext_.nodes) {
        for (cat_item& item : node.items) {
            if (item.child >= 0) {
                item.entry.offset =
                    static_cast<int32_t>(ext_.nodes[static_cast<size_t>(item.child)].offset);
            }
        }
        ext_.layout.catalogs.push_back(
            {node.relative_path, node.offset, static_cast<int32_t>(node.items.size()), node.bytes});
    }
    ext_.layout.size = pos;
    return true;
}

// Writes what had to wait for the end: sub-catalogs, root catalog, then header and status. The
// status is given by the caller, who alone knows whether another extent follows.
bool set_writer::close_extent(int32_t status) {
    if (!place_catalogs()) return false;
    std::FILE* f = ext_.file.get();
    const auto write_failed = [&] {
        return fail(ext_.path.string() + ": cannot write: " + std::strerror(errno));
    };
    const auto put = [&](const std::vector<uint8_t>& bytes) {
        return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    };
    const auto seek = [&](int64_t offset) {
        return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
    };

    // Behind the data, in the order of their offsets.
    if (!seek(data_end())) return write_failed();
    for (size_t n = 1; n < ext_.nodes.size(); ++n) {
        if (!put(serialize(ext_.nodes[n]))) return write_failed();
    }

    std::vector<uint8_t> root = serialize(ext_.nodes[0]);
    assert(static_cast<int64_t>(root.size()) <= root_reserve_);
    // The reserve covers all children of the root, while one extent may list just some of them;
    // zeros fill the rest up to the first block.
    root.resize(static_cast<size_t>(root_reserve_), 0);
    if (!seek(root_catalog_offset) || !put(root)) return write_failed();

    std::vector<uint8_t> head(set_header_bytes + extent_status_bytes, 0);
    // Fields not set below keep what zero bytes decode to.
    set_header header = decode_set_header(head.data());
    header.drive_letter = options_.drive_letter;
    header.extent_number = ext_.number;
    header.one_based_extents = options_.one_based ? 1 : 0;
    encode_set_header(header, head.data());
    if (options_.identity) put_identity(*options_.identity, head.data());
    // Comes after the last change to the header bytes, the identity included; a field set later
    // would leave the checksum stale.
    balance_header_checksum(head.data());
    le::put_i32(&head[set_header_bytes], status);
    if (!seek(0) || !put(head)) return write_failed();

    // Copied before the layout is moved into the result.
    const int64_t end = ext_.layout.size;
    // Buffered bytes must reach the file before it is cut, or they could lengthen it again. The
    // cut removes blocks of a dropped file that reach past the new end.
    if (std::fflush(f) != 0 || ftruncate(fileno(f), static_cast<off_t>(end)) != 0) {
        return write_failed();
    }
    // release() keeps file_closer from closing the file a second time. The result counts, since a
    // write error may show up only on closing.
    if (std::fclose(ext_.file.release()) != 0) return write_failed();
    result_.extents.push_back(ext_.path);
    result_.layouts.push_back(std::move(ext_.layout));
    result_.stored_bytes += end;
    return true;
}

bool set_writer::run(std::string& error) {
    // A set that could not be written in full is removed: no extent of it
    // stays behind to be taken for a good one.
    const auto done = [&](bool ok) {
        if (!ok) {
            error = error_;
            ext_.file.reset();
            std::error_code ec;
            // Removed on its own, because an extent enters result_.extents only after it is
            // closed. The path is empty if the run failed before any extent was begun.
            if (!ext_.path.empty()) fs::remove(ext_.path, ec);
            for (const fs::path& p : result_.extents) fs::remove(p, ec);
            result_.extents.clear();
            result_.layouts.clear();
        }
        return ok;
    };
    if (options_.drive_letter < 'A' || options_.drive_letter > 'Z') {
        return done(fail("the drive letter must be A to Z"));
    }
    const std::string& name = options_.set_name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return done(fail("the set name must be a plain file name"));
    }
    if (options_.cartridge_bytes < 0) return done(fail("the cartridge size must not be negative"));
    for (const source_entry& child : tree_.root.children) {
        // Only the length matters: the spaces stand for the drive and backslash in front of a
        // directory's name. DOCS under C: is stored as C:\DOCS, so 7 characters are counted and
        // not 4.
        root_reserve_ += entry_bytes(
            child.is_directory ? std::string(root_path_chars + 1, ' ') + child.name : child.name);
    }

    ancestors_.assign(1, &tree_.root);
    paths_.assign(1, std::string(1, options_.drive_letter) + ":");
    if (root_catalog_offset + root_reserve_ > extent_limit()) {
        return done(fail("the cartridge size " + std::to_string(options_.cartridge_bytes) +
                         " is too small for the root catalog"));
    }
    if (!begin_extent() || !walk(tree_.root)) return done(false);
    // Whether the set has one extent is known only now that the walk is over.
    if (!close_extent(extents_written_ == 1 ? status_single_extent : status_last_extent)) {
        return done(false);
    }

    // One extent: OUT_DIR/NAME; several: OUT_DIR/cartN/NAME. Files of the same
    // name left from an earlier run with more extents are removed.
    std::error_code ec;
    if (result_.extents.size() == 1) {
        const fs::path single = out_dir_ / name;
        fs::rename(result_.extents[0], single, ec);
        if (ec) return done(fail(single.string() + ": " + ec.message()));
        // Uses the old path to find the folder, so the entry in extents is changed after this.
        fs::remove(result_.extents[0].parent_path(), ec);  // only if empty
        result_.extents[0] = single;
    } else {
        fs::remove(out_dir_ / name, ec);
    }
    // Begins behind the last extent of this set and stops at the first number without such a file:
    // after 3 extents it looks at cart4, cart5 and so on.
    for (size_t k = result_.extents.size() + 1;; ++k) {
        const fs::path stale = out_dir_ / ("cart" + std::to_string(k)) / name;
        if (!fs::exists(stale, ec)) break;
        fs::remove(stale, ec);
        fs::remove(stale.parent_path(), ec);
    }
    return done(true);
}

}  // namespace

// Works on a copy of the options so that a lower-case drive letter can be raised, 'c' to 'C'. The
// copy lives until run() returns, as the writer refers to it.
bool write_set(const source_tree& tree, const fs::path& out_dir, const set_options& options,
               written_set& result, std::string& error) {
    result = written_set{};
    error.clear();
    set_options checked = options;
    if (checked.drive_letter >= 'a' && checked.drive_letter <= 'z') {
        checked.drive_letter = static_cast<char>(checked.drive_letter - 'a' + 'A');
    }
    set_writer writer(tree, out_dir, checked, result);
    return writer.run(error);
}

// Adds up source sizes through all levels, leaving out the directories' own sizes: a file of 100
// and a subdirectory with 50 and 25 give 175. The unit is that of the progress callback.
int64_t tree_file_bytes(const source_entry& dir) {
    int64_t total = 0;
    for (const source_entry& child : dir.children) {
        total += child.is_directory ? tree_file_bytes(child) : child.size;
    }
    return total;
}

}  // namespace setwriter
