/*
 * Passes the walk's calls on to an inner writer and keeps a preservation record for each file that
 * writer opens. While a file is open, block_read queues the blocks read for it, and write_data
 * hands the bytes to the digest pipeline and pairs them with the queued blocks to form the
 * record's runs. Closing the file turns what is short of its catalogued size into a lost range,
 * with the blocks left in the queue giving the reason. The open record is the last one in
 * records_, so nothing may be appended there while it is open. The digests are filled in only by
 * finish, which has to come last.
 */
#include "recording_writer.h"

#include <algorithm>

#include "set_format.h"
#include "set_reading.h"
#include "set_text.h"

namespace dvstool {

namespace {

constexpr char cannot_decode[] = "the block cannot be decoded";
constexpr char stopped[] = "the run stopped";

// A time of zero counts as no time and gives an empty text, not the start of 1970.
std::string iso_or_empty(int32_t seconds) {
    return seconds == 0 ? std::string() : iso_time_utc(seconds);
}

}  // namespace

// The first three characters, drive and root, are dropped. For X:\A\B the loop takes "A" from 3 to
// 4, then "B" from 5 to the end at 6, and gives "A/B". A path of three characters or fewer gives
// an empty text.
std::string relative_host_path(const std::string& set_path) {
    std::string out;
    for (size_t start = std::min<size_t>(3, set_path.size()); start < set_path.size();) {
        const size_t end = std::min(set_path.find('\\', start), set_path.size());
        bool escaped = false;
        if (!out.empty()) out += '/';
        out += host_component(std::string_view(set_path).substr(start, end - start), escaped);
        start = end + 1;
    }
    return out;
}

recording_writer::recording_writer(fatvol::file_writer& inner,
                                   std::vector<preserve::algorithm> algorithms)
    : inner_(inner), pipeline_(std::move(algorithms)) {}

// A block that comes while no file is open belongs to no record and is dropped.
void recording_writer::block_read(int64_t cartridge, const backupset::block_read& block) {
    if (open_) blocks_.push_back({cartridge, block});
}

fatvol::open_result recording_writer::open_target_file(const backupset::catalog_item& item) {
    if (open_) close_record(nullptr);
    fatvol::open_result made = inner_.open_target_file(item);
    // Without a made name there is no record and open_ stays false, so the blocks and bytes that
    // follow are not recorded either.
    if (!made.name.made()) return made;
    // A file of this run whose place this one took is no longer there.
    if (!made.replaced.empty()) {
        const std::string earlier_utf8 = set_text_utf8(made.replaced);
        // The search runs from the latest record back, so it finds the one whose file was really
        // there and passes over those replaced before.
        for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
            if (r->set_path != earlier_utf8 || r->status == preserve::file_status::replaced)
                continue;
            // A damaged record keeps its status, as its losses still count; only its written mark
            // goes.
            if (r->status == preserve::file_status::sound)
                r->status = preserve::file_status::replaced;
            r->written = false;
            break;
        }
    }
    preserve::file_record r;
    r.set_path = set_text_utf8(item.name);
    r.path = relative_host_path(item.name);
    r.size = item.entry.size;
    r.created = iso_or_empty(item.entry.create_time);
    r.accessed = iso_or_empty(item.entry.access_time);
    r.modified = iso_or_empty(item.entry.write_time);
    r.attributes = item.entry.attributes;
    records_.push_back(std::move(r));
    open_ = true;
    spanned_ = item.entry.spanned != 0;
    blocks_.clear();
    // One begin for each record pushed keeps the pipeline's numbering equal to the index in
    // records_, on which finish relies.
    pipeline_.begin();
    return made;
}

// The walk hands over the bytes of the blocks it read, in order: whole
// blocks (the first perhaps read in the extent before), and the empty block
// that ends a part adds nothing; it stays for the record's close to tell
// why the file ended, when nothing follows it.
void recording_writer::write_data(const fatvol::open_file& file, uint32_t length,
                                  const uint8_t* data) {
    inner_.write_data(file, length, data);
    if (!open_) return;
    pipeline_.update(data, length);
    preserve::file_record& r = records_.back();
    int64_t left = length;
    // Blocks are taken off only when they fit whole in what is left. With 100 bytes recorded and
    // 50 arriving from blocks of 30 and 20, the runs start at 100 and 130 and left falls to 0. An
    // empty block next in line then stays queued.
    while (!blocks_.empty() && blocks_.front().block.decoded &&
           blocks_.front().block.decoded_bytes <= left &&
           (left > 0 || blocks_.front().block.decoded_bytes > 0)) {
        const seen_block& b = blocks_.front();
        if (b.block.decoded_bytes > 0)
            r.runs.push_back({r.bytes + (length - left), b.cartridge, b.block.offset,
                              b.block.stored_bytes, b.block.decoded_bytes});
        left -= b.block.decoded_bytes;
        blocks_.pop_front();
    }
    // The count grows only after the loop, since the run offsets above are reckoned from its old
    // value.
    r.bytes += length;
}

void recording_writer::close_target_file(fatvol::open_file& file) {
    inner_.close_target_file(file);
    if (open_) close_record(nullptr);
}

// The path goes to the newest record, open or closed, so this must be called before the next file
// is opened.
void recording_writer::written_as(const std::string& relative) {
    if (records_.empty()) return;
    records_.back().written = true;
    records_.back().path = relative;
}

// What came short of the size is one lost range from the last byte handed
// over; the blocks read and not handed over tell why, and where the loss was
// met.
void recording_writer::close_record(const char* stop_reason) {
    open_ = false;
    pipeline_.end();
    preserve::file_record& r = records_.back();
    // A file of 1000 bytes that got 600 loses 400 bytes from offset 600. The 0 and -1 stand when
    // no block tells where the loss was met.
    if (r.bytes < r.size) {
        preserve::lost_range lost{r.bytes, r.size - r.bytes, {}, 0, -1};
        const auto failed = std::find_if(blocks_.begin(), blocks_.end(),
                                         [](const seen_block& b) { return !b.block.decoded; });
        // The first block that failed to decode tells most; without one, the last block queued is
        // taken.
        const seen_block* at = failed != blocks_.end() ? &*failed
                               : blocks_.empty()       ? nullptr
                                                       : &blocks_.back();
        const bool whole = at != nullptr && at->block.decoded &&
                           at->block.decoded_bytes == backupset::block_data_bytes;
        // The order decides: a stop outranks anything the blocks show, and a failed block outranks
        // a missing next part.
        if (stop_reason != nullptr) {
            lost.reason = stop_reason;
        } else if (failed != blocks_.end()) {
            lost.reason = cannot_decode;
        } else if (spanned_ && (at == nullptr || whole)) {
            // The part ended and no next part came (a whole block read
            // ahead for it is dropped with the rest).
            lost.reason = "its next part was not read";
            at = nullptr;
        } else if (at != nullptr && at->block.decoded_bytes == 0) {
            lost.reason = "an empty block ends it early";
        } else if (at != nullptr && !whole) {
            lost.reason = "a block decodes to " + std::to_string(at->block.decoded_bytes) +
                          " bytes before its end";
        } else if (at != nullptr) {
            lost.reason = "its blocks pass its size";
        } else {
            lost.reason = "the set holds no more of it";
        }
        if (at != nullptr) {
            lost.cartridge = at->cartridge;
            lost.extent_offset = at->block.offset;
        }
        add_lost_range(r.set_path, std::move(lost));
    }
    blocks_.clear();
}

// Files can share a path, and the range goes to the latest of them. Ranges are kept sorted by file
// offset, whatever order they arrive in. A path with no record still leaves a trace, as a note for
// the run.
void recording_writer::add_lost_range(const std::string& set_path, preserve::lost_range range) {
    for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
        if (r->set_path != set_path) continue;
        r->lost.push_back(std::move(range));
        std::sort(r->lost.begin(), r->lost.end(),
                  [](const preserve::lost_range& a, const preserve::lost_range& b) {
                      return a.file_offset < b.file_offset;
                  });
        r->status = preserve::file_status::damaged;
        return;
    }
    add_note(set_path + ": " + preserve::lost_text(range));
}

void recording_writer::add_note(std::string note) {
    loss_.notes.push_back(std::move(note));
}

void recording_writer::add_lost_directory(std::string set_path) {
    loss_.lost_directories.push_back(std::move(set_path));
}

void recording_writer::finish(const set_reading& reading) {
    // The order matters: the open record must end its digest before the pipeline is drained, and
    // the values are asked for only after that.
    if (open_) close_record(reading.stopped() ? stopped : nullptr);
    pipeline_.drain();
    const std::vector<preserve::algorithm>& algorithms = pipeline_.algorithms();
    for (size_t i = 0; i < records_.size(); ++i) {
        const std::vector<std::string> values = pipeline_.digests(i);
        records_[i].digests.clear();
        for (size_t a = 0; a < algorithms.size(); ++a)
            records_[i].digests.emplace_back(algorithms[a], values[a]);
    }
    for (const set_reading::named_record& named : reading.named_records()) {
        const std::string path = set_text_utf8(named.path);
        if (!named.file) {
            loss_.lost_directories.push_back(path);
            continue;
        }
        // A record of the file already damaged or replaced accounts for it
        // (the earlier of two files of one name is named for the later).
        bool found = false;
        // When one of two records of a path is replaced and the other sound, the loss is put down
        // to the replaced one and the other stays sound. When they are all sound, nothing tells
        // which was meant, so they are all marked damaged.
        bool accounted = false;
        for (const preserve::file_record& r : records_) {
            if (r.set_path != path) continue;
            found = true;
            accounted = accounted || r.status != preserve::file_status::sound;
        }
        if (!found) add_note(path + ": not properly restored");
        if (accounted) continue;
        for (preserve::file_record& r : records_)
            if (r.set_path == path) r.status = preserve::file_status::damaged;
    }
    if (reading.stopped()) add_note("the run stopped: " + reading.stop_text());
}

}  // namespace dvstool
