/*
 * Builds the message for a stop from a result code and the details the caller filled in, with no
 * state and no I/O. stop_text chooses the wording: some results return a fixed text from the
 * header, others have the drive, sector, name or root size spliced in. The remaining public
 * functions word stops that have no case in that switch.
 */
#include "stop_texts.h"

#include <cassert>

namespace fatvol {

namespace {

std::string drive_name(char drive) {
    return std::string(1, drive) + ":";
}

// An empty problem adds nothing, so the message does not end in a bare line break.
std::string with_problem(std::string text, const std::string& problem) {
    if (!problem.empty()) text += "\n" + problem;
    return text;
}

}  // namespace

// Each case reads only the fields of d that its text names; the others may keep their defaults.
std::string stop_text(vol_result result, const stop_details& d) {
    switch (result) {
        case vol_result::read_failed:
        case vol_result::write_failed:
            // The verb follows d.direction and not the result, so the caller has to set both
            // alike. Direction write, sector 17 and drive D give "Can not write sector 17 of drive
            // D:."
            return with_problem(std::string("Can not ") +
                                    (d.direction == io_direction::read ? "read" : "write") +
                                    " sector " + std::to_string(d.sector) + " of drive " +
                                    drive_name(d.drive) + ".",
                                d.problem);
        case vol_result::sync_failed:
            return with_problem(
                "Can not make the sectors written to drive " + drive_name(d.drive) + " durable.",
                d.problem);
        case vol_result::drive_full:
            return drive_full_text;
        case vol_result::kind_clash:
            return file_versus_directory_text;
        case vol_result::root_full:
            return "The root directory of drive " + drive_name(d.drive) +
                   " has no room for the entries of \"" + d.name +
                   "\".\nThe root directory of this volume holds " +
                   std::to_string(d.root_entries) + " entries.";
        case vol_result::no_buffer_memory:
            return "Not enough memory for the directory buffers of drive " + drive_name(d.drive) +
                   ".";
        case vol_result::no_root_memory:
            return "Not enough memory for the root directory of drive " + drive_name(d.drive) + ".";
        case vol_result::name_missing:
            return internal_find_l;
        case vol_result::block_unreachable:
            return internal_search;
        case vol_result::entry_unreachable:
            return internal_update;
        case vol_result::second_file_open:
            return internal_second_file;
        case vol_result::file_not_open:
            return internal_file_not_open;
        case vol_result::directory_full:  // an outcome of a name, not a stop
        case vol_result::ok:
            break;
    }
    // ok and directory_full end up here. With assertions compiled out the caller gets an empty
    // string.
    assert(false && "no stop for this result");
    return {};
}

// The description completes the sentence after the colon, so it comes without a full stop of its
// own.
std::string not_fat16_text(char drive, const std::string& what_the_volume_is) {
    return "Drive " + drive_name(drive) +
           " does not hold a FAT16 volume that can be restored to: " + what_the_volume_is + ".";
}

std::string target_changed_text(char drive, const std::string& what_became_of_it) {
    return "Drive " + drive_name(drive) + " no longer holds what was written to it.\n" +
           what_became_of_it;
}

std::string boot_sector_changed_text(char drive) {
    return "The boot sector of drive " + drive_name(drive) +
           " no longer reads back as it was when the restore began.";
}

}  // namespace fatvol
