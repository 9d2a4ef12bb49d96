// restore --salvage: the files a salvage reading recovers, handed to the
// restore session in place of the walk of the extents. Partial files are
// written with zeros where their bytes were lost, and logged as not properly
// restored; so are files of which nothing survives (zeros of their size),
// and directories whose catalogs were lost.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "restore_session.h"
#include "salvage_report.h"
#include "salvage_set.h"
#include "set_reader.h"
#include "set_tree.h"

namespace dvstool {

class salvage_files final : public session::file_source {
  public:
    // The set and tree of open_salvage; they, stop and ui outlive this.
    salvage_files(const salvage_set& set, const setindex::set_tree& tree,
                  backupset::stop_source& stop, backupset::restore_ui& ui);
    ~salvage_files() override;

    // Opens the extents for their blocks: false after naming the problem.
    bool open(std::FILE* err);

    std::vector<fatvol::planned_entry> planned() override;
    void write(fatvol::file_writer& writer, backupset::error_log& log) override;
    std::string open_file() const override { return open_; }

    const salvage_report& report() const { return report_; }
    // The bytes of every file the tree holds, for a progress figure.
    int64_t file_bytes() const;

  private:
    const salvage_set& set_;
    const setindex::set_tree& tree_;
    backupset::stop_source& stop_;
    backupset::restore_ui& ui_;
    std::unique_ptr<setindex::set_reader> reader_;
    salvage_report report_;
    std::string open_;  // the full path of the file being written
};

}  // namespace dvstool
