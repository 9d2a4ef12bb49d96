// The shipped help content, as the build compiled it in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "answer_layout.h"
#include "help_blocks.h"
#include "help_data.h"

namespace {

using krvhlp::help_data;

// Takes the length from the span, so the 0x00 bytes inside the index block do not end the copy.
std::string as_string(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A view into s, not a copy: s must be a named string that outlives whatever reads the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A new fixture is built for each test, so a lookup or read in one test cannot move the message
// position of another. The strings are copies for checking against, while data reads the
// compiled-in blocks themselves.
class ShippedHelp : public testing::Test {
  protected:
    ShippedHelp() { data.load_index(); }
    const std::string message = as_string(krvhlp::message_block().bytes);
    const std::string index = as_string(krvhlp::index_block().bytes);
    help_data data{krvhlp::message_block().bytes, krvhlp::index_block().bytes};
};

TEST_F(ShippedHelp, BlocksCarryTheirNames) {
    EXPECT_STREQ(krvhlp::message_block().name, "krvhlp.MSG");
    EXPECT_STREQ(krvhlp::index_block().name, "krvhlp.NDX");
    // The 21 bytes are 16 of title, one 0x00, two digits and CR LF. The length is passed because
    // the constructor would otherwise stop at the 0x00, and the literal is split because "\031"
    // would be read as a single octal escape.
    EXPECT_EQ(index.substr(0, 21), std::string("Total Entries...\0"
                                               "31\r\n",
                                               21));
    // A shorter block would make size() - 6 wrap round, so the test stops here first.
    ASSERT_GE(message.size(), 6u);
    EXPECT_EQ(message.substr(message.size() - 6), "@\r\n\x1A\r\n");
}

TEST_F(ShippedHelp, EveryOffsetFollowsItsTitleLine) {
    // Stops the test on a wrong count, since the loop below relies on it.
    ASSERT_EQ(data.topic_count(), 31);
    std::string previous;
    for (int i = 1; i <= data.topic_count(); ++i) {
        const krvhlp::index_record& r = data.index_table()[i];
        const std::string title_line = std::string("@@") + r.title + "\r\n";
        // Keeps the subtractions below from going under zero. An offset points just past the title
        // line: with "@@A" and CR LF at the start of the block, the line has 5 bytes, the offset
        // is 5 and line_start is 0.
        ASSERT_GE(r.offset, static_cast<int32_t>(title_line.size())) << r.title;
        EXPECT_EQ(message.substr(r.offset - title_line.size(), title_line.size()), title_line);
        const size_t line_start = r.offset - title_line.size();
        EXPECT_TRUE(line_start == 0 || message.substr(line_start - 2, 2) == "\r\n") << r.title;
        // The comparison is strict, so two equal titles in a row fail too, as does an empty first
        // title.
        EXPECT_LT(previous, std::string(r.title)) << "titles sorted in byte order";
        previous = r.title;
    }
}

// Rewrites the loaded records with a blank in place of the 0x00. Titles contain blanks themselves,
// so this works only if the split is made at the last one.
TEST_F(ShippedHelp, OneLineFormOfTheIndexLoadsTheSameRecords) {
    std::string one_line = "Total Entries... 31\r\n";
    for (int i = 1; i <= data.topic_count(); ++i)
        one_line += std::string(data.index_table()[i].title) + " " +
                    std::to_string(data.index_table()[i].offset) + "\r\n";
    help_data other(bytes_of(message), bytes_of(one_line));
    other.load_index();
    // Runs over the whole table, header and unused records included, so leftovers past the last
    // topic would show as well.
    for (int i = 0; i < krvhlp::index_records; ++i) {
        EXPECT_EQ(other.index_table()[i].offset, data.index_table()[i].offset) << i;
        EXPECT_STREQ(other.index_table()[i].title, data.index_table()[i].title) << i;
    }
}

TEST_F(ShippedHelp, WelcomeText) {
    ASSERT_TRUE(data.find_topic("WELCOME"));
    const std::vector<std::string> expected = {
        "\n",
        "This is Korvath's Frequently Asked Questions help program.\n",
        "\n",
        "Under the topics list, use the ARROW key to select a question.  Use\n",
        "the ENTER key to display the answer. Use the Esc key to quit.\n",
        "\n",
        "Once in an answer screen, use the ARROW, PgUp, PgDn, Home, or End\n",
        "keys to scroll up or down the screen.  Use the Esc key to get back\n",
        "to the topic menu.\n",
        "\n",
        "\n",
    };
    // A piece holds up to 79 bytes, so a line of up to 77 characters with its CR LF arrives whole
    // and each read matches one expected line.
    char buf[80];
    for (const std::string& line : expected) {
        ASSERT_NE(data.read_message_line(buf, 80), nullptr);
        EXPECT_EQ(buf, line);
    }
    ASSERT_NE(data.read_message_line(buf, 80), nullptr);
    EXPECT_EQ(buf[0], '@') << "the answer ends after two empty lines";
}

// Records the rows of a layout in the Descriptions window's buffer geometry.
struct recorded : krvhlp::layout_sink {
    std::vector<std::string> rows = std::vector<std::string>(250);
    int prompts = 0;
    // at() throws on a row outside the 250, so a layout that runs past the buffer fails the test.
    void print_row(int row, const std::string& text) override { rows.at(row) = text; }
    bool page_prompt() override {
        ++prompts;
        return false;
    }
};

// Every line between two 0xF8 lines (a drawing or a table) must come out as
// a row of its own, starting at its first byte: lines that fit together would
// be joined, and the first would be pushed right by the opening 0xF8.
TEST_F(ShippedHelp, AnswersFitTheirBufferAndDrawingLinesStandAlone) {
    int drawings = 0;
    for (int i = 1; i <= data.topic_count(); ++i) {
        const char* title = data.index_table()[i].title;
        ASSERT_TRUE(data.find_topic(title));
        // Taken before the layout runs, because reading the answer moves the message position.
        const uint32_t start = data.message_pos();
        recorded out;
        const krvhlp::layout_result r = krvhlp::lay_out_rows(data, 77, 250, out);
        EXPECT_EQ(out.prompts, 0) << title;
        EXPECT_FALSE(r.abandoned) << title;

        // The literal lines of the source, with escapes resolved.
        const size_t end = message.find("\r\n@", start);
        std::vector<std::string> literal_lines;
        bool literal = false;
        // Stops at the CR LF before the first line that begins with "@". The line ending exactly
        // at end is still handled, since p is then below end.
        for (size_t p = start; p < end;) {
            const size_t eol = message.find("\r\n", p);
            const std::string line = message.substr(p, eol - p);
            p = eol + 2;
            if (line == "\xF8") {
                literal = !literal;
                // Adds 1 on the opening 0xF8 line and 0 on the closing one, so a pair counts as
                // one drawing.
                drawings += literal;
                continue;
            }
            if (!literal) continue;
            std::string shown;
            // Drops a backslash and keeps the byte after it, as the layout does: "50\~60" becomes
            // "50~60".
            for (size_t k = 0; k < line.size(); ++k) shown += line[k] == '\\' ? line[++k] : line[k];
            literal_lines.push_back(shown);
        }
        // Walks the rows once and moves on only when the next expected line equals a whole row. A
        // line joined with another matches no row, so next stays on it and the message below can
        // name it.
        size_t next = 0;
        for (const std::string& row : out.rows) {
            if (next < literal_lines.size() && row == literal_lines[next]) ++next;
        }
        EXPECT_EQ(next, literal_lines.size())
            << title << ": drawing line not on a row of its own: "
            << (next < literal_lines.size() ? literal_lines[next] : "");
    }
    // Without this the test would pass on content that has no drawings at all.
    EXPECT_GE(drawings, 2);
}

}  // namespace
