// The data that no catalog reaches, written as orphans: the bytes every file
// read took and the catalogs read are claimed, and the rest of each extent is
// scanned for chains of blocks, each file of a chain written as
// X:\_orphans\extentN-offsetX.bin (N its cartridge from 1, X the offset of its
// first block) through the writer, with a record in the report.
#pragma once

#include <cstdio>
#include <string>

#include "fatvol.h"
#include "salvage_report.h"
#include "salvage_set.h"
#include "set_reader.h"
#include "set_tree.h"

namespace dvstool {

// written_as: set by the writer's written hook to the relative path of the
// file written last, and taken for each orphan's record. Problems of the
// scan are named on err.
void carve_orphans(const setindex::set_tree& tree, const salvage_set& set,
                   const setindex::set_reader& reader, fatvol::file_writer& writer,
                   salvage_report& report, std::string& written_as, std::FILE* err);

}  // namespace dvstool
