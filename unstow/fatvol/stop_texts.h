// The texts with which the volume writer stops a restore: every one of them
// is made here and nowhere else.
#pragma once

#include <cstdint>
#include <string>

#include "results.h"

namespace fatvol {

inline constexpr char drive_full_text[] = "Target drive is full.";
inline constexpr char file_versus_directory_text[] =
    "Either a sub-directory can not be created because a file with the same\n"
    "name exists or vise versa.\n\nPlease delete everything before you try again.";

// Internal errors: what a correct volume and a correct caller never meet.
inline constexpr char internal_find_l[] = "Internal Error: Sub-mgr could not FIND_L";
inline constexpr char internal_search[] = "Internal Error: Sub_mgr search";
inline constexpr char internal_update[] = "Internal Error: Sub_mgr OP_UPDATE";
inline constexpr char internal_second_file[] =
    "Internal Error: a file was opened while another was open";
inline constexpr char internal_file_not_open[] =
    "Internal Error: a file was written that is not open";

// What a stop text names besides its result.
struct stop_details {
    char drive = 'C';
    // Failed transfers and syncs: the first transfer that failed and the
    // device's text for the failure ("" when it gave none).
    io_direction direction = io_direction::read;
    uint32_t sector = 0;
    std::string problem{};
    // root_full: the name and the root's size.
    std::string name{};
    uint32_t root_entries = 0;
};

// The text of a stop for any result but ok.
std::string stop_text(vol_result result, const stop_details& details);

// The stops of volume_init and volume_flush that name what the volume is.
std::string not_fat16_text(char drive, const std::string& what_the_volume_is);
std::string target_changed_text(char drive, const std::string& what_became_of_it);
std::string boot_sector_changed_text(char drive);

}  // namespace fatvol
