// The order in which the writer's changes reach the disk.
//
// Nothing on the disk may refer to a block that is not on the disk, at any
// moment: not after a kill between two writes, and not after a power cut,
// which may keep any subset of the writes made since the last sync. The
// rules, applied in write_order.cpp and nowhere else:
//
// 1. File data goes to the disk at once, from the caller's buffer, into
//    clusters that nothing on the disk refers to yet.
// 2. A new directory cluster exists in the cache, zero-filled, before any
//    FAT entry links it to its directory. It is written before any FAT
//    sector (alone when its slot is given up; nothing refers to it yet).
// 3. Changed FAT sectors and directory blocks reach the disk only in an
//    ordered write-back, in stages with a barrier (a sync of the device)
//    between them:
//      a. new directory clusters;
//      b. every changed FAT sector, to every FAT copy, with the links held
//         back that lead from a chain into another FAT sector or into a new
//         directory cluster (a chain that the disk already knows then ends
//         where it ended); then, after a barrier, with the links between
//         the chains of files;
//      c. directory blocks and the root, whose entries point at the chains,
//         and the links that add a cluster to a directory: the entries in
//         that cluster may point at any chain;
//      d. chains that an entry of stage c dropped (a file overwritten) are
//         freed in the FAT only after a barrier behind stage c, so that no
//         entry on the disk points into clusters that are free or given to
//         another file; those frees reach the disk with the next write-back.
//    A barrier is skipped when nothing was written since the last one.
// 4. A cache that must give up a changed slot keeps its bytes (held) until
//    the next write-back writes them in their stage (a new directory
//    cluster goes alone, by rule 2); held bytes past a budget start that
//    write-back at once.
// 5. A write-back runs about every second of writing file data (less often
//    where write-backs take long: volume.h), when the allocator finds the
//    drive full while frees are held back, and at every flush (before each
//    question and at a stop). A stage with a failed transfer ends it, so
//    nothing is written that points at what did not reach the disk.
#pragma once

#include <cstdint>
#include <vector>

namespace fatvol {

// A FAT entry that links a chain to a new run, held back in the first pass
// of stage b while its target is not on the disk.
struct held_link {
    uint32_t sector = 0;        // the FAT sector (first copy) that holds the entry
    uint16_t offset = 0;        // byte offset of the entry in it
    uint16_t before = 0;        // the value on the disk: the old end of the chain
    uint16_t after = 0;         // the first cluster of the new run
    bool to_directory = false;  // the run is a new cluster of a directory
};

// The bytes of a changed block whose cache slot was given up.
struct held_block {
    std::vector<uint8_t> bytes;
    bool fat = false;  // a FAT sector (written to every copy), else a directory block
};

// A chain to free once the entry that dropped it is durable.
struct pending_free {
    uint16_t first_cluster = 0;
    // The barrier count when the entry's block was written; 0 while it is
    // not. The chain may be freed once a later barrier has passed.
    uint64_t written_at = 0;
};

// How an ordered write-back ended.
enum class write_back_result { ok, write_failed, sync_failed };

}  // namespace fatvol
