// Reading one extent file of a backup set: the buffered stream, the
// open-and-validate step and the readers of catalogs and data blocks that the
// catalog walk calls. Every reader reports a short read as failure and leaves
// the stream wherever the read stopped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "catalog_entry.h"
#include "set_format.h"

namespace backupset {

class read_ahead;

// Why an extent file could not be taken.
enum class open_failure {
    none,
    cannot_open,     // the file cannot be opened
    short_header,    // fewer than 288 header bytes
    bad_checksum,    // the header does not sum to 0 modulo 256
    short_status,    // fewer than 4 bytes of extent status
    invalid_status,  // a status of -2 to -5, which no valid extent holds
};

// The outcome of opening an extent: the failure and the extent status travel
// apart, so that no status can be read as a failure or the reverse.
struct opened_extent {
    open_failure failure = open_failure::none;
    int32_t status = 0;  // the extent status; meaningful when failure is none

    bool ok() const { return failure == open_failure::none; }
};

// Failure codes of open_set; every other result is a valid extent status.
inline constexpr int32_t open_cannot_open = -2;
inline constexpr int32_t open_short_header = -3;
inline constexpr int32_t open_bad_checksum = -4;
inline constexpr int32_t open_short_status = -5;

inline bool is_open_failure(int32_t result) {
    return result >= open_short_status && result <= open_cannot_open;
}

// A buffered binary input stream over one extent file; closes it when it goes.
//
// The walk reads a catalog in small pieces, jumps to a file's blocks, reads
// them in order and jumps back behind the entry; the data of one file follows
// that of the one before, and a sub-catalog lies elsewhere again. So the
// stream keeps a few windows of the file, each filled by one positioned read,
// and a seek only moves the position: going back to a catalog or on with the
// data finds its window still filled. A read that continues right behind a
// window refills that window; any other miss refills the one used longest ago.
class set_file {
  public:
    // The reads of the file so far and the bytes they returned.
    struct read_counts {
        uint64_t reads = 0;
        uint64_t bytes = 0;
    };

    set_file();
    ~set_file();
    set_file(const set_file&) = delete;
    set_file& operator=(const set_file&) = delete;
    set_file(set_file&& other) noexcept;
    set_file& operator=(set_file&& other) noexcept;

    bool is_open() const { return fd_ >= 0; }
    void close();

    // Whether a read of the file failed with an error of the system (an I/O
    // error of the drive, not the end of the file), after one more try; it
    // stays so until the next open. read_error() then says so: "Can not read
    // PATH at byte N: Input/output error", else it is "".
    bool read_failed() const { return read_errno_ != 0; }
    std::string read_error() const;

    // Reads exactly n bytes; false when fewer could be read.
    bool read_exact(void* destination, size_t n);
    bool read_i16(int16_t& value);
    bool read_i32(int32_t& value);
    // Moves to an absolute offset; false for a negative one or a closed file.
    // A position past the end is allowed; the next read there comes up short.
    bool seek(int64_t offset);
    // Current offset, or -1 when closed.
    int64_t tell() const;
    // Length of the open file in bytes, or -1 when closed or unknown.
    int64_t size() const;

    // Over every file this stream has opened, the reads made ahead included.
    read_counts counts() const;

    // How many threads decode data blocks ahead of the walk: 0 for none; by
    // default as many as suit the machine. The results are the same either way.
    void set_read_ahead(unsigned workers);

    static constexpr size_t window_bytes = 64 * 1024;
    static constexpr size_t window_count = 4;

  private:
    friend opened_extent open_extent(const char* path, uint8_t* header_buffer, set_file& file);
    friend bool read_data_block(set_file& file, uint8_t* input_buffer, uint8_t* buffer,
                                size_t out_offset, size_t buffer_size, int& length);

    struct window {
        int64_t start = 0;  // file offset of the first byte held
        size_t length = 0;  // bytes held; 0: empty
        uint64_t used = 0;  // when it last served a read, for the choice of a window to refill
    };

    bool open(const char* path);
    // Reads up to n bytes at the position and moves behind them; returns how
    // many were read (fewer only at the end of the file or on a read error).
    size_t read_some(void* destination, size_t n);
    // The index of the window holding the byte at position, or window_count.
    size_t window_at(int64_t position) const;
    // The window to refill for a read at position.
    size_t window_for(int64_t position) const;
    // Fills window i with the file from just below position; false when the
    // file has no byte at position.
    bool fill(size_t i, int64_t position);
    // Reads up to n bytes at offset with as many reads as it takes.
    size_t read_at(uint8_t* destination, size_t n, int64_t offset);
    enum class ahead_result { taken, failed, decode_here, missed };
    // The data block at the position from the read-ahead; when taken, moves
    // behind it. failed: it was read, and cannot be decoded; decode_here: the
    // read-ahead goes on behind the block, which the caller reads and
    // decodes; missed: the caller decodes it and starts again.
    ahead_result take_ahead(uint8_t* buffer, size_t out_offset, size_t buffer_size, int& length);
    // Starts decoding ahead from the position.
    void start_ahead();
    // Ends the read-ahead, keeping its counts.
    void stop_ahead();

    int fd_ = -1;
    std::string path_;           // as it was opened
    int read_errno_ = 0;         // of the read that failed, 0 when none has
    int64_t read_error_at_ = 0;  // the offset it failed at
    int64_t position_ = 0;
    uint64_t clock_ = 0;
    // window_count × window_bytes: the bytes of window i start at i × window_bytes.
    // Kept from one open to the next.
    std::unique_ptr<uint8_t[]> storage_;
    std::array<window, window_count> windows_{};
    read_counts counts_;
    unsigned ahead_workers_;
    std::unique_ptr<read_ahead> ahead_;
};

// Opens path as the set file (closing what file held), reads the 288-byte
// header into header_buffer, checks its checksum and reads the extent status.
// The file stays closed after cannot_open and open behind what was read
// otherwise; header_buffer holds the bytes read. A short header or status
// that a read error made is told by file.read_failed().
opened_extent open_extent(const char* path, uint8_t* header_buffer, set_file& file);

// open_extent in the system's own codes: the extent status, or -2 the file
// cannot be opened, -3 fewer than 288 header bytes, -4 the header does not
// sum to 0 modulo 256, -5 fewer than 4 bytes of status (a status of -2 to -5
// in the file comes back as it is, and is_open_failure takes it as one).
int32_t open_set(const char* path, uint8_t* header_buffer, set_file& file);

// Reads a catalog's entry count at the current position.
bool read_catalog_count(set_file& file, int32_t& count);

// Reads the 40-byte record and its name into item, the name ended with a NUL.
// False on a short read and for a name_length outside 0 to 511, which no
// catalog of this format holds: either makes the rest of the catalog unreadable.
bool read_catalog_item(set_file& file, catalog_item& item);

// Reads one data block at the current position and decodes it to
// buffer[out_offset]; buffer has buffer_size bytes and copies may reach back to
// its start. input_buffer holds block_data_bytes bytes of scratch for the
// payload. On success stores the decoded length (0 for an empty block) and
// returns true. Fails on a short read, a length outside -16384..16384, a
// stored block that does not fit the buffer, or a payload that decode_block
// rejects.
bool read_data_block(set_file& file, uint8_t* input_buffer, uint8_t* buffer, size_t out_offset,
                     size_t buffer_size, int& length);

// Decodes a block's payload as read_data_block does once it is read:
// stored_length as its length field holds it (0 or less: -stored_length
// bytes stored as they are), payload its bytes.
bool decode_stored(const uint8_t* payload, int stored_length, uint8_t* buffer, size_t out_offset,
                   size_t buffer_size, int& length);

}  // namespace backupset
