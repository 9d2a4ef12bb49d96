// A file writer in front of another that keeps a preservation record of
// every file the walk hands over: its catalog entry, the blocks its bytes
// came from, the bytes that reached the writer and their digests, which the
// digest pipeline computes from those bytes as they pass, in the same pass.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "catalog_walk.h"
#include "digest_pipeline.h"
#include "fatvol.h"
#include "file_record.h"

namespace dvstool {

class set_reading;

class recording_writer final : public fatvol::file_writer {
  public:
    recording_writer(fatvol::file_writer& inner, std::vector<preserve::algorithm> algorithms);

    // The walk's blocks, from set_reading::set_block_hook.
    void block_read(int64_t cartridge, const backupset::block_read& block);

    fatvol::name_result create_directory(const backupset::catalog_item& item) override {
        return inner_.create_directory(item);
    }
    fatvol::open_result open_target_file(const backupset::catalog_item& item) override;
    void write_data(const fatvol::open_file& file, uint32_t length, const uint8_t* data) override;
    void close_target_file(fatvol::open_file& file) override;

    // The host holds the file opened last in full under relative ("DOCS/x").
    void written_as(const std::string& relative);

    // The end of the run, after the writer's own end: a file still open is
    // closed as it stands (the run stopped), the damaged files and lost
    // directories the reading named are taken in, and the digests are
    // waited for.
    void finish(const set_reading& reading);

    // What was lost beyond the bytes each file got: a range of a file (by its
    // UTF-8 set path; the latest record of that path) marks it damaged, a
    // note stands for the run. The walk's losses come in here, and so do the
    // findings of a salvage report; the manifests, bag-info.txt and the DFXML
    // are made from the records and loss().
    void add_lost_range(const std::string& set_path, preserve::lost_range range);
    void add_note(std::string note);
    // A directory (UTF-8 set path) whose contents are lost.
    void add_lost_directory(std::string set_path);

    const std::vector<preserve::file_record>& records() const { return records_; }
    const preserve::loss_report& loss() const { return loss_; }
    const std::vector<preserve::algorithm>& algorithms() const { return pipeline_.algorithms(); }

  private:
    struct seen_block {
        int64_t cartridge;
        backupset::block_read block;
    };
    // Closes the open record: what did not come is lost, for the reason the
    // blocks left over tell.
    void close_record(const char* stop_reason);

    fatvol::file_writer& inner_;
    preserve::digest_pipeline pipeline_;
    std::vector<preserve::file_record> records_;
    preserve::loss_report loss_;
    bool open_ = false;              // records_.back() is open
    bool spanned_ = false;           // and is a spanned file
    std::deque<seen_block> blocks_;  // read for the open file, not yet written
};

// The path a host writes for a catalog path (X:\A\B): the names below the
// root, each in UTF-8 with "/" and NUL escaped, joined with "/".
std::string relative_host_path(const std::string& set_path);

}  // namespace dvstool
