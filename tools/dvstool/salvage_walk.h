// The files of a salvage tree written through a file writer, as the catalog
// walk writes a sound set: every directory, then every file in the order the
// catalogs list them, with its entry's name, times and attributes. A file's
// lost ranges are handed over as zeros (a host writer that makes holes skips
// them), so every file written has its size; each file's record goes into
// the report, and into the preservation records where they are kept.
#pragma once

#include <functional>
#include <string>

#include "catalog_walk.h"
#include "fatvol.h"
#include "salvage_report.h"
#include "set_reader.h"
#include "set_tree.h"

namespace dvstool {

struct salvage_walk_options {
    // Only the files whose full path (code page 437) keep accepts are read.
    std::function<bool(const std::string& set_path)> keep;
    // Told of every block a file's bytes come from (the cartridge holding
    // it, numbered from 1) before they are written, and of every range it
    // lost (full path in code page 437) once it is closed.
    std::function<void(int64_t cartridge, const backupset::block_read& block)> block;
    std::function<void(const std::string& set_path, const setindex::byte_loss& loss,
                       int64_t cartridge)>
        lost;
    // A lost range of this many bytes is skipped instead of written as zeros
    // when skip takes it (the writer's file then has a hole there).
    std::function<bool(uint64_t bytes)> skip;
    // Called with each file's record once it is in the report.
    std::function<void(salvage_record& record)> recorded;
    // Told what the writer made of each directory (one it did not make is
    // passed over with everything below it) and of each file's opening.
    std::function<void(const std::string& set_path, const fatvol::name_result& made)> directory;
    std::function<void(const std::string& set_path, const fatvol::open_result& opened)> opened;
};

// The catalog entry a node stands for, its name the full path (X:\DIR\NAME).
backupset::catalog_item salvage_item(const setindex::set_tree& tree, uint32_t node);

void write_salvaged(const setindex::set_tree& tree, const extent_list& list,
                    setindex::set_reader& reader, fatvol::file_writer& writer,
                    salvage_report& report, const salvage_walk_options& options = {});

}  // namespace dvstool
