// Helpers of the viewer's screen tests: help blocks made from a few sections,
// and a key script for the test terminal whose steps may look at the screen
// as it stands while the program waits for the key.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "help_data.h"
#include "program.h"
#include "textwin.h"
#include "textwin_test.h"
#include "viewer.h"

namespace krvhlp::testing {

using sections = std::vector<std::pair<std::string, std::string>>;

// A message block of the given sections (answers written with "\n", stored
// with CR LF) and its index in the NUL form, in the order given.
struct help_blocks {
    std::string message;
    std::string index;

    explicit help_blocks(const sections& given) {
        std::vector<std::pair<std::string, size_t>> entries;
        for (const auto& [title, answer] : given) {
            message += "@@" + title + "\r\n";
            entries.emplace_back(title, message.size());
            for (char c : answer) {
                if (c == '\n') message += '\r';
                message += c;
            }
        }
        message += "@\r\n\x1A\r\n";
        index = std::string("Total Entries...\0", 17) + std::to_string(entries.size()) + "\r\n";
        for (const auto& [title, offset] : entries)
            index += title + '\0' + std::to_string(offset) + "\r\n";
    }

    static std::span<const uint8_t> span(const std::string& s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }
    help_block message_block() const { return {"test.MSG", span(message)}; }
    help_block index_block() const { return {"test.NDX", span(index)}; }
};

// Keys for the program, each given when it waits for one; a step's check sees
// the screen at that moment.
class key_script {
  public:
    using check = std::function<void(const textwin::snapshot&)>;

    key_script& key(int code, check c = {}) {
        steps_.push_back({code, std::move(c)});
        return *this;
    }

    // Installs the script; when it runs out the test terminal aborts with the screen.
    void install(textwin::test_terminal& tk) {
        tk.set_key_wait_hook([this, &tk]() -> int {
            if (next_ >= steps_.size()) return -1;
            step& s = steps_[next_++];
            if (s.look) s.look(tk.screen_snapshot());
            return s.code;
        });
    }
    bool done() const { return next_ == steps_.size(); }

  private:
    struct step {
        int code;
        check look;
    };
    std::vector<step> steps_;
    size_t next_ = 0;
};

// A toolkit on the test terminal with the program's colours, the main window
// open and a viewer over the given help.
struct viewer_fixture {
    explicit viewer_fixture(help_blocks given, bool mono = false)
        : blocks(std::move(given)),
          tk(textwin::test_terminal::make(colour_sets())),
          data(blocks.message_block().bytes, blocks.index_block().bytes) {
        if (mono) tk->use_mono_colours();
        main_window = tk->open_window(0, 0, 24, 79, " Main ", textwin::window_double, 24, 79,
                                      scheme_main, ' ');
        data.load_index();
        v = std::make_unique<viewer>(*tk, data, colour_sets(), main_window);
    }

    void show(const char* title) {
        v->set_current_topic(title);
        v->show_topic(1, 1, 22, 78, " Descriptions ", true, scheme_descriptions, 250);
    }

    help_blocks blocks;  // the help data reads these
    std::unique_ptr<textwin::test_terminal> tk;
    help_data data;
    int main_window = -1;
    std::unique_ptr<viewer> v;
    key_script keys;
};

// Screen cells of the Descriptions window's interior: buffer column 1, where
// the layout writes, is screen column 3; the first visible row is screen row 2.
inline constexpr int descriptions_row = 2;
inline constexpr int descriptions_text_col = 3;
inline constexpr int descriptions_text_width = 75;

// The visible text rows of the Descriptions window, trailing blanks dropped.
inline std::vector<std::string> description_rows(const textwin::snapshot& s) {
    std::vector<std::string> rows;
    for (int r = 0; r < 20; ++r) {
        std::string t =
            s.text(descriptions_row + r, descriptions_text_col, descriptions_text_width);
        t.erase(t.find_last_not_of(' ') + 1);
        rows.push_back(t);
    }
    return rows;
}

}  // namespace krvhlp::testing
