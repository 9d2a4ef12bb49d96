// The naming layer: short-name bases and numeric tails, long-name entries
// with their checksum, FAT time stamps, and the search of one block of
// directory entries by short or long name. Pure: no I/O, no state of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_entry.h"
#include "fatvol.h"
#include "file_attributes.h"

namespace fatvol {

// Short directory entry (FAT), 32 bytes.
inline constexpr int dir_entry_bytes = 32;
namespace dirent {
inline constexpr int name = 0;  // 11 bytes: 8 name, 3 extension, space padded
inline constexpr int attribute = 11;
inline constexpr int create_time = 14;
inline constexpr int create_date = 16;
inline constexpr int access_date = 18;
inline constexpr int write_time = 22;
inline constexpr int write_date = 24;
inline constexpr int first_cluster = 26;
inline constexpr int size = 28;
}  // namespace dirent

// Long-name piece (VFAT), 32 bytes: order, 13 characters in three groups,
// attribute 0Fh, type 0, checksum of the short name, first cluster 0.
namespace lfn {
inline constexpr int order = 0;
inline constexpr int attribute = 11;
inline constexpr int type = 12;
inline constexpr int checksum = 13;
inline constexpr int first_cluster = 26;
inline constexpr uint8_t last_piece = 0x40;
inline constexpr int chars_per_piece = 13;
// Byte offsets of the 13 characters of a piece.
inline constexpr std::array<int, 13> char_offsets = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}  // namespace lfn

using fileattr::attr_directory;
using fileattr::attr_long_name;
using fileattr::attr_volume_id;
inline constexpr uint8_t deleted_mark = 0xE5;
// A short name whose first byte is E5h is stored with 05h there (FAT standard),
// so that the entry is not taken for a deleted one.
inline constexpr uint8_t kanji_e5_mark = 0x05;

inline constexpr int max_long_name = 255;  // the VFAT limit

// The pieces and the short entry of one name: up to 31 pieces and the short entry.
inline constexpr int entry_buffer_bytes = 1024;
struct entry_buffer {
    std::array<uint8_t, entry_buffer_bytes> bytes{};
};

using name11 = std::array<uint8_t, 11>;

struct short_basis {
    std::string name;  // dotted short-name basis ("NAME.EXT", "NAME." or "NAME")
    bool lossy = false;
};

// The short-name basis of a long name and whether the short form loses
// anything. Letters are upper-cased through code page 437. A basis whose name part would be empty
// is formed from the name without its leading dots, "_" when nothing is left there; it is lossy,
// and so is a basis whose name part is a DOS device (is_dos_device).
short_basis make_basis(std::string_view long_name);
// The numeric-tail candidate n of a basis ("~%d", the name part cut so that
// name and tail fit 8 characters).
std::string add_tail(std::string_view basis, unsigned n);
// The VFAT checksum of an 11-byte short name.
uint8_t lfn_checksum(const uint8_t* name);
// Dotted short name -> 11-byte directory form, and back.
name11 to_name11(std::string_view dotted);
std::string dotted_name(const uint8_t* name);

// A long name as the volume can hold it: the bytes long_name_forbids become
// "_", more than 255 bytes are cut to 255, trailing dots and blanks are
// dropped, and a name that leaves nothing becomes "_". Valid names stay as
// they are.
std::string safe_long_name(std::string_view component);

// Whether the name part of a short name (upper case, no dot) names a DOS
// device: CON, PRN, AUX, NUL, CLOCK$, COM1 to COM9, LPT1 to LPT9.
bool is_dos_device(std::string_view name_part);

// FAT time and date words of a catalog time (seconds since 1970-01-01 UTC), in
// local time (TZ). Before 1980 gives 1980-01-01 00:00:00, after 2107 gives
// 2107-12-31 23:59:58.
void fat_stamp(int64_t catalog_time, uint16_t& time_word, uint16_t& date_word);

// Fills the buffer with the long-name pieces (when the long name differs from
// the dotted short name) and then the short entry; returns the entry count.
// The pieces hold UTF-16: each byte of the name as the Unicode character of
// its glyph in code page 437.
int build_entries(std::string_view long_name, std::string_view short_name,
                  const backupset::catalog_entry& entry, entry_buffer& out);

struct block_find {
    int index = -1;    // entry index of the short entry found, -1 when none
    bool end = false;  // an end-of-directory entry was met
};

// Looks for a live short entry of that dotted name among count entries. The
// volume label (and a long-name piece, whose attribute has the label bit
// too) is no file or directory and never matches.
block_find find_short(const uint8_t* block, int count, std::string_view dotted);

// The long-name match state of one directory search; it carries over from
// one block of the directory to the next.
struct long_match {
    std::u16string wanted;   // the long name searched for, folded, then 13 zeros
    short_basis name_basis;  // its basis; a name that is not lossy is found by it
    int matched = 0;         // M: characters matched so far
    int expected = 0;        // E: start of the piece expected next
    bool pending = false;    // the last entry of the previous block completed the pieces
    uint8_t pending_checksum = 0;
    bool has_short_form = false;            // a short entry may show the name itself
    std::array<char16_t, 11> short_form{};  // its folded 11-byte form
};

// Looks for a long name in one block of a directory, without regard to
// letter case: the name's characters (code page 437) are compared in Unicode
// with the UTF-16 of long-name pieces, and with the name of a short entry
// that shows the name itself. first_block starts a new search (and sets up
// the state for the name).
block_find find_long(const uint8_t* block, int count, std::string_view long_name, bool first_block,
                     long_match& state);

// The folded Unicode form of every byte (code page 437, case folded), as
// find_long compares a long name.
const std::array<char16_t, 256>& folded_bytes();
// The folded 11-byte form in which a short entry would show the long name,
// when the name has that shape; false otherwise.
bool short_form(std::string_view long_name, std::array<char16_t, 11>& out);
// Whether a live short entry (not the volume label) shows that folded name.
bool short_entry_shows(const uint8_t* entry, const std::array<char16_t, 11>& want);

// The numeric tail whose "~" is at tilde (0 to 7) in the name part of a short
// entry: a digit 1 to 9 behind it, more digits, then blanks to the end of the
// name part, "~" and digits at most 6 characters. Its width ("~" and digits)
// with its number in n, or 0 when there is none.
inline int numeric_tail_at(const uint8_t* entry, int tilde, uint32_t& n) {
    if (tilde >= 7 || entry[tilde + 1] < '1' || entry[tilde + 1] > '9') return 0;
    n = 0;
    int k = tilde + 1;
    for (; k < 8 && entry[k] >= '0' && entry[k] <= '9'; ++k)
        n = n * 10 + static_cast<uint32_t>(entry[k] - '0');
    for (int j = k; j < 8; ++j)
        if (entry[j] != ' ') return 0;
    return k - tilde <= 6 ? k - tilde : 0;
}

// Adds to tails the numbers n (up to 99999) for which a live short entry of
// the block (up to its end mark) equals add_tail(basis, n). Collecting these
// over a whole directory and taking the least n >= 1 not among them chooses
// the same name as trying the candidates one by one (in any directory of
// fewer than 99999 entries).
void collect_tails(const uint8_t* block, int count, std::string_view basis,
                   std::vector<uint32_t>& tails);
// The least n >= 1 that is not in tails (which it sorts).
uint32_t first_free_tail(std::vector<uint32_t>& tails);

}  // namespace fatvol
