/*
 * Runs help_data on small blocks written out in the tests and compares what it loads, finds and
 * reads. Index strings go through load_index, after which the tests look at the table records, the
 * topic count and the position left by find_topic. Message strings are read piece by piece from
 * that position until nullptr comes back. Since help_data keeps only views, each block string has
 * to stay alive while the object reading it is in use.
 */
#include "help_data.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using krvhlp::help_data;

// Points into s without copying, so a temporary string must not be passed where the span is kept
// beyond the statement.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The loaded records 1..n as (title, offset) pairs, and the header's offset.
struct loaded {
    int32_t header = 0;
    std::vector<std::pair<std::string, int32_t>> topics;
};

// Loads an index with no message block and copies the records out, so the result stays valid after
// data is gone. The caller chooses how many records to take, whatever the header says; more than
// 299 would run past the table.
loaded load(const std::string& index, int records) {
    help_data data({}, bytes_of(index));
    data.load_index();
    loaded out;
    out.header = data.index_table()[0].offset;
    for (int i = 1; i <= records; ++i)
        out.topics.emplace_back(data.index_table()[i].title, data.index_table()[i].offset);
    return out;
}

using topics = std::vector<std::pair<std::string, int32_t>>;

// One index block and what it must load as. Only as many records as expected holds are compared,
// so an empty trailing pair has to be listed if it matters.
struct index_case {
    const char* name;
    std::string index;
    int32_t header;
    topics expected;  // records 1..expected.size()
};

// A string of length 1. Joining it in keeps the 0x00, which a plain literal would lose, and keeps
// a digit after it from becoming part of an octal escape.
const std::string nul{'\0'};

// Found by the test library through the argument's namespace; a failure then shows the case name
// instead of raw block bytes.
void PrintTo(const index_case& c, std::ostream* os) {
    *os << c.name;
}

class IndexForms : public testing::TestWithParam<index_case> {};

TEST_P(IndexForms, LoadsRecords) {
    const index_case& c = GetParam();
    const loaded got = load(c.index, static_cast<int>(c.expected.size()));
    EXPECT_EQ(got.header, c.header);
    EXPECT_EQ(got.topics, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    HelpIndex, IndexForms,
    testing::Values(
        index_case{"NulForm",
                   "Total Entries..." + nul + "2\r\nAlpha" + nul + "63\r\nBeta two" + nul + "7\r\n",
                   2,
                   {{"Alpha", 63}, {"Beta two", 7}}},
        index_case{"OneLineFormSplitsAtLastBlank",
                   "Total Entries... 2\r\nHow do I eject it? 120\r\nLF alone 5\n",
                   2,
                   {{"How do I eject it?", 120}, {"LF alone", 5}}},
        index_case{"BothFormsInOneBlock",
                   "Total Entries... 2\r\nA" + nul + "1\r\nB c 2\r\n",
                   2,
                   {{"A", 1}, {"B c", 2}}},
        // Everything before the first digit is skipped in the NUL form, a minus
        // sign too; in the one-line form the sign counts.
        index_case{"MinusSignInNulFormIsSkipped",
                   "Total Entries..." + nul + "-1\r\nA" + nul + " -40\r\n",
                   1,
                   {{"A", 40}}},
        index_case{
            "MinusSignInOneLineFormCounts", "Total Entries... 1\r\nA b -40\r\n", 1, {{"A b", -40}}},
        index_case{"CharactersAfterDigitsIgnored",
                   "Total Entries..." + nul + "2x\r\nA" + nul + "12abc 9\r\nB 34\tq\r\n",
                   2,
                   {{"A", 12}, {"B", 34}}},
        index_case{
            "HighBytesAreTitleCharacters",
            "Total Entries..." + nul + "2\r\n\x80\xFF\xC9title" + nul + "3\r\n\xFF\xFF 4\r\n",
            2,
            {{"\x80\xFF\xC9title", 3}, {"\xFF\xFF", 4}}},
        index_case{"ControlBytesBetweenEntriesSkipped",
                   "Total Entries..." + nul + "2\r\n\r\n\t\x01\x1F" + "A" + nul + "1\r\n\n\n B" +
                       nul + "2",
                   2,
                   {{"A", 1}, {" B", 2}}},
        index_case{"NumberCutByEndOfBlock",
                   "Total Entries..." + nul + "1\r\nA" + nul + "12",
                   1,
                   {{"A", 12}}},
        index_case{"TitleCutByEndOfBlock", "Total Entries..." + nul + "1\r\nA", 1, {{"A", 0}}},
        // Without a blank the line end stays in the title and no number is read.
        index_case{"OneLineWithoutBlank",
                   "Total Entries... 2\r\nNOBLANK\r\nB 9\r\n",
                   2,
                   {{"NOBLANK\r\n", 0}, {"B", 9}}},
        index_case{"CountLargerThanEntries",
                   "Total Entries..." + nul + "3\r\nA" + nul + "1\r\n",
                   3,
                   {{"A", 1}, {"", 0}, {"", 0}}},
        index_case{"LongTitleCutAt87",
                   "Total Entries... 1\r\n" + std::string(100, 'x') + " 77\r\n",
                   1,
                   {{std::string(87, 'x'), 77}}},
        // The number text keeps 59 bytes: a 60th digit is lost.
        index_case{"LongNumberTextCutAt59",
                   "Total Entries..." + nul + "2\r\nA" + nul + std::string(59, '0') + "7\r\nB " +
                       std::string(59, '0') + "8\r\n",
                   2,
                   {{"A", 0}, {"B", 0}}},
        index_case{"NumberSaturates",
                   "Total Entries... 2\r\nA 99999999999\r\nB -99999999999\r\n",
                   2,
                   {{"A", 2147483647}, {"B", -2147483648}}}),
    [](const testing::TestParamInfo<index_case>& info) { return std::string(info.param.name); });

TEST(HelpIndex, EmptyIndexFindsNothing) {
    help_data data({}, {});
    data.load_index();
    EXPECT_EQ(data.topic_count(), 0);
    // The cleared table is full of empty titles, but with a count of 0 none of them is searched,
    // so even an empty name is not found.
    EXPECT_FALSE(data.find_topic(""));
    EXPECT_FALSE(data.find_topic("WELCOME"));
}

// The header claims 400 and 301 entries follow, while the table has room for 299 topics. Each
// offset equals the number in its title, so position 299 proves that the last record was loaded
// intact.
TEST(HelpIndex, EntriesPastThe299thAreIgnored) {
    std::string index = "Total Entries..." + nul + "400\r\n";
    for (int i = 1; i <= 301; ++i)
        index.append("T")
            .append(std::to_string(i))
            .append(nul)
            .append(std::to_string(i))
            .append("\r\n");
    help_data data({}, bytes_of(index));
    data.load_index();
    EXPECT_EQ(data.topic_count(), 299);
    EXPECT_STREQ(data.index_table()[299].title, "T299");
    EXPECT_FALSE(data.find_topic("T300"));
    EXPECT_TRUE(data.find_topic("T299"));
    EXPECT_EQ(data.message_pos(), 299u);
}

TEST(HelpIndex, NegativeOrHugeCountStaysInsideTheTable) {
    // Uses the one-line form because its minus sign counts; after a 0x00 the sign would be skipped
    // and -5 read as 5. Each literal is copied into header, which lives as long as the data that
    // views it.
    for (const std::string header :
         {"Total Entries... -5\r\nA 1\r\n", "Total Entries... 100000\r\nA 1\r\n"}) {
        help_data data({}, bytes_of(header));
        data.load_index();
        EXPECT_GE(data.topic_count(), 0) << header;
        EXPECT_LE(data.topic_count(), krvhlp::max_topics) << header;
    }
}

TEST(HelpIndex, ReloadStartsFromAClearTable) {
    const std::string index = "Total Entries..." + nul + "1\r\nA" + nul + "3\r\n";
    // Offset 3 is the CR of the title line, not the start of an answer. That does not matter here:
    // the lookup just takes over the stored number.
    const std::string message = "@@A\r\nxyz\r\n";
    help_data data(bytes_of(message), bytes_of(index));
    data.load_index();
    ASSERT_TRUE(data.find_topic("A"));
    EXPECT_EQ(data.message_pos(), 3u);
    data.load_index();
    EXPECT_EQ(data.message_pos(), 0u);
    // The index has one entry, so record 2 must be empty; a second load that went on after the
    // first would have put "A" there.
    EXPECT_STREQ(data.index_table()[2].title, "");
}

// Of the two records titled "Same" the first gives 10, not 20. "Sam" fails although it begins a
// title, since whole titles are compared. The failed lookups come after the one for "same", so the
// position must still be 30.
TEST(HelpFindTopic, FirstOfEqualTitlesCaseMatters) {
    const std::string index = "Total Entries..." + nul + "3\r\nSame" + nul + "10\r\nSame" + nul +
                              "20\r\nsame" + nul + "30\r\n";
    help_data data({}, bytes_of(index));
    data.load_index();
    ASSERT_TRUE(data.find_topic("Same"));
    EXPECT_EQ(data.message_pos(), 10u);
    ASSERT_TRUE(data.find_topic("same"));
    EXPECT_EQ(data.message_pos(), 30u);
    EXPECT_FALSE(data.find_topic("SAME"));
    EXPECT_FALSE(data.find_topic("Sam"));
    EXPECT_EQ(data.message_pos(), 30u) << "a failed lookup leaves the position";
    EXPECT_FALSE(data.find_topic("Total Entries...")) << "the header is not a topic";
}

// Reads every piece until no line is left.
std::vector<std::string> pieces(help_data& data, int size) {
    std::vector<std::string> out;
    // Filled with 'Z' so that an empty text at the end can come only from the reader, even when
    // the block has no line at all.
    std::vector<char> buf(static_cast<size_t>(size) + 8, 'Z');
    while (char* line = data.read_message_line(buf.data(), size)) {
        EXPECT_EQ(line, buf.data());
        out.emplace_back(line);
        // Ends the loop if the reader stops advancing. A size of 1 would do that, as it returns
        // the buffer without reading, so size must be at least 2.
        if (out.size() > 1000) break;
    }
    EXPECT_EQ(buf[0], '\0') << "no line leaves the buffer empty";
    return out;
}

TEST(HelpLineReader, PiecesOfLines) {
    const std::string line78(78, 'a');
    // With a size of 80 the 79 letters fill the first piece. The CR LF is then read together by
    // the next call and comes out as a single LF.
    const std::string line79(79, 'b');
    struct line_case {
        const char* name;
        std::string block;
        std::vector<std::string> expected;
    } cases[] = {
        {"CrLfBecomesLf", "@@T\r\nab\r\n\r\n", {"@@T\n", "ab\n", "\n"}},
        {"LfAloneAndLoneCr", "a\nb\rc\r\n", {"a\n", "b\rc\n"}},
        {"NoFinalLf", "ab\r\ncd", {"ab\n", "cd"}},
        // 78 characters and the CR fill the 79 bytes; the LF comes alone.
        {"Line78InTwoPieces", line78 + "\r\nx\r\n", {line78 + "\r", "\n", "x\n"}},
        {"Line79InTwoPieces", line79 + "\r\n", {line79, "\n"}},
        {"HighBytesAndNul", std::string("\xF8\xFF\x1A\r\n", 5), {"\xF8\xFF\x1A\n"}},
    };
    for (const line_case& c : cases) {
        // No load_index is needed: the message position starts at 0, so reading begins at the
        // first byte of the block.
        help_data data(bytes_of(c.block), {});
        EXPECT_EQ(pieces(data, 80), c.expected) << c.name;
    }
}

TEST(HelpLineReader, SmallBuffers) {
    const std::string block = "abc\r\n";
    help_data data(bytes_of(block), {});
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(data.read_message_line(buf, 1), buf);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(data.message_pos(), 0u) << "a size of 1 reads nothing";
    EXPECT_EQ(data.read_message_line(buf, 0), buf);
    EXPECT_EQ(buf[0], '\0');
    // The calls above moved nothing, so reading starts at "a". A size of 2 leaves room for one
    // byte, so CR and LF are never read together and both come out as they are.
    EXPECT_EQ(pieces(data, 2), (std::vector<std::string>{"a", "b", "c", "\r", "\n"}));
}

// The block has 8 bytes, so offset 8 is just past the last one. As an unsigned position, -1
// becomes 4294967295, which is past the end too. The lookup still succeeds in the three cases; it
// is the read that finds no line and leaves an empty text.
TEST(HelpLineReader, OffsetOutsideTheBlockGivesNoLine) {
    const std::string message = "@@A\r\nx\r\n";
    const std::string index = "Total Entries... 3\r\nAtEnd 8\r\nPastEnd 9000\r\nNegative -1\r\n";
    help_data data(bytes_of(message), bytes_of(index));
    data.load_index();
    char buf[80];
    for (const char* title : {"AtEnd", "PastEnd", "Negative"}) {
        ASSERT_TRUE(data.find_topic(title));
        EXPECT_EQ(data.read_message_line(buf, 80), nullptr) << title;
        EXPECT_STREQ(buf, "");
    }
}

}  // namespace
