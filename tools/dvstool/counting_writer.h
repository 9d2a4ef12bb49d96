// A file writer in front of another that counts what passes, for the progress
// bar, the line per file and the summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fatvol.h"

namespace dvstool {

class counting_writer final : public fatvol::file_writer {
  public:
    explicit counting_writer(fatvol::file_writer& inner) : inner_(inner) {}

    fatvol::name_result create_directory(const backupset::catalog_item& item) override {
        return inner_.create_directory(item);
    }
    fatvol::open_result open_target_file(const backupset::catalog_item& item) override {
        fatvol::open_result r = inner_.open_target_file(item);
        if (!r.name.made()) return r;
        ++files;
        if (opened) opened(item.name);
        return r;
    }
    void write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) override {
        inner_.write_data(file, length, data);
        bytes += length;
        if (tick) tick();
    }
    void close_target_file(fatvol::open_file& file) override { inner_.close_target_file(file); }

    int64_t files = 0;  // each file once, however many parts it has
    int64_t bytes = 0;
    std::function<void()> tick;                           // after every write
    std::function<void(const std::string& path)> opened;  // the full path of each file opened

  private:
    fatvol::file_writer& inner_;
};

}  // namespace dvstool
