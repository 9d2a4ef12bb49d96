// The topic list, the windows of the viewer and the status row, on the test
// terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "screen_fixture.h"

namespace {

using namespace krvhlp;
using namespace krvhlp::testing;
using textwin::key_enter;
using textwin::key_esc;
using textwin::key_left;
using textwin::key_pgdn;
using textwin::key_pgup;
using textwin::key_right;
using textwin::snapshot;

// Topics "Topic 01" ... each with a one-line answer naming it.
help_blocks topics(int n) {
    sections given;
    for (int i = 1; i <= n; ++i) {
        char title[16];
        std::snprintf(title, sizeof title, "Topic %02d", i % 100);
        given.emplace_back(title, std::string("\nAnswer of ") + title + "\n\n");
    }
    return help_blocks(given);
}

// The Topics window's interior starts at screen row 2, column 1: the marker is
// in screen column 2 and the titles start in column 4.
constexpr int list_row = 2;
constexpr int marker_col = 2;
constexpr int title_col = 4;

const std::string topics_help =
    "  \x19 \x18  to sroll up/down    Enter key to select topic   Esc to exit   ";
const std::string descriptions_help =
    " \x19 \x18 PgUp PgDn Home End to sroll up/down   Esc key back to topic menu";

std::string status_row(const snapshot& s) {
    return s.text(23, 3, 69);
}

// What the list shows: the title in each visible row and the marked row.
struct list_view {
    std::vector<std::string> titles;
    int marked = -1;  // visible row with the marker, -1 none
};

list_view view_of(const snapshot& s) {
    list_view v;
    for (int r = 0; r < 18; ++r) {
        std::string t = s.text(list_row + r, title_col, 8);
        t.erase(t.find_last_not_of(' ') + 1);
        v.titles.push_back(t);
        if (s.ch(list_row + r, marker_col) == 0x0E) {
            EXPECT_EQ(v.marked, -1) << "one marker only";
            v.marked = r;
        }
    }
    return v;
}

// The titles first..first+17 ("Topic NN"), empty past last.
std::vector<std::string> titles_from(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i < first + 18; ++i) {
        char t[16];
        std::snprintf(t, sizeof t, "Topic %02d", i % 100);
        out.push_back(i <= last ? t : "");
    }
    return out;
}

// The highlight covers the selected title's cells and nothing else.
void expect_highlight(const snapshot& s, int row, uint8_t highlight, uint8_t text) {
    for (int c = title_col; c < title_col + 8; ++c)
        EXPECT_EQ(s.attr(list_row + row, c), highlight) << c;
    EXPECT_EQ(s.attr(list_row + row, title_col + 8), text);
    EXPECT_EQ(s.attr(list_row + (row == 0 ? 1 : 0), title_col), text);
}

TEST(TopicList, ThirtyOneTopicsPageByPage) {
    viewer_fixture f(topics(31));
    const auto expect_view = [](int first, int marked) {
        return [first, marked](const snapshot& s) {
            const list_view v = view_of(s);
            EXPECT_EQ(v.titles, titles_from(first, 31)) << s.dump();
            EXPECT_EQ(v.marked, marked);
            expect_highlight(s, marked, 0x79, 0x0B);
            EXPECT_EQ(status_row(s), topics_help);
        };
    };
    f.keys
        .key(key_pgdn, expect_view(1, 17))   // opens on titles 1-18, the 18th selected
        .key(key_left, expect_view(14, 17))  // PgDn: the 31st, titles 14-31
        .key(key_right, expect_view(14, 17))
        .key(key_pgup, expect_view(14, 17))
        .key(key_pgup, expect_view(14, 0))  // 17 up: the 14th, no scrolling
        .key('q', expect_view(1, 0));       // the first
    f.keys.install(*f.tk);
    f.v->run_topic_list();
    EXPECT_TRUE(f.keys.done());
    EXPECT_EQ(f.tk->screen_snapshot().ch(1, 0), 0xBA) << "the Topics window is closed";
}

TEST(TopicList, UpDownAndEdges) {
    viewer_fixture f(topics(20));
    const auto marked = [](int first, int row) {
        return [first, row](const snapshot& s) {
            const list_view v = view_of(s);
            EXPECT_EQ(v.titles, titles_from(first, 20));
            EXPECT_EQ(v.marked, row);
        };
    };
    f.keys.key(textwin::key_down, marked(1, 17))
        .key(textwin::key_down, marked(2, 17))  // the view follows the selection
        .key(textwin::key_down, marked(3, 17))
        .key(textwin::key_down, marked(3, 17))  // the last topic stays selected
        .key(key_pgup, marked(3, 17))
        .key(key_pgup, marked(3, 0))           // 17 up: the 3rd topic, no scrolling
        .key(textwin::key_up, marked(1, 0))    // up by what is left: the first
        .key(textwin::key_down, marked(1, 0))  // Up at the first changes nothing
        .key(key_esc, marked(1, 1));
    f.keys.install(*f.tk);
    f.v->run_topic_list();
    EXPECT_TRUE(f.keys.done());
}

TEST(TopicList, FewerThanAPageSelectsTheLast) {
    viewer_fixture f(topics(5));
    f.keys.key(textwin::key_f9, [](const snapshot& s) {
        const list_view v = view_of(s);
        EXPECT_EQ(v.titles, titles_from(1, 5));
        EXPECT_EQ(v.marked, 4);
    });
    f.keys.install(*f.tk);
    f.v->run_topic_list();
    EXPECT_TRUE(f.keys.done());
}

TEST(TopicList, EnterShowsTheAnswerAndTheStatusFollows) {
    viewer_fixture f(topics(5));
    f.keys.key(textwin::key_up)
        .key(key_enter, [](const snapshot& s) { EXPECT_EQ(view_of(s).marked, 3); })
        .key(key_esc,
             [](const snapshot& s) {
                 EXPECT_EQ(description_rows(s)[0], "Answer of Topic 04");
                 EXPECT_EQ(status_row(s), descriptions_help);
             })
        .key(textwin::key_f1,
             [](const snapshot& s) {
                 EXPECT_EQ(view_of(s).marked, 3) << "back in the list with the same selection";
                 EXPECT_EQ(status_row(s), topics_help);
             })
        .key('Q');
    f.keys.install(*f.tk);
    f.v->run_topic_list();
    EXPECT_TRUE(f.keys.done());
}

TEST(TopicList, NoTopics) {
    viewer_fixture f(topics(0));
    f.keys.key(key_enter, [](const snapshot& s) { EXPECT_EQ(view_of(s).marked, 0); })
        .key(key_pgdn,
             [](const snapshot& s) {  // an extended key, read whole, closes the message
                 EXPECT_EQ(description_rows(s)[0], "No Help Found.");
                 EXPECT_EQ(description_rows(s)[2], "Hit any key to continue.");
             })
        .key('q', [](const snapshot& s) {
            EXPECT_EQ(view_of(s).marked, 0) << "the list goes on";
            EXPECT_EQ(s.text(1, 36, 8), " Topics ");
        });
    f.keys.install(*f.tk);
    f.v->run_topic_list();
    EXPECT_TRUE(f.keys.done());
}

TEST(TopicList, MonochromeHighlight) {
    viewer_fixture f(topics(3), /*mono=*/true);
    // The highlight 0x07 x 0x07 = 0x31 has a non-black background: drawn
    // without colour it shows as reverse video.
    f.keys.key('q', [](const snapshot& s) { expect_highlight(s, 2, 0x70, 0x07); });
    f.keys.install(*f.tk);
    f.v->run_topic_list();
}

TEST(TopicList, KeysTypedAheadAreDiscarded) {
    viewer_fixture f(topics(3));
    f.tk->type_ahead(key_esc);  // typed while the list was being filled
    f.keys.key('q', [](const snapshot& s) { EXPECT_EQ(view_of(s).marked, 2); });
    f.keys.install(*f.tk);
    f.v->run_topic_list();
    EXPECT_TRUE(f.keys.done());
}

// With every window handle in use the Topics and answer windows cannot open:
// nothing is shown and no key is read (the test terminal would abort).
TEST(TopicList, WindowThatCannotOpenShowsNothing) {
    viewer_fixture f(topics(3));
    while (f.tk->open_window(5, 5, 6, 6, "", 0, 0, 0, 0, ' ') >= 0) {
    }
    const snapshot before = f.tk->screen_snapshot();
    f.v->run_topic_list();
    f.show("Topic 01");
    f.v->show_topic(2, 5, 24, 75, " Welcome ", false, scheme_welcome, 0);
    const snapshot after = f.tk->screen_snapshot();
    for (int r = 0; r < textwin::screen_rows; ++r) EXPECT_EQ(after.row(r), before.row(r)) << r;
}

// The three windows: rectangle, double border, title centred in its
// attribute, colours and scroll markers.
TEST(ViewerWindows, RectanglesTitlesColoursAndMarkers) {
    struct window_case {
        const char* name;
        int top, left, bottom, right;
        std::string title;
        uint8_t border, fill, title_attr;
        bool markers;
    };
    const window_case cases[] = {
        {"Topics", 1, 0, 20, 79, " Topics ", 0x1F, 0x0B, 0x71, true},
        {"Descriptions", 1, 1, 22, 78, " Descriptions ", 0x47, 0x74, 0x74, true},
        {"Welcome", 2, 5, 24, 75, " Welcome ", 0x2F, 0x0A, 0x2F, false},
    };
    for (const window_case& w : cases) {
        SCOPED_TRACE(w.name);
        viewer_fixture f(topics(40));
        f.keys.key(key_esc, [&](const snapshot& s) {
            EXPECT_EQ(s.ch(w.top, w.left), 0xC9);
            EXPECT_EQ(s.ch(w.top, w.right), 0xBB);
            EXPECT_EQ(s.ch(w.bottom, w.left), 0xC8);
            EXPECT_EQ(s.ch(w.bottom, w.right), 0xBC);
            EXPECT_EQ(s.ch(w.top + 5, w.left), 0xBA);
            EXPECT_EQ(s.attr(w.top, w.left), w.border);
            const int width = w.right - w.left + 1;
            const int title_at = w.left + (width - static_cast<int>(w.title.size())) / 2;
            EXPECT_EQ(s.text(w.top, title_at, static_cast<int>(w.title.size())), w.title);
            EXPECT_EQ(s.attr(w.top, title_at + 1), w.title_attr);
            EXPECT_EQ(s.attr(w.bottom - 1, w.right - 2), w.fill);
            // A marker sits in the right border where the view is: at the top.
            EXPECT_EQ(s.ch(w.top + 1, w.right) == 0xFE, w.markers);
        });
        f.keys.install(*f.tk);
        if (std::string(w.name) == "Topics") {
            f.v->run_topic_list();
        } else if (std::string(w.name) == "Descriptions") {
            f.show("Topic 01");
        } else {
            f.v->set_current_topic("Topic 01");
            f.v->show_topic(2, 5, 24, 75, " Welcome ", false, scheme_welcome, 0);
        }
        EXPECT_TRUE(f.keys.done());
    }
}

}  // namespace
