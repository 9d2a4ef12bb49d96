/*
 * Answers DOS service calls from in-memory tables that a test fills beforehand, and records what
 * was asked so that the test can check it afterwards. A directory search collects its matches once
 * into the caller's find_data, and later steps only consume that list. Sector transfers copy to or
 * from the volume's byte vector, so a read sees what earlier writes left. They return true on
 * failure, unlike the searches and the lock, where true means success.
 */
#include "fake_dos.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dos {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The set is ordered, so the first failing sector at or after the start decides for the whole
// range: with sector 5 failing, first 3 and count 4 give 5 < 7, a failure, while count 2 gives 5 <
// 5, none.
bool range_fails(const std::map<int, std::set<uint32_t>>& failing, int drive, uint32_t first,
                 uint32_t count) {
    auto it = failing.find(drive);
    if (it == failing.end()) return false;
    auto hit = it->second.lower_bound(first);
    return hit != it->second.end() && *hit < first + count;
}

}  // namespace

int fake_dos::ioctl_removable(drive_letter drive) {
    auto it = removable.find(drive.number());
    return it == removable.end() ? -1 : it->second;
}

bool fake_dos::find_first(const std::string& pattern, unsigned attr_mask, find_data& out) {
    out = find_data{};
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0: the directory is then empty
    // and the whole pattern is the mask. Otherwise the directory keeps its trailing backslash, as
    // the table's keys must.
    auto slash = pattern.rfind('\\');
    std::string dir = upper(pattern.substr(0, slash + 1));
    std::string mask = pattern.substr(slash + 1);
    auto it = directories.find(dir);
    if (it == directories.end()) return false;
    for (const auto& [name, attr] : it->second) {
        bool hidden_or_system = (attr & (attr_hidden | attr_system)) != 0;
        if (hidden_or_system && (attr_mask & (attr & (attr_hidden | attr_system))) == 0) continue;
        if ((attr & attr_directory) && !(attr_mask & attr_directory)) continue;
        if (wildcard_match(mask, name)) out.pending.push_back(name);
    }
    // find_next takes names from the back, so reversing keeps the table's order.
    std::reverse(out.pending.begin(), out.pending.end());
    out.directory = dir;
    return find_next(out);
}

bool fake_dos::find_next(find_data& out) {
    if (out.pending.empty()) return false;
    out.name = out.pending.back();
    out.pending.pop_back();
    return true;
}

bool fake_dos::abs_read(drive_letter letter, uint32_t first_sector, uint32_t count, void* buffer) {
    const int drive = letter.index();
    ++reads;
    // The count is raised before this test, so it is at least 1 and a fail_transfer of 0 never
    // matches.
    if (reads + writes == fail_transfer) {
        failed.push_back({false, first_sector, count});
        return true;
    }
    auto it = images.find(drive);
    if (it == images.end()) return true;
    // Widened before multiplying, so that a large sector number cannot wrap in 32 bits and pass
    // the size check.
    uint64_t begin = uint64_t{first_sector} * sector_bytes;
    uint64_t len = uint64_t{count} * sector_bytes;
    if (begin + len > it->second.size()) return true;
    // One failing sector fails the whole transfer before any byte is copied.
    if (range_fails(failing, drive, first_sector, count)) return true;
    std::memcpy(buffer, it->second.data() + begin, len);
    return false;
}

bool fake_dos::abs_write(drive_letter letter, uint32_t first_sector, uint32_t count,
                         const void* buffer) {
    const int drive = letter.index();
    ++writes;
    // Logged before the checks, so write_log also holds writes that fail.
    write_log.emplace_back(first_sector, count);
    if (reads + writes == fail_transfer) {
        failed.push_back({true, first_sector, count});
        return true;
    }
    auto it = images.find(drive);
    if (it == images.end()) return true;
    uint64_t begin = uint64_t{first_sector} * sector_bytes;
    uint64_t len = uint64_t{count} * sector_bytes;
    if (begin + len > it->second.size()) return true;
    if (range_fails(failing, drive, first_sector, count)) return true;
    std::memcpy(it->second.data() + begin, buffer, len);
    return false;
}

bool fake_dos::lock_volume(drive_letter drive) {
    if (refuse_lock) return false;
    locked.push_back(drive.number());
    return true;
}

std::string fake_dos::host_path(const std::string& path) {
    auto it = paths.find(upper(path));
    // An unmapped path comes back in its original case.
    return it == paths.end() ? path : it->second;
}

std::string fake_dos::drive_problem(drive_letter drive) {
    return std::string("Drive ") + drive.letter() + ": cannot be reached.";
}

std::string fake_dos::describe_drive(drive_letter drive) {
    auto it = descriptions.find(drive.number());
    return it == descriptions.end() ? std::string() : it->second;
}

}  // namespace dos
