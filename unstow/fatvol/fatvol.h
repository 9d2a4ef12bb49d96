// The FAT16 volume writer: restores directories and files straight into the
// FAT16 structures of the target drive through absolute sector transfers.
// One volume object holds the geometry, the caches, the root directory and the
// allocation state for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "catalog_entry.h"
#include "dos.h"

namespace fatvol {

// The state of the one open target file; the caller owns the storage.
struct writer_record {
    uint16_t directory_cluster = 0;  // cluster of the block holding the short entry; 0 = root
    uint16_t first_cluster = 0;      // 0 until the first write
    uint16_t entry_offset = 0;       // byte offset of the short entry within that block
    uint16_t last_cluster = 0;       // 0 while there is none
    uint32_t size = 0;               // bytes written so far
};

// Reports a condition that makes the restore impossible. It must not return:
// the program's fatal stop ends the process; tests throw.
using fatal_hook = std::function<void(const std::string& text)>;

class volume;  // defined in volume.h

}  // namespace fatvol
