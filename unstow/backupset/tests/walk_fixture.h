// Fixtures for the tests of the catalog walk and the error log: extent files
// built byte by byte (so that every kind of damage can be placed exactly), a
// file writer that records the calls it gets, and scripted answers to the
// message boxes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "fatal.h"
#include "fatvol.h"
#include "restore_ui.h"

namespace walktest {

using bytes = std::vector<uint8_t>;

// What the walk, the log and the writer throw for a fatal stop.
using fatal_stop = fatal::stop;
// The writer's fatal stop: it throws fatal::stop.
fatal::handler throwing_hook();

// n bytes of file data, different for every seed.
bytes data(size_t n, uint32_t seed = 1);

// One data block as it is stored: the int16 length and the payload.
bytes stored_block(const bytes& payload);      // length -n
bytes compressed_block(const bytes& payload);  // length > 0, encoded; stored if it does not shrink
bytes empty_block();
bytes raw_block(int16_t length, const bytes& payload);  // anything, for damage
// The data cut into blocks of 16384 bytes, each compressed where that shrinks it.
std::vector<bytes> blocks_of(const bytes& file_data);

// One catalog entry of an extent being built.
struct node {
    std::string name;  // bare name for a file, full path for a directory
    bool directory = false;
    int32_t size = 0;
    int32_t part_size = 0;
    int16_t spanned = 0;
    int16_t part_extent = 0;
    uint8_t attributes = 0x20;
    int32_t write_time = 978352496;
    std::vector<bytes> blocks;   // files: the blocks of this part, in order
    std::vector<node> children;  // directories
    // Overrides, for damage: a count that claims more entries than stored,
    // and an offset where the directory's catalog or the file's blocks are.
    int32_t extra_count = 0;
    std::optional<int64_t> offset_override;
};

node file_node(const std::string& name, const bytes& file_data);
node dir_node(const std::string& path, std::vector<node> children);

struct extent_spec {
    char drive_letter = 'C';
    int32_t extent_number = 0;
    int32_t one_based = 0;
    int32_t status = 0;
    std::vector<node> root;
    int32_t root_extra_count = 0;
};

// The bytes of an extent file; the root catalog starts at offset 292.
bytes build_extent(const extent_spec& spec);

// A file writer that keeps what it is given.
class recording_writer : public fatvol::file_writer {
  public:
    fatvol::name_result create_directory(const backupset::catalog_item& item) override;
    // Opening a file while one is open fails the test: the walk closes first.
    fatvol::open_result open_target_file(const backupset::catalog_item& item) override;
    void write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) override;
    void close_target_file(fatvol::open_file& file) override;

    // "dir X", "open X", "write N", "close X" in the order of the calls.
    std::vector<std::string> calls;
    std::map<std::string, std::string> files;            // full path -> bytes written
    std::vector<uint32_t> writes;                        // lengths of the write_data calls
    std::string open_path;                               // "" when no file is open
    std::vector<std::string> dropped_open;               // files whose handle was dropped open
    std::set<std::string> refuse;                        // full paths whose entry does not fit
    std::map<std::string, fatvol::name_result> results;  // what other full paths give

  private:
    fatvol::name_result result_for(const std::string& path) const;
    void dropped(uint64_t ticket) noexcept override;
    uint64_t ticket_ = 0;  // of the file open, 0 when none is
    uint64_t last_ticket_ = 0;
};

// The screen as the walk and the error log use it: every progress line is
// kept, every question is recorded as "kind:text" (1 for a question to
// confirm, else 0) and answered from the script ('N' once it runs out); a
// stop is asked for by setting stop.
struct asked : backupset::restore_ui, backupset::stop_source {
    std::vector<std::string> lines;
    std::vector<std::string> questions;
    std::vector<size_t> lines_at_question;  // lines finished before each question
    std::string answers;
    size_t next = 0;
    std::string stop;

    void line_finished(const std::string& line) override { lines.push_back(line); }
    backupset::answer ask(backupset::question q, const std::string& text) override;
    std::string stop_requested() override { return stop; }
};

// The log's file: host, or none (why_not says why).
struct path_sink : backupset::log_sink {
    std::string host;
    std::string why_not = "drive A: is not a directory.";
    std::string log_file(std::string& why) override {
        if (host.empty()) why = why_not;
        return host;
    }
};

}  // namespace walktest
