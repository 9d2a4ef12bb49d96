// Both programs refuse a terminal that cannot show the screen before drawing
// anything (tmux), and krvhlp ends cleanly when its terminal goes away while
// it waits for a key with SIGHUP ignored (a pseudo-terminal whose other side
// is closed). In tmux: keys typed during unstow's walk answer no question,
// and both programs can be left with a key from a terminal of 80 x 24.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "require_tools.h"
#include "testsupport.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sh_quote;
using testsupport::tmux_session;
using strings = std::vector<std::string>;

// A terminal description with everything a screen needs but cursor addressing.
constexpr char no_cursor_entry[] =
    "nocup|a terminal without cursor addressing,\n"
    "\tam, cols#80, lines#25, bel=^G, clear=\\E[H\\E[2J, cr=\\r, ind=\\n,\n";

TEST(TerminalE2e, ATerminalThatCannotMoveTheCursorIsRefusedBeforeAnythingIsDrawn) {
    REQUIRE_TOOLS("tmux", "tic");
    testsupport::temp_dir terminfo;
    testsupport::write_file(terminfo / "nocup.src", no_cursor_entry);
    const auto compiled =
        testsupport::run("tic -x -o " + testsupport::sh_quote(terminfo.path()) + " " +
                         testsupport::sh_quote((terminfo / "nocup.src").string()));
    ASSERT_EQ(compiled.status, 0) << compiled.output;

    const struct {
        const char* program;
        const char* binary;
        int status;
    } programs[] = {{"unstow", UNSTOW_EXE, 255}, {"krvhlp", KRVHLP_EXE, 1}};
    for (const auto& p : programs) {
        for (const char* term : {"dumb", "nocup"}) {
            SCOPED_TRACE(std::string(p.program) + " with TERM=" + term);
            tmux_session::options opts;
            opts.env = {{"TERM", term}, {"TERMINFO", terminfo.path().string()}};
            tmux_session t(std::string(p.binary) + " 2>err", opts);
            ASSERT_TRUE(t.started()) << t.start_error();
            EXPECT_EQ(t.wait_for_exit(), p.status);
            const std::string err = testsupport::read_file(t.folder() / "err");
            EXPECT_EQ(err.rfind(std::string(p.program) + ": ", 0), 0u) << err;
            EXPECT_NE(err.find(std::string("\"") + term + "\" cannot move the cursor"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
            // Nothing reached the terminal: no screen switch, no cell written.
            EXPECT_EQ(t.pane_format("#{alternate_on}"), "0");
            for (const std::string& row : t.capture()) EXPECT_EQ(row, "") << t.dump();
            EXPECT_EQ(t.modes_after(), t.modes_before());
        }
    }
}

TEST(TerminalE2e, KrvhlpEndsWithStatus1WhenItsTerminalGoesAway) {
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGHUP, SIG_IGN);  // as under nohup
        setenv("TERM", "xterm-256color", 1);
        execl(KRVHLP_EXE, KRVHLP_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the welcome screen's prompt.
    std::string shown;
    while (shown.find("Continue.") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[4096];
        const ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;
        shown.append(buf, static_cast<size_t>(got));
    }
    EXPECT_NE(shown.find("Continue."), std::string::npos);
    close(master);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(10 * 1000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "krvhlp went on after its terminal had gone";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << std::hex << status;
}

// Random-looking bytes, so that the set stores them as they are.
std::string content(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// The pid of the program that the pane's shell runs, or 0.
int child_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    in >> child;
    return child;
}

// The screen's text with every blank and row end removed, so that a text
// wrapped at the terminal's edge is found whole.
std::string squeezed(const strings& rows) {
    std::string out;
    for (const auto& row : rows)
        for (char c : row)
            if (c != ' ') out += c;
    return out;
}

bool shows(const strings& screen, const std::string& text) {
    for (const auto& row : screen)
        if (row.find(text) != std::string::npos) return true;
    return false;
}

// Polls the screen until the check holds; false once limit_ms passed.
bool poll_screen(const tmux_session& t, const std::function<bool(const strings&)>& check,
                 int limit_ms = 10000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (check(t.capture())) return true;
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The screen once it has stopped changing.
strings settled_screen(const tmux_session& t) {
    strings seen = t.capture();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        strings again = t.capture();
        if (again == seen) break;
        seen = std::move(again);
    }
    return seen;
}

constexpr char small_notice[] =
    "Please make this window at least 80 columns wide and 25 rows high, or press Esc to quit.";

bool shows_small_notice(const strings& screen) {
    return squeezed(screen).find(squeezed({small_notice})) != std::string::npos;
}

// unstow restoring a set of two extents from drive E: onto an image as D:.
class TerminalRestore : public ::testing::Test {
  protected:
    // One set for every case: many small files over two extents.
    static void SetUpTestSuite() {
        for (const char* tool : {"tmux", "mkfs.fat", "fsck.fat", "mcopy"})
            if (!testsupport::have_program(tool)) return;
        shared = std::make_unique<testsupport::temp_dir>();
        const fs::path tree = shared->path() / "tree";
        for (int i = 0; i < 4000; ++i) {
            const std::string name =
                i % 2 == 0 ? "F" + std::to_string(i) + ".BIN" : "file " + std::to_string(i);
            testsupport::write_file(
                tree / ("D" + std::to_string(i / 400)) / name,
                content(600 + 7 * static_cast<size_t>(i % 100), static_cast<uint32_t>(i)));
        }
        const testsupport::run_result r = testsupport::run(
            sh_quote(DVSTOOL_EXE) + " create " + sh_quote(tree.string()) + " " +
            sh_quote((shared->path() / "set").string()) + " --quiet --cartridge-size 2500000 2>&1");
        ready =
            r.status == 0 && fs::exists(extent(2)) && !fs::exists(shared->path() / "set" / "cart3");
        if (!ready) std::fprintf(stderr, "set: %s\n", r.output.c_str());
    }
    static void TearDownTestSuite() { shared.reset(); }

    void SetUp() override {
        REQUIRE_TOOLS("tmux", "mkfs.fat", "fsck.fat", "mcopy");
        ASSERT_TRUE(ready);
        ASSERT_EQ(testsupport::make_fat16_image(img, 32, 2048), "");
        fs::create_directories(run_dir / "cart");
        fs::copy_file(extent(1), run_dir / "cart" / "BACKUP.DVS");
    }

    static fs::path extent(int n) {
        return shared->path() / "set" / ("cart" + std::to_string(n)) / "BACKUP.DVS";
    }

    std::unique_ptr<tmux_session> start_unstow(int rows) {
        tmux_session::options o;
        o.rows = rows;
        o.directory = run_dir.path();
        o.env = {{"UNSTOW_DRIVE_D", img.string()}, {"UNSTOW_DRIVE_E", (run_dir / "cart").string()}};
        return std::make_unique<tmux_session>(
            sh_quote(UNSTOW_EXE) + " D: 2>" + sh_quote((run_dir / "err").string()), o);
    }
    // From the introduction to the target question.
    static ::testing::AssertionResult up_to_the_target(tmux_session& t) {
        if (!t.answer("Would you like to continue?", {"y"}) ||
            !t.answer("Enter a file name", {"Enter"}) || !t.wait_for_text("Restore to D:"))
            return ::testing::AssertionFailure() << t.dump();
        return ::testing::AssertionSuccess();
    }

    static std::unique_ptr<testsupport::temp_dir> shared;
    static bool ready;
    testsupport::temp_dir run_dir;
    fs::path img = run_dir / "d.img";
};

std::unique_ptr<testsupport::temp_dir> TerminalRestore::shared;
bool TerminalRestore::ready = false;

// Enter, blank, n and y typed while the first extent is walked answer
// nothing: the cartridge request still waits, and the restore completes once
// the cartridge is swapped and Y is pressed. The keys reach the terminal
// right behind the answer that starts the walk, and again while the walk is
// held in its middle (SIGSTOP), so they are surely there before the request.
TEST_F(TerminalRestore, KeysTypedDuringTheWalkAnswerNoCartridgeRequest) {
    auto t = start_unstow(25);
    ASSERT_TRUE(t->started()) << t->start_error();
    ASSERT_TRUE(up_to_the_target(*t));
    ASSERT_TRUE(t->send_keys({"y", "Enter", "Space", "n", "y", "n"}));

    const int pid = child_of(std::stoi(t->pane_format("#{pane_pid}")));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(poll_screen(*t, [](const strings& screen) {
        for (const auto& row : screen)
            if (row.rfind("C:\\D", 0) == 0) return true;
        return shows(screen, "Please insert next cartridge");
    })) << t->dump();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const bool in_the_walk = !shows(settled_screen(*t), "Please insert next cartridge");
    if (in_the_walk) {
        EXPECT_TRUE(t->send_keys({"Enter", "Space", "n", "y", "F1", "n"}));
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    RecordProperty("typed_while_the_walk_was_held", in_the_walk ? 1 : 0);

    // A stray key that answered it would go on to "Aborted." and the end.
    ASSERT_TRUE(poll_screen(
        *t,
        [&](const strings& screen) {
            return shows(screen, "Please insert next cartridge") || shows(screen, "Aborted.") ||
                   t->wait_for_exit(0).has_value();
        },
        60000))
        << t->dump();
    // A key read now would show at once: "Aborted." or the next question.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const strings waiting = t->capture();
    ASSERT_TRUE(shows(waiting, "Please insert next cartridge")) << t->dump();
    ASSERT_FALSE(shows(waiting, "Aborted.")) << t->dump();

    fs::copy_file(extent(2), run_dir / "cart" / "BACKUP.DVS", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(t->send_keys({"y"}));
    ASSERT_TRUE(t->wait_for_text("Done", 60000)) << t->dump();
    ASSERT_TRUE(t->send_keys({"x"}));
    EXPECT_EQ(t->wait_for_exit(), 0) << t->dump();
    EXPECT_EQ(testsupport::fsck_problems(img), "");
    const fs::path out = run_dir / "out";
    const testsupport::run_result copied = testsupport::mcopy_out(img, out);
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(testsupport::compare_trees(shared->path() / "tree", out), strings{});
}

// A terminal of 80 x 24 shows the notice; Esc, Ctrl-C, q and F10 there end
// each program as declining its first question would, with the terminal
// given back: krvhlp and unstow before its volume is opened end with status
// 0 (the image unchanged), unstow after it through the fatal stop (status
// 255, the volume consistent).
TEST_F(TerminalRestore, EachQuitKeyLeavesASmallTerminal) {
    enum class where { krvhlp, unstow_before_the_volume, unstow_at_the_cartridge_request };
    const struct {
        const char* name;
        where at;
    } scenarios[] = {
        {"krvhlp", where::krvhlp},
        {"unstow before the volume is opened", where::unstow_before_the_volume},
        {"unstow at the cartridge request", where::unstow_at_the_cartridge_request},
    };
    const std::string blank = testsupport::read_file(img);
    for (const auto& sc : scenarios) {
        for (const char* key : {"Escape", "C-c", "q", "F10"}) {
            SCOPED_TRACE(std::string(sc.name) + ", " + key);
            testsupport::write_file(img, blank);
            std::unique_ptr<tmux_session> t;
            if (sc.at == where::krvhlp) {
                tmux_session::options o;
                o.rows = 24;
                t = std::make_unique<tmux_session>(sh_quote(KRVHLP_EXE), o);
            } else {
                t = start_unstow(sc.at == where::unstow_before_the_volume ? 24 : 25);
            }
            ASSERT_TRUE(t->started()) << t->start_error();
            if (sc.at == where::unstow_at_the_cartridge_request) {
                ASSERT_TRUE(up_to_the_target(*t));
                ASSERT_TRUE(t->answer("Restore to D:", {"y"})) << t->dump();
                ASSERT_TRUE(t->wait_for_text("Please insert next cartridge", 60000)) << t->dump();
                ASSERT_TRUE(t->resize(80, 24));
            }
            ASSERT_TRUE(poll_screen(*t, shows_small_notice)) << t->dump();
            ASSERT_TRUE(t->send_keys({key}));
            const std::optional<int> status = t->wait_for_exit();
            ASSERT_TRUE(status.has_value()) << t->dump();
            EXPECT_EQ(t->modes_after(), t->modes_before()) << "the terminal is given back";
            EXPECT_EQ(t->pane_format("#{alternate_on}"), "0");
            EXPECT_EQ(t->pane_format("#{cursor_flag}"), "1");
            if (sc.at != where::unstow_at_the_cartridge_request) {
                EXPECT_EQ(*status, 0) << t->dump();
                EXPECT_TRUE(testsupport::read_file(img) == blank) << "nothing written";
                continue;
            }
            EXPECT_EQ(*status, 255) << t->dump();
            EXPECT_TRUE(poll_screen(*t, [](const strings& screen) {
                return squeezed(screen).find(
                           squeezed({"Restore failed. Quit while the window was smaller than "
                                     "80 x 25."})) != std::string::npos;
            })) << t->dump();
            EXPECT_EQ(testsupport::fsck_problems(img), "");
        }
    }
}

}  // namespace
