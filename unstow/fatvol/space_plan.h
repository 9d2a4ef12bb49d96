// The checks before writing: what restoring a list of entries would take of
// the volume, worked out from the volume as it stands without writing
// anything.
#pragma once

#include <cstdint>
#include <vector>

#include "block_caches.h"
#include "directory.h"
#include "fat.h"
#include "fatvol.h"
#include "geometry.h"
#include "results.h"

namespace fatvol {

// open_bytes: what the file open now holds (a spanned file that the first
// entries continue).
vol_result plan_space(const std::vector<planned_entry>& entries, const volume_geometry& geometry,
                      const block_caches& caches, directories& dirs, fat& fat, int64_t open_bytes,
                      space_needs& needs);

}  // namespace fatvol
