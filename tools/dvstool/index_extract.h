// dvstool extract --only through the set index, as the mount reads: the tree
// from the catalogs, and of the files selected only their own blocks, found
// through the index of block positions, read and decoded. The writer is
// handed what the catalog walk would hand it for those files: every
// directory in the order the catalogs list it (the writer makes the ones the
// patterns select), then each selected file in whole blocks, two at a time.
#pragma once

#include <cstdio>

#include "fatvol.h"
#include "path_patterns.h"
#include "set_reading.h"

namespace dvstool {

// A file that cannot be read in full is recorded as the walk records it (not
// properly restored, keeping the pairs of blocks written before the loss);
// an extent that cannot be read stops the reading (reading.stop()). Every
// entry the tree refuses or drops is named on err. Returns the number of
// those entries, which count as problems of the run.
int extract_selected(set_reading& reading, path_patterns& only, fatvol::file_writer& writer,
                     std::FILE* err);

}  // namespace dvstool
