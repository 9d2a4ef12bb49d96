/*
 * Feeds short help sources to build_help_blocks and compares the message block, the index block
 * and the error text exactly. Each test goes through the build helper, which sets the file name
 * and the character converter, then checks ok before it looks at the blocks or the error. The
 * tests share no mutable state.
 */
#include "help_source.h"

#include <gtest/gtest.h>

#include <string>

#include "cp437.h"

namespace {

using krvhlp::helpsrc::build_help_blocks;
using krvhlp::helpsrc::build_result;

build_result build(const std::string& source) {
    return build_help_blocks(source, "help.txt",
                             [](char32_t cp) { return cp437::from_unicode(cp); });
}

// A std::string of length 1, so that + adds the NUL byte. A "\0" literal would add nothing,
// because it is read as a C string that ends at once.
const std::string nul{'\0'};

TEST(HelpSource, ConvertsToCodePage437WithCrLfAndTrailer) {
    const build_result r = build("@@T\n°\n┌─┐ ↑↓ é\u00a0░\n°\n\\@ and C:\\\\DOS\r\n@\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.blocks.message,
              "@@T\r\n\xF8\r\n\xDA\xC4\xBF \x18\x19 \x82\xFF\xB0\r\n\xF8\r\n\\@ and "
              "C:\\\\DOS\r\n@\r\n\x1A\r\n");
    EXPECT_EQ(r.blocks.topics, 1);
}

TEST(HelpSource, IndexSortedByTitleBytesWithAnswerOffsets) {
    const std::string source =
        "@@What now?\n\nA\n@@WELCOME\nhello\n@@Setup drive\n@@what lower\nx\n@\n";
    const build_result r = build(source);
    ASSERT_TRUE(r.ok) << r.error;
    // Answer offsets: the byte after each title line's CR LF.
    const std::string& m = r.blocks.message;
    const auto after = [&](const std::string& title_line) {
        return std::to_string(m.find(title_line + "\r\n") + title_line.size() + 2);
    };
    EXPECT_EQ(after("@@What now?"), "13");
    // Capitals sort before small letters, and "WELCOME" precedes "What now?" because E (0x45) is
    // below h (0x68). "Setup drive" has no answer text, so its offset is where the next title line
    // starts.
    EXPECT_EQ(r.blocks.index, "Total Entries..." + nul + "4\r\n" +                         //
                                  "Setup drive" + nul + after("@@Setup drive") + "\r\n" +  //
                                  "WELCOME" + nul + after("@@WELCOME") + "\r\n" +          //
                                  "What now?" + nul + "13\r\n" +                           //
                                  "what lower" + nul + after("@@what lower") + "\r\n");
}

// Lines and columns count from 1: in "ab\xC3(" the bad byte is in column 3. The two length cases
// are one over their limits, 88 for 87 and 79 for 78.
TEST(HelpSource, FaultsNameTheLine) {
    struct fault_case {
        const char* name;
        std::string source;
        std::string error;
    } cases[] = {
        {"NoCodePage437Form", "@@T\nok\nprice 5 €\n@\n",
         "help.txt:3: character U+20AC \"€\" has no code page 437 form"},
        {"InvalidUtf8", "@@T\nab\xC3(\n@\n", "help.txt:2: invalid UTF-8 byte 0xC3 in column 3"},
        {"Overlong", "@@T\n\xC0\xAF\n@\n", "help.txt:2: invalid UTF-8 byte 0xC0 in column 1"},
        {"Tab", "@@T\na\tb\n@\n", "help.txt:2: control character U+0009 (use blanks, not tabs)"},
        {"GlyphOfALineEnd", "@@T\n◙\n@\n",
         "help.txt:2: character U+25D9 \"◙\" is a control byte in code page 437"},
        {"NoTitleFirst", "text\n@@T\n@\n",
         "help.txt:1: the help source must begin with a section title \"@@Title\""},
        {"NoEndLine", "@@T\ntext\n", "help.txt:2: the help source must end with the line \"@\""},
        {"TextAfterEnd", "@@T\n@\nmore\n", "help.txt:3: text after the end line \"@\""},
        {"UnescapedAt", "@@T\nmail me@home\n@\n",
         "help.txt:2: an unescaped \"@\" would end the answer here (write \\@)"},
        {"TitleTwice", "@@T\n@@U\n@@T\n@\n", "help.txt:3: section title used twice"},
        {"EmptyTitle", "@@\n@\n", "help.txt:1: empty section title"},
        {"TitleTooLong", "@@" + std::string(88, 't') + "\n@\n",
         "help.txt:1: section title longer than 87 characters"},
        {"LineTooLong", "@@T\n" + std::string(79, 'x') + "\n@\n",
         "help.txt:2: answer line longer than 78 characters"},
        {"Empty", "", "help.txt:1: the help source is empty"},
    };
    for (const fault_case& c : cases) {
        const build_result r = build(c.source);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(HelpSource, AcceptsLimits) {
    // The closing "@" needs no line end, and the backslash before the line end is itself escaped.
    const build_result r =
        build("\xEF\xBB\xBF@@" + std::string(87, 't') + "\n" + std::string(78, 'x') +
              "\nescaped \\@ and a final backslash \\\\\n@");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.blocks.message.substr(0, 2), "@@") << "the byte order mark is dropped";
}

}  // namespace
