/*
 * Turns host paths given in any order into the checked, ordered extents of one backup set, or into
 * lines that say why it cannot. order_extents works in three stages: it opens each file and
 * decodes its header, sorts the extents and compares them with the first, then looks for gaps and
 * for an ending that does not fit. Each stage gathers its problems and returns false if it found
 * some, since the next relies on what it established. The helpers word the messages, counting
 * cartridges from 1.
 */
#include "extents.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "set_file.h"
#include "set_text.h"

namespace dvstool {

namespace {

// error matters only for open_cannot_open; a result not named here is worded as a missing extent
// status.
std::string open_problem(const std::string& path, int32_t result, int error) {
    const std::string name = shown(path);
    switch (result) {
        case backupset::open_cannot_open:
            return name + ": cannot be opened: " + std::strerror(error);
        case backupset::open_short_header:
            return name + ": not a backup set (shorter than its header)";
        case backupset::open_bad_checksum:
            return name + ": not a backup set (the header checksum is wrong)";
        default:
            return name + ": not a backup set (no extent status behind the header)";
    }
}

std::string number_text(int32_t n) {
    return std::to_string(n);
}

}  // namespace

// Needs first_number to be set. In a set numbered from 0, stored extent 2 reads "cartridge 3
// (stored as extent 2)"; numbered from 1, it is just "cartridge 2".
std::string extent_list::cartridge_text(int64_t stored) const {
    std::string text = "cartridge " + std::to_string(cartridge_of(stored));
    if (cartridge_of(stored) != stored)
        text += " (stored as extent " + std::to_string(stored) + ")";
    return text;
}

bool order_extents(const std::vector<std::string>& paths, extent_list& list,
                   std::vector<std::string>& problems) {
    list = {};
    problems.clear();
    for (const std::string& path : paths) {
        extent_file e;
        e.path = path;
        backupset::set_file file;
        // Cleared so that an error left by an earlier call is not shown as the reason for this
        // file.
        errno = 0;
        e.status = backupset::open_set(path.c_str(), e.header.data(), file);
        if (backupset::is_open_failure(e.status)) {
            // A drive that cannot read the file says nothing of what the file is.
            problems.push_back(file.read_failed() ? file.read_error()
                                                  : open_problem(path, e.status, errno));
            continue;
        }
        e.fields = backupset::decode_set_header(e.header.data());
        if (e.fields.drive_letter < 'A' || e.fields.drive_letter > 'Z') {
            problems.push_back(shown(path) + ": not a backup set (no drive letter in the header)");
            continue;
        }
        list.extents.push_back(std::move(e));
    }
    if (!problems.empty()) return false;
    if (list.extents.empty()) {
        problems.push_back("no extent given");
        return false;
    }

    // Stable, so files with equal numbers stay in the order given; they also end up side by side,
    // which the duplicate check below needs.
    std::stable_sort(list.extents.begin(), list.extents.end(),
                     [](const extent_file& a, const extent_file& b) {
                         return a.fields.extent_number < b.fields.extent_number;
                     });
    // The lowest-numbered file sets the drive letter and numbering that the others are held to, so
    // in a mixed list it decides which ones are reported as foreign.
    const extent_file& first = list.extents.front();
    list.drive_letter = first.fields.drive_letter;
    list.first_number = first.fields.one_based_extents != 0 ? 1 : 0;

    for (size_t i = 0; i < list.extents.size(); ++i) {
        const extent_file& e = list.extents[i];
        const std::string name = shown(e.path);
        if (e.fields.drive_letter != list.drive_letter ||
            (e.fields.one_based_extents != 0) != (list.first_number == 1)) {
            problems.push_back(name + ": extent of another set (drive " +
                               std::string(1, e.fields.drive_letter) + ":, numbered from " +
                               (e.fields.one_based_extents != 0 ? "1" : "0") + "; " +
                               shown(first.path) + ": drive " + list.drive_letter +
                               ":, numbered from " + number_text(list.first_number) + ")");
        }
        if (e.status == backupset::status_single_extent && list.extents.size() > 1) {
            problems.push_back(name + ": a set of one extent, given with others");
        }
        // The walk compares the 16-bit part_extent of spanned files with the
        // extent number.
        if (e.fields.extent_number < list.first_number || e.fields.extent_number > INT16_MAX) {
            problems.push_back(name + ": stored extent number " +
                               number_text(e.fields.extent_number) +
                               " is outside the numbering of a set");
        }
        if (i > 0 && backupset::other_set(first.header.data(), e.header.data())) {
            const backupset::set_identity theirs = *backupset::header_identity(e.header.data());
            const backupset::set_identity ours = *backupset::header_identity(first.header.data());
            problems.push_back(name + ": extent " + number_text(e.fields.extent_number) +
                               " of another backup set (made " +
                               backupset::identity_time_text(theirs) + ") than " +
                               shown(first.path) + ": extent " +
                               number_text(first.fields.extent_number) + " (made " +
                               backupset::identity_time_text(ours) + ")");
        }
        // Comparing neighbours is enough after the sort; a number given three times yields two
        // lines.
        if (i > 0 && list.extents[i - 1].fields.extent_number == e.fields.extent_number) {
            problems.push_back(list.cartridge_text(e.fields.extent_number) +
                               " given twice: " + shown(list.extents[i - 1].path) + " and " + name);
        }
    }
    // The gap search needs distinct numbers of one set within range; the range also bounds how
    // many missing lines it can add.
    if (!problems.empty()) return false;

    // Numbers rise by one from the first; every extent but the last says that
    // more follow, and the last says that none do.
    int64_t expected = list.first_number;
    for (const extent_file& e : list.extents) {
        // Stored numbers 1, 2 and 5 give lines for 3 and 4, and expected ends at 6.
        for (; expected < e.fields.extent_number; ++expected) {
            problems.push_back(list.cartridge_text(expected) + " is missing");
        }
        expected = static_cast<int64_t>(e.fields.extent_number) + 1;
    }
    for (size_t i = 0; i + 1 < list.extents.size(); ++i) {
        const extent_file& e = list.extents[i];
        if (e.status != backupset::status_more_follow) {
            problems.push_back(shown(e.path) + ": " + list.cartridge_text(e.fields.extent_number) +
                               " is the last of its set, but cartridges follow it");
        }
    }
    // expected is now one past the last extent. With extents 0 and 1 in a set numbered from 0,
    // where extent 1 says that more follow, cartridge 3 (stored as extent 2) is named as missing.
    if (list.extents.back().status == backupset::status_more_follow) {
        problems.push_back(
            list.cartridge_text(expected) + " is missing (cartridge " +
            std::to_string(list.cartridge_of(list.extents.back().fields.extent_number)) +
            " says that more follow)");
    }
    return problems.empty();
}

}  // namespace dvstool
