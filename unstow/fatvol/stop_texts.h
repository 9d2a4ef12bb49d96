// The texts with which the volume writer stops a restore: every one of them
// is defined here and nowhere else.
#pragma once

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

}  // namespace fatvol
