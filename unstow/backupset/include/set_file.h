// Reading one extent file of a backup set: the buffered stream, the
// open-and-validate step and the readers of catalogs and data blocks that the
// catalog walk calls. Every reader reports a short read as failure and leaves
// the stream wherever the read stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "catalog_entry.h"
#include "set_format.h"

namespace backupset {

// Failure codes of open_set; every other result is a valid extent status.
inline constexpr int32_t open_cannot_open = -2;
inline constexpr int32_t open_short_header = -3;
inline constexpr int32_t open_bad_checksum = -4;
inline constexpr int32_t open_short_status = -5;

inline bool is_open_failure(int32_t result) {
    return result >= open_short_status && result <= open_cannot_open;
}

// A buffered binary input stream over one extent file; closes it when it goes.
class set_file {
  public:
    set_file() = default;
    ~set_file();
    set_file(const set_file&) = delete;
    set_file& operator=(const set_file&) = delete;
    set_file(set_file&& other) noexcept;
    set_file& operator=(set_file&& other) noexcept;

    bool is_open() const { return file_ != nullptr; }
    void close();

    // Reads exactly n bytes; false when fewer could be read.
    bool read_exact(void* destination, size_t n);
    bool read_i16(int16_t& value);
    bool read_i32(int32_t& value);
    // Moves to an absolute offset; false for a negative one or a failed seek.
    // A position past the end is allowed; the next read there comes up short.
    bool seek(int64_t offset);
    // Current offset, or -1 when closed.
    int64_t tell() const;
    // Length of the open file in bytes, or -1 when closed or unknown.
    int64_t size() const;

  private:
    friend int32_t open_set(const char* path, uint8_t* header_buffer, set_file& file);
    bool open(const char* path);

    std::FILE* file_ = nullptr;
};

// Opens path as the set file (closing what file held), reads the 288-byte
// header into header_buffer, checks its checksum and reads the extent status.
// Result: the extent status, or -2 the file cannot be opened (file stays
// closed), -3 fewer than 288 header bytes, -4 the header does not sum to 0
// modulo 256, -5 fewer than 4 bytes of status. After -3, -4, -5 and success
// the file stays open behind what was read; header_buffer holds the bytes read.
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

}  // namespace backupset
