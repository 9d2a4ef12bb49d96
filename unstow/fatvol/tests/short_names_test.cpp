// The naming layer: bases, tails, checksums, entries, stamps and block searches.
#include "short_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <random>
#include <set>

#include "cp437.h"
#include "fatvol_fixture.h"
#include "le.h"

namespace fatvol {
namespace {

// Pins each conversion from a long name to what a FAT directory stores, then searches directories
// built with those same conversions. The tests of single functions compare with literal values in
// tables. The search tests lay entries out through dir_blocks, which calls build_entries and
// to_name11, and walk them block by block with one match state carried along. Choosing a numeric
// tail is checked against a slower model that tries add_tail candidates with find_short. Two tests
// change process-wide state, the TZ variable and the LC_CTYPE locale, so tests that run after them
// depend on the resets at their ends.
struct basis_case {
    const char* what;
    std::string long_name;
    std::string basis;
    // Upper-casing ASCII letters alone does not set it. Dropping, replacing or cutting characters
    // does, and so does a device name or a byte of 80h and above, even where the basis equals the
    // long name.
    bool lossy;
};

// The base is cut to 8 characters and the extension to 3 after unwanted characters are dealt with:
// "a+b,c.d;e" becomes "A_B_C.D_E" with one underscore for each mapped character, while the space
// in "Program Files" vanishes, so the eighth character of "PROGRAMF" is the F behind it.
TEST(MakeBasis, Rules) {
    const basis_case cases[] = {
        {"already a short name", "README.TXT", "README.TXT", false},
        {"lower case only", "readme.txt", "README.TXT", false},
        {"space and length", "Program Files", "PROGRAMF", true},
        {"extension from the last dot", "My Letter.Doc.bak", "MYLETTER.BAK", true},
        {"extension cut to 3", "index.html", "INDEX.HTM", true},
        {"name cut to 8", "ABCDEFGHI", "ABCDEFGH", true},
        {"mapped punctuation", "a+b,c.d;e", "A_B_C.D_E", true},
        {"byte of 80h and above is lossy even unmapped", "caf\xE9.txt", "CAF\xE9.TXT", true},
        {"small letters with a capital take it", "\x81\x82\x84\x86\x87\x91\x94\xA4.\xE5\xED",
         "\x9A\x90\x8E\x8F\x80\x92\x99\xA5.\xE4\xE8", true},
        {"capitals stay", "\x9A\x90\x8E\x8F\x80\x92\x99\xA5", "\x9A\x90\x8E\x8F\x80\x92\x99\xA5",
         true},
        {"accents without a capital: the plain capital", "\xA0\x83\x85\x88\x89\x8A\x8B\x8C",
         "AAAEEEII", true},
        {"more of them", "\x8D\xA1\x93\x95\xA2\x96\x97\xA3.\x98\x9F", "IIOOOUUU.YF", true},
        {"Greek small letters without a capital", "\xE0\xE3\xE6\xE7\xEB\xEE", "______", true},
        {"sharp s, signs and box drawing stay", "\xE1\x9C\xC4\xB3\xDA", "\xE1\x9C\xC4\xB3\xDA",
         true},
        {"BCh and BDh are mapped", "\xBC\xBD", "\xAC\xAB", true},
        {"a tilde is kept", "AB~1", "AB~1", false},
        {"trailing dot keeps the dot", "NOEXT.", "NOEXT.", false},
        {"only a leading dot", ".profile", "PROFILE", true},
        {"leading dot and extension", ".tar.gz", "TAR.GZ", true},
        {"dots only", "...", "_", true},
        {"space before the extension", " .txt", "_.TXT", true},
        {"a device with an extension", "nul.txt", "NUL.TXT", true},
        {"a device alone", "con", "CON", true},
        {"devices numbered 1 to 9", "COM1", "COM1", true},
        {"and the clock", "clock$.sys", "CLOCK$.SYS", true},
        {"LPT9 is one", "lpt9.prn", "LPT9.PRN", true},
        {"COM0 and COM10 are not", "COM0", "COM0", false},
        {"nor a device in a longer name", "CONSOLE", "CONSOLE", false},
    };
    for (const auto& c : cases) {
        short_basis b = make_basis(c.long_name);
        EXPECT_EQ(b.name, c.basis) << c.what;
        EXPECT_EQ(b.lossy, c.lossy) << c.what;
    }
}

// The tail counts towards the eight characters of the base, so the base gives way as the number
// grows. With n = 10 the tail "~10" takes three, which leaves five of "PROGRAMF" and gives
// "PROGR~10"; with 100000 only one letter is left. A base that is short enough is not cut.
TEST(AddTail, CandidatesKeepTheirExtensionAndFitEightCharacters) {
    const struct {
        const char* basis;
        unsigned n;
        const char* candidate;
    } cases[] = {
        {"PROGRAMF", 1, "PROGRA~1"},
        {"PROGRAMF", 2, "PROGRA~2"},
        {"PROGRAMF", 10, "PROGR~10"},
        {"MYLETTER.BAK", 1, "MYLETT~1.BAK"},
        {"AB.C", 3, "AB~3.C"},
        {"_", 1, "_~1"},
        {"ABCDEFGH", 100000, "A~100000"},
        {"NOEXT.", 1, "NOEXT~1."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(add_tail(c.basis, c.n), c.candidate) << c.basis << " " << c.n;
}

// The input is the stored form, not the dotted one: the base padded with blanks to 8 bytes, then
// the extension padded to 3, with no dot between them. The padding enters the sum too.
TEST(LfnChecksum, KnownValues) {
    const struct {
        const char* name11;
        uint8_t sum;
    } cases[] = {{"README  TXT", 0x73}, {"PROGRA~1   ", 0x20}, {"MYLETT~1BAK", 0xCB}};
    for (const auto& c : cases)
        EXPECT_EQ(lfn_checksum(reinterpret_cast<const uint8_t*>(c.name11)), c.sum) << c.name11;
}

// A first byte of E5h marks a deleted entry, so a live name that begins with that character must
// be stored with 05h there and turned back on reading.
TEST(Name11, E5IsStoredAs05AndReadBack) {
    name11 n = to_name11("\xE5X.TXT");
    EXPECT_EQ(n[0], 0x05);
    // The other ten bytes keep their values: X, six blanks that fill the base up to eight, and the
    // extension.
    EXPECT_EQ(std::string(n.begin() + 1, n.end()), "X      TXT");
    EXPECT_EQ(dotted_name(n.data()), "\xE5X.TXT");
    // A blank extension must come back without a dot.
    EXPECT_EQ(dotted_name(to_name11("PROGRA~1").data()), "PROGRA~1");
}

// Replacement is one for one, so "q\"<>|" keeps its length of five. Dots and spaces at the end are
// removed in any mixture, and a name that has nothing left becomes "_". Control bytes pass through
// unchanged.
TEST(SafeLongName, MapsWhatNoLongNameMayHoldAndKeepsValidNames) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"My Letter.Doc.bak", "My Letter.Doc.bak"},
        {"caf\xE9 & co", "caf\xE9 & co"},
        {".profile", ".profile"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {" ", "_"},
        {"a:b*c?d", "a_b_c_d"},
        {"x/y", "x_y"},
        {"back\\slash", "back_slash"},
        {std::string("bell\x07") + "\x1F", std::string("bell\x07") + "\x1F"},
        {"q\"<>|", "q____"},
        {"trail.", "trail"},
        {"trail ", "trail"},
        {"trail. .", "trail"},
        {"in.the middle", "in.the middle"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_long_name(c.in), c.out) << c.in;
    // 255 characters is the limit of a FAT long name.
    EXPECT_EQ(safe_long_name(std::string(300, 'n')).size(), 255u);
    // The input has 256 characters. Cutting it to 255 exposes the space as the last character, and
    // that has to go as well, so the trimming must also hold after the cut.
    EXPECT_EQ(safe_long_name(std::string(254, 'n') + " x"), std::string(254, 'n'));
}

// ---- build_entries -------------------------------------------------------------

// A piece's 13 characters: ASCII as itself, others as U+XXXX, 0000h and FFFFh marked.
std::string piece_chars(const uint8_t* piece) {
    std::string s;
    // The 13 characters do not lie side by side in a piece; they are split into three groups with
    // other fields between them, hence the table of offsets.
    for (int off : lfn::char_offsets) {
        uint16_t ch = le::get_u16(piece + off);
        char hex[8];
        std::snprintf(hex, sizeof hex, "U+%04X", ch);
        // The zero mark is tested before the ASCII range because 0000h is also below 80h.
        s += ch == 0        ? "<0>"
             : ch == 0xFFFF ? "<F>"
             : ch < 0x80    ? std::string(1, static_cast<char>(ch))
                            : std::string(hex);
    }
    return s;
}

// The piece with the highest number comes first in the buffer and has 40h added to its order byte.
// For 14 characters, piece 2 holds "n", one 0000h and eleven FFFFh under 42h, piece 1 follows
// under 01h, and the short entry comes last, a count of 3. Exactly 13 characters fill a piece and
// leave no room for a terminator.
TEST(BuildEntries, PiecesInDescendingOrderWithFilling) {
    const struct {
        const char* what;
        std::string long_name, short_name;
        std::vector<std::string> pieces;  // in buffer order, with order byte
    } cases[] = {
        {"short name only", "README.TXT", "README.TXT", {}},
        {"case differs: one piece", "readme.txt", "README.TXT", {"41:readme.txt<0><F><F>"}},
        {"13 characters: neither 0000h nor FFFFh",
         "abcdefghijklm",
         "ABCDEF~1",
         {"41:abcdefghijklm"}},
        {"code page 437 as UTF-16",
         "Espa\xA4"
         "a \xA4\xC4\x7F",
         "ESPA\xA5~1",
         {"41:EspaU+00F1a U+00F1U+2500U+2302<0><F><F>"}},
        {"14 characters: one, then 0000h, then FFFFh",
         "abcdefghijklmn",
         "ABCDEF~1",
         {"42:n<0><F><F><F><F><F><F><F><F><F><F><F>", "01:abcdefghijklm"}},
    };
    for (const auto& c : cases) {
        entry_buffer buf;
        // A pattern other than zero makes any byte that build_entries fails to set show up in the
        // zero checks below.
        buf.bytes.fill(0xAA);
        auto item = fvtest::make_item("C:\\X", 0x21);
        int count = build_entries(c.long_name, c.short_name, item.entry, buf);
        // The extra one is the short entry. This has to stop the test on failure, since the
        // offsets below are computed from count.
        ASSERT_EQ(count, static_cast<int>(c.pieces.size()) + 1) << c.what;
        const uint8_t* s = buf.bytes.data() + (count - 1) * 32;
        name11 n = to_name11(c.short_name);
        for (int k = 0; k + 1 < count; ++k) {
            const uint8_t* p = buf.bytes.data() + k * 32;
            char order[4];
            std::snprintf(order, sizeof order, "%02X:", p[0]);
            EXPECT_EQ(order + piece_chars(p), c.pieces[static_cast<size_t>(k)]) << c.what;
            EXPECT_EQ(p[lfn::attribute], 0x0F);
            EXPECT_EQ(p[lfn::type], 0);
            // Each piece carries the checksum of the short name it belongs to; find_long relies on
            // it to tie pieces to their entry.
            EXPECT_EQ(p[lfn::checksum], lfn_checksum(n.data())) << c.what;
            EXPECT_EQ(le::get_u16(p + lfn::first_cluster), 0);
        }
        EXPECT_EQ(0, std::memcmp(s, n.data(), 11)) << c.what;
        EXPECT_EQ(s[dirent::attribute], 0x21);
        // Offsets 20, 21, 26 and 27 hold the first cluster and 28 to 31 the size, so a freshly
        // built entry owns no data yet. The gaps in the list are the stamps, which have their own
        // test.
        for (int off : {12, 13, 20, 21, 26, 27, 28, 29, 30, 31}) EXPECT_EQ(s[off], 0) << off;
        // The rest of the buffer is zero.
        for (size_t i = static_cast<size_t>(count) * 32; i < buf.bytes.size(); ++i)
            ASSERT_EQ(buf.bytes[i], 0);
    }
}

TEST(BuildEntries, StampsFromTheThreeTimes) {
    entry_buffer buf;
    // write 2001-01-01 12:34:56, create 11:34:56, access 2001-01-02.
    auto item = fvtest::make_item("C:\\X", 0x20);
    build_entries("X", "X", item.entry, buf);
    const uint8_t* s = buf.bytes.data();
    // A FAT date packs the years since 1980 from bit 9, the month from bit 5 and the day from bit
    // 0, so 2001 is stored as 21.
    const uint16_t day1 = (21 << 9) | (1 << 5) | 1;
    // Seconds are stored in units of two, so 56 becomes 28.
    EXPECT_EQ(le::get_u16(s + dirent::write_time), (12 << 11) | (34 << 5) | 28);
    EXPECT_EQ(le::get_u16(s + dirent::write_date), day1);
    EXPECT_EQ(le::get_u16(s + dirent::create_time), (11 << 11) | (34 << 5) | 28);
    EXPECT_EQ(le::get_u16(s + dirent::create_date), day1);
    // The day is the lowest field, so adding one moves January 1 to January 2.
    EXPECT_EQ(le::get_u16(s + dirent::access_date), day1 + 1);
}

// ---- fat_stamp -------------------------------------------------------------------

class FatStamp : public ::testing::Test {
  protected:
    // Runs even when an assertion ended the test early. The tzset call is needed for the C library
    // to take up the changed variable.
    void TearDown() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The range check has to apply to the local date, not to UTC. In the last case 315518400 is 20:00
// on 31 December 1979 in UTC, but ten hours east it is already 06:00 on 1 January 1980, so it must
// not be clamped. POSIX zone strings count westwards: "EST5" is behind UTC and "<+10>-10" ahead of
// it.
TEST_F(FatStamp, LocalTimeAndClamping) {
    const struct {
        const char* what;
        const char* tz;
        int64_t t;
        int y, mo, d, h, mi, s;
    } cases[] = {
        {"UTC", "UTC", 978352496, 2001, 1, 1, 12, 34, 56},
        {"odd second rounds down", "UTC", 978352497, 2001, 1, 1, 12, 34, 56},
        {"first FAT second", "UTC", 315532800, 1980, 1, 1, 0, 0, 0},
        {"before 1980", "UTC", 315532799, 1980, 1, 1, 0, 0, 0},
        {"1970", "UTC", 0, 1980, 1, 1, 0, 0, 0},
        {"negative", "UTC", -86400, 1980, 1, 1, 0, 0, 0},
        {"last FAT second", "UTC", 4354819199, 2107, 12, 31, 23, 59, 58},
        {"after 2107", "UTC", 4354819200, 2107, 12, 31, 23, 59, 58},
        {"west of UTC", "EST5", 978352496, 2001, 1, 1, 7, 34, 56},
        {"1979 in UTC is 1980 east of it", "<+10>-10", 315518400, 1980, 1, 1, 6, 0, 0},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        uint16_t t = 0, d = 0;
        fat_stamp(c.t, t, d);
        EXPECT_EQ(t, (c.h << 11) | (c.mi << 5) | (c.s / 2)) << c.what;
        EXPECT_EQ(d, ((c.y - 1980) << 9) | (c.mo << 5) | c.d) << c.what;
    }
}

// ---- Letter case in code page 437 ------------------------------------------------

// The fixed table against the C library's simple mapping: every BMP character
// whose upper-case form is that of a character of code page 437 (or of an
// ASCII letter) folds to it; every other character is itself.
TEST(FoldCase, AgreesWithTheCLibraryForWhatCodePage437Holds) {
    // In the plain "C" locale towupper cannot serve as the reference beyond ASCII, so without this
    // locale the test has nothing to compare with.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::set<char32_t> uppers;
    // The set holds capitals that need not be in the code page themselves: 83h is a small letter
    // with circumflex whose capital has no byte, yet that capital is a valid folding target.
    for (int b = 0; b < 256; ++b)
        uppers.insert(
            static_cast<char32_t>(std::towupper(cp437::to_unicode(static_cast<uint8_t>(b)))));
    for (char32_t c = 'a'; c <= 'z'; ++c) uppers.insert(static_cast<char32_t>(std::towupper(c)));
    int folded = 0;
    for (char32_t c = 0; c < 0x10000; ++c) {
        // Surrogates are halves of UTF-16 pairs and not characters of their own.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const auto up = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
        const char32_t want = uppers.count(up) ? up : c;
        ASSERT_EQ(static_cast<uint32_t>(cp437::fold_case(static_cast<char16_t>(c))),
                  static_cast<uint32_t>(want))
            << std::hex << static_cast<uint32_t>(c);
        folded += want != c;
    }
    std::setlocale(LC_CTYPE, "C");
    // The 26 ASCII letters and 45 other characters; a changed total means that the table or the
    // library's mapping has changed.
    EXPECT_EQ(folded, 26 + 45);

    // A byte's capital in the code page, where it has one.
    const std::pair<uint8_t, uint8_t> capitals[] = {
        {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E},
        {0x86, 0x8F}, {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}, {0xE5, 0xE4},
        {0xED, 0xE8}, {0x83, 0x83}, {0x98, 0x98}, {0xE1, 0xE1}, {0xE0, 0xE0}, {0xC4, 0xC4}};
    // Unlike fold_case, to_upper must answer with a byte, so 83h and 98h stay as they are because
    // their capitals are not in the code page.
    for (auto [b, up] : capitals) EXPECT_EQ(cp437::to_upper(b), up) << int(b);
    int changed = 0;
    for (int b = 0; b < 256; ++b) changed += cp437::to_upper(static_cast<uint8_t>(b)) != b;
    // The ten beyond ASCII are the small letters whose capitals have a byte, from 81h to EDh in
    // the table above.
    EXPECT_EQ(changed, 26 + 10);
}

// ---- find_short / find_long ----------------------------------------------------

// A directory in blocks of 'per' entries, built from names in order.
struct dir_blocks {
    int per;
    // Zero-filled, and a zero first byte is the end mark, so a directory ends right behind the
    // last entry added until something overwrites that place.
    std::vector<uint8_t> bytes;
    explicit dir_blocks(int per_block, int blocks)
        : per(per_block), bytes(per_block * blocks * 32, 0) {}
    // Index of the next entry to write, counted over all blocks. Tests also move it by hand to
    // leave a gap.
    int next = 0;
    // The entries are copied as one run, so pieces and their short entry may fall on both sides of
    // a block boundary. The caller must leave enough room, as nothing here checks the end of
    // bytes.
    int add(const std::string& long_name, const std::string& short_name) {
        entry_buffer buf;
        auto item = fvtest::make_item("C:\\X", 0x20);
        int n = build_entries(long_name, short_name, item.entry, buf);
        std::memcpy(bytes.data() + next * 32, buf.bytes.data(), static_cast<size_t>(n) * 32);
        next += n;
        return next - 1;  // index of the short entry
    }
    // Writes just the name and attribute, for entries that build_entries would not produce, such
    // as volume labels or a lone short entry with a chosen tail.
    void add_raw(const std::string& dotted, uint8_t attribute = 0x20) {
        name11 n = to_name11(dotted);
        std::memcpy(entry(next), n.data(), 11);
        entry(next)[11] = attribute;
        ++next;
    }
    // Places ordinary live entries, because untouched zero entries would end the search. The 12
    // bytes are the 11 of the name and the attribute 20h.
    void skip(int n) {
        for (int i = 0; i < n; ++i, ++next)
            std::memcpy(bytes.data() + next * 32, "FILLER  BIN\x20", 12);
    }
    uint8_t* entry(int i) { return bytes.data() + i * 32; }
    const uint8_t* block(int b) const { return bytes.data() + b * per * 32; }
    // Searches block by block as a directory walk does: (global index or -1, end flag).
    std::pair<int, bool> find(const std::string& name) const {
        // One state for the whole walk: pieces seen at the end of a block must still count when
        // their short entry is in the next one.
        long_match st;
        for (int b = 0; b * per * 32 < static_cast<int>(bytes.size()); ++b) {
            block_find f = find_long(block(b), per, name, b == 0, st);
            // The index found is relative to its block. With 8 entries in a block, index 1 in
            // block 1 is entry 9 of the directory.
            if (f.index >= 0) return {b * per + f.index, false};
            if (f.end) return {-1, true};
        }
        // Reached only when every block was full of entries and none of them matched.
        return {-1, false};
    }
};

TEST(FindShort, SkipsDeletedEntriesAndPiecesAndStopsAtTheEnd) {
    dir_blocks d(16, 1);
    int deleted = d.add("OLD.TXT", "OLD.TXT");
    // Only the first byte changes, so the rest of the entry still reads like the name searched for
    // below.
    d.entry(deleted)[0] = deleted_mark;
    int lfn_short = d.add("Some long name", "SOMELO~1");
    int e5 = d.add("\xE5X", "\xE5X");
    // Has the same 11 name bytes as the file added next, so the attribute alone tells them apart.
    d.add_raw("GAMES", attr_volume_id);
    int games = d.add("GAMES", "GAMES");
    block_find f = find_short(d.block(0), 16, "OLD.TXT");
    EXPECT_EQ(f.index, -1);
    EXPECT_TRUE(f.end);
    EXPECT_EQ(find_short(d.block(0), 16, "SOMELO~1").index, lfn_short);
    EXPECT_EQ(find_short(d.block(0), 16, "\xE5X").index, e5);
    EXPECT_EQ(find_short(d.block(0), 16, "GAMES").index, games)
        << "the volume label is passed over";
    // A block with no end mark ends without the flag.
    d.skip(16 - d.next);
    f = find_short(d.block(0), 16, "NONE");
    EXPECT_EQ(f.index, -1);
    EXPECT_FALSE(f.end);
}

// The name has 39 characters, exactly three full pieces, so with its short entry it takes four
// places. Behind 5 fillers the pieces are entries 5 to 7 and the short entry is 8, the first of
// block 1; behind 6 the pieces themselves split as 6 and 7, then 8.
TEST(FindLong, MatchesAcrossBlocksAndRejectsBrokenPieces) {
    const std::string name = "A rather long name of 40 characters.txt";  // 3 pieces
    struct place_case {
        const char* what;
        int filler;  // entries before the name in a directory of 8-entry blocks
    } places[] = {
        {"inside one block", 0},
        {"short entry first of the next block", 5},
        {"pieces split over two blocks", 6},
    };
    for (const auto& p : places) {
        dir_blocks d(8, 3);
        d.skip(p.filler);
        int at = d.add(name, "ARATHE~1.TXT");
        EXPECT_EQ(d.find(name), std::make_pair(at, false)) << p.what;
        EXPECT_EQ(d.find("A RATHER long name of 40 characters.TXT").first, at)
            << "case does not count";
        // The end of a stored name is not a match; the whole name has to agree.
        EXPECT_EQ(d.find("rather long name of 40 characters.txt").first, -1) << p.what;
    }

    dir_blocks wrong(8, 2);
    int at = wrong.add(name, "ARATHE~1.TXT");
    wrong.entry(at)[0] = 'B';  // another short entry: its checksum differs
    EXPECT_EQ(wrong.find(name), std::make_pair(-1, true)) << "checksum of another short entry";

    dir_blocks deleted(8, 2);
    // Puts the short entry last in block 0, so the search has to carry on into block 1, where it
    // meets the end mark.
    deleted.skip(4);
    at = deleted.add(name, "ARATHE~1.TXT");
    deleted.entry(at)[0] = deleted_mark;
    EXPECT_EQ(deleted.find(name), std::make_pair(-1, true)) << "deleted short entry";

    dir_blocks orphan(8, 2);
    at = orphan.add(name, "ARATHE~1.TXT");
    std::memset(orphan.entry(1), 0, 32);  // the middle piece is gone: the name ends there
    // With the first byte left at zero this would be an end mark, and the search would stop before
    // it reached the remaining piece.
    orphan.entry(1)[0] = deleted_mark;
    EXPECT_EQ(orphan.find(name).first, -1) << "a piece missing";
}

// Long names in code page 437 against pieces in UTF-16, as this writer and
// others store them, compared without regard to case.
TEST(FindLong, ComparesInUnicodeWithoutRegardToCase) {
    const struct {
        const char* what;
        std::string stored;  // long name as build_entries stores it
        std::string wanted;
        bool found;
    } cases[] = {
        {"the same name",
         "Espa\xA4"
         "a \xA4.txt",
         "Espa\xA4"
         "a \xA4.txt",
         true},
        {"n tilde in the other case",
         "Espa\xA4"
         "a \xA4.txt",
         "ESPA\xA5"
         "A \xA5.TXT",
         true},
        {"e acute and E acute", "caf\x82 au lait", "CAF\x90 AU LAIT", true},
        {"sigma and Sigma", "\xE5 sum", "\xE4 SUM", true},
        {"u umlaut is no u", "M\x81nchen file", "Munchen file", false},
        {"sharp s is no ss",
         "Stra\xE1"
         "e long",
         "Strasse long", false},
        {"the raw byte is another character", "caf\x82 au lait", "caf\xE9 au lait", false},
    };
    for (const auto& c : cases) {
        dir_blocks d(16, 1);
        // The short name equals none of the wanted names, so a match can only come from the
        // pieces.
        const int at = d.add(c.stored, make_basis(c.stored).name.substr(0, 6) + "~1");
        EXPECT_EQ(d.find(c.wanted).first, c.found ? at : -1) << c.what;
    }
}

// Another system stores a name that fits 8.3 as a short entry only: that
// entry's name is the long name, and a search finds it without regard to case.
TEST(FindLong, AShortEntryThatShowsTheNameIsFound) {
    dir_blocks d(16, 1);
    d.add_raw("\xE5PREAD");  // stored as 05h
    d.add_raw("LABEL\x90", attr_volume_id);
    // Both names are equal, so build_entries writes a short entry without pieces.
    const int ecole = d.add(
        "\x90"
        "COLE.TXT",
        "\x90"
        "COLE.TXT");
    const int pieces = d.add(
        "Stra\xE1"
        "e",
        "STRA\xE1"
        "E~1");
    EXPECT_EQ(d.find("\x82"
                     "cole.txt")
                  .first,
              ecole);
    EXPECT_EQ(d.find("\x90"
                     "cole.TXT")
                  .first,
              ecole);
    EXPECT_EQ(d.find("\xE5pread").first, 0) << "05h stands for E5h";
    EXPECT_EQ(d.find("label\x82").first, -1) << "the volume label is no entry";
    // The search takes the name as given: a dot at its end is not dropped, so this is a different
    // name.
    EXPECT_EQ(d.find("\x82"
                     "cole.txt.")
                  .first,
              -1);
    EXPECT_EQ(d.find("STRA\xE1"
                     "E")
                  .first,
              pieces)
        << "found by its pieces";
    EXPECT_EQ(d.find("STRA\xE1"
                     "E~1")
                  .first,
              pieces)
        << "and by its short name";
}

// The pieces and the short entry both fit either spelling, and the result must be the index of the
// short entry whichever of them matches.
TEST(FindLong, ANameThatIsNotLossyIsFoundByItsShortEntry) {
    dir_blocks d(16, 1);
    int at = d.add("ReadMe.Txt", "README.TXT");  // pieces in front of it
    EXPECT_EQ(d.find("readme.txt").first, at);
    EXPECT_EQ(d.find("README.TXT").first, at);
}

// ---- Numeric tails in one pass ---------------------------------------------------

// The least candidate that find_short does not find in any block.
uint32_t candidate_by_candidate(const dir_blocks& d, const std::string& basis, int blocks) {
    // Ends because the blocks hold a finite number of names, so some candidate is always unused.
    for (uint32_t n = 1;; ++n) {
        std::string c = add_tail(basis, n);
        bool used = false;
        // The end flag is ignored on purpose of the comparison: names in blocks behind an end mark
        // count as used here, and collect_tails must agree.
        for (int b = 0; b < blocks && !used; ++b)
            used = find_short(d.block(b), d.per, c).index >= 0;
        if (!used) return n;
    }
}

TEST(CollectTails, ChoosesWhatTheCandidateSearchChooses) {
    // A fixed seed gives the same 300 directories on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    const std::vector<std::string> bases = {"PROGRAMF", "MYLETTER.BAK", "AB.C", "_", "X~Y"};
    // Mixes real candidates with near misses: another extension as in "PROGRA~4.TXT", a leading
    // zero as in "AB~01.C", and "X~1", which shares only its first letter with the basis "X~Y".
    const std::vector<std::string> names = {
        "PROGRA~1",     "PROGRA~2",     "PROGRA~3",     "PROGR~10",     "PROGR~11",
        "PROGRA~4.TXT", "MYLETT~1.BAK", "MYLETT~2.BAK", "MYLETT~1.BAC", "AB~1.C",
        "AB~2.C",       "AB~01.C",      "_~1",          "_~2",          "X~Y~1",
        "X~Y~2",        "X~1",          "PROGRAM~1",    "PROGRA~0",     "AB~1.CC"};
    for (int round = 0; round < 300; ++round) {
        const int blocks = 3;
        dir_blocks d(8, blocks);
        int used = static_cast<int>(rng() % 20);
        for (int i = 0; i < used && d.next < 8 * blocks; ++i) {
            // Some look like candidates but are deleted, long-name pieces or a label.
            unsigned kind = rng() % 8;
            d.add_raw(names[rng() % names.size()], kind == 0   ? attr_long_name
                                                   : kind == 2 ? attr_volume_id
                                                               : 0x20);
            if (kind == 1) d.entry(d.next - 1)[0] = deleted_mark;
        }
        if (d.next < 8 && rng() % 2) {
            // an end mark in the first block with names after it in the next one
            d.next = 8;
            d.add_raw("PROGRA~1");
        }
        for (const auto& b : bases) {
            std::vector<uint32_t> tails;
            // The list grows over all blocks, and names are drawn with repetition, so
            // first_free_tail has to cope with duplicates and with numbers in no particular order.
            for (int k = 0; k < blocks; ++k) collect_tails(d.block(k), 8, b, tails);
            EXPECT_EQ(first_free_tail(tails), candidate_by_candidate(d, b, blocks))
                << "round " << round << " basis " << b;
        }
    }
}

// Tails of every width up to "~99999" count; a wider run of digits, a zero
// first digit, or anything but blanks behind the digits is no tail.
TEST(CollectTails, TakesTailsUpToFiveDigits) {
    dir_blocks d(8, 1);
    for (const char* name : {"A~1", "A~12", "A~99999", "A~123456", "A~01", "A~1X", "B~3"})
        d.add_raw(name);
    std::vector<uint32_t> tails;
    collect_tails(d.block(0), 8, "A", tails);
    // The order in which tails are collected is not part of what is tested.
    std::sort(tails.begin(), tails.end());
    EXPECT_EQ(tails, (std::vector<uint32_t>{1, 12, 99999}));
}

}  // namespace
}  // namespace fatvol
