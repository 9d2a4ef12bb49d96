// The one result vocabulary of the volume writer's parts. A part returns
// vol_result and never stops the restore itself: the front turns anything
// but ok into the fatal stop, in one place (volume::stop), with the texts of
// stop_texts.h. The block device below has its own (blockdev::io_status).
#pragma once

namespace fatvol {

enum class vol_result {
    ok,
    read_failed,   // a sector transfer failed; sector_io notes which
    write_failed,  // (direction, sector and the device's text)
    sync_failed,
    drive_full,
    // The name is a file where a directory is wanted, or the reverse.
    kind_clash,
    root_full,         // no run of free root entries for a name
    directory_full,    // the name would take its directory past max_directory_slots: not made
    no_buffer_memory,  // the directory buffers cannot be had
    no_root_memory,    // the root directory's buffer cannot be had
    // What a correct volume and a correct caller never meet.
    name_missing,       // an intermediate directory of a path is not there
    block_unreachable,  // a directory block is no cluster of the volume
    entry_unreachable,  // the block of an open file's entry is no cluster of the volume
    second_file_open,
    file_not_open,
};

enum class io_direction { read, write };

}  // namespace fatvol
