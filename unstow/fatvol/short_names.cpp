#include "short_names.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>

#include "le.h"

namespace fatvol {

namespace {

// Short-name character map: bytes that a short name cannot hold become "_",
// lower-case letters become upper case, BCh and BDh become ACh and ABh, every
// other byte stays.
uint8_t map_short_char(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return '_';
    switch (c) {
        case ' ': case '"': case '*': case '+': case ',': case '.': case '/':
        case ':': case ';': case '<': case '=': case '>': case '?':
        case '[': case '\\': case ']': case '|':
            return '_';
        case 0xBC: return 0xAC;
        case 0xBD: return 0xAB;
        default: break;
    }
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
    return c;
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

bool live_short_entry(const uint8_t* e) {
    return e[0] != 0 && e[0] != DELETED_MARK && e[dirent::attribute] != ATTR_LONG_NAME;
}

}  // namespace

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
        if (b.name.empty()) b.name = "_";
        lossy = true;
    }
    result.name = b.name;
    if (b.has_dot) result.name += "." + b.ext;
    result.lossy = lossy;
    return result;
}

std::string add_tail(std::string_view basis, unsigned n) {
    size_t dot = basis.find('.');
    std::string name(basis.substr(0, dot));
    std::string ext = dot == std::string_view::npos ? std::string() : std::string(basis.substr(dot));
    std::string tail = "~" + std::to_string(n);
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
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 8), out.begin());
    std::copy_n(ext.begin(), std::min<size_t>(ext.size(), 3), out.begin() + 8);
    if (out[0] == DELETED_MARK) out[0] = KANJI_E5_MARK;
    return out;
}

std::string dotted_name(const uint8_t* name) {
    auto trimmed = [](const uint8_t* p, int n) {
        while (n > 0 && p[n - 1] == ' ') --n;
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    };
    std::string out = trimmed(name, 8);
    if (!out.empty() && static_cast<uint8_t>(out[0]) == KANJI_E5_MARK)
        out[0] = static_cast<char>(DELETED_MARK);
    std::string ext = trimmed(name + 8, 3);
    if (!ext.empty()) out += "." + ext;
    return out;
}

std::string safe_long_name(std::string_view component) {
    if (component.empty()) return "_";
    if (component == ".") return "_";
    if (component == "..") return "__";
    std::string out(component.substr(0, max_long_name));
    for (char& ch : out) {
        auto c = static_cast<uint8_t>(ch);
        if (c < 0x20 || std::strchr("\"*/:<>?\\|", ch) != nullptr) ch = '_';
    }
    return out;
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
            e[lfn::attribute] = ATTR_LONG_NAME;
            e[lfn::checksum] = sum;
            size_t start = static_cast<size_t>(k - 1) * lfn::chars_per_piece;
            for (int i = 0; i < lfn::chars_per_piece; ++i) {
                size_t pos = start + static_cast<size_t>(i);
                uint16_t ch;
                if (pos < long_name.size())
                    ch = static_cast<uint8_t>(long_name[pos]);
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
        if (e[0] == DELETED_MARK || e[dirent::attribute] == ATTR_LONG_NAME) continue;
        if (std::memcmp(e, wanted.data(), wanted.size()) == 0) {
            r.index = i;
            return r;
        }
    }
    return r;
}

block_find find_long(const uint8_t* block, int count, std::string_view long_name,
                     bool first_block, long_match& st) {
    if (first_block) {
        st.wanted.assign(long_name);
        st.name_basis = make_basis(long_name);
    }
    if (!st.name_basis.lossy) return find_short(block, count, st.name_basis.name);

    const int length = static_cast<int>(st.wanted.size());
    const int last_start = length == 0 ? 0 : 13 * ((length - 1) / 13);
    auto reset = [&] {
        st.matched = 0;
        st.expected = last_start;
        st.pending = false;
    };
    if (first_block) reset();

    block_find r;
    int i = 0;
    // The pieces completed at the end of the previous block: this block's
    // first entry must be their short entry.
    if (st.pending && count > 0) {
        const uint8_t* e = block;
        if (live_short_entry(e) && lfn_checksum(e) == st.pending_checksum) {
            r.index = 0;
            return r;
        }
        reset();
    }
    for (; i < count; ++i) {
        const uint8_t* e = block + i * dir_entry_bytes;
        if (e[0] == 0) {
            r.end = true;
            return r;
        }
        if (e[0] == DELETED_MARK || e[dirent::attribute] != ATTR_LONG_NAME) {
            reset();
            continue;
        }
        // A long-name piece: its characters up to the first 0.
        char chars[lfn::chars_per_piece];
        int n = 0;
        for (int off : lfn::char_offsets) {
            uint8_t low = e[off];
            if (low == 0) break;
            chars[n++] = static_cast<char>(low);
        }
        if (n > length - st.expected ||
            std::memcmp(chars, st.wanted.data() + st.expected, static_cast<size_t>(n)) != 0) {
            reset();
            continue;
        }
        st.matched += n;
        if (st.matched == length && (e[lfn::order] & 0x3F) == 1) {
            uint8_t sum = e[lfn::checksum];
            if (i + 1 == count) {
                st.pending = true;
                st.pending_checksum = sum;
                return r;
            }
            const uint8_t* s = e + dir_entry_bytes;
            if (live_short_entry(s) && lfn_checksum(s) == sum) {
                r.index = i + 1;
                return r;
            }
            reset();
            continue;
        }
        st.expected -= 13;
        if (st.expected < 0) reset();
    }
    return r;
}

void collect_tails(const uint8_t* block, int count, std::string_view basis,
                   std::vector<uint32_t>& tails) {
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = block + i * dir_entry_bytes;
        if (e[0] == 0) return;
        if (e[0] == DELETED_MARK || e[dirent::attribute] == ATTR_LONG_NAME) continue;
        // The tail of a candidate is its name part's last "~" and the digits after it.
        int tilde = -1;
        for (int k = 0; k < 8; ++k)
            if (e[k] == '~') tilde = k;
        if (tilde < 0) continue;
        uint32_t n = 0;
        int k = tilde + 1;
        for (; k < 8 && e[k] >= '0' && e[k] <= '9' && n < 100000000; ++k) n = n * 10 + (e[k] - '0');
        if (k == tilde + 1 || n == 0) continue;
        name11 candidate = to_name11(add_tail(basis, n));
        if (std::memcmp(candidate.data(), e, candidate.size()) == 0) tails.push_back(n);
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
