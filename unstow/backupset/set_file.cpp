#include "set_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cassert>
#include <utility>

#include "decode_block.h"
#include "le.h"

namespace backupset {

set_file::~set_file() {
    close();
}

set_file::set_file(set_file&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

set_file& set_file::operator=(set_file&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

void set_file::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool set_file::open(const char* path) {
    close();
    file_ = std::fopen(path, "rb");
    if (file_ != nullptr) {
        // Catalog entries are small reads; a larger buffer keeps them cheap.
        std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
    }
    return file_ != nullptr;
}

bool set_file::read_exact(void* destination, size_t n) {
    if (file_ == nullptr) return false;
    if (n == 0) return true;
    return std::fread(destination, 1, n, file_) == n;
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
    if (file_ == nullptr || offset < 0) return false;
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int64_t set_file::tell() const {
    if (file_ == nullptr) return -1;
    return static_cast<int64_t>(ftello(file_));
}

int64_t set_file::size() const {
    struct stat st {};
    if (file_ == nullptr || fstat(fileno(file_), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int32_t open_set(const char* path, uint8_t* header_buffer, set_file& file) {
    if (!file.open(path)) return open_cannot_open;
    const size_t got = std::fread(header_buffer, 1, set_header_bytes, file.file_);
    if (got < set_header_bytes) return open_short_header;
    if (header_checksum(header_buffer) != 0) return open_bad_checksum;
    int32_t status = 0;
    if (!file.read_i32(status)) return open_short_status;
    return status;
}

bool read_catalog_count(set_file& file, int32_t& count) {
    return file.read_i32(count);
}

bool read_catalog_item(set_file& file, catalog_item& item) {
    uint8_t record[catalog_entry_bytes];
    if (!file.read_exact(record, sizeof record)) return false;
    item.entry = decode_catalog_entry(record);
    const int16_t length = item.entry.name_length;
    if (length < 0 || length > max_name_bytes) return false;
    if (!file.read_exact(item.name, static_cast<size_t>(length))) return false;
    item.name[length] = '\0';
    return true;
}

bool read_data_block(set_file& file, uint8_t* input_buffer, uint8_t* buffer, size_t out_offset,
                     size_t buffer_size, int& length) {
    assert(out_offset <= buffer_size);
    int16_t stored_length = 0;
    if (!file.read_i16(stored_length)) return false;
    const int l = stored_length;
    if (l < -block_data_bytes || l > block_data_bytes) return false;
    if (l <= 0) {
        const size_t n = static_cast<size_t>(-l);
        if (n > buffer_size - out_offset) return false;
        if (!file.read_exact(buffer + out_offset, n)) return false;
        length = static_cast<int>(n);
        return true;
    }
    if (!file.read_exact(input_buffer, static_cast<size_t>(l))) return false;
    const int decoded = decode_block(input_buffer, l, buffer, out_offset, buffer_size);
    if (decoded < 0) return false;
    length = decoded;
    return true;
}

}  // namespace backupset
