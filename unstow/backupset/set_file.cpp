/*
 * Reads the extents of a backup set through a few cached windows over one descriptor, and decodes
 * their data blocks. read_some serves every sequential read and moves position_. The read-ahead is
 * asked for a block by that same position_, so a block taken from it moves the stream as a read
 * would. read_data_block joins the two: it asks the read-ahead first, reads through the windows
 * otherwise, and after a miss starts the read-ahead behind the block it has just read. The free
 * functions at the end check an extent's header and status and read its catalog records.
 */
#include "set_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "decode_block.h"
#include "le.h"
#include "read_ahead.h"

namespace backupset {

set_file::set_file() : ahead_workers_(read_ahead::default_workers()) {}

set_file::~set_file() {
    close();
}

// The source is left with descriptor -1, so its destructor does not close the one now owned here.
// It keeps its worker count and can be opened again: open() allocates new window storage when
// there is none.
set_file::set_file(set_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      read_errno_(std::exchange(other.read_errno_, 0)),
      read_error_at_(std::exchange(other.read_error_at_, 0)),
      position_(std::exchange(other.position_, 0)),
      clock_(std::exchange(other.clock_, 0)),
      storage_(std::move(other.storage_)),
      windows_(std::exchange(other.windows_, {})),
      counts_(std::exchange(other.counts_, {})),
      ahead_workers_(other.ahead_workers_),
      ahead_(std::move(other.ahead_)) {}

set_file& set_file::operator=(set_file&& other) noexcept {
    if (this != &other) {
        // The descriptor and read-ahead held so far must go first, or overwriting fd_ would leak
        // the descriptor.
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        read_errno_ = std::exchange(other.read_errno_, 0);
        read_error_at_ = std::exchange(other.read_error_at_, 0);
        position_ = std::exchange(other.position_, 0);
        clock_ = std::exchange(other.clock_, 0);
        storage_ = std::move(other.storage_);
        windows_ = std::exchange(other.windows_, {});
        counts_ = std::exchange(other.counts_, {});
        ahead_workers_ = other.ahead_workers_;
        ahead_ = std::move(other.ahead_);
    }
    return *this;
}

void set_file::stop_ahead() {
    if (!ahead_) return;
    // The read-ahead's own counts vanish with it, so they are added to counts_ first. counts()
    // adds those of a live one in the same way, so stopping loses nothing from the totals.
    counts_.reads += ahead_->reads();
    counts_.bytes += ahead_->bytes();
    ahead_.reset();
}

set_file::read_counts set_file::counts() const {
    read_counts c = counts_;
    if (ahead_) {
        c.reads += ahead_->reads();
        c.bytes += ahead_->bytes();
    }
    return c;
}

void set_file::set_read_ahead(unsigned workers) {
    // start_ahead() keeps using an existing read-ahead, which was built with the old number of
    // workers. Dropping it lets the new number take effect; with 0 none is started again.
    stop_ahead();
    ahead_workers_ = workers;
}

// On taken, length is set and position_ lies behind the block. On decode_here and missed,
// position_ has not moved, so the caller can read the same block from the file.
set_file::ahead_result set_file::take_ahead(uint8_t* buffer, size_t out_offset, size_t buffer_size,
                                            int& length) {
    if (!ahead_) return ahead_result::missed;
    const read_ahead::block b = ahead_->take(position_);
    switch (b.outcome) {
        case read_ahead::result::taken:
            // A block decoded on its own reaches back to nothing before it,
            // so it decodes to the same bytes wherever it is put, given the room.
            if (static_cast<size_t>(b.length) <= buffer_size - out_offset) {
                std::memcpy(buffer + out_offset, b.bytes, static_cast<size_t>(b.length));
                length = b.length;
                position_ += static_cast<int64_t>(b.block_bytes);
                return ahead_result::taken;
            }
            // Too little room for the decoded block: the ordinary path meets the same block and
            // settles how it ends.
            return ahead_result::decode_here;
        case read_ahead::result::decode_here:
            // Decoded here from the bytes the read-ahead read, as the walk
            // would from the file: the stream moves behind what it would read.
            {
                // The bytes begin with the block's two-byte length, and the payload follows it.
                const int stored_length = le::get_i16(b.bytes);
                const bool ok = decode_stored(b.bytes + 2, stored_length, buffer, out_offset,
                                              buffer_size, length);
                // read_block_here gives up on an uncompressed block too large for the room after
                // reading only its length. The same failure here therefore moves the stream by 2,
                // and any other outcome by the whole block.
                position_ += !ok && stored_length <= 0 &&
                                     static_cast<size_t>(-stored_length) > buffer_size - out_offset
                                 ? 2
                                 : static_cast<int64_t>(b.block_bytes);
                return ok ? ahead_result::taken : ahead_result::failed;
            }
        case read_ahead::result::missed:
            break;
    }
    return ahead_result::missed;
}

void set_file::start_ahead() {
    // With no workers or no open file this does nothing, so read_data_block can call it without
    // asking.
    if (ahead_workers_ == 0 || fd_ < 0) return;
    if (!ahead_) ahead_ = std::make_unique<read_ahead>(fd_, ahead_workers_);
    ahead_->start(position_);
}

void set_file::close() {
    // The worker reads the descriptor: it ends first.
    stop_ahead();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Windows are looked up by offset alone, so any left filled would serve the old file's bytes
    // for the next one. path_ and the read error stay, so read_error() still answers after a
    // close.
    position_ = 0;
    windows_ = {};
}

bool set_file::open(const char* path) {
    close();
    path_ = path;
    read_errno_ = 0;
    read_error_at_ = 0;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    // A failed open is told by the result alone: read_error() stays empty, as it speaks only of
    // reads.
    if (fd_ < 0) return false;
    // One allocation serves all windows, window i beginning at i * window_bytes, and is kept for
    // later opens.
    if (!storage_) storage_ = std::make_unique<uint8_t[]>(window_count * window_bytes);
    return true;
}

// A read that fails is tried once more before it counts: a drive may fail a
// read once and give the data the next time.
size_t set_file::read_at(uint8_t* destination, size_t n, int64_t offset) {
    size_t done = 0;
    // One retry serves the whole call, even if bytes arrive between two failures. An interrupted
    // read neither uses it up nor counts as a read.
    bool tried_again = false;
    while (done < n) {
        const ssize_t got =
            ::pread(fd_, destination + done, n - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR) continue;
        ++counts_.reads;
        if (got < 0 && !tried_again) {
            tried_again = true;
            continue;
        }
        if (got < 0) {
            // Zero in read_errno_ means that no read failed, so an error must never be stored as
            // zero.
            read_errno_ = errno != 0 ? errno : EIO;
            read_error_at_ = offset + static_cast<int64_t>(done);
        }
        // A result of 0 is the end of the file and leaves no error. Either way the bytes read so
        // far are returned as a short count.
        if (got <= 0) break;
        counts_.bytes += static_cast<uint64_t>(got);
        done += static_cast<size_t>(got);
    }
    return done;
}

std::string set_file::read_error() const {
    if (read_errno_ == 0) return {};
    return "Can not read " + path_ + " at byte " + std::to_string(read_error_at_) + ": " +
           std::strerror(read_errno_);
}

size_t set_file::window_at(int64_t position) const {
    for (size_t i = 0; i < window_count; ++i) {
        const window& w = windows_[i];
        // A window of length 0 matches no position, so cleared windows and those whose read gave
        // nothing are passed over.
        if (position >= w.start && position - w.start < static_cast<int64_t>(w.length)) return i;
    }
    return window_count;
}

// Prefers the full window that ends exactly at position, so that one sequential stream keeps
// refilling a single window and leaves the others in place. Otherwise it takes the window with the
// lowest clock stamp, the one used longest ago.
size_t set_file::window_for(int64_t position) const {
    size_t oldest = 0;
    for (size_t i = 0; i < window_count; ++i) {
        const window& w = windows_[i];
        // Reading on behind a full window: the stream it serves moves on.
        if (w.length == window_bytes && w.start + static_cast<int64_t>(w.length) == position)
            return i;
        if (w.used < windows_[oldest].used) oldest = i;
    }
    return oldest;
}

bool set_file::fill(size_t i, int64_t position) {
    // Windows start on a 4 KiB boundary, as the page cache holds the file.
    window& w = windows_[i];
    // Position 10000, for example, gives a start of 8192, and the wanted byte lies 1808 bytes into
    // the window.
    w.start = position & ~int64_t{4095};
    w.length = read_at(storage_.get() + i * window_bytes, window_bytes, w.start);
    // The window may be short at the end of the file, so holding some bytes does not mean it holds
    // the wanted one.
    return position - w.start < static_cast<int64_t>(w.length);
}

// Returns fewer than n bytes only when no file is open, the file ends or a read fails; position_
// moves by what was delivered.
size_t set_file::read_some(void* destination, size_t n) {
    if (fd_ < 0) return 0;
    uint8_t* to = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < n) {
        size_t i = window_at(position_);
        if (i == window_count) {
            if (n - done >= window_bytes) {
                // Too large for a window: straight to the destination.
                const size_t got = read_at(to + done, n - done, position_);
                position_ += static_cast<int64_t>(got);
                done += got;
                // read_at has already gone on until n bytes, the end or an error, so another round
                // would gain nothing.
                break;
            }
            i = window_for(position_);
            if (!fill(i, position_)) break;
        }
        window& w = windows_[i];
        w.used = ++clock_;
        const size_t at = static_cast<size_t>(position_ - w.start);
        // The position lies inside the window here, so at least one byte is taken each round. A
        // request that crosses the window's end goes on in the next round.
        const size_t take = std::min(n - done, w.length - at);
        std::memcpy(to + done, storage_.get() + i * window_bytes + at, take);
        position_ += static_cast<int64_t>(take);
        done += take;
    }
    return done;
}

// A short read returns false but has already moved position_ and written part of the destination;
// a caller that wants to go back must seek.
bool set_file::read_exact(void* destination, size_t n) {
    if (fd_ < 0) return false;
    if (n == 0) return true;
    return read_some(destination, n) == n;
}

bool set_file::read_i16(int16_t& value) {
    uint8_t b[2];
    if (!read_exact(b, sizeof b)) return false;
    value = le::get_i16(b);
    return true;
}

bool set_file::read_i32(int32_t& value) {
    uint8_t b[4];
    if (!read_exact(b, sizeof b)) return false;
    value = le::get_i32(b);
    return true;
}

bool set_file::seek(int64_t offset) {
    if (fd_ < 0 || offset < 0) return false;
    // Nothing is read, and an offset past the end is accepted: the next read comes up short. The
    // windows stay, so seeking back into one costs no read.
    position_ = offset;
    return true;
}

int64_t set_file::tell() const {
    return fd_ < 0 ? -1 : position_;
}

int64_t set_file::size() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Checks run in the order of the bytes: a full header, its checksum, then the status right behind
// it. After a failure past the first, the file remains open. header_buffer must hold
// set_header_bytes.
opened_extent open_extent(const char* path, uint8_t* header_buffer, set_file& file) {
    if (!file.open(path)) return {open_failure::cannot_open};
    const size_t got = file.read_some(header_buffer, set_header_bytes);
    if (got < set_header_bytes) return {open_failure::short_header};
    if (header_checksum(header_buffer) != 0) return {open_failure::bad_checksum};
    int32_t status = 0;
    if (!file.read_i32(status)) return {open_failure::short_status};
    if (is_open_failure(status)) return {open_failure::invalid_status, status};
    return {open_failure::none, status};
}

// Folds the result into one number: the status as read, even an invalid one, or a separate code
// for each other failure.
int32_t open_set(const char* path, uint8_t* header_buffer, set_file& file) {
    const opened_extent opened = open_extent(path, header_buffer, file);
    switch (opened.failure) {
        case open_failure::none:
        case open_failure::invalid_status:
            return opened.status;
        case open_failure::cannot_open:
            return open_cannot_open;
        case open_failure::short_header:
            return open_short_header;
        case open_failure::bad_checksum:
            return open_bad_checksum;
        case open_failure::short_status:
            return open_short_status;
    }
    return open_cannot_open;
}

bool read_catalog_count(set_file& file, int32_t& count) {
    return file.read_i32(count);
}

bool read_catalog_item(set_file& file, catalog_item& item) {
    uint8_t record[catalog_entry_bytes];
    if (!file.read_exact(record, sizeof record)) return false;
    item.entry = decode_catalog_entry(record);
    const int16_t length = item.entry.name_length;
    // The length comes from the file, so it is checked before it sizes the read into item.name,
    // which also needs a byte for the closing NUL.
    if (length < 0 || length > max_name_bytes) return false;
    if (!file.read_exact(item.name, static_cast<size_t>(length))) return false;
    item.name[length] = '\0';
    return true;
}

namespace {

// Reads and decodes the block at the file's position, without the read-ahead.
bool read_block_here(set_file& file, uint8_t* input_buffer, uint8_t* buffer, size_t out_offset,
                     size_t buffer_size, int& length) {
    int16_t stored_length = 0;
    if (!file.read_i16(stored_length)) return false;
    const int l = stored_length;
    // The sign tells the form: l > 0 means l compressed bytes, otherwise -l bytes lie there as
    // they are. The bound also limits what input_buffer must hold to block_data_bytes.
    if (l < -block_data_bytes || l > block_data_bytes) return false;
    if (l <= 0) {
        const size_t n = static_cast<size_t>(-l);
        if (n > buffer_size - out_offset) return false;
        if (!file.read_exact(buffer + out_offset, n)) return false;
        length = static_cast<int>(n);
        return true;
    }
    if (!file.read_exact(input_buffer, static_cast<size_t>(l))) return false;
    return decode_stored(input_buffer, l, buffer, out_offset, buffer_size, length);
}

}  // namespace

// Both the read-ahead path and the direct one decode here. A stored_length of -5 copies five bytes
// unchanged, while 5 decodes five compressed bytes. length is written only on success.
bool decode_stored(const uint8_t* payload, int stored_length, uint8_t* buffer, size_t out_offset,
                   size_t buffer_size, int& length) {
    if (stored_length <= 0) {
        const size_t n = static_cast<size_t>(-stored_length);
        if (n > buffer_size - out_offset) return false;
        std::memcpy(buffer + out_offset, payload, n);
        length = static_cast<int>(n);
        return true;
    }
    const int decoded = decode_block(payload, stored_length, buffer, out_offset, buffer_size);
    if (decoded < 0) return false;
    length = decoded;
    return true;
}

bool read_data_block(set_file& file, uint8_t* input_buffer, uint8_t* buffer, size_t out_offset,
                     size_t buffer_size, int& length) {
    // The room left is computed as buffer_size - out_offset without a sign, which would wrap to a
    // huge number if the offset were larger.
    assert(out_offset <= buffer_size);
    switch (file.take_ahead(buffer, out_offset, buffer_size, length)) {
        case set_file::ahead_result::taken:
            return true;
        case set_file::ahead_result::failed:
            return false;
        case set_file::ahead_result::decode_here:
            return read_block_here(file, input_buffer, buffer, out_offset, buffer_size, length);
        case set_file::ahead_result::missed:
            break;
    }
    if (!read_block_here(file, input_buffer, buffer, out_offset, buffer_size, length)) return false;
    // The blocks behind this one are most likely the next the walk asks for.
    file.start_ahead();
    return true;
}

}  // namespace backupset
