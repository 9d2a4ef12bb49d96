// The real krvhlp in tmux: the welcome screen, the list, a long answer
// scrolled with PgDn and End, back with Esc, and out with q, in colour and
// with /M.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "require_tools.h"
#include "tmux_session.h"

namespace {

using testsupport::tmux_session;

const std::string long_title = "Why are the existing drive letters on my drive reassigned?";
// The list marks its selection once the keys typed before it are gone: keys
// sent earlier would be thrown away.
const std::string selection_marker = "\u266B";

// SGR sequences that set a foreground or background colour.
bool has_colour_escape(const std::string& screen) {
    static const std::regex sgr("\x1b\\[([0-9;:]*)m");
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), sgr);
         it != std::sregex_iterator(); ++it) {
        std::string params = (*it)[1];
        size_t start = 0;
        while (start <= params.size()) {
            size_t end = params.find_first_of(";:", start);
            if (end == std::string::npos) end = params.size();
            const std::string p = params.substr(start, end - start);
            if (!p.empty()) {
                const int n = std::stoi(p);
                if ((n >= 30 && n <= 38) || (n >= 40 && n <= 48) || (n >= 90 && n <= 97) ||
                    (n >= 100 && n <= 107))
                    return true;
            }
            start = end + 1;
        }
    }
    return false;
}

class KrvhlpTmux : public ::testing::TestWithParam<bool> {};

TEST_P(KrvhlpTmux, WelcomeListAnswerAndQuit) {
    const bool mono = GetParam();
    REQUIRE_TOOLS("tmux");
    tmux_session t(std::string(KRVHLP_BINARY) + (mono ? " /M" : ""));
    ASSERT_TRUE(t.started()) << t.start_error();
    std::vector<std::string> colour_screens;  // capture-pane -e of the stages

    ASSERT_TRUE(t.wait_for_text("Hit any key to Continue.")) << t.dump();
    {
        const auto rows = t.capture();
        EXPECT_NE(rows[0].find(" Korvath Drive Questions and Answers 1.00c "), std::string::npos);
        EXPECT_NE(rows[2].find(" Welcome "), std::string::npos);
        EXPECT_NE(rows[3].find("This is Korvath's Frequently Asked Questions help program."),
                  std::string::npos);
        EXPECT_EQ(rows[23].find("to sroll up/down"), std::string::npos)
            << "the key help comes after the welcome";
    }
    colour_screens.push_back(t.capture_escapes());

    ASSERT_TRUE(t.send_keys({"Space"}));
    ASSERT_TRUE(t.wait_for_text("Enter key to select topic")) << t.dump();
    ASSERT_TRUE(t.wait_for_text(selection_marker)) << t.dump();
    EXPECT_NE(t.capture()[1].find(" Topics "), std::string::npos);
    colour_screens.push_back(t.capture_escapes());

    // The long answer is the 28th of 31 topics: PgDn selects the 31st.
    ASSERT_TRUE(t.send_keys({"PageDown", "Up", "Up", "Up", "Enter"}));
    ASSERT_TRUE(t.wait_for_text("Esc key back to topic menu")) << t.dump();
    ASSERT_TRUE(t.wait_for_text(long_title)) << t.dump();
    EXPECT_NE(t.capture()[2].find(long_title), std::string::npos) << t.dump();
    colour_screens.push_back(t.capture_escapes());

    // A page is 19 rows.
    ASSERT_TRUE(t.send_keys({"PageDown"}));
    ASSERT_TRUE(t.wait_for_text("disk, then those of the second hard disk, and so on."))
        << t.dump();
    EXPECT_NE(t.capture()[2].find("disk, then those of the second hard disk, and so on."),
              std::string::npos)
        << t.dump();

    // End: the end line is the last visible row.
    ASSERT_TRUE(t.send_keys({"End"}));
    ASSERT_TRUE(t.wait_for_text("End of Descriptions.")) << t.dump();
    EXPECT_NE(t.capture()[21].find("End of Descriptions."), std::string::npos) << t.dump();
    colour_screens.push_back(t.capture_escapes());

    ASSERT_TRUE(t.send_keys({"Escape"}));
    ASSERT_TRUE(t.wait_for_text("Enter key to select topic")) << t.dump();
    EXPECT_NE(t.capture()[1].find(" Topics "), std::string::npos) << t.dump();
    EXPECT_NE(t.capture()[16].find(long_title), std::string::npos) << "the selection is kept\n"
                                                                   << t.dump();

    ASSERT_TRUE(t.send_keys({"q"}));
    const std::optional<int> status = t.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << t.dump();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(t.modes_after(), t.modes_before()) << "the terminal is given back as it was";

    if (!mono) {
        for (const std::string& screen : colour_screens) EXPECT_TRUE(has_colour_escape(screen));
    }
}

INSTANTIATE_TEST_SUITE_P(KrvhlpTmux, KrvhlpTmux, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Monochrome" : "Colour");
                         });

// Without a terminal the program says so in one line on standard error.
TEST(KrvhlpNoTerminal, OneLineOnStandardErrorAndFailure) {
    testsupport::temp_dir dir;
    const testsupport::run_result r =
        testsupport::run(std::string(KRVHLP_BINARY) + " </dev/null >" +
                         testsupport::sh_quote((dir / "out").string()) + " 2>" +
                         testsupport::sh_quote((dir / "err").string()));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(testsupport::read_file(dir / "out"), "");
    const std::string err = testsupport::read_file(dir / "err");
    EXPECT_EQ(err.rfind("krvhlp: ", 0), 0u) << err;
    EXPECT_NE(err.find("terminal"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// With /M nothing is drawn in colour: the toolkit must then draw every
// attribute as a monochrome display would (bold, reverse). It does not yet:
// use_mono_colours() replaces the colour sets but the cells keep colour pairs.
TEST(KrvhlpTmux, MonochromeRunDrawsNoColour) {
    REQUIRE_TOOLS("tmux");
    tmux_session t(std::string(KRVHLP_BINARY) + " /M");
    ASSERT_TRUE(t.started()) << t.start_error();
    ASSERT_TRUE(t.wait_for_text("Hit any key to Continue.")) << t.dump();
    EXPECT_FALSE(has_colour_escape(t.capture_escapes())) << "the welcome screen";
    ASSERT_TRUE(t.send_keys({"Space"}));
    ASSERT_TRUE(t.wait_for_text("Enter key to select topic")) << t.dump();
    ASSERT_TRUE(t.wait_for_text(selection_marker)) << t.dump();
    EXPECT_FALSE(has_colour_escape(t.capture_escapes())) << "the topic list";
    ASSERT_TRUE(t.send_keys({"Enter"}));
    ASSERT_TRUE(t.wait_for_text("Esc key back to topic menu")) << t.dump();
    EXPECT_FALSE(has_colour_escape(t.capture_escapes())) << "an answer";
    ASSERT_TRUE(t.send_keys({"Escape", "q"}));
    EXPECT_EQ(t.wait_for_exit(), 0);
}

}  // namespace
