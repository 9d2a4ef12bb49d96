#include "short_names.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <ctime>

#include "cp437.h"
#include "le.h"

namespace fatvol {

namespace {

// Short-name character map: bytes that a short name cannot hold become "_",
// BCh and BDh become ACh and ABh, and letters are upper-cased through the code
// page: a letter with a capital in code page 437 takes it (a to A, \x82 é to
// \x90 É, \xA4 ñ to \xA5 Ñ), an accented letter without one takes the plain
// ASCII capital (\xA0 á to A, \x98 ÿ to Y), and a Greek small letter without one
// becomes "_": a FAT short name holds no lower-case letter. Every other byte
// stays.
uint8_t map_short_char(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return '_';
    switch (c) {
        case ' ':
        case '"':
        case '*':
        case '+':
        case ',':
        case '.':
        case '/':
        case ':':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '|':
            return '_';
        case 0xBC:
            return 0xAC;
        case 0xBD:
            return 0xAB;
        // Small letters whose capital code page 437 lacks.
        case 0x83:  // â
        case 0x85:  // à
        case 0xA0:  // á
            return 'A';
        case 0x88:  // ê
        case 0x89:  // ë
        case 0x8A:  // è
            return 'E';
        case 0x8B:  // ï
        case 0x8C:  // î
        case 0x8D:  // ì
        case 0xA1:  // í
            return 'I';
        case 0x93:  // ô
        case 0x95:  // ò
        case 0xA2:  // ó
            return 'O';
        case 0x96:  // û
        case 0x97:  // ù
        case 0xA3:  // ú
            return 'U';
        case 0x98:  // ÿ
            return 'Y';
        case 0x9F:  // ƒ
            return 'F';
        case 0xE0:  // α
        case 0xE3:  // π
        case 0xE6:  // µ
        case 0xE7:  // τ
        case 0xEB:  // δ
        case 0xEE:  // ε
            return '_';
        default:
            break;
    }
    return cp437::to_upper(c);
}

// Maps source into at most limit characters; sets lossy when anything is lost.
// Spaces and dots are skipped and lose; a byte of 80h or above always loses.
std::string map_part(std::string_view source, size_t limit, bool& lossy) {
    std::string out;
    for (char ch : source) {
        auto c = static_cast<uint8_t>(ch);
        if (out.size() == limit) {
            lossy = true;
            break;
        }
        if (c == ' ' || c == '.') {
            lossy = true;
            continue;
        }
        uint8_t m = map_short_char(c);
        bool lower = c >= 'a' && c <= 'z';
        if ((m != c && !lower) || c >= 0x80) lossy = true;
        out.push_back(static_cast<char>(m));
    }
    return out;
}

struct split_basis {
    std::string name;
    std::string ext;
    bool has_dot = false;
};

split_basis form_basis(std::string_view long_name, bool& lossy) {
    split_basis b;
    size_t dot = long_name.rfind('.');
    std::string_view name_src = long_name;
    std::string_view ext_src;
    if (dot != std::string_view::npos) {
        b.has_dot = true;
        name_src = long_name.substr(0, dot);
        ext_src = long_name.substr(dot + 1);
    }
    b.name = map_part(name_src, 8, lossy);
    b.ext = map_part(ext_src, 3, lossy);
    return b;
}

// The number of characters of a long-name piece (its 13 UTF-16 positions up
// to the first 0) when they equal those of name without regard to case (name
// holds folded characters), -1 otherwise.
int piece_match(const uint8_t* piece, const char16_t* name) {
#pragma GCC unroll 13
    for (int i = 0; i < lfn::chars_per_piece; ++i) {
        const auto c =
            static_cast<char16_t>(le::get_u16(piece + lfn::char_offsets[static_cast<size_t>(i)]));
        if (c == 0) return i;
        if (cp437::fold_case(c) != name[i]) return -1;
    }
    return lfn::chars_per_piece;
}

bool live_short_entry(const uint8_t* e) {
    return e[0] != 0 && e[0] != deleted_mark && e[dirent::attribute] != attr_long_name;
}

}  // namespace

bool is_dos_device(std::string_view name_part) {
    static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (const std::string_view d : devices)
        if (name_part == d) return true;
    return name_part.size() == 4 &&
           (name_part.substr(0, 3) == "COM" || name_part.substr(0, 3) == "LPT") &&
           name_part[3] >= '1' && name_part[3] <= '9';
}

// The folded Unicode form of every byte.
const std::array<char16_t, 256>& folded_bytes() {
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (int b = 0; b < 256; ++b)
            t[static_cast<size_t>(b)] =
                cp437::fold_case(static_cast<char16_t>(cp437::to_unicode(static_cast<uint8_t>(b))));
        return t;
    }();
    return table;
}

// The folded 11-byte form in which a short entry would show the long name,
// when the name has that shape (a name part of 1 to 8 characters, at most one
// dot and then 1 to 3 characters, no blank at the end of either part).
bool short_form(std::string_view long_name, std::array<char16_t, 11>& out) {
    const size_t dot = long_name.find('.');
    const std::string_view name = long_name.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : long_name.substr(dot + 1);
    if (name.empty() || name.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && (ext.empty() || ext.find('.') != std::string_view::npos))
        return false;
    if (name.back() == ' ' || (!ext.empty() && ext.back() == ' ')) return false;
    const auto& folded = folded_bytes();
    out.fill(u' ');
    for (size_t i = 0; i < name.size(); ++i) out[i] = folded[static_cast<uint8_t>(name[i])];
    for (size_t i = 0; i < ext.size(); ++i) out[8 + i] = folded[static_cast<uint8_t>(ext[i])];
    return true;
}

// Whether a live short entry (not the volume label) shows that folded name.
bool short_entry_shows(const uint8_t* e, const std::array<char16_t, 11>& want) {
    if ((e[dirent::attribute] & attr_volume_id) != 0) return false;
    const auto& folded = folded_bytes();
    const uint8_t first = e[0] == kanji_e5_mark ? deleted_mark : e[0];
    if (folded[first] != want[0]) return false;
    for (size_t k = 1; k < 11; ++k)
        if (folded[e[k]] != want[k]) return false;
    return true;
}

short_basis make_basis(std::string_view long_name) {
    short_basis result;
    bool lossy = false;
    split_basis b = form_basis(long_name, lossy);
    if (b.name.empty()) {
        // No name part (".profile", "..."): start again from the name without
        // its leading dots; "_" when that leaves no name part either.
        std::string_view rest = long_name;
        while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
        bool ignored = false;
        b = form_basis(rest, ignored);
        if (b.name.empty()) b.name.push_back('_');
        lossy = true;
    }
    // A name part that DOS takes for a device opens the device, whatever the
    // extension: such a short name always gets a tail.
    if (is_dos_device(b.name)) lossy = true;
    result.name = b.name;
    if (b.has_dot) {
        result.name += '.';
        result.name += b.ext;
    }
    result.lossy = lossy;
    return result;
}

std::string add_tail(std::string_view basis, unsigned n) {
    size_t dot = basis.find('.');
    std::string name(basis.substr(0, dot));
    std::string ext =
        dot == std::string_view::npos ? std::string() : std::string(basis.substr(dot));
    std::string tail = std::to_string(n);
    tail.insert(tail.begin(), '~');
    if (name.size() + tail.size() > 8) name.resize(8 - std::min<size_t>(8, tail.size()));
    return name + tail + ext;
}

uint8_t lfn_checksum(const uint8_t* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

name11 to_name11(std::string_view dotted) {
    name11 out;
    out.fill(' ');
    size_t dot = dotted.find('.');
    std::string_view name = dotted.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 8), out.begin());
    std::copy_n(ext.begin(), std::min<size_t>(ext.size(), 3), out.begin() + 8);
    if (out[0] == deleted_mark) out[0] = kanji_e5_mark;
    return out;
}

std::string dotted_name(const uint8_t* name) {
    auto trimmed = [](const uint8_t* p, int n) {
        while (n > 0 && p[n - 1] == ' ') --n;
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    };
    std::string out = trimmed(name, 8);
    if (!out.empty() && static_cast<uint8_t>(out[0]) == kanji_e5_mark)
        out[0] = static_cast<char>(deleted_mark);
    std::string ext = trimmed(name + 8, 3);
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return out;
}

bool long_name_forbids(char c) {
    return c != '\0' && std::strchr("\"*/:<>?\\|", c) != nullptr;
}

// Windows drops trailing dots and blanks from every name it is given, so a
// name that ends in them is the name without them wherever the volume goes.
std::string safe_long_name(std::string_view component) {
    std::string out(component.substr(0, max_long_name));
    for (char& ch : out)
        if (long_name_forbids(ch)) ch = '_';
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) out = "_";
    return out;
}

std::string tailed_short_name(std::string_view name, unsigned n) {
    return add_tail(make_basis(safe_long_name(name)).name, n);
}

void fat_stamp(int64_t catalog_time, uint16_t& time_word, uint16_t& date_word) {
    std::time_t t = static_cast<std::time_t>(catalog_time);
    std::tm tm{};
    int year = catalog_time < 0 ? 0 : 9999;  // beyond what the C library converts
    if (localtime_r(&t, &tm) != nullptr) year = tm.tm_year + 1900;
    if (year < 1980) {
        time_word = 0;
        date_word = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    if (year > 2107) {
        time_word = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);  // 23:59:58
        date_word = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);  // 2107-12-31
        return;
    }
    int second = std::min(tm.tm_sec, 59);  // a leap second has no FAT form
    time_word = static_cast<uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + second / 2);
    date_word = static_cast<uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
}

int build_entries(std::string_view long_name, std::string_view short_name,
                  const backupset::catalog_entry& entry, entry_buffer& out) {
    out.bytes.fill(0);
    name11 name = to_name11(short_name);
    uint8_t sum = lfn_checksum(name.data());
    int pieces = 0;
    if (long_name != short_name) {
        pieces = static_cast<int>((long_name.size() + 12) / 13);
        assert(pieces < entry_buffer_bytes / dir_entry_bytes);
        // Pieces stand in descending order: piece n (with 40h) first, piece 1 last.
        for (int k = pieces; k >= 1; --k) {
            uint8_t* e = out.bytes.data() + (pieces - k) * dir_entry_bytes;
            e[lfn::order] = static_cast<uint8_t>(k | (k == pieces ? lfn::last_piece : 0));
            e[lfn::attribute] = attr_long_name;
            e[lfn::checksum] = sum;
            size_t start = static_cast<size_t>(k - 1) * lfn::chars_per_piece;
            for (int i = 0; i < lfn::chars_per_piece; ++i) {
                size_t pos = start + static_cast<size_t>(i);
                uint16_t ch;
                if (pos < long_name.size())
                    ch = static_cast<uint16_t>(
                        cp437::to_unicode(static_cast<uint8_t>(long_name[pos])));
                else if (pos == long_name.size())
                    ch = 0x0000;
                else
                    ch = 0xFFFF;
                le::put_u16(e + lfn::char_offsets[static_cast<size_t>(i)], ch);
            }
        }
    }
    uint8_t* s = out.bytes.data() + pieces * dir_entry_bytes;
    std::copy(name.begin(), name.end(), s + dirent::name);
    s[dirent::attribute] = entry.attributes;
    uint16_t t, d;
    fat_stamp(entry.create_time, t, d);
    le::put_u16(s + dirent::create_time, t);
    le::put_u16(s + dirent::create_date, d);
    fat_stamp(entry.access_time, t, d);
    le::put_u16(s + dirent::access_date, d);
    fat_stamp(entry.write_time, t, d);
    le::put_u16(s + dirent::write_time, t);
    le::put_u16(s + dirent::write_date, d);
    return pieces + 1;
}

block_find find_short(const uint8_t* block, int count, std::string_view dotted) {
    name11 wanted = to_name11(dotted);
    block_find r;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = block + i * dir_entry_bytes;
        if (e[0] == 0) {
            r.end = true;
            return r;
        }
        if (e[0] == deleted_mark || (e[dirent::attribute] & attr_volume_id) != 0) continue;
        if (std::memcmp(e, wanted.data(), wanted.size()) == 0) {
            r.index = i;
            return r;
        }
    }
    return r;
}

block_find find_long(const uint8_t* block, int count, std::string_view long_name, bool first_block,
                     long_match& st) {
    if (first_block) {
        // The folded name followed by 13 zeros: a piece's characters match
        // from E on when each equals the name's until the piece's first 0, and
        // a character past the name's end meets a 0 and differs.
        st.name_basis = make_basis(long_name);
        const auto& folded = folded_bytes();
        st.wanted.clear();
        for (char ch : long_name) st.wanted.push_back(folded[static_cast<uint8_t>(ch)]);
        st.wanted.append(lfn::chars_per_piece, u'\0');
        st.has_short_form = st.name_basis.lossy && short_form(long_name, st.short_form);
    }
    if (!st.name_basis.lossy) return find_short(block, count, st.name_basis.name);

    // The state is worked on in locals and stored back on the way out.
    const char16_t* wanted = st.wanted.data();
    const int length = static_cast<int>(st.wanted.size()) - lfn::chars_per_piece;
    const int last_start = length == 0 ? 0 : 13 * ((length - 1) / 13);
    int matched = first_block ? 0 : st.matched;
    int expected = first_block ? last_start : st.expected;
    bool pending = !first_block && st.pending;
    const uint8_t pending_checksum = st.pending_checksum;
    auto reset = [&] {
        matched = 0;
        expected = last_start;
        pending = false;
    };
    auto done = [&](block_find r) {
        st.matched = matched;
        st.expected = expected;
        st.pending = pending;
        return r;
    };

    block_find r;
    // The pieces completed at the end of the previous block: this block's
    // first entry must be their short entry.
    if (pending && count > 0) {
        if (live_short_entry(block) && lfn_checksum(block) == pending_checksum) {
            reset();
            r.index = 0;
            return done(r);
        }
        reset();
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = block + i * dir_entry_bytes;
        if (e[0] == 0) {
            r.end = true;
            return done(r);
        }
        if (e[0] == deleted_mark || e[dirent::attribute] != attr_long_name) {
            // A short entry whose own name is the long name (one that another
            // system wrote without pieces, "\x90COLE.TXT" for "\x82cole.txt").
            if (st.has_short_form && e[0] != deleted_mark && short_entry_shows(e, st.short_form)) {
                reset();
                r.index = i;
                return done(r);
            }
            reset();
            continue;
        }
        // A long-name piece: its characters up to the first 0 must equal the
        // name from E on.
        const int n = piece_match(e, wanted + expected);
        if (n < 0) {
            reset();
            continue;
        }
        matched += n;
        if (matched == length && (e[lfn::order] & 0x3F) == 1) {
            const uint8_t sum = e[lfn::checksum];
            if (i + 1 == count) {
                pending = true;
                st.pending_checksum = sum;
                return done(r);
            }
            const uint8_t* s = e + dir_entry_bytes;
            if (live_short_entry(s) && lfn_checksum(s) == sum) {
                reset();
                r.index = i + 1;
                return done(r);
            }
            reset();
            continue;
        }
        expected -= 13;
        if (expected < 0) reset();
    }
    return done(r);
}

void collect_tails(const uint8_t* block, int count, std::string_view basis,
                   std::vector<uint32_t>& tails) {
    // A candidate add_tail(basis, n) in its 11-byte form is the basis' name
    // part cut to 8 minus the tail's length, "~", the digits of n, spaces, and
    // the basis' extension; an entry is matched against that without forming
    // the candidates. Tails of more than 5 digits are not looked for: for the
    // least free tail to have 6, 1 to 99999 would all be in use, in a
    // directory of a hundred thousand entries.
    const size_t dot = basis.find('.');
    const std::string_view name = basis.substr(0, std::min(dot, basis.size()));
    const name11 want = to_name11(basis);
    // The name parts are compared eight bytes at a time, byte i of a name in
    // bits 8i to 8i + 7.
    static_assert(std::endian::native == std::endian::little);
    uint64_t want_name = 0;
    std::memcpy(&want_name, want.data(), 8);
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = block + i * dir_entry_bytes;
        if (e[0] == 0) return;
        if (e[8] != want[8] || e[9] != want[9] || e[10] != want[10]) continue;
        if (e[0] == deleted_mark || (e[dirent::attribute] & attr_volume_id) != 0) continue;
        // The last "~" of the name part, then the bytes before it against the basis.
        uint64_t x = 0;
        std::memcpy(&x, e, 8);
        const uint64_t t = x ^ 0x7E7E7E7E7E7E7E7Eull;  // a zero byte where e has "~"
        const uint64_t tildes =
            ~(((t & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | t) & 0x8080808080808080ull;
        if (tildes == 0) continue;
        const int tilde = (63 - std::countl_zero(tildes)) / 8;
        if (tilde > 0 && ((x ^ want_name) & (~0ull >> (64 - 8 * tilde))) != 0) continue;
        uint32_t n = 0;
        const int width = numeric_tail_at(e, tilde, n);
        if (width == 0) continue;
        const size_t prefix = std::min(name.size(), 8 - static_cast<size_t>(width));
        if (static_cast<size_t>(tilde) == prefix) tails.push_back(n);
    }
}

uint32_t first_free_tail(std::vector<uint32_t>& tails) {
    std::sort(tails.begin(), tails.end());
    uint32_t n = 1;
    for (uint32_t t : tails) {
        if (t == n)
            ++n;
        else if (t > n)
            break;
    }
    return n;
}

}  // namespace fatvol
